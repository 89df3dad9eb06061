#pragma once

// The reminder log and plan as the shell uses them on a notification tap.

#include <QDateTime>
#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/features/notifications/inbox_sync.h"
#include "app/features/notifications/notice_sheet.h"
#include "app/features/notifications/server_notifications.h"
#include "app/features/notifications/vpn_open_action.h"
#include "app/models/announcement.h"
#include "app/services/account_request_scope.h"
#include "app/services/shared_preferences.h"
#include "app/utils/serial_queue.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

enum class ReminderCategory { onboarding, checkout, renewal, reengagement };
QString reminderCategoryName(ReminderCategory category);
std::optional<ReminderCategory> reminderCategoryFromName(const QString& name);

// The account the reminders belong to, captured when a reminder step starts.
struct ReminderAccountScope {
  QString owner;  // empty when signed out
  int accountRevision = 0;
  int generation = 0;
  bool isCurrent() const;
  bool mayStore() const { return !owner.isEmpty() && isCurrent(); }
  // base + ".owner." + the owner as a URI component.
  std::string key(const std::string& base) const;
};

// The owner id as JavaScript's encodeURIComponent writes it.
QString encodeOwnerComponent(const QString& owner);

// Which account is signed in, seen through the account revision: another
// owner, or any revision change while signed out, moves the generation on
// and tells the listeners.
class ReminderAccount {
 public:
  static ReminderAccountScope capture();
  static void addListener(std::function<void()> callback);
  static int generation() {
    start();
    return generation_;
  }
  // Forgets the account's reminder state as an account change does.
  static void advance();

 private:
  static void start();
  static void changed();
  static inline bool started_ = false;
  static inline QString owner_;
  static inline int revision_ = 0;
  static inline int generation_ = 0;
  static inline std::vector<std::function<void()>> listeners_;
};

// Reads and writes of account-owned preference keys, one at a time and only
// for the account that is still signed in.
class ReminderOwnedPreferences {
 public:
  // None when the scope has no owner or is stale, before or after loading.
  template <class R>
  // (Parameters by reference and copied at once: g++ 12 can destroy an
  // aggregate passed by value to a coroutine twice.)
  static async::Task<std::optional<R>> run(
      const ReminderAccountScope& scopeRef,
      const std::function<async::Task<R>(SharedPreferences&)>& actionRef) {
    const ReminderAccountScope scope = scopeRef;
    const auto action = actionRef;
    auto turn = co_await queue().enter();
    if (scope.owner.isEmpty() || !scope.isCurrent()) co_return std::nullopt;
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (scope.owner.isEmpty() || !scope.isCurrent()) co_return std::nullopt;
    auto result = co_await action(*prefs);
    co_return result;
  }

 private:
  static SerialQueue& queue();
};

struct LoggedReminder {
  int id = 0;
  ReminderCategory category = ReminderCategory::renewal;
  QString title;
  QString body;
  QString payload = QStringLiteral("home");
  QDateTime firesAt;
  std::optional<QDateTime> readAt;
  bool hidden = false;
  // The account whose log the row was read from; neither stored nor compared.
  QString rowOwner;
  bool delivered() const { return firesAt <= QDateTime::currentDateTime(); }
  static std::optional<LoggedReminder> fromJson(const nlohmann::json& value);
  nlohmann::ordered_json toJson() const;
  bool operator==(const LoggedReminder& o) const {
    return id == o.id && category == o.category && title == o.title && body == o.body &&
           payload == o.payload && firesAt == o.firesAt && readAt == o.readAt &&
           hidden == o.hidden;
  }
};

// One reminder of a plan, due at `firesAt`.
struct PlannedNotification {
  int id = 0;
  ReminderCategory category = ReminderCategory::renewal;
  QDateTime firesAt;
  QString title;
  QString body;
  QString payload;
  QString channel;
  bool operator==(const PlannedNotification&) const = default;
};

// The reminders planned or shown for each account, newest first: what the
// inbox lists and a reminder tap is checked against.
class ReminderLog {
 public:
  static ValueNotifier<std::vector<LoggedReminder>>& items();
  // Loads the scope's log unless the log changed meanwhile. (By reference:
  // g++ 12 can destroy an aggregate passed by value to a coroutine twice.)
  static async::Task<> restore(const ReminderAccountScope& scope);
  static async::Task<> restore() {
    const ReminderAccountScope scope = ReminderAccount::capture();
    co_await restore(scope);
  }
  static async::Task<bool> recordShown(QString title, QString body, ReminderCategory category,
                                       int id, QString payload, const ReminderAccountScope& scope);
  // Keeps the rows that have fired and adds the planned items not already
  // logged with the same fire time.
  static async::Task<bool> recordPlan(std::vector<PlannedNotification> plan,
                                      const ReminderAccountScope& scope);
  static async::Task<bool> markRead(int id);
  static async::Task<bool> setHidden(int id, bool hidden);
  // Marks read, at `cutoff`, the stored rows the user saw in the snapshot; a
  // snapshot holding another account's row marks nothing. The history is
  // kept whole: no row is trimmed by this write.
  static async::Task<bool> markReadSnapshot(std::vector<LoggedReminder> snapshot, QDateTime cutoff,
                                            const ReminderAccountScope& scope);
  // Each unread, shown row due by `cutoff` whose twin (same id, category,
  // fire time, title, body and payload, itself unread, shown and due) is in
  // the snapshot becomes read at `cutoff`.
  static std::vector<LoggedReminder> applyReadSnapshot(std::vector<LoggedReminder> stored,
                                                       const std::vector<LoggedReminder>& snapshot,
                                                       const QDateTime& cutoff);
  // Empties the current account's log.
  static async::Task<bool> clearLog();
  // Forgets the rows in memory (the account left).
  static void clear() { items().setValue({}); }
  static int restores() { return restores_; }
  static const QString& restoredOwner() { return restoredOwner_; }

  using Change = std::function<std::vector<LoggedReminder>(std::vector<LoggedReminder>)>;
  static async::Task<bool> mutate(const ReminderAccountScope& scope, Change change,
                                  std::function<bool()> admitted = nullptr,
                                  bool preserveHistory = false);

  static constexpr qint64 kHistorySecs = 45 * 24 * 3600;
  static constexpr size_t kMaxRows = 100;

 private:
  static std::vector<LoggedReminder> read(SharedPreferences& prefs,
                                          const ReminderAccountScope& scope);
  static inline int restores_ = 0;
  static inline QString restoredOwner_;
  static inline int logGeneration_ = 0;
  // The text known to be stored before a write that did not confirm.
  static inline std::map<std::string, std::optional<QString>> unconfirmed_;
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

}  // namespace tolvan::app
