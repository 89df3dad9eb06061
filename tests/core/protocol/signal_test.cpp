#include "core/protocol/signal.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <memory>
#include <thread>

namespace orvix::protocol {
namespace {

using namespace std::chrono_literals;

// A strand whose submissions from other threads return late, as if the
// submitting thread were taken off the CPU right after handing work over.
struct lateStrand {
  asio::strand<asio::io_context::executor_type> inner;

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  lateStrand require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    const bool away = !inner.running_in_this_thread();
    inner.execute(std::forward<F>(f));
    if (away) std::this_thread::sleep_for(50ms);
  }
  friend bool operator==(const lateStrand& a, const lateStrand& b) noexcept {
    return a.inner == b.inner;
  }
  friend bool operator!=(const lateStrand& a, const lateStrand& b) noexcept { return !(a == b); }
};

asio::awaitable<void> waitThenDrop(std::shared_ptr<Signal> signal) {
  co_await waitAny(std::nullopt, signal.get());
  signal.reset();
}

// The deadline thread fires the signal; the waiter wakes, drops the signal
// and the loop goes away while that thread is still inside fire(). The
// signal, and the strand it holds, must not be left to that thread.
TEST(SignalTest, WhenDoneLeavesNothingToTheEndingThread) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  std::weak_ptr<Signal> watch;
  {
    asio::io_context io;
    const lateStrand executor{asio::make_strand(io)};
    auto signal = Signal::whenDone(asio::any_io_executor(executor), ctx);
    watch = signal;
    asio::co_spawn(executor.inner, waitThenDrop(std::move(signal)), asio::detached);
    std::thread loop([&io] { io.run(); });
    loop.join();
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(watch.expired()) << "the ending thread still holds the signal";
  }
  cancel();
}

}  // namespace
}  // namespace orvix::protocol
