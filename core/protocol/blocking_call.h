#pragma once

// Blocking calls from a plain thread (a flow's, a carrier slot's) into the
// thread of an executor: the caller waits there for the work's result, or
// gets its exception. Never called on that executor's own thread, which
// would wait for itself.
//
// Once the result is in, the caller holds nothing the other thread may
// still be touching.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

namespace orvix::protocol {

namespace blocking_detail {

// Where the work leaves its outcome for the waiting caller, on the caller's
// stack. The work lets go of all it shares with the caller (the value, the
// exception it caught) before it says so under the lock, and touches
// nothing here after the lock is released: the caller that wakes holds the
// only reference, so the exception is freed on the caller's thread.
template <class T>
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<T> value;
  std::exception_ptr failure;

  void give(std::optional<T> v, std::exception_ptr e) {
    std::lock_guard lock(mu);
    value = std::move(v);
    failure = std::move(e);
    ready = true;
    // Under the lock, so the caller cannot go before this is done.
    cv.notify_one();
  }
  T take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ready; });
    if (failure) std::rethrow_exception(std::move(failure));
    return std::move(*value);
  }
};

// The work's end of an outcome. A frame destroyed before the work ran (its
// executor went first) still answers the caller, as a broken promise.
template <class T>
class handOff {
 public:
  explicit handOff(outcome<T>* out) : out_(out) {}
  handOff(handOff&& other) noexcept : out_(std::exchange(other.out_, nullptr)) {}
  handOff& operator=(handOff&&) = delete;
  ~handOff() {
    if (out_)
      give(std::nullopt,
           std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
  }
  void give(std::optional<T> value, std::exception_ptr failure) {
    std::exchange(out_, nullptr)->give(std::move(value), std::move(failure));
  }

 private:
  outcome<T>* out_;
};

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> task, handOff<T> out) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  // Past the handler: the exception being handled no longer holds a
  // reference of this thread's.
  out.give(std::move(value), std::move(failure));
}

}  // namespace blocking_detail

// Runs `task` on `executor` and waits for it.
template <class T>
T runOn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  blocking_detail::outcome<T> out;
  asio::co_spawn(executor,
                 blocking_detail::settle(std::move(task), blocking_detail::handOff<T>(&out)),
                 asio::detached);
  return out.take();
}

// Runs `fn` on `executor` and waits until it has returned.
template <class F>
void callOn(const asio::any_io_executor& executor, F&& fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  asio::post(executor, [&fn, done = std::move(done)]() mutable {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace orvix::protocol
