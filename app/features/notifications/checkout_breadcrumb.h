#pragma once

// A checkout that was started and not finished, as the checkout reminders
// need it: the breadcrumb its start leaves for the account, matched with the
// account's unpaid orders on the server.

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/features/notifications/reminder_plan.h"
#include "app/features/notifications/reminders.h"
#include "app/models/pending_order.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct CheckoutBreadcrumb {
  QDateTime startedAt;  // local
  QString kind = QStringLiteral("store");
  std::optional<QString> serviceId;
  std::optional<QString> price;
  std::optional<QString> currency;
  bool freeTrial = false;

  static std::optional<CheckoutBreadcrumb> fromJson(const nlohmann::json& map);
  nlohmann::ordered_json toJson() const;
  bool operator==(const CheckoutBreadcrumb&) const = default;
};

class CheckoutBreadcrumbStore {
 public:
  static constexpr const char* kKeyBase = "notifications.pending_checkout.v1";
  static async::Task<> save(const CheckoutBreadcrumb& breadcrumb,
                            const ReminderAccountScope& scope);
  // None for another owner's or an unreadable breadcrumb.
  static async::Task<std::optional<CheckoutBreadcrumb>> load(const ReminderAccountScope& scope);
  static async::Task<> clear(const ReminderAccountScope& scope);
};

struct ResolvedCheckout {
  QDateTime startedAt;
  std::optional<QString> price;
  bool freeTrial = false;
  QString location;

  std::optional<QString> displayPrice() const;
  PendingCheckout forPlanner() const;
};

class PendingCheckoutResolver {
 public:
  using Orders =
      std::function<async::Task<services::DataOrFailure<std::vector<models::PendingOrder>>>(
          int expectedAccountRevision)>;
  // The server's unpaid orders; MyAPI's when unset (tests put in their own).
  static inline Orders fetchOrders;

  // `serviceIds`: the account's active services.
  static async::Task<std::optional<ResolvedCheckout>> resolve(
      std::vector<QString> serviceIds, std::optional<ReminderAccountScope> scope = std::nullopt);
  static std::optional<QString> price(const CheckoutBreadcrumb& breadcrumb,
                                      const models::PendingOrder* matching);
};

}  // namespace tolvan::app
