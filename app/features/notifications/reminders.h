#pragma once

// The reminder log and plan as the shell uses them on a notification tap.

#include <QDateTime>
#include <QString>
#include <functional>
#include <vector>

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

class ReminderLog {
 public:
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
};

class ReminderScheduler {
 public:
  static void refresh() { ++refreshes_; }
  static int refreshes() { return refreshes_; }

 private:
  static inline int refreshes_ = 0;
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
