#pragma once

// async::Task<T>: the app's coroutine type, on the Qt event loop.
//
// It behaves like QCoro::Task<T> (it starts at once and runs until its first
// co_await; a Task dropped while it runs goes on and frees itself when done;
// exceptions reach whoever co_awaits it), and it can co_await everything that
// QCoro can: QNetworkReply*, QFuture, qCoro(object, &Signal), QCoro::sleepFor,
// QCoro::Task and other async::Tasks. What it adds is the task-local zone of
// zone.h: a Task keeps the zone it was created in across every co_await.
//
// QCoro's own Task cannot carry that zone (its promise is final and its
// awaits cannot be hooked), which is why this type exists; everything else
// comes from QCoro.
//
// A Task is awaited at most once. A detached Task that ends with an exception
// logs it, so that no failure disappears without a trace.

#include <QtGlobal>
#include <atomic>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

#include "platform/async/zone.h"

namespace tolvan::async {

template <typename T = void>
class Task;

namespace detail {

void logDetachedFailure(std::exception_ptr error);

template <typename A>
concept HasQCoroAwaiter = requires {
  typename QCoro::detail::awaiter_type_t<std::remove_cvref_t<A>>;
};
template <typename A>
concept HasMemberCoAwait = requires(A&& a) {
  std::forward<A>(a).operator co_await();
};
template <typename A>
concept HasFreeCoAwait = requires(A&& a) {
  operator co_await(std::forward<A>(a));
};

// The awaiter behind `co_await a`, as the compiler would pick it.
template <typename A>
decltype(auto) awaiterOf(A&& a) {
  if constexpr (HasQCoroAwaiter<A>) {
    return QCoro::detail::awaiter_type_t<std::remove_cvref_t<A>>{a};
  } else if constexpr (HasMemberCoAwait<A>) {
    return std::forward<A>(a).operator co_await();
  } else if constexpr (HasFreeCoAwait<A>) {
    return operator co_await(std::forward<A>(a));
  } else {
    return std::forward<A>(a);
  }
}

class PromiseBase {
 public:
  PromiseBase() : zone_(currentZone()), resumerZone_(currentZone()) {}

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& promise = self.promise();
      setCurrentZone(promise.resumerZone_);
      std::coroutine_handle<> next =
          promise.continuation_ ? promise.continuation_ : std::noop_coroutine();
      if (promise.releaseFrame()) {
        // Nobody holds the Task any more: report a failure nobody will read, then free.
        if (promise.exception_ && !promise.continuation_) logDetachedFailure(promise.exception_);
        self.destroy();
      }
      return next;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  // Every co_await inside the task hands the thread's zone back to whoever
  // resumed the task while it waits, and takes its own zone again on resume.
  template <typename Inner>
  struct ZoneAwaiter {
    Inner inner;
    PromiseBase* promise;

    bool await_ready() { return inner.await_ready(); }
    template <typename P>
    auto await_suspend(std::coroutine_handle<P> handle) {
      setCurrentZone(promise->resumerZone_);
      suspended = true;
      return inner.await_suspend(handle);
    }
    decltype(auto) await_resume() {
      if (suspended) {
        promise->resumerZone_ = currentZone();
        setCurrentZone(promise->zone_);
      }
      return inner.await_resume();
    }
    bool suspended = false;
  };

  template <typename A>
  auto await_transform(A&& awaitable) {
    using Inner = std::remove_cvref_t<decltype(awaiterOf(std::forward<A>(awaitable)))>;
    return ZoneAwaiter<Inner>{awaiterOf(std::forward<A>(awaitable)), this};
  }

  void setContinuation(std::coroutine_handle<> continuation) { continuation_ = continuation; }

  // Called once at the frame's end and once by the Task's destructor; true
  // for the second of the two, which frees the frame.
  bool releaseFrame() noexcept { return released_.exchange(true, std::memory_order_acq_rel); }

 protected:
  void rethrowIfFailed() {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  Zone zone_;
  Zone resumerZone_;
  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  std::atomic<bool> released_{false};
};

template <typename T>
class Promise final : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;

  template <typename U>
  requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) { value_.emplace(std::forward<U>(value)); }

  T takeResult() {
    rethrowIfFailed();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> final : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void takeResult() { rethrowIfFailed(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  bool isReady() const { return !handle_ || handle_.done(); }

  auto operator co_await() && noexcept { return Awaiter{handle_}; }
  auto operator co_await() & noexcept { return Awaiter{handle_}; }

  // Waits for the end without taking the result (see result()).
  auto whenReady() noexcept { return ReadyAwaiter{handle_}; }

  // The result of a finished task; rethrows its failure.
  T result() && { return handle_.promise().takeResult(); }

 private:
  struct ReadyAwaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return handle.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle.promise().setContinuation(awaiting);
    }
    void await_resume() noexcept {}
  };
  struct Awaiter : ReadyAwaiter {
    T await_resume() { return this->handle.promise().takeResult(); }
  };

  void release() noexcept {
    if (handle_ && handle_.promise().releaseFrame()) handle_.destroy();
    handle_ = {};
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}
}  // namespace detail

// Lets a started task run on by itself (Task is [[nodiscard]] so that this
// is never an accident). It frees itself when done; a failure is logged.
template <typename T>
void detach(Task<T> task) {
  (void)task;
}

}  // namespace tolvan::async
