#pragma once

// The one owner of the desktop notification service: shows notices now,
// schedules the account's reminders, withdraws them when the account
// changes, and checks every tap against the account it was shown for.
// Everything that touches the service or the reminder ledger runs as one
// step of a serial queue; taps do not.

#include <QString>
#include <QTimeZone>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/features/notifications/blocked_os_notifications.h"
#include "app/features/notifications/reminders.h"
#include "app/utils/serial_queue.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"
#include "platform/sys/notification_service.h"

namespace tolvan::app {

class NotifierStateError : public std::runtime_error {
 public:
  explicit NotifierStateError(const std::string& what) : std::runtime_error(what) {}
};

enum class NotificationPermission { granted, denied, unknown };

// The desktop keeps no per-program notification settings to open: nothing to do.
inline async::Task<> openSystemNotificationSettings() {
  co_return;
}

class LocalNotifier {
 public:
  using TapHandler =
      std::function<async::Task<>(QString payload, std::optional<QString> reminderId)>;
  using TapReady = std::function<async::Task<bool>()>;

  static constexpr int kDefaultId = 42000;
  static constexpr int kFirstReminderId = 41000;
  static constexpr int kLastReminderId = 41999;
  static constexpr int kFirstBlockedId = 43000;
  static constexpr int kLastBlockedId = 43063;
  static inline const char* kLedgerKey = "notifications.reminder_owned_ids.v2";
  static inline const char* kAppName = "TolvanVPN";

  static LocalNotifier& instance();
  // The service the notifier shows through, before first use; the app sets
  // the desktop's, tests an in-memory one.
  static void installService(std::shared_ptr<sys::NotificationService> service);
  // A fresh notifier over `service` (tests).
  static void resetForTesting(std::shared_ptr<sys::NotificationService> service);

  // Stores the handlers on every call, initialises the service once and
  // clears an earlier owner's reminders; a call while one runs joins it.
  static async::Task<> init(TapHandler onTap, TapReady waitForTapReady);
  // The same, but the handlers the app gave stay: one notifier serves the
  // whole process here, so a push shown while the program runs must not
  // leave its taps to handlers that do nothing.
  static async::Task<> initKeepingHandlers(TapHandler onTap, TapReady waitForTapReady);
  static bool initialized() { return instance().initialized_; }

  struct ShowOptions {
    std::optional<int> id;
    std::optional<QString> language;
    QString payload = QStringLiteral("home");
    std::optional<ReminderAccountScope> scope;
  };
  // (Aggregates by reference, copied before any wait: g++ 12 can destroy an
  // aggregate passed by value to a coroutine twice.)
  async::Task<> showNow(QString title, QString body, const ShowOptions& options);
  async::Task<> showNow(QString title, QString body) {
    const ShowOptions options;
    co_await showNow(title, body, options);
  }
  // Replaces the account's pending reminders with `plan`.
  async::Task<> apply(std::vector<PlannedNotification> plan, const ReminderAccountScope& scope);

  // A blocked-site notice for its owner: remembered in the ledger, then
  // shown; true when shown and the owner is still current.
  async::Task<bool> showBlockedOwned(const BlockedOsNotice& notice);
  // Retires the owner and removes its notices when it showed the last one.
  async::Task<> withdrawBlockedOwner(BlockedOsOwnerPtr owner);

  async::Task<NotificationPermission> checkPermission();
  async::Task<NotificationPermission> requestPermission();

  // A tap while the app runs.
  void dispatchTap(QString payload, std::optional<int> id, std::optional<QString> actionId,
                   TapHandler callback = nullptr,
                   std::optional<ReminderAccountScope> scope = std::nullopt);
  // The tap that started the app.
  async::Task<> dispatchColdTap(QString payload, std::optional<int> id,
                                const ReminderAccountScope& scope, std::optional<QString> actionId);
  // The service's page about blocked sites for a fallback payload.
  static std::optional<QUrl> blockedFallbackTarget(const QString& payload);
  static bool openBlockedFallback(const QString& payload, const std::optional<QString>& actionId);

  static bool isReminderId(std::optional<int> id) {
    return id && *id >= kFirstReminderId && *id <= kLastReminderId;
  }
  static bool isBlockedId(std::optional<int> id) {
    return id && *id >= kFirstBlockedId && *id <= kLastBlockedId;
  }
  static bool blockedPayload(const QString& payload);
  static QString ownedPayload(const QString& owner, const QString& payload);
  // The "Pay" button's text in one of the UI languages, English otherwise.
  static QString payLabel(const QString& language);
  // The buttons of a notice: one "Pay" for a renewal payload.
  static std::vector<sys::NotificationButton> details(const QString& payload,
                                                      const QString& shownPayload,
                                                      std::optional<QString> language);
  const QTimeZone& zone() const { return zone_; }

 private:
  explicit LocalNotifier(std::shared_ptr<sys::NotificationService> service);
  void onAccountChanged();
  async::Task<> initStep(const ReminderAccountScope& scope);
  async::Task<> initializePlugin(const ReminderAccountScope& scope);
  async::Task<bool> initializeLate();
  async::Task<bool> flushOwnerClear();
  async::Task<> requireOwnerClear();
  async::Task<bool> cancelOwned(const ReminderAccountScope& scope, bool includeDelivered);
  async::Task<> trackOwned(const ReminderAccountScope& scope, int id);
  async::Task<std::vector<int>> pendingIds();
  // Removes the blocked-site notices of an earlier run or owner; false while
  // some are on record and the service cannot remove them yet.
  async::Task<bool> flushBlockedClear();
  std::set<int> ledgerIds(SharedPreferences& prefs) const;

  std::shared_ptr<sys::NotificationService> service_;
  SerialQueue queue_;
  bool ownerClearPending_ = false;
  bool blockedClearPending_ = true;
  std::optional<QString> blockedOwnerEpoch_;
  bool initialized_ = false;
  bool heldReleased_ = false;  // the first plan let the held overdue requests go
  std::set<int> ownedIds_;
  TapHandler onTap_;
  TapReady waitForTapReady_;
  QTimeZone zone_ = QTimeZone::utc();
  // Callers waiting for the initialisation in flight; empty when none runs.
  std::vector<std::shared_ptr<async::Completer<>>> initWaiters_;
  bool initRunning_ = false;
};

}  // namespace tolvan::app
