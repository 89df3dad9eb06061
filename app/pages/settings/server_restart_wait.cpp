/*
 * Polls the server until a restarted service is done, failed or out of time, and tells listeners
 * how it ended. waitForRestart joins the wait held in a process-wide map or adds one and starts
 * pollRestart detached, which alone moves the wait forward. The poll ends in a fixed order: it
 * takes its wait out of the map, starts a reconnect after a good restart, then completes the wait.
 * A generation counter beside the map lets a reset end polls that are still asleep.
 */
#include "app/pages/settings/server_restart_wait.h"

#include "app/services/my_api.h"

namespace tolvan::app {

using std::chrono::milliseconds;

namespace {

std::map<std::string, RestartWaitPtr>& waits() {
  static std::map<std::string, RestartWaitPtr> map;
  return map;
}

int& waitsGeneration() {
  static int generation = 0;
  return generation;
}

bool scopeCurrent(const services::ScopePtr& scope) {
  return scope && scope->isCurrentNativeSession();
}

}  // namespace

RestartWaitPorts RestartWaitPorts::real() {
  RestartWaitPorts p;
  p.status = [](QString id) { return services::MyAPI::getRestartStatus(std::move(id)); };
  p.sleep = [](milliseconds d) { return MyVPN::sleep(d); };
  p.now = [] { return MyVPN::clock().now(); };
  p.reconnectIfActive = [](std::string id, ReconnectOptions options) {
    return MyVPN::reconnectIfActive(std::move(id), std::move(options));
  };
  return p;
}

// Both kinds of listener draw ids from one counter, so forget can erase an id from both maps
// without hitting a stranger. A listener added once slow_ is set is not called, so callers check
// slow() themselves.
int RestartWait::onSlow(std::function<void()> fn) {
  slowListeners_.emplace(++nextId_, std::move(fn));
  return nextId_;
}

int RestartWait::onDone(std::function<void(RestartOutcome)> fn) {
  doneListeners_.emplace(++nextId_, std::move(fn));
  return nextId_;
}

void RestartWait::forget(int id) {
  slowListeners_.erase(id);
  doneListeners_.erase(id);
}

void RestartWait::raiseSlow() {
  if (slow_) return;
  slow_ = true;
  // Iterates over a copy because a listener may add or forget listeners; the lookup in the live
  // map skips one that an earlier listener has just forgotten.
  auto listeners = slowListeners_;
  for (auto& [id, fn] : listeners)
    if (slowListeners_.count(id)) fn();
}

void RestartWait::complete(RestartOutcome outcome) {
  if (outcome_) return;
  // Set before the listeners run, so they can already read outcome().
  outcome_ = outcome;
  auto listeners = std::move(doneListeners_);
  doneListeners_.clear();
  slowListeners_.clear();
  for (auto& [id, fn] : listeners) fn(outcome);
}

async::Task<> pollRestart(RestartWaitPtr wait, std::string serviceId, long long alreadyElapsed,
                          RestartWaitPorts ports) {
  const int generation = waitsGeneration();
  const milliseconds deadline = ports.now() + ports.waitLimit;
  const long long step = ports.pollInterval.count() / 1000;
  // With the defaults this is 420000 / 3000 = 140 polls, each adding 3 to elapsed. Elapsed counts
  // only the sleeps, so the separate deadline also bounds the time spent in slow status requests.
  const long long polls = ports.waitLimit / ports.pollInterval;
  long long elapsed = alreadyElapsed;
  std::optional<RestartOutcome> outcome;
  const auto stale = [&] {
    return generation != waitsGeneration() || !scopeCurrent(wait->scope());
  };
  for (long long i = 0; i < polls && !outcome; ++i) {
    co_await ports.sleep(ports.pollInterval);
    elapsed += step;
    if (stale()) {
      outcome = RestartOutcome::abandoned;
      break;
    }
    std::optional<services::RestartStatus> status;
    try {
      // A request that throws counts as no answer, and the polling goes on.
      status = co_await ports.status(QString::fromStdString(serviceId));
    } catch (const std::exception&) {
      status.reset();
    }
    if (stale()) {
      outcome = RestartOutcome::abandoned;
      break;
    }
    if (status && status->state == QLatin1String("done")) {
      outcome = RestartOutcome::done;
      break;
    }
    if (status && status->state == QLatin1String("failed")) {
      outcome = status->errorCode == QStringLiteral("reboot_failed") ? RestartOutcome::rebootFailed
                                                                     : RestartOutcome::failed;
      break;
    }
    if (status && status->elapsedSeconds.value_or(0) >= RestartWait::kSlowSeconds)
      wait->raiseSlow();
    if (elapsed >= RestartWait::kSlowSeconds) wait->raiseSlow();
    if (ports.now() > deadline) break;
  }
  const RestartOutcome result = outcome.value_or(RestartOutcome::timedOut);
  auto& map = waits();
  // After a reset or a change of account the map may hold a newer wait for this service, so the
  // poll erases the entry only if it is its own.
  if (auto it = map.find(serviceId); it != map.end() && it->second == wait) map.erase(it);
  if (result == RestartOutcome::done) {
    ReconnectOptions options;
    options.maxAttempts = 3;
    options.retryDelay = milliseconds(2'000);
    auto reconnect = ports.reconnectIfActive(serviceId, std::move(options));
    async::detach(std::move(reconnect));
  }
  wait->complete(result);
}

RestartWaitPtr waitForRestart(long long alreadyElapsedSeconds, const std::string& serviceId,
                              services::ScopePtr scope, RestartWaitPorts ports) {
  if (RestartWaitPtr running = runningRestartWait(serviceId)) return running;
  auto wait = std::make_shared<RestartWait>();
  wait->scope_ = std::move(scope);
  // Set directly because no listener can exist yet: 150 seconds already spent start out slow,
  // while 149 become slow at the first poll, at 152.
  if (alreadyElapsedSeconds >= RestartWait::kSlowSeconds) wait->slow_ = true;
  waits()[serviceId] = wait;
  async::detach(pollRestart(wait, serviceId, alreadyElapsedSeconds, std::move(ports)));
  return wait;
}

RestartWaitPtr runningRestartWait(const std::string& serviceId) {
  auto& map = waits();
  const auto it = map.find(serviceId);
  if (it == map.end()) return nullptr;
  // A wait of an account that is gone is no one's to join.
  if (!scopeCurrent(it->second->scope())) return nullptr;
  return it->second;
}

void resetRestartWaitsForTesting() {
  waits().clear();
  ++waitsGeneration();
}

}  // namespace tolvan::app
