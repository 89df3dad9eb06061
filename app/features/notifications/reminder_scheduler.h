#pragma once

// Keeps the desktop's scheduled reminders in step with the account: each run
// gathers the facts the plan needs, plans, and hands the plan to the local
// notifier; a just-suspended service is announced at once. Requests are
// debounced, and one run goes at a time.

#include <functional>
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
    static Facts live();
  };

  static constexpr std::chrono::milliseconds kDebounce{2000};
  static constexpr qint64 kPermissionHorizonSecs = 7 * 24 * 3600;
  static constexpr const char* kEverHadServiceKey = "notifications.ever_had_service";
  static constexpr const char* kAnnouncedKey = "notifications.suspended_announced.v1";

  static ReminderScheduler& instance();
  ~ReminderScheduler();
  static void resetForTesting(std::shared_ptr<CheckoutClock> clock, Facts facts);

  // A run 2 s after the last request; services given are cached for it.
  void refresh(std::optional<ReminderAccountScope> scope,
               std::optional<std::vector<ReminderService>> services);
  static void refresh() { instance().refresh(std::nullopt, std::nullopt); }
  // Plans again for the account now signed in (the reminder account itself
  // has already moved on).
  static void clearAccountState() { refresh(); }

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
