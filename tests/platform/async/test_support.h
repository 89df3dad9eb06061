#pragma once

#include <chrono>

#include "platform/async/completer.h"
#include "platform/async/task.h"

#include <qcoro/qcorotimer.h>

namespace tolvan::async::testing {

using namespace std::chrono_literals;

// A task that ends with `value` after `delay`.
template <typename T>
Task<T> later(std::chrono::milliseconds delay, T value) {
  co_await QCoro::sleepFor(delay);
  co_return value;
}

inline Task<> sleepTask(std::chrono::milliseconds delay) {
  co_await QCoro::sleepFor(delay);
}

// A task that fails with `what` after `delay`.
template <typename T = int>
Task<T> failLater(std::chrono::milliseconds delay, const char* what) {
  co_await QCoro::sleepFor(delay);
  throw std::runtime_error(what);
}

// A task that waits until its completer is completed.
template <typename T>
Task<T> waitOn(std::shared_ptr<Completer<T>> completer) {
  co_return co_await *completer;
}

}  // namespace tolvan::async::testing
