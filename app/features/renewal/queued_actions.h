#pragma once

// Actions that open a page as soon as possible and survive a restart: a
// service renewal (queued here until its page exists) and a change of IP
// (change_ip_action.h).

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/renewal/change_ip_action.h"
#include "app/services/account_request_scope.h"
#include "app/services/my_api.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct QueuedRenewal {
  QString serviceId;
  bool autorenew = false;
  std::optional<int> preferredTermMonths;
};

class ServiceRenewalAction {
 public:
  static async::Task<> enqueue(QString serviceId, bool autorenew,
                               std::optional<int> preferredTermMonths = std::nullopt) {
    queued().push_back({std::move(serviceId), autorenew, preferredTermMonths});
    co_return;
  }
  static async::Task<> restore() { co_return; }

  static constexpr const char* kRouteName = "Service Renewal Page";
  // Shows the renewal of a service and ends when it closes. Until the renewal
  // page exists, the checkout's entry router opens the renewal.
  using PageOpener = std::function<async::Task<>(NavigatorState* context, QString serviceId,
                                                 bool initialSubscribe)>;
  static PageOpener& pageOpener() {
    static PageOpener opener = &openInCheckout;
    return opener;
  }
  // Whether a renewal opens a page: only a renewal page of its own does (the
  // checkout's router sends a renewal back here).
  static bool hasOwnPage() {
    const PageOpener& opener = pageOpener();
    const auto* builtIn = opener.target<decltype(&openInCheckout)>();
    return opener && !(builtIn && *builtIn == &openInCheckout);
  }
  static bool pageOpens() { return hasOwnPage(); }
  // Only while the scope's session is current and the test holds.
  static async::Task<> openPage(NavigatorState* context, QString serviceId,
                                services::ScopePtr accountScope, bool initialSubscribe,
                                std::function<bool()> isCurrent) {
    if (!accountScope || !accountScope->isCurrent() || (isCurrent && !isCurrent())) co_return;
    co_await pageOpener()(context, std::move(serviceId), initialSubscribe);
  }
  // Opened from a notice (the inbox): with autorenew the renewal page with
  // the subscription chosen, else the service's renewal; only while the
  // context is alive and someone is signed in. Ends when it closes.
  static async::Task<> open(NavigatorState* context, QString serviceId, bool autorenew,
                            QString title, QString body, QDateTime at) {
    opened().push_back({serviceId, autorenew, title, body, at});
    if (!context || !services::MyAPI::auth()) co_return;
    co_await pageOpener()(context, std::move(serviceId), autorenew);
  }
  struct Opened {
    QString serviceId;
    bool autorenew = false;
    QString title;
    QString body;
    QDateTime at;
  };
  static std::vector<Opened>& opened() {
    static std::vector<Opened> list;
    return list;
  }
  static std::vector<QueuedRenewal>& queued() {
    static std::vector<QueuedRenewal> q;
    return q;
  }

 private:
  static async::Task<> openInCheckout(NavigatorState* context, QString serviceId, bool) {
    PurchaseEntry entry;
    entry.renew = true;
    entry.service = std::move(serviceId);
    return openPurchaseEntry(context, std::move(entry), QStringLiteral("home"));
  }
};

}  // namespace tolvan::app
