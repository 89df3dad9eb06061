#include "core/protocol/orvix2/carrier_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/protocol/signal.h"

namespace orvix::orvix2 {
namespace {

struct onCarrier {
  std::thread::id thread;
  int value = 0;
};

asio::awaitable<onCarrier> whereAmI(int value) {
  co_return onCarrier{std::this_thread::get_id(), value};
}

asio::awaitable<int> fails() {
  throw std::runtime_error("carrier side failed");
  co_return 0;
}

TEST(Orvix2CarrierThreadTest, ACallRunsOnTheCarrierThreadAndResumesOnTheCaller) {
  auto carrier = carrierThread::start();
  asio::io_context caller;
  struct seen {
    std::thread::id callerBefore, inside, callerAfter;
    int value = 0;
    std::string error;
  } got;
  asio::co_spawn(
      caller,
      [](asio::any_io_executor ex, seen* got) -> asio::awaitable<void> {
        got->callerBefore = std::this_thread::get_id();
        const onCarrier r = co_await runOnExecutor(ex, whereAmI(7), [] {});
        got->inside = r.thread;
        got->value = r.value;
        got->callerAfter = std::this_thread::get_id();
        try {
          co_await runOnExecutor(ex, fails(), [] {});
        } catch (const std::exception& e) {
          got->error = e.what();
        }
      }(carrier->executor(), &got),
      asio::detached);
  caller.run();
  carrier->release();
  EXPECT_EQ(got.callerBefore, std::this_thread::get_id());
  EXPECT_NE(got.inside, std::this_thread::get_id());
  EXPECT_EQ(got.callerAfter, std::this_thread::get_id());
  EXPECT_EQ(got.value, 7);
  EXPECT_EQ(got.error, "carrier side failed");
}

// A failure of the carrier side that notes the thread its object ends on.
struct carrierFault : std::runtime_error {
  explicit carrierFault(std::atomic<std::thread::id>* endedOn)
      : std::runtime_error("carrier fault"), endedOn(endedOn) {}
  carrierFault(const carrierFault&) = default;
  ~carrierFault() override { endedOn->store(std::this_thread::get_id()); }
  std::atomic<std::thread::id>* endedOn;
};

asio::awaitable<int> failsWith(std::atomic<std::thread::id>* endedOn) {
  throw carrierFault(endedOn);
  co_return 0;
}

// Once the caller resumes, what the carrier side threw is the caller's
// alone: it ends when the caller's handling of it ends, on the caller's
// thread, and never later on the carrier's while the caller may still read
// it. The carrier thread lets go of its share just after the hand-over, so
// many calls give it many chances to be late.
TEST(Orvix2CarrierThreadTest, AFailureIsTheCallersAloneOnceItResumes) {
  auto carrier = carrierThread::start();
  for (int call = 0; call < 200; ++call) {
    std::atomic<std::thread::id> endedOn{};
    struct seen {
      bool caught = false;
      std::thread::id endedBy;
    } got;
    asio::io_context caller;
    asio::co_spawn(
        caller,
        [](asio::any_io_executor ex, std::atomic<std::thread::id>* endedOn,
           seen* got) -> asio::awaitable<void> {
          try {
            co_await runOnExecutor(ex, failsWith(endedOn), [] {});
          } catch (const carrierFault&) {
            got->caught = true;
          }
          got->endedBy = endedOn->load();
        }(carrier->executor(), &endedOn, &got),
        asio::detached);
    caller.run();
    ASSERT_TRUE(got.caught) << "call " << call;
    ASSERT_EQ(got.endedBy, std::this_thread::get_id())
        << "call " << call << ": the failure outlived the caller's handling of it";
  }
  carrier->release();
}

// A named type: g++ 12 miscompiles lambdas that capture coroutine
// parameters.
struct fireOnAbandon {
  protocol::Signal* stop;
  std::atomic<bool>* abandoned;
  void operator()() const {
    *abandoned = true;
    stop->fire();
  }
};

// The caller's loop goes while the carrier side still runs with what the
// caller lent it: the carrier side is told to end, and the loop's end
// waits for it, so nothing runs on into freed memory or a dead loop.
TEST(Orvix2CarrierThreadTest, ACallerTornDownMidCallAbandonsItAndWaitsForTheEnd) {
  auto carrier = carrierThread::start();
  auto stop = protocol::Signal::make(carrier->executor());
  std::promise<void> started;
  std::atomic<bool> abandoned{false}, ended{false};
  {
    asio::io_context caller;
    asio::co_spawn(
        caller,
        [](asio::any_io_executor ex, protocol::Signal* stop, std::promise<void>* started,
           std::atomic<bool>* abandoned, std::atomic<bool>* ended) -> asio::awaitable<void> {
          auto task = [](protocol::Signal* stop, std::promise<void>* started,
                         std::atomic<bool>* ended) -> asio::awaitable<int> {
            started->set_value();
            co_await protocol::waitAny(std::nullopt, stop);
            *ended = true;
            co_return 1;
          }(stop, started, ended);
          const fireOnAbandon abandon{stop, abandoned};
          co_await runOnExecutor(ex, std::move(task), abandon);
          ADD_FAILURE() << "the caller resumed although its loop went";
        }(carrier->executor(), stop.get(), &started, &abandoned, &ended),
        asio::detached);
    // Runs the caller until the carrier side has begun, then drops its loop.
    std::thread runner([&] { caller.run(); });
    started.get_future().wait();
    caller.stop();
    runner.join();
  }
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(ended);
  carrier->release();
}

}  // namespace
}  // namespace orvix::orvix2
