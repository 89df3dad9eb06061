#pragma once

// The service's announcement feed for the signed-in account, as the inbox,
// the bell and the home page use it: restored from the account's cache,
// refetched at most every two minutes unless forced, emptied at once on an
// account change, with read, click, dismiss and hide applied here at once
// and then sent; the server's unread count wins when it answers.

#include <QDateTime>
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

class NavigatorState;

class Announcements {
 public:
  static constexpr const char* kCacheKey = "announcements_cache_v1";
  static constexpr const char* kPopupSeenKey = "announcements_popup_seen_v1";
  static constexpr int kRefreshSeconds = 120;

  // Each read first checks the account: another one finds the feed empty.
  static ValueNotifier<std::vector<models::Announcement>>& items();
  // The unread announcements of the feed: the app bar's bell shows them.
  static ValueNotifier<int>& unread();

  // Loads the owner's cached feed unless something changed meanwhile.
  static async::Task<> restore();
  // True when the items are those of a fetch for this account: a failed
  // fetch gives false.
  static async::Task<bool> refresh(bool force = false);
  // After a read-all: refetches for this scope only; true when applied and stored.
  static async::Task<bool> refreshReadState(services::ScopePtr scope);
  // Empties the feed and removes the account's stored feed and popup record.
  static void clear();
  static async::Task<> markRead(models::Announcement announcement);
  static void markClicked(const models::Announcement& announcement);
  static async::Task<> markDismissed(models::Announcement announcement);
  // The first popup that is unread, not dismissed and not yet seen by this
  // account, recorded as seen before it is given; none otherwise.
  static async::Task<std::optional<models::Announcement>> popupDue();
  // Hides or restores one announcement on the server, then in the feed.
  static async::Task<bool> setHidden(models::Announcement announcement, bool hidden);
  // The feed's language: "en", "ru" or "zh" by the UI locale, else "en".
  static QString language(const QString& locale);

  // Test hooks: the clock of the two-minute window, and counters.
  static inline std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
  static int restores() { return restores_; }
  static int refreshes() { return refreshes_; }
  static int clears() { return clears_; }
  static void resetForTesting();

 private:
  using Feed = InboxFeed<models::Announcement, models::AnnouncementsFeed>;
  static Feed& feed();
  static void applyLocally(std::int64_t id, const InboxCacheOwner& owner,
                           std::optional<bool> dismissed, std::optional<models::DateTime> readAt);

  static inline int restores_ = 0;
  static inline int refreshes_ = 0;
  static inline int clears_ = 0;
};

class AnnouncementPopup {
 public:
  static int asked() { return asked_; }
  static void count() { ++asked_; }

 private:
  static inline int asked_ = 0;
};

// Shows the due announcement over the navigator, if any is due; ends when
// its dialog closes.
async::Task<> maybeShowAnnouncementPopup(NavigatorState* context);

}  // namespace tolvan::app
