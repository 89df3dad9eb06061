/*
 * Tests values that follow a task instead of a thread. runWith makes a value visible for the
 * length of a call, and a task or timer started inside it keeps that value after runWith has
 * returned. The tests read the current value before and after waits, in child tasks and in
 * callbacks, and check that the surrounding code gets its own value back whenever a task suspends.
 */
#include "platform/async/zone.h"

#include <gtest/gtest.h>

#include "platform/async/timer.h"
#include "platform/async/wait.h"
#include "tests/platform/async/test_support.h"

namespace tolvan::async {
namespace {

using namespace testing;

// Two keys of different types, so that a test can nest one in the other and see that they do not
// interfere.
const TaskLocal<std::string> attemptId{"attemptId"};
const TaskLocal<bool> holdOwner{"holdOwner"};

// Outside a zone the lookup gives null, turned here into a text that can be compared like the
// others.
std::string seenAttempt() {
  const std::string* id = attemptId.get();
  return id ? *id : "<none>";
}

TEST(TaskLocal, RunWithSetsAndRestores) {
  EXPECT_EQ(attemptId.get(), nullptr);
  attemptId.runWith("outer", [] {
    EXPECT_EQ(seenAttempt(), "outer");
    attemptId.runWith("inner", [] {
      EXPECT_EQ(seenAttempt(), "inner");
      holdOwner.runWith(true, [] {
        EXPECT_EQ(seenAttempt(), "inner") << "another key does not hide this one";
        ASSERT_NE(holdOwner.get(), nullptr);
        EXPECT_TRUE(*holdOwner.get());
      });
      EXPECT_EQ(holdOwner.get(), nullptr);
    });
    EXPECT_EQ(seenAttempt(), "outer");
  });
  EXPECT_EQ(attemptId.get(), nullptr);
}

// A task records the attempt it sees before and after each of its waits.
Task<std::vector<std::string>> recordAcrossWaits(std::chrono::milliseconds step) {
  // Read during the call itself, since a task runs at once up to its first wait.
  std::vector<std::string> seen{seenAttempt()};
  co_await QCoro::sleepFor(step);
  seen.push_back(seenAttempt());
  co_await later(step, 0);
  seen.push_back(seenAttempt());
  co_return seen;
}

TEST(TaskLocal, FollowsATaskAcrossEveryWait) {
  // Only the start lies inside the zone. Both waits end after runWith has returned, so the second
  // and third entries show what the task carried with it.
  auto task = attemptId.runWith("a1", [] { return recordAcrossWaits(2ms); });
  EXPECT_EQ(attemptId.get(), nullptr) << "the zone ends with runWith, whatever the task does";
  EXPECT_EQ(waitFor(std::move(task)), (std::vector<std::string>{"a1", "a1", "a1"}));
}

TEST(TaskLocal, InterleavedTasksKeepTheirOwnValues) {
  auto a = attemptId.runWith("a", [] { return recordAcrossWaits(1ms); });
  auto b = attemptId.runWith("b", [] { return recordAcrossWaits(2ms); });
  auto none = recordAcrossWaits(1ms);
  // Waiting for b runs the loop for all three tasks, so their resumptions mix while each must keep
  // its own value.
  EXPECT_EQ(waitFor(std::move(b)), (std::vector<std::string>{"b", "b", "b"}));
  EXPECT_EQ(waitFor(std::move(a)), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(waitFor(std::move(none)), (std::vector<std::string>{"<none>", "<none>", "<none>"}))
      << "a task started outside any zone sees no value";
}

TEST(TaskLocal, ChildTasksAndTimersInherit) {
  std::string timerSaw, childSaw, afterChild;
  auto parent = [&]() -> Task<> {
    auto child = []() -> Task<std::string> {
      co_await QCoro::sleepFor(1ms);
      co_return seenAttempt();
    };
    auto fired = Completer<>::create();
    // Set inside the zone but run later from the event loop, so the callback must bring the zone
    // with it. It holds its own share of the completer.
    singleShot(3ms, nullptr, [&, fired] {
      timerSaw = seenAttempt();
      fired->complete();
    });
    childSaw = co_await child();
    afterChild = seenAttempt();
    co_await *fired;
  };
  waitFor(attemptId.runWith("parent", parent));
  EXPECT_EQ(childSaw, "parent");
  EXPECT_EQ(afterChild, "parent");
  EXPECT_EQ(timerSaw, "parent");

  // Starts as a text that seenAttempt does not give here, so a callback that never ran cannot pass
  // for one that saw no value.
  std::string unrelatedTimerSaw = "unset";
  auto fired = Completer<>::create();
  singleShot(1ms, nullptr, [&, fired] {
    unrelatedTimerSaw = seenAttempt();
    fired->complete();
  });
  waitFor(waitOn(fired));
  EXPECT_EQ(unrelatedTimerSaw, "<none>");
}

TEST(TaskLocal, ResumerZoneIsRestoredAfterTheTaskSuspends) {
  // A task in zone "x" resumed from code in zone "y" must hand "y" back when it waits again.
  auto gate = Completer<>::create();
  auto again = Completer<>::create();
  auto task = attemptId.runWith("x", [&] {
    // The completers are parameters, copied into the frame, because this temporary closure is gone
    // before the task resumes.
    return [](std::shared_ptr<Completer<>> g, std::shared_ptr<Completer<>> a) -> Task<std::string> {
      co_await *g;
      std::string mid = seenAttempt();
      co_await *a;
      co_return mid + "," + seenAttempt();
    }(gate, again);
  });
  // This only posts the resumption; the task does not run until the loop does in the next step.
  attemptId.runWith("y", [&] { gate->complete(); });
  // The resume is posted; run it from inside zone "y".
  attemptId.runWith("y", [&] {
    // The task resumes inside this call, reads "x" into mid and suspends again at the second
    // completer. If it left its zone behind, the next line would see "x".
    QCoreApplication::processEvents();
    EXPECT_EQ(seenAttempt(), "y");
  });
  again->complete();
  EXPECT_EQ(waitFor(std::move(task)), "x,x");
}

}  // namespace
}  // namespace tolvan::async
