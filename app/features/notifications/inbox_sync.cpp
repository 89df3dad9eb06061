/*
 * Refreshes the two feeds side by side, repeats that after a push, and derives the unread total
 * from the feeds, the reminders and the company state. Both push retries and new pushes go through
 * one generation counter, by which a newer push ends an older sequence. The badge and the
 * listenable count both read currentInboxUnread, so they follow the same sum.
 */
#include "app/features/notifications/inbox_sync.h"

#include <QDateTime>
#include <chrono>

#include "app/features/business/business_state.h"
#include "app/features/notifications/reminders.h"
#include "app/features/notifications/server_notifications.h"
#include "app/features/support/announcements.h"
#include "platform/async/when_all.h"

#include <qcoro/qcorotimer.h>

namespace tolvan::app {

using namespace std::chrono_literals;

async::Task<> InboxSync::refresh() {
  ++refreshes_;
  std::vector<async::Task<>> both;
  // The wrapper drops the refresh's bool, so that both tasks have the type the vector holds.
  both.push_back([]() -> async::Task<> { co_await Announcements::refresh(true); }());
  both.push_back([]() -> async::Task<> { co_await ServerNotifications::refresh(true); }());
  co_await async::whenAll(std::move(both));
  co_await AppBadge::assertNow();
}

// The first refresh runs for each push; only the retries are dropped when a newer push has raised
// the counter meanwhile.
async::Task<> InboxSync::receivedPush() {
  const int mine = ++pushGeneration_;
  co_await refresh();
  if (pushGeneration_ == mine) co_await retry(mine, 0);
}

async::Task<> InboxSync::retry(int generation, int index) {
  static const std::chrono::milliseconds delays[] = {1s, 3s};
  for (int i = index; i < 2; ++i) {
    co_await QCoro::sleepFor(delays[i]);
    // Tested after the sleep and again after the refresh, since a push can arrive during either
    // wait.
    if (pushGeneration_ != generation) co_return;
    co_await refresh();
    if (pushGeneration_ != generation) co_return;
  }
}

async::Task<> AppBadge::assertNow() {
  ++asserted_;
  lastCount_ = currentInboxUnread();
  co_return;
}

int inboxUnreadCount(int announcementsUnread, int serverUnread,
                     const std::vector<LoggedReminder>& reminders) {
  const QDateTime now = QDateTime::currentDateTime();
  int delivered = 0;
  // Each reminder adds 0 or 1. With 2 announcements, 1 server item and three reminders, of which
  // one is still to fire and one is read, the total is 4.
  for (const auto& r : reminders) delivered += r.firesAt <= now && !r.hidden && !r.readAt;
  return announcementsUnread + serverUnread + delivered;
}

int currentInboxUnread() {
  const BusinessState& company = BusinessState::instance();
  return company.pendingInvitations.value() + company.unreadReplies.value() +
         inboxUnreadCount(Announcements::unread().value(), ServerNotifications::unread().value(),
                          ReminderLog::items().value());
}

ValueNotifier<int>& inboxUnreadListenable() {
  static ValueNotifier<int> count{0};
  // Makes the listeners register once, on the first call; the update after them gives the count
  // its starting value.
  static bool wired = false;
  if (!wired) {
    wired = true;
    const auto update = [] { count.setValue(currentInboxUnread()); };
    BusinessState& company = BusinessState::instance();
    company.changes.addListener([update](int) { update(); });
    company.pendingInvitations.addListener([update](int) { update(); });
    company.unreadReplies.addListener([update](int) { update(); });
    Announcements::items().addListener([update](const auto&) { update(); });
    Announcements::unread().addListener([update](int) { update(); });
    ReminderLog::items().addListener([update](const auto&) { update(); });
    ServerNotifications::items().addListener([update](const auto&) { update(); });
    ServerNotifications::unread().addListener([update](int) { update(); });
    update();
  }
  return count;
}

}  // namespace tolvan::app
