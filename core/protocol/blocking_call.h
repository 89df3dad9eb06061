#pragma once

// Blocking calls from a plain thread (a flow's, a carrier slot's) into the
// thread of an executor: the caller waits there for the work's result, or
// gets its exception. Never called on that executor's own thread, which
// would wait for itself.
//
// The promise travels with the work: once the result is in, the caller
// holds nothing the other thread may still be touching.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <exception>
#include <future>
#include <utility>

namespace orvix::protocol {

namespace blocking_detail {

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> task, std::promise<T> done) {
  try {
    done.set_value(co_await std::move(task));
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

}  // namespace blocking_detail

// Runs `task` on `executor` and waits for it.
template <class T>
T runOn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  asio::co_spawn(executor, blocking_detail::settle(std::move(task), std::move(done)),
                 asio::detached);
  return result.get();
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
