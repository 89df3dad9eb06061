#include "core/protocol/blocking_call.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace orvix::protocol
