#pragma once

// The reminder log and plan as the shell uses them on a notification tap.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/announcement.h"
#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

struct LoggedReminder {
  QString id;
  QString category;
  QString title;
  QString body;
  QString payload;
  QDateTime firedAt;
  bool read = false;
  bool operator==(const LoggedReminder&) const = default;
};

// The account the reminders belong to, captured when a reminder step starts;
// clearing the account's reminder state moves the generation on.
struct ReminderAccountScope {
  QString owner;
  int accountRevision = 0;
  int generation = 0;
  bool isCurrent() const;
};

class ReminderAccount {
 public:
  static ReminderAccountScope capture();
  static int generation() { return generation_; }
  static void advance() { ++generation_; }

 private:
  static inline int generation_ = 0;
};

class ReminderLog {
 public:
  // Loads the account's reminder log; nothing is kept on this platform yet.
  // (By reference: g++ 12 can destroy an aggregate passed by value to a
  // coroutine twice.)
  static async::Task<> restore(const ReminderAccountScope& scope) {
    ++restores_;
    restoredOwner_ = scope.owner;
    co_return;
  }
  static void clear() { items().setValue({}); }
  static int restores() { return restores_; }
  static const QString& restoredOwner() { return restoredOwner_; }
  static ValueNotifier<std::vector<LoggedReminder>>& items() {
    static ValueNotifier<std::vector<LoggedReminder>> log;
    return log;
  }
  static async::Task<> markRead(QString id) {
    auto list = items().value();
    for (auto& item : list) {
      if (item.id == id) item.read = true;
    }
    items().setValue(std::move(list));
    co_return;
  }

 private:
  static inline int restores_ = 0;
  static inline QString restoredOwner_;
};

class ReminderScheduler {
 public:
  static void refresh() { ++refreshes_; }
  static int refreshes() { return refreshes_; }
  // Forgets the account's reminder preferences and plans again.
  static void clearAccountState() {
    ReminderAccount::advance();
    refresh();
  }

 private:
  static inline int refreshes_ = 0;
};

// The server's notifications of the signed-in account as the inbox and the
// bell show them: the last fetched items and unread count, emptied when the
// account changes.
class ServerNotifications {
 public:
  static async::Task<> restore() {
    ++restores_;
    co_return;
  }
  // Fetches the feed unless one came less than two minutes ago (force
  // fetches anyway); an answer for an account no longer current is dropped.
  // True when the items are those of a fetch for this account.
  static async::Task<bool> refresh(bool force = false);
  static ValueNotifier<std::vector<models::ServerNotification>>& items();
  static ValueNotifier<int>& unread();
  static int restores() { return restores_; }
  static int refreshes() { return refreshes_; }
  static void resetForTesting();

 private:
  static void followOwner();
  static inline int restores_ = 0;
  static inline int refreshes_ = 0;
  static inline QString owner_;
  static inline int revision_ = -1;
  static inline std::optional<QDateTime> lastFetch_;
};

class AppBadge {
 public:
  static async::Task<> assertNow() {
    ++asserted_;
    co_return;
  }
  static int asserted() { return asserted_; }

 private:
  static inline int asserted_ = 0;
};

enum class ReminderTapAction { nothing, showText, showTextWithCheckout };

// What a tap on a reminder does: nothing without a logged reminder; its text
// with the checkout action when the payload leads to a checkout; else its text.
inline ReminderTapAction reminderTapAction(bool reminderFound, const QString& payload) {
  if (!reminderFound) return ReminderTapAction::nothing;
  if (payload.trimmed().toLower().startsWith(QLatin1String("checkout:")))
    return ReminderTapAction::showTextWithCheckout;
  return ReminderTapAction::showText;
}

// The sheets a reminder tap shows; the notifications and checkout subsystems
// install them. Until then the tap is only recorded.
struct ShownNotification {
  QString title;
  QString body;
  QString kind;
  QDateTime time;
  bool withCheckout = false;
  QString category;
  QString payload;
  QString source;
};
inline std::vector<ShownNotification>& shownNotifications() {
  static std::vector<ShownNotification> shown;
  return shown;
}
inline async::Task<> showNotificationText(NavigatorState*, QString title, QString body,
                                          QString kind, QDateTime time) {
  shownNotifications().push_back({title, body, kind, time, false, {}, {}, {}});
  co_return;
}
inline async::Task<> showNotificationWithCheckout(NavigatorState*, QDateTime time, QString title,
                                                  QString body, QString category, QString payload,
                                                  QString source, bool local) {
  (void)local;
  shownNotifications().push_back({title, body, QString(), time, true, category, payload, source});
  co_return;
}

class InboxSync {
 public:
  static async::Task<> refresh() {
    ++refreshes_;
    co_return;
  }
  static int refreshes() { return refreshes_; }

 private:
  static inline int refreshes_ = 0;
};

// What a notification that asks to open a VPN calls: the home page installs
// both hooks while it lives and clears them only while they are still its own.
class VpnOpenAction {
 public:
  using SelectVpn = std::function<async::Task<bool>(QString serviceId)>;
  using SelectOwnedVpn = std::function<async::Task<bool>(
      QString serviceId, services::ScopePtr scope, std::function<bool()> isCurrent)>;

  static async::Task<> restore() { co_return; }

  static void install(const void* owner, SelectVpn selectVpn, SelectOwnedVpn selectOwnedVpn) {
    owner_ = owner;
    selectVpn_ = std::move(selectVpn);
    selectOwnedVpn_ = std::move(selectOwnedVpn);
  }
  static void clear(const void* owner) {
    if (owner_ != owner) return;
    owner_ = nullptr;
    selectVpn_ = nullptr;
    selectOwnedVpn_ = nullptr;
  }
  static const SelectVpn& selectVpn() { return selectVpn_; }
  static const SelectOwnedVpn& selectOwnedVpn() { return selectOwnedVpn_; }

 private:
  static inline const void* owner_ = nullptr;
  static inline SelectVpn selectVpn_;
  static inline SelectOwnedVpn selectOwnedVpn_;
};

}  // namespace tolvan::app
