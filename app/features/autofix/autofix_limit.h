#pragma once

// The time limits of a repair, on the connection manager's clock so that a
// test moves time by hand. A capped call tells apart an answer, a call that
// ran out of time and one that failed; the call itself runs on and its late
// answer is dropped.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

template <class T>
struct Capped {
  std::optional<T> value;
  bool timedOut = false;
  std::exception_ptr error;
};

namespace autofix_detail {
template <class T>
async::Task<> settleCapped(async::Task<T> task, std::shared_ptr<async::Completer<Capped<T>>> done) {
  try {
    T value = co_await std::move(task);
    done->complete(Capped<T>{std::move(value), false, nullptr});
  } catch (...) {
    done->complete(Capped<T>{std::nullopt, false, std::current_exception()});
  }
}
}  // namespace autofix_detail

template <class T>
async::Task<Capped<T>> capped(async::Task<T> task, std::chrono::milliseconds limit) {
  auto done = async::Completer<Capped<T>>::create();
  async::detach(autofix_detail::settleCapped<T>(std::move(task), done));
  MyVPN::clock().after(limit, [done] { done->complete(Capped<T>{std::nullopt, true, nullptr}); });
  co_return co_await *done;
}

// Waits on the same clock.
inline async::Task<> autofixDelay(std::chrono::milliseconds d) {
  auto done = async::Completer<>::create();
  MyVPN::clock().after(d, [done] { done->complete(); });
  co_await *done;
}

}  // namespace tolvan::app
