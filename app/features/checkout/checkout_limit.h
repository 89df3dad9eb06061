#pragma once

// The time limits of the checkout's reads, kept on the checkout clock so a
// test can move time by hand: a read that has not answered by then counts
// as none, and a failing read counts as none too.

#include <memory>
#include <optional>

#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The clock the checkout's flows use; tests put in a hand-moved one.
inline std::shared_ptr<CheckoutClock>& checkoutClock() {
  static std::shared_ptr<CheckoutClock> clock = CheckoutClock::system();
  return clock;
}

namespace detail {
template <class T>
async::Task<> forwardWithin(async::Task<T> task,
                            std::shared_ptr<async::Completer<std::optional<T>>> done) {
  try {
    done->complete(std::optional<T>(co_await std::move(task)));
  } catch (...) {
    done->complete(std::nullopt);
  }
}
}  // namespace detail

template <class T>
async::Task<std::optional<T>> withinLimit(async::Task<T> task, CheckoutClock::Ms limit) {
  const std::shared_ptr<CheckoutClock> clock = checkoutClock();
  auto done = async::Completer<std::optional<T>>::create();
  const int timer = clock->schedule(limit, [done] { done->complete(std::nullopt); });
  async::detach(detail::forwardWithin(std::move(task), done));
  std::optional<T> result = co_await *done;
  clock->cancel(timer);
  co_return result;
}

}  // namespace tolvan::app
