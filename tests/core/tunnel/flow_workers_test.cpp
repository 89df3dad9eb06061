// The fixed workers that TCP flows wait on before they carry data.

#include "core/tunnel/flow_workers.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using tolvan::test::waitUntil;

// Threads the workers start, joined at the end.
struct Threads {
  ~Threads() {
    for (auto& t : threads) t.join();
  }
  flowWorkers::Starter starter() {
    return [this](std::function<void()> loop) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(loop));
    };
  }
  std::mutex mu;
  std::vector<std::thread> threads;
};

// With its one worker busy, the newest job runs first and a job whose
// context ended is dropped unrun; close() drops what is still queued.
TEST(FlowWorkers, NewestFirstGivenUpJobsDroppedAndCloseDropsTheRest) {
  Threads threads;
  flowWorkers workers(1, threads.starter());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  workers.post([&] {
    busy = true;
    released.wait();
  });
  ASSERT_TRUE(waitUntil([&] { return busy.load(); }));
  std::mutex mu;
  std::vector<int> order;
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  auto [given, giveUp] = WithCancel(Context::Background());
  workers.post(job(1));
  workers.post(job(2), given);
  workers.post(job(3));
  giveUp();
  EXPECT_EQ(workers.queued(), 3u);
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return workers.queued() == 0 && order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
  EXPECT_EQ(workers.started(), 1u);

  std::promise<void> again;
  auto blocked = again.get_future().share();
  busy = false;
  workers.post([&] {
    busy = true;
    blocked.wait();
  });
  ASSERT_TRUE(waitUntil([&] { return busy.load(); }));
  workers.post(job(4));
  workers.close();
  again.set_value();
  EXPECT_FALSE(workers.post(job(5)));
  ASSERT_TRUE(waitUntil([&] { return workers.started() == 0; }));
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

// Deadlines run on a worker once due, earliest first; a cancelled one
// never runs. Workers are started only while none is idle, up to the set.
TEST(FlowWorkers, DeadlinesRunWhenDueUnlessCancelledAndThreadsStayWithinTheSet) {
  Threads threads;
  flowWorkers workers(2, threads.starter());
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  const auto now = flowWorkers::Clock::now();
  workers.at(now + 200ms, note(2));
  const auto cancelled = workers.at(now + 100ms, note(9));
  workers.at(now + 50ms, note(1));
  workers.cancel(cancelled);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_LT(workers.started(), 2u) << "one idle worker serves them all";

  std::atomic<int> running{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 10; ++i) {
    workers.post([&] {
      ++running;
      released.wait();
    });
  }
  ASSERT_TRUE(waitUntil([&] { return running.load() == 2; }));
  EXPECT_EQ(workers.started(), 2u);
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return running.load() == 10; }));
  workers.close();
  // The workers' loops read the set until they return: it must outlive them.
  ASSERT_TRUE(waitUntil([&] { return workers.started() == 0; }));
}

}  // namespace
}  // namespace orvix::tunnel
