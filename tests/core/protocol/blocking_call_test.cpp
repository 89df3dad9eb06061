#include "core/protocol/blocking_call.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"

namespace orvix::protocol {
namespace {

// A loop on a thread of its own, as the pool's and the carriers' are.
struct loopThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~loopThread() {
    work.reset();
    thread.join();
  }
};

asio::awaitable<std::thread::id> whereAmI() {
  co_return std::this_thread::get_id();
}

asio::awaitable<int> refuse() {
  throw std::runtime_error("refused over there");
  co_return 0;
}

TEST(BlockingCallTest, WorkRunsOnTheLoopAndItsResultOrFailureComesBack) {
  loopThread loop;
  EXPECT_EQ(runOn(loop.io.get_executor(), whereAmI()), loop.thread.get_id());
  try {
    runOn(loop.io.get_executor(), refuse());
    ADD_FAILURE() << "the failure did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused over there");
  }
  std::optional<std::thread::id> ranOn;
  callOn(loop.io.get_executor(), [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, loop.thread.get_id()) << "callOn returned before its work had run there";
}

// An exception that notes the thread it is destroyed on.
struct noted : std::runtime_error {
  std::atomic<std::thread::id>* endedOn;
  explicit noted(std::atomic<std::thread::id>* at) : std::runtime_error("noted"), endedOn(at) {}
  noted(const noted&) = default;
  ~noted() override { endedOn->store(std::this_thread::get_id()); }
};

asio::awaitable<int> refuseNoted(std::atomic<std::thread::id>* at) {
  throw noted(at);
  co_return 0;
}

// The work lets go of its exception before the caller wakes, so the last
// copy dies with the caller's catch, on the caller's thread: the loop's
// thread never frees what the caller has read. Many calls, as the loop's
// thread loses the race only now and then.
TEST(BlockingCallTest, AFailureIsFreedOnTheCallersThread) {
  loopThread loop;
  for (int i = 0; i < 500; ++i) {
    std::atomic<std::thread::id> endedOn;
    try {
      runOn(loop.io.get_executor(), refuseNoted(&endedOn));
      FAIL() << "the failure did not reach the caller";
    } catch (const noted&) {
    }
    ASSERT_EQ(endedOn.load(), std::this_thread::get_id()) << "call " << i;
  }
}

// Waits on a timer that never fires, once it has said it started.
asio::awaitable<int> waitForever(std::atomic<bool>& started) {
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
  started = true;
  co_await never.async_wait(asio::use_awaitable);
  co_return 1;
}

// A loop that ends while the work waits there still answers the caller,
// as a broken promise, instead of leaving it waiting for good.
TEST(BlockingCallTest, WorkWhoseLoopEndsUnderItFailsTheCaller) {
  auto io = std::make_unique<asio::io_context>(1);
  auto work = asio::make_work_guard(*io);
  std::thread loop([&] { io->run(); });
  std::atomic<bool> started{false};
  std::promise<std::string> said;
  auto answer = said.get_future();
  std::thread caller([&] {
    try {
      runOn(io->get_executor(), waitForever(started));
      said.set_value("returned");
    } catch (const std::future_error& e) {
      said.set_value(e.code() == std::future_errc::broken_promise ? "broken promise" : e.what());
    }
  });
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return started.load(); }));
  work.reset();
  io->stop();
  loop.join();
  io.reset();  // destroys the waiting work's frame
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    caller.detach();
    FAIL() << "the caller still waits after its loop ended";
  }
  caller.join();
  EXPECT_EQ(answer.get(), "broken promise");
}

}  // namespace
}  // namespace orvix::protocol
