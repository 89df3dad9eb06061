#include "core/protocol/signal.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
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

// An executor that counts the work handed to it from threads other than
// the one that runs it.
struct countingStrand {
  asio::strand<asio::io_context::executor_type> inner;
  std::thread::id home;
  std::shared_ptr<std::atomic<int>> fromOthers;

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  countingStrand require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (std::this_thread::get_id() != home) ++*fromOthers;
    inner.execute(std::forward<F>(f));
  }
  friend bool operator==(const countingStrand& a, const countingStrand& b) noexcept {
    return a.inner == b.inner;
  }
  friend bool operator!=(const countingStrand& a, const countingStrand& b) noexcept {
    return !(a == b);
  }
};

// A wait over two signals of two other threads, both fired at once from
// their own: the waiter's timer is cancelled on the waiter's executor, never
// on the signals' threads (where the two cancels would race on it).
TEST(SignalTest, AWaitOverOtherThreadsSignalsIsWokenOnItsOwnExecutor) {
  asio::io_context first, second, waiter;
  auto firstWork = asio::make_work_guard(first), secondWork = asio::make_work_guard(second);
  const auto a = Signal::make(first.get_executor()), b = Signal::make(second.get_executor());
  const countingStrand own{asio::make_strand(waiter), std::this_thread::get_id(),
                           std::make_shared<std::atomic<int>>(0)};
  std::atomic<int> woken{-1};
  asio::co_spawn(asio::any_io_executor(own),
                 [&]() -> asio::awaitable<void> {
                   woken = co_await waitAny(std::nullopt, a.get(), b.get());
                 },
                 asio::detached);
  // The waiter is parked on its timer before the signals fire.
  waiter.run_for(50ms);
  ASSERT_EQ(woken.load(), -1);
  const int before = own.fromOthers->load();
  std::thread firstThread([&] { first.run(); }), secondThread([&] { second.run(); });
  asio::post(first, [&] { a->fire(); });
  asio::post(second, [&] { b->fire(); });
  while (woken.load() < 0 && waiter.run_one_for(5s) > 0) {
  }
  firstWork.reset();
  secondWork.reset();
  firstThread.join();
  secondThread.join();
  EXPECT_GE(woken.load(), 0);
  EXPECT_GE(own.fromOthers->load() - before, 1) << "the timer was cancelled off its executor";
}

}  // namespace
}  // namespace orvix::protocol
