#pragma once

// The server's notifications of the signed-in account as the inbox and the
// bell show them: the last fetched items and unread count, cached per owner
// under "server_notifications_v1" and emptied when the account changes.

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/notifications/inbox_feed.h"
#include "app/models/announcement.h"
#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ServerNotifications {
 public:
  static constexpr const char* kCacheKey = "server_notifications_v1";
  static constexpr int kRefreshSeconds = 120;

  static ValueNotifier<std::vector<models::ServerNotification>>& items();
  static ValueNotifier<int>& unread();

  // Fetches the feed unless one came less than two minutes ago (force
  // fetches anyway, once more after a fetch already running). True when the
  // items are those of a fetch for this account.
  static async::Task<bool> refresh(bool force = false);
  // Marks an unread item read, locally at once and then on the server,
  // whose count then wins.
  static async::Task<> markRead(models::ServerNotification notification);
  // The first unread item with these (trimmed) texts.
  static async::Task<> markReadByText(QString title, QString body);
  // Empties the feed and removes the cached one (sign-out).
  static async::Task<> clear();
  // Loads the owner's cached feed unless something changed meanwhile.
  static async::Task<> restore();
  // Refetches after a read-all, for this scope only.
  static async::Task<bool> refreshReadState(services::ScopePtr scope);
  // Hides or restores one item on the server, then in the list and count.
  static async::Task<bool> setHidden(models::ServerNotification notification, bool hidden);

  // Test hooks: the clock of the two-minute window, and counters.
  static inline std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
  static int restores() { return restores_; }
  static int refreshes() { return refreshes_; }
  static void resetForTesting();

 private:
  using Feed = InboxFeed<models::ServerNotification, models::ServerNotificationsFeed>;
  static Feed& feed();

  static inline int restores_ = 0;
  static inline int refreshes_ = 0;
};

}  // namespace tolvan::app
