#pragma once

// After the home page loaded the account's services: offers a past-due paid
// service a one-off payment in a modal sheet, at most once per account owner
// in a run, unless the user put it off ("later") less than 24 h ago.
//
// Rebinding the payment method is not offered: no recurring-subscriptions
// request exists yet, so every candidate can only be paid once through the
// renewal route.

#include <QDateTime>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/active_services.h"
#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct PastDueEntry {
  models::ActiveService service;
  bool canRebind = false;
  bool canPayOnce = false;
  std::optional<QDateTime> accessUntil;  // local time

  // The service the one-off renewal is for.
  QString renewalServiceId() const { return QString::fromStdString(service.id); }
};

class PastDuePrompt {
 public:
  // A paid service of the user's own whose charge failed.
  static bool isCandidate(const models::ActiveService& service);
  // The candidates that offer a way out, in list order.
  static std::vector<PastDueEntry> entries(const std::vector<models::ActiveService>& services);
  // The sheet's inputs for the first entry; `others` counts the rest.
  static QVariantMap sheetProperties(const std::vector<PastDueEntry>& entries);
};

class PastDueFlow {
 public:
  // Shows the sheet with `properties` over `context`'s window; ends with the
  // sheet's result: {"choice": "payOnce"|"later", "via": "button"|"close"},
  // or an invalid value when swiped away. Tests replace it.
  using Presenter = std::function<async::Task<QVariant>(QQuickItem* context, QVariantMap)>;
  static Presenter& presenter();
  static async::Task<> maybeShow(QQuickItem* context, std::vector<models::ActiveService> services,
                                 services::ScopePtr accountScope, std::function<bool()> isCurrent);

  // Forgets the run's state, the dismissals read from the preferences too.
  static void resetForTest();

 private:
  static async::Task<> check(QPointer<QQuickItem> context,
                             std::vector<models::ActiveService> services,
                             services::ScopePtr accountScope, std::function<bool()> isCurrent);
  static async::Task<> present(QPointer<QQuickItem> context, std::vector<PastDueEntry> entries,
                               services::ScopePtr accountScope, std::function<bool()> isCurrent);
  static async::Task<> refresh(services::ScopePtr accountScope, std::function<bool()> isCurrent);

  static inline bool busy_ = false;
  static inline std::optional<QString> presentedOwner_;
};

}  // namespace tolvan::app
