/*
 * Probes a connected tunnel and turns the verdict into a recovery step. The result of inspect() is
 * meant for decide(), which spends a budget of reconnects first, then one reconnect per network
 * change, then retries at growing gaps. The session number ties an inspection to the connection it
 * began on, and beginRecovery() must come before sessionStarted() for a reconnect to keep the
 * spent budget.
 */
#include "app/services/quality/tunnel_health_watchdog.h"

#include <algorithm>

namespace tolvan::services {

std::string wordOf(TunnelHealth verdict) {
  switch (verdict) {
    case TunnelHealth::alive:
      return "alive";
    case TunnelHealth::dead:
      return "dead";
    case TunnelHealth::unknown:
      break;
  }
  return "unknown";
}

std::string wordOf(TunnelHealthAction action) {
  switch (action) {
    case TunnelHealthAction::reconnect:
      return "reconnect";
    case TunnelHealthAction::giveUp:
      return "give_up";
    case TunnelHealthAction::none:
      break;
  }
  return "none";
}

void TunnelHealthWatchdog::resetRetry() {
  nextRetryAt_.reset();
  backoffIndex_ = 0;
}

void TunnelHealthWatchdog::sessionStarted() {
  ++session_;
  // A session opened by a recovery keeps its counters, or each reconnect would refill the budget
  // and a dead tunnel would loop.
  if (recovery_) {
    recovery_ = false;
    return;
  }
  reconnected_ = false;
  reconnects_ = 0;
  resetRetry();
}

void TunnelHealthWatchdog::userConnected() {
  recovery_ = false;
  sessionStarted();
}

bool TunnelHealthWatchdog::networkChanged(std::string trigger) {
  const Ms now = s_.now();
  if (pendingChange_) return false;
  // Either way round: a clock set back does not open the spacing early.
  if (lastNetworkRecoveryAt_) {
    const Ms apart = now > *lastNetworkRecoveryAt_ ? now - *lastNetworkRecoveryAt_
                                                    : *lastNetworkRecoveryAt_ - now;
    if (apart < s_.networkChangeSpacing) return false;
  }
  pendingChange_ = std::move(trigger);
  return true;
}

TunnelHealthAction TunnelHealthWatchdog::decide(TunnelHealth verdict) {
  if (verdict == TunnelHealth::unknown) return TunnelHealthAction::none;
  if (verdict == TunnelHealth::alive) {
    resetRetry();
    pendingChange_.reset();
    // Renewed life re-arms the immediate reconnect, until reconnects_ reaches the budget (6 by
    // default).
    if (reconnects_ < s_.reconnectBudget) reconnected_ = false;
    return TunnelHealthAction::none;
  }
  if (!reconnected_ && reconnects_ < s_.reconnectBudget) {
    reconnected_ = true;
    ++reconnects_;
    trigger_ = pendingChange_ ? *std::exchange(pendingChange_, std::nullopt) : "dead";
    return TunnelHealthAction::reconnect;
  }
  const Ms now = s_.now();
  if (pendingChange_) {
    trigger_ = *std::exchange(pendingChange_, std::nullopt);
    // The spacing starts here alone; a change used up by the budgeted reconnect above just names
    // the trigger.
    lastNetworkRecoveryAt_ = now;
    return TunnelHealthAction::reconnect;
  }
  // The first give-up sets the clock: with the default gaps a retry is due after 120 s, the next
  // 300 s after that, then 900 s, then 1800 s repeatedly. retryGaps must not be empty.
  if (!nextRetryAt_) {
    nextRetryAt_ = now + s_.retryGaps.front();
    return TunnelHealthAction::giveUp;
  }
  if (now < *nextRetryAt_) return TunnelHealthAction::giveUp;
  backoffIndex_ = std::min(backoffIndex_ + 1, static_cast<int>(s_.retryGaps.size()) - 1);
  nextRetryAt_ = now + s_.retryGaps[backoffIndex_];
  trigger_ = "backoff";
  return TunnelHealthAction::reconnect;
}

async::Task<TunnelHealth> TunnelHealthWatchdog::inspect(bool settle) {
  const int session = session_;
  if (inspecting_ == session) co_return TunnelHealth::unknown;
  inspecting_ = session;
  // Every wait may outlive the watchdog: nothing of it is touched after one
  // unless it is still there.
  const std::shared_ptr<bool> alive = alive_;
  struct Release {
    TunnelHealthWatchdog* self;
    std::shared_ptr<bool> alive;
    int session;
    ~Release() {
      // A newer session may have claimed the slot meanwhile, so an old inspection leaves it alone.
      if (*alive && self->inspecting_ == session) self->inspecting_.reset();
    }
  } release{this, alive, session};
  const auto usable = [&] {
    return *alive && session_ == session && s_.isConnected() && !s_.busy();
  };
  // Read before the first wait: the loop's bound is checked after each one.
  const int probes = s_.maxProbes;
  if (settle) co_await s_.sleep(s_.settleDelay);
  for (int i = 0; i < probes; ++i) {
    if (i > 0 && *alive) co_await s_.sleep(s_.probeGap);
    if (!usable()) co_return TunnelHealth::unknown;
    const bool passed = co_await s_.probe();
    if (!usable()) co_return TunnelHealth::unknown;
    if (passed) co_return TunnelHealth::alive;
  }
  if (!usable()) co_return TunnelHealth::unknown;
  // A failed network check counts as having one, so the failed probes still yield dead; without a
  // network the verdict is unknown and no reconnect is spent.
  bool network = true;
  try {
    network = co_await s_.hasNetwork();
  } catch (...) {
    network = true;
  }
  if (!usable()) co_return TunnelHealth::unknown;
  co_return network ? TunnelHealth::dead : TunnelHealth::unknown;
}

}  // namespace tolvan::services
