#pragma once

// Waits for every task of a set. The tasks already run side by side (a Task
// starts when it is created); whenAll gathers their results in the given
// order. When some fail, it still waits for all of them and then throws the
// failure of the first failed task in that order.

#include <exception>
#include <tuple>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::async {

template <typename T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
  std::vector<T> results;
  results.reserve(tasks.size());
  std::exception_ptr firstFailure;
  for (auto& task : tasks) {
    try {
      results.push_back(co_await std::move(task));
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
  co_return results;
}

inline Task<void> whenAll(std::vector<Task<void>> tasks) {
  std::exception_ptr firstFailure;
  for (auto& task : tasks) {
    try {
      co_await std::move(task);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

namespace detail {
template <typename T>
Task<std::optional<T>> settle(Task<T> task, std::exception_ptr& failure) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    co_return std::nullopt;
  }
}
}  // namespace detail

// Tasks of different result types: whenAll(a, b) gives std::tuple<A, B>.
template <typename... T>
requires(sizeof...(T) > 1 &&
         (!std::is_void_v<T> && ...)) Task<std::tuple<T...>> whenAll(Task<T>... tasks) {
  std::exception_ptr firstFailure;
  // Braced initialisation evaluates left to right: the first failure in argument order wins.
  std::tuple<std::optional<T>...> settled{
      co_await detail::settle(std::move(tasks), firstFailure)...};
  if (firstFailure) std::rethrow_exception(firstFailure);
  co_return std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, settled);
}

}  // namespace tolvan::async
