#pragma once

// Keeps the desktop's scheduled reminders in step with the account: each run
// gathers the facts the plan needs, plans, and hands the plan to the local
// notifier; a just-suspended service is announced at once. Requests are
// debounced, and one run goes at a time.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/notifications/reminder_plan.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ReminderScheduler {
 public:
  // What a run asks of the rest of the app; tests put in their own.
  struct Facts {
    std::function<async::Task<std::vector<ReminderService>>(const ReminderAccountScope&)> services;
    // None when the server could not be asked.
    std::function<async::Task<std::optional<std::vector<SuspendedReminderService>>>(
        const ReminderAccountScope&)>
        suspended;
    // The server's form merged into the loaded settings.
    std::function<async::Task<NotificationSettings>(const NotificationSettings&,
                                                    const std::optional<ReminderAccountScope>&)>
        syncSettings;
    std::function<QDateTime()> now;
    ReminderInput::Translate translate;
    // The checkout started and not finished, for the account's services.
    std::function<async::Task<std::optional<PendingCheckout>>(const ReminderAccountScope&,
                                                              std::vector<QString> serviceIds)>
        pendingCheckout;
    // The account's creation time on the server; none when unknown.
    std::function<async::Task<std::optional<QDateTime>>(const ReminderAccountScope&)>
        accountCreatedAt;
    std::function<bool()> storeTrialAvailable;
    // The service last connected and when.
    struct LastConnection {
      QString serviceId;
      QDateTime at;
    };
    std::function<async::Task<std::optional<LastConnection>>()> lastConnection;
    static Facts live();
  };

  static constexpr std::chrono::milliseconds kDebounce{2000};
  static constexpr qint64 kPermissionHorizonSecs = 7 * 24 * 3600;
  static constexpr const char* kEverHadServiceKey = "notifications.ever_had_service";
  static constexpr const char* kAnnouncedKey = "notifications.suspended_announced.v1";
  static constexpr const char* kBillingIssueSinceKey = "notifications.billing_issue_since.v1";
  static constexpr const char* kCreatedAtKey = "notifications.account_created_at";
  static constexpr const char* kFirstSeenNoServiceKey = "notifications.first_seen_no_service";

  static ReminderScheduler& instance();
  ~ReminderScheduler();
  static void resetForTesting(std::shared_ptr<CheckoutClock> clock, Facts facts);

  // A run 2 s after the last request; services given are cached for it.
  void refresh(std::optional<ReminderAccountScope> scope,
               std::optional<std::vector<ReminderService>> services);
  static void refresh() { instance().refresh(std::nullopt, std::nullopt); }
  // Forgets the account's reminder facts and settings, then plans again.
  static async::Task<> clearAccountState();
  // A checkout started or finished: its breadcrumb is kept or dropped, and
  // the plan follows.
  static async::Task<> onCheckoutStarted(const struct CheckoutBreadcrumb& breadcrumb);
  static async::Task<> onCheckoutFinished();

  // When the account came to be: the stored or the server's creation time,
  // else, for an account without services, when it was first seen so.
  async::Task<std::optional<QDateTime>> resolveRegisteredAt(const ReminderAccountScope& scope,
                                                            bool hasServices);
  // When each service's billing issue was first seen; kept per account.
  async::Task<std::map<QString, QDateTime>> resolveBillingIssueSince(
      const ReminderAccountScope& scope, const std::vector<ReminderService>& services);

  const std::vector<PlannedNotification>& lastPlan() const { return lastPlan_; }
  bool running() const { return running_; }
  int runsStarted() const { return runsStarted_; }

 private:
  ReminderScheduler(std::shared_ptr<CheckoutClock> clock, Facts facts);
  async::Task<> run();
  async::Task<> runOnce();
  async::Task<> rememberAnnounced(const ReminderAccountScope& scope,
                                  const std::vector<SuspendedReminderService>& suspended,
                                  const std::vector<QString>& announced);

  std::shared_ptr<CheckoutClock> clock_;
  Facts facts_;
  std::optional<int> timer_;
  bool running_ = false;
  bool rerun_ = false;
  int runsStarted_ = 0;
  std::optional<std::vector<ReminderService>> cachedServices_;
  std::vector<PlannedNotification> lastPlan_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
