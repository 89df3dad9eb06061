#pragma once

// Refreshing both inbox feeds together, and the unread count that the bell,
// the tray menu and the application badge show.

#include <vector>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct LoggedReminder;

// Announcements and server notifications, both forced, then the badge. The
// resume from the background and the inbox page call it.
class InboxSync {
 public:
  static async::Task<> refresh();
  // An inbox push: refreshes at once, 1 s after that ends and 3 s after the
  // second; a newer push replaces the older sequence.
  static async::Task<> receivedPush();
  static int refreshes() { return refreshes_; }

 private:
  static async::Task<> retry(int generation, int index);
  static inline int refreshes_ = 0;
  static inline int pushGeneration_ = 0;
};

// This platform has no application badge: the write changes nothing.
class AppBadge {
 public:
  static async::Task<> assertNow();
  static int asserted() { return asserted_; }
  static int lastCount() { return lastCount_; }

 private:
  static inline int asserted_ = 0;
  static inline int lastCount_ = 0;
};

// Announcements and server notifications unread, and the reminders delivered
// (fire time not after now), not hidden and unread.
int inboxUnreadCount(int announcementsUnread, int serverUnread,
                     const std::vector<LoggedReminder>& reminders);
// The company's pending invitations and unread notices, then the inbox count.
int currentInboxUnread();
// Holds currentInboxUnread() and changes whenever one of its sources does.
ValueNotifier<int>& inboxUnreadListenable();

}  // namespace tolvan::app
