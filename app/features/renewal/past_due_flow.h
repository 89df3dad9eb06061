#pragma once

// After the home page loaded the account's services: offers a past-due paid
// service whose gateway subscription failed to charge a way out in a modal
// sheet (bind the payment method again, or pay the overdue term once), at
// most once per account owner in a run, unless the user put it off
// ("later") less than 24 h ago. An unchanged set of candidates is looked up
// at most once per 30 minutes.

#include <QDateTime>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/recurring_subscription.h"
#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct PastDueEntry {
  models::ActiveService service;
  models::RecurringSubscription subscription;
  bool canRebind = false;
  bool canPayOnce = false;
  std::optional<QDateTime> accessUntil;  // local time
  bool chargeNow = false;
  std::optional<QDateTime> chargeAt;  // local time

  // The service the one-off renewal is for: the subscription's renewal
  // service when it names one, else the past-due service itself.
  QString renewalServiceId() const;
};

class PastDuePrompt {
 public:
  // A paid service of the user's own whose charge failed.
  static bool isCandidate(const models::ActiveService& service);
  // The candidates whose past-due gateway subscription offers a way out,
  // those that can be bound again first, else in list order.
  static std::vector<PastDueEntry> entries(
      const std::vector<models::ActiveService>& services,
      const std::vector<models::RecurringSubscription>& subscriptions);
  // The first past-due gateway subscription that names the service.
  static std::optional<models::RecurringSubscription> subscriptionOf(
      const models::ActiveService& service,
      const std::vector<models::RecurringSubscription>& subscriptions);
  // The sheet's inputs for the first entry; `others` counts the rest.
  static QVariantMap sheetProperties(const std::vector<PastDueEntry>& entries);
};

class PastDueFlow {
 public:
  // Shows the sheet with `properties` over `context`'s window; ends with the
  // sheet's result: {"choice": "rebind"|"payOnce"|"later", "via":
  // "button"|"close"}, or an invalid value when swiped away. Tests replace it.
  using Presenter = std::function<async::Task<QVariant>(QQuickItem* context, QVariantMap)>;
  static Presenter& presenter();
  static async::Task<> maybeShow(QQuickItem* context, std::vector<models::ActiveService> services,
                                 services::ScopePtr accountScope, std::function<bool()> isCurrent);

  // The local time of the 30-minute throttle; tests replace it.
  static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  // Whether the gateway checkout may be used; tests replace it.
  static std::function<async::Task<bool>()>& gatewayAllowed();
  static constexpr qint64 kCheckEveryMs = 30LL * 60 * 1000;

  // Forgets the run's state, the dismissals read from the preferences too.
  static void resetForTest();

 private:
  static async::Task<> check(QPointer<QQuickItem> context,
                             std::vector<models::ActiveService> services,
                             services::ScopePtr accountScope, std::function<bool()> isCurrent);
  static async::Task<> present(QPointer<QQuickItem> context, std::vector<PastDueEntry> entries,
                               services::ScopePtr accountScope);
  static async::Task<> refresh(services::ScopePtr accountScope, std::function<bool()> isCurrent);
  static async::Task<> rebind(QPointer<QQuickItem> context,
                              models::RecurringSubscription subscription,
                              services::ScopePtr accountScope, std::function<bool()> isCurrent);

  static inline bool busy_ = false;
  static inline std::optional<QString> presentedOwner_;
  static inline std::optional<QString> lastCheckKey_;
  static inline std::optional<QDateTime> lastCheckAt_;
};

}  // namespace tolvan::app
