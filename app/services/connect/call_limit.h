#pragma once

// A call under a time limit: its answer, or none once the limit passed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

namespace detail {
template <typename T>
async::Task<> settleLimited(async::Task<T> call,
                            std::shared_ptr<async::Completer<std::optional<T>>> done,
                            std::function<void()> onSettled) {
  try {
    T answer = co_await std::move(call);
    if (onSettled) onSettled();
    done->complete(std::optional<T>(std::move(answer)));
  } catch (...) {
    if (onSettled) onSettled();
    done->fail(std::current_exception());
  }
}
// Runs `fire` on the VPN manager's clock once `limit` has passed.
void afterLimit(std::chrono::milliseconds limit, std::function<void()> fire);
}  // namespace detail

// The call's answer, or none once the limit passed first; the call runs on
// and `onSettled` runs when it ends either way.
template <typename T>
async::Task<std::optional<T>> withLimit(async::Task<T> call, std::chrono::milliseconds limit,
                                        std::function<void()> onSettled = {}) {
  auto done = async::Completer<std::optional<T>>::create();
  async::detach(detail::settleLimited<T>(std::move(call), done, std::move(onSettled)));
  detail::afterLimit(limit, [done] { done->complete(std::optional<T>()); });
  co_return co_await *done;
}

}  // namespace tolvan::app
