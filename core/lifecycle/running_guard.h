#pragma once

// The running guard ties changes that an engine's tasks make to the engine's
// state to the moment the engine stops: every action that WhileRunning ran is
// complete before CloseRunning's capture runs, no action runs after the stop
// signal is raised, and the capture sees the state the last action left.
// `mu` is the engine's mutex, `stopped` its one-shot stop flag (guarded by
// `mu`). Both callbacks run under `mu` and should only set fields.

#include <mutex>

namespace orvix::lifecycle {

template <class Action>
bool WhileRunning(std::mutex& mu, const bool& stopped, Action&& action) {
  std::lock_guard lock(mu);
  if (stopped) {
    return false;
  }
  action();
  return true;
}

template <class Capture>
void CloseRunning(std::mutex& mu, bool& stopped, Capture&& capture) {
  std::lock_guard lock(mu);
  stopped = true;
  capture();
}

}  // namespace orvix::lifecycle
