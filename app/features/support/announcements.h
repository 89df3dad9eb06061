#pragma once

// The maker's announcement feed as the inbox and the home page use it:
// restore the cached feed of the account, refetch it, empty it on sign-out,
// mark items read, hide and restore them, and show a due announcement as a
// popup. The feed is not fetched on this platform yet: it stays empty, and
// only hiding and restoring reach the server.

#include <optional>
#include <vector>

#include "app/models/announcement.h"
#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

class Announcements {
 public:
  static async::Task<> restore() {
    ++restores_;
    co_return;
  }
  static async::Task<> refresh(bool force = false) {
    (void)force;
    ++refreshes_;
    co_return;
  }
  static void clear() {
    ++clears_;
    items().setValue({});
    unread().setValue(0);
  }
  static ValueNotifier<std::vector<models::Announcement>>& items() {
    static ValueNotifier<std::vector<models::Announcement>> list;
    return list;
  }
  // The unread announcements of the feed: the app bar's bell shows them.
  static ValueNotifier<int>& unread() {
    static ValueNotifier<int> count{0};
    return count;
  }
  // After a read-all: the feed holds nothing the server could have marked.
  static async::Task<bool> refreshReadState(services::ScopePtr scope) {
    co_return scope && scope->isCurrent();
  }
  static async::Task<> markRead(models::Announcement announcement);
  static void markClicked(const models::Announcement&) {}
  static async::Task<> markDismissed(models::Announcement announcement) {
    (void)announcement;
    co_return;
  }
  // The first popup that is unread, not dismissed and not yet seen by this
  // account, recorded as seen before it is given; none otherwise.
  static async::Task<std::optional<models::Announcement>> popupDue();
  static constexpr const char* kPopupSeenKey = "announcements_popup_seen_v1";
  // Hides or restores one announcement on the server, then in the feed.
  static async::Task<bool> setHidden(models::Announcement announcement, bool hidden);
  static int restores() { return restores_; }
  static int refreshes() { return refreshes_; }
  static int clears() { return clears_; }

 private:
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
