/*
 * Races a task against kRunLimit: run() starts the task detached and waits on a shared completer,
 * which receives the task's result, its exception or the timer's time-out error.
 */
#pragma once

// VPNConfigurationApplyAttempt::run, kept apart because it is a template.

#include "platform/async/completer.h"

namespace tolvan::app {

namespace detail {
template <typename T>
async::Task<> forwardApplyRun(std::function<async::Task<T>()> task,
                              std::shared_ptr<async::Completer<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task();
      done->complete();
    } else {
      done->complete(co_await task());
    }
  } catch (...) {
    done->fail(std::current_exception());
  }
}
}  // namespace detail

template <typename T>
async::Task<T> VPNConfigurationApplyAttempt::run(std::function<async::Task<T>()> task) {
  auto done = async::Completer<T>::create();
  std::weak_ptr<VPNConfigurationApplyAttempt> self = weak_from_this();
  // Cancelling comes before failing, so the leases are already released when the waiter hears of
  // the time-out. The weak pointer keeps the timer from holding the attempt for 240 s.
  MyVPN::clock().after(kRunLimit, [done, self] {
    if (done->isCompleted()) return;
    if (auto attempt = self.lock()) attempt->cancel();
    done->fail(std::make_exception_ptr(ConfigurationApplyTimeout()));
  });
  async::detach(detail::forwardApplyRun<T>(std::move(task), done));
  co_return co_await *done;
}

}  // namespace tolvan::app
