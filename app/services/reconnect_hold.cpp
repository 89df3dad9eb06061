/*
 * Keeps one process-wide hold, named by a number and ended by its release or its deadline, and
 * makes HTTP requests wait for it. Arming and releasing wake the waiters, which test the hold
 * again before they go on. The adapter sends a request once the gate lets it through and marks it
 * when an HTTP error coincides with a hold.
 */
#include "app/services/reconnect_hold.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <vector>

#include "platform/async/completer.h"

namespace tolvan::services {

const async::TaskLocal<int> ReconnectHold::ownerZone{"reconnectHoldOwner"};

namespace {
int holdId = 0;
int activeId = 0;
qint64 deadlineMs = 0;
int changeCount = 0;
std::vector<std::shared_ptr<async::Completer<>>> waiters;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

void notifyChange() {
  ++changeCount;
  // The list is moved out before anyone is completed, so a waiter that registers again meanwhile
  // joins the next batch and not the one being walked.
  auto ws = std::move(waiters);
  waiters.clear();
  for (auto& w : ws) w->complete();
}

bool holding() { return activeId != 0 && nowMs() < deadlineMs; }

// Waits for the next change, or for the deadline.
async::Task<void> nextChange() {
  auto done = async::Completer<>::create();
  waiters.push_back(done);
  const qint64 left = std::max<qint64>(0, deadlineMs - nowMs());
  QTimer::singleShot(std::chrono::milliseconds(left), [done] { done->complete(); });
  co_await *done;
}
}  // namespace

int ReconnectHold::arm(std::chrono::milliseconds maxHold) {
  activeId = ++holdId;
  deadlineMs = nowMs() + maxHold.count();
  notifyChange();
  return activeId;
}

void ReconnectHold::release(int id) {
  // A newer arm takes over the hold: once arm has returned 2, a late release(1) changes nothing.
  if (id != activeId) return;
  activeId = 0;
  notifyChange();
}

bool ReconnectHold::active() { return holding(); }
int ReconnectHold::changes() { return changeCount; }

bool ReconnectHold::inOwnerZone() {
  const int* owner = ownerZone.get();
  return owner && *owner == activeId && holding();
}

bool ReconnectHold::wasHeld(const http::Extras& extras) { return extras.flag("reconnect_hold_held"); }

async::Task<void> ReconnectHold::gate(const QUrl&) {
  while (holding() && !inOwnerZone()) co_await nextChange();
}

async::Task<void> ReconnectHold::whenReleased() {
  while (holding()) co_await nextChange();
}

async::Task<http::Response> ReconnectHoldAdapter::fetch(http::RequestPtr request) {
  co_await ReconnectHold::gate(request->url);
  // Read after the gate, so changes waited out there do not count. A hold armed and released
  // during the fetch raises the count by 2 and is noticed although active() is false again.
  const int before = ReconnectHold::changes();
  std::optional<http::HttpError> failure;
  try {
    co_return co_await inner_->fetch(request);
  } catch (const http::HttpError& e) {
    failure = e;
  }
  if (ReconnectHold::changes() != before || ReconnectHold::active()) request->extra.set("reconnect_hold_held", true);
  throw *failure;
}

}  // namespace tolvan::services
