#pragma once

// Bounds a task in time: timeout(task, 3s) gives the task's result, or throws
// TimeoutError once the limit passes first. The task itself is not stopped
// (nothing in it is torn down halfway); it runs on and its late result or
// failure is dropped.

#include <QTimer>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::async {

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(std::chrono::milliseconds limit)
      : std::runtime_error("timed out after " + std::to_string(limit.count()) + " ms"),
        limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

namespace detail {
template <typename T>
Task<> forwardTo(Task<T> task, std::shared_ptr<Completer<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->complete();
    } else {
      done->complete(co_await std::move(task));
    }
  } catch (...) {
    done->fail(std::current_exception());
  }
}
}  // namespace detail

template <typename T>
Task<T> timeout(Task<T> task, std::chrono::milliseconds limit) {
  auto done = Completer<T>::create();
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout,
                   [done, limit] { done->fail(std::make_exception_ptr(TimeoutError(limit))); });
  timer.start(limit);
  detach(detail::forwardTo(std::move(task), done));
  co_return co_await *done;
}

// The same bound on a timer of the caller's: `start(limit, fire)` arms it and
// gives back its cancel. Code whose delays run on an injected clock bounds its
// work on that clock too, so a test reaches the limit by moving that clock.
template <typename T, typename Start>
Task<T> timeout(Task<T> task, std::chrono::milliseconds limit, Start start) {
  auto done = Completer<T>::create();
  struct Disarm {
    std::function<void()> cancel;
    ~Disarm() {
      if (cancel) cancel();
    }
  } armed{start(limit, [done, limit] { done->fail(std::make_exception_ptr(TimeoutError(limit))); })};
  detach(detail::forwardTo(std::move(task), done));
  co_return co_await *done;
}

}  // namespace tolvan::async
