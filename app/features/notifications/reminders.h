#pragma once

// The reminder log and plan as the shell uses them on a notification tap.

#include <QDateTime>
#include <QString>
#include <vector>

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

class VpnOpenAction {
 public:
  static async::Task<> restore() { co_return; }
};

}  // namespace tolvan::app
