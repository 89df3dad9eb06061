// The service's worker pool with many posting threads at once, as the
// service's callers reach it: bounds kept, every task run or dropped exactly
// once, a dropped one never run. No Qt, so that the ThreadSanitizer build
// runs it.

#include "service/engines/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

// Holds every task that runs until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

TEST(WorkerPool, PostersOnManyThreadsGetTheBoundsAndEveryTaskRunsOnce) {
  constexpr size_t kThreads = 4;
  const WorkerPool::Bounds bounds{3, 8};
  WorkerPool pool(kThreads, bounds);
  Gate gate;
  std::atomic<int> running{0}, ran{0};
  // Each task marks its own slot: a task run twice is seen.
  constexpr int kUsers = 6, kPerUser = 10;
  std::vector<std::atomic<int>> runs(kUsers * kPerUser);
  std::vector<std::atomic<int>> outcome(3);
  std::vector<std::thread> posters;
  for (int user = 0; user < kUsers; ++user) {
    posters.emplace_back([&, user] {
      for (int i = 0; i < kPerUser; ++i) {
        const int slot = user * kPerUser + i;
        const auto posted = pool.post(
            [&, slot] {
              ++running;
              gate.wait();
              ++runs[size_t(slot)];
              ++ran;
            },
            {uint64_t(user), uint64_t(100 + user)});
        ++outcome[size_t(posted)];
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return running.load() == int(kThreads); }));
  EXPECT_LE(pool.threads(), kThreads);
  // All are in: the threads run one each, at most `waiting` wait, and no
  // user has more than its share waiting.
  const int queued = outcome[size_t(WorkerPool::Posted::queued)];
  EXPECT_EQ(outcome[size_t(WorkerPool::Posted::failed)], 0);
  EXPECT_EQ(queued, int(kThreads + bounds.waiting));
  EXPECT_EQ(outcome[size_t(WorkerPool::Posted::busy)], kUsers * kPerUser - queued);
  EXPECT_EQ(pool.waiting(), bounds.waiting);

  gate.release();
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return ran.load() == queued; }));
  for (const auto& r : runs) EXPECT_LE(r.load(), 1);
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return pool.waiting() == 0; }));
}

TEST(WorkerPool, ADroppedWindowsTasksNeverRunWhileOthersPostAndRun) {
  constexpr size_t kThreads = 2;
  WorkerPool pool(kThreads, {4, 16});
  Gate gate;
  std::atomic<int> running{0}, gatedEnded{0}, ranOfGone{0}, ranOfOthers{0}, destroyedOfGone{0};
  for (size_t i = 0; i < kThreads; ++i) {
    ASSERT_EQ(pool.post([&] {
      ++running;
      gate.wait();
      ++gatedEnded;
    }),
              WorkerPool::Posted::queued);
  }
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return running.load() == int(kThreads); }));
  // What a waiting task holds goes when it is dropped, unrun.
  struct Held {
    explicit Held(std::atomic<int>& counter) : destroyed(counter) {}
    ~Held() { ++destroyed; }
    std::atomic<int>& destroyed;
  };
  for (int i = 0; i < 4; ++i) {
    auto held = std::make_shared<Held>(destroyedOfGone);
    ASSERT_EQ(pool.post([&, held] { ++ranOfGone; }, {1, 7}), WorkerPool::Posted::queued);
  }
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) {
      while (pool.post([&] { ++ranOfOthers; }, {2, 8}) != WorkerPool::Posted::queued)
        std::this_thread::yield();
    }
  });
  EXPECT_EQ(pool.dropWaiting(7), 4u);
  EXPECT_EQ(destroyedOfGone.load(), 4);
  other.join();
  gate.release();
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return ranOfOthers.load() == 4; }));
  EXPECT_EQ(ranOfGone.load(), 0);
  // The pool's threads outlive it: the gate on this stack stays until its
  // waiters are past it.
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return gatedEnded.load() == int(kThreads); }));
}

// A pool that goes while its threads run lets them end on their own: its
// destruction waits for none of them.
TEST(WorkerPool, APoolDestroyedWhileItsTasksRunLetsThemEnd) {
  Gate gate;
  std::atomic<int> running{0}, ended{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 3; ++i) {
      pool.post([&] {
        ++running;
        gate.wait();
        ++ended;
      });
    }
    ASSERT_TRUE(tolvan::test::waitUntil([&] { return running.load() == 3; }));
  }
  gate.release();
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return ended.load() == 3; }));
}

}  // namespace
}  // namespace tolvan::service
