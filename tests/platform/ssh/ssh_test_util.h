#pragma once

// Runs client coroutines to completion on a private io_context. Only until
// the task is done: a connection's dispatch task keeps the context busy.

#include <asio.hpp>
#include <exception>
#include <optional>

#include "platform/ssh/awaitable.h"

namespace tolvan::ssh::test {

template <typename T>
T runSync(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runSync(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace tolvan::ssh::test
