/*
 * Lets one thread cancel a restart and wait for its end; Cancel only invokes the callback, so Wait
 * still blocks until Finish is called.
 */
#include "core/lifecycle/restart_attempt.h"

namespace orvix::lifecycle {

RestartAttempt::RestartAttempt(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

void RestartAttempt::Cancel() {
  if (cancel_) {
    cancel_();
  }
}

void RestartAttempt::Finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) {
      return;
    }
    // Set under the lock Wait tests it with, so no wake-up is lost.
    finished_ = true;
  }
  finishedSignal_.notify_all();
}

void RestartAttempt::Wait() {
  std::unique_lock lock(mu_);
  finishedSignal_.wait(lock, [&] { return finished_; });
}

std::shared_ptr<RestartAttempt> NewRestartAttempt(std::function<void()> cancel) {
  return std::make_shared<RestartAttempt>(std::move(cancel));
}

}  // namespace orvix::lifecycle
