#pragma once

// The maker's announcement feed, as the home page drives it: restore the
// cached feed of the account, refetch it, empty it on sign-out, and show a
// due announcement as a popup. The feed itself is not fetched on this
// platform yet, so the calls are only counted.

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
  static async::Task<> refresh() {
    ++refreshes_;
    co_return;
  }
  static void clear() {
    ++clears_;
    unread().setValue(0);
  }
  // The unread announcements of the feed: the app bar's bell shows them.
  static ValueNotifier<int>& unread() {
    static ValueNotifier<int> count{0};
    return count;
  }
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

 private:
  friend async::Task<> maybeShowAnnouncementPopup(NavigatorState*);
  static inline int asked_ = 0;
};

// Shows the due announcement over the navigator, if any is due.
inline async::Task<> maybeShowAnnouncementPopup(NavigatorState*) {
  ++AnnouncementPopup::asked_;
  co_return;
}

}  // namespace tolvan::app
