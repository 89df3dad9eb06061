/*
 * Runs a read-all as request, reconciliation and badge update, and gives up as superseded once the
 * account scope is no longer current. run either joins the pending run under the same key or
 * builds the callbacks and hands them to execute, which decides the order and the outcome without
 * knowing the feeds. The map behind pending is shared by all callers.
 */
#include "app/features/notifications/inbox_mark_all.h"

#include <QDateTime>

#include "app/features/notifications/reminders.h"
#include "app/features/notifications/server_notifications.h"
#include "app/features/support/announcements.h"
#include "app/services/my_api.h"
#include "platform/async/when_all.h"

namespace tolvan::app {

using services::MyAPI;

// Indexed by the enum's value, so the texts must stay in the order of its declaration.
const char* inboxMarkAllResultName(InboxMarkAllResult result) {
  static const char* names[] = {"success", "failed", "reconciliationFailed", "superseded"};
  return names[static_cast<int>(result)];
}

std::map<std::string, SharedTask<InboxMarkAllResult>>& InboxMarkAll::pending() {
  static std::map<std::string, SharedTask<InboxMarkAllResult>> runs;
  return runs;
}

async::Task<InboxMarkAllResult> InboxMarkAll::execute(std::function<bool()> isCurrent,
                                                      Reconcile reconcile, Request request) {
  if (!isCurrent()) co_return InboxMarkAllResult::superseded;
  std::optional<models::InboxReadAllReceipt> receipt;
  try {
    receipt = co_await request();
  } catch (...) {
    receipt.reset();
  }
  // Checked before the receipt, so a request that failed after an account change counts as
  // superseded, not failed.
  if (!isCurrent()) co_return InboxMarkAllResult::superseded;
  if (!receipt) co_return InboxMarkAllResult::failed;
  std::vector<bool> results;
  try {
    results = co_await reconcile();
  } catch (...) {
    co_return isCurrent() ? InboxMarkAllResult::reconciliationFailed
                          : InboxMarkAllResult::superseded;
  }
  if (!isCurrent()) co_return InboxMarkAllResult::superseded;
  // One false is enough, as in {true, false, true}, and an empty list also counts as not
  // reconciled, although the server has already accepted the read-all.
  if (results.empty() || std::find(results.begin(), results.end(), false) != results.end())
    co_return InboxMarkAllResult::reconciliationFailed;
  // A badge error is swallowed: the items are already read, so it must not alter the result.
  try {
    co_await AppBadge::assertNow();
  } catch (...) {
  }
  co_return isCurrent() ? InboxMarkAllResult::success : InboxMarkAllResult::superseded;
}

async::Task<InboxMarkAllResult> InboxMarkAll::run(services::ScopePtr scope) {
  if (!scope || !scope->isCurrent() || !MyAPI::accessToken)
    co_return InboxMarkAllResult::superseded;
  const std::string key =
      scope->owner.toStdString() + ":" + std::to_string(scope->expectedAccountRevision);
  auto& runs = pending();
  if (auto it = runs.find(key); it != runs.end() && !it->second.isDone()) {
    // A copy, because the map entry can be erased or replaced during the wait.
    const SharedTask<InboxMarkAllResult> shared = it->second;
    const InboxMarkAllResult joined = co_await shared.get();
    co_return joined;
  }
  const ReminderAccountScope reminderScope = ReminderAccount::capture();
  // Fixed before the request starts, so a reminder that fires while it is in flight stays unread.
  const QDateTime now = QDateTime::currentDateTime();
  std::vector<LoggedReminder> snapshot;
  for (const auto& r : ReminderLog::items().value())
    if (!r.readAt && !r.hidden && r.firesAt <= now) snapshot.push_back(r);

  const std::function<bool()> isCurrent = [scope] { return scope->isCurrent(); };
  const Request request = [scope] { return MyAPI::markInboxAllRead(scope); };
  const Reconcile reconcile = [scope, snapshot, now, reminderScope]() {
    std::vector<async::Task<bool>> steps;
    steps.push_back(Announcements::refreshReadState(scope));
    steps.push_back(ServerNotifications::refreshReadState(scope));
    if (!snapshot.empty())
      steps.push_back(ReminderLog::markReadSnapshot(snapshot, now, reminderScope));
    return async::whenAll(std::move(steps));
  };
  const SharedTask<InboxMarkAllResult> mine(execute(isCurrent, reconcile, request));
  runs[key] = mine;
  const InboxMarkAllResult result = co_await mine.get();
  // Another caller may have found this task done and stored a new run under the key before this
  // one resumed; that entry must stay.
  if (auto it = runs.find(key); it != runs.end() && it->second == mine) runs.erase(it);
  co_return result;
}

}  // namespace tolvan::app
