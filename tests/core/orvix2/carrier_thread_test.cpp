#include "core/protocol/orvix2/carrier_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A failure of the carrier side that notes the thread its object ends on
// (in a note it shares, as it may end after the test's frame).
using endNote = std::shared_ptr<std::atomic<std::thread::id>>;
struct carrierFault : std::runtime_error {
  explicit carrierFault(endNote endedOn)
      : std::runtime_error("carrier fault"), endedOn(std::move(endedOn)) {}
  carrierFault(const carrierFault&) = default;
  ~carrierFault() override { endedOn->store(std::this_thread::get_id()); }
  endNote endedOn;
};

asio::awaitable<int> failsWith(endNote endedOn) {
  throw carrierFault(endedOn);
  co_return 0;
}

// Once the caller resumes, what the carrier side threw is the caller's
// alone: it ends when the caller's handling of it ends, on the caller's
// thread, and never later on the carrier's while the caller may still read
// it. The carrier thread lets go of its share just after the hand-over;
// callers beside each other, as a session's are, keep it busy and give it
// many chances to be late.
struct faultTally {
  std::atomic<int> caught{0}, outlived{0};
};

asio::awaitable<void> failingCalls(asio::any_io_executor ex, int calls, faultTally* tally) {
  for (int call = 0; call < calls; ++call) {
    const auto endedOn = std::make_shared<std::atomic<std::thread::id>>();
    try {
      co_await runOnExecutor(ex, failsWith(endedOn), [] {});
    } catch (const carrierFault&) {
      ++tally->caught;
    }
    if (endedOn->load() != std::this_thread::get_id()) ++tally->outlived;
  }
}

TEST(Orvix2CarrierThreadTest, AFailureIsTheCallersAloneOnceItResumes) {
  auto carrier = carrierThread::start();
  constexpr int kCallers = 4, kCalls = 200;
  faultTally tally;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      asio::io_context caller;
      asio::co_spawn(caller, failingCalls(carrier->executor(), kCalls, &tally), asio::detached);
      caller.run();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(tally.caught, kCallers * kCalls);
  EXPECT_EQ(tally.outlived, 0) << "failures that outlived the caller's handling of them";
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
