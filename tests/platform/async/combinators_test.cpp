/*
 * Tests the helpers that bound or combine tasks: a time limit, the deadline for waits, gathering
 * several results, and dropping a result once its owner is gone. Short delays decide which side
 * ends first, and a completer left open plays work that has no answer yet. Such a completer is
 * finished afterwards and the event loop run once, so that the abandoned task can end and a late
 * answer is tried as well.
 */
#include <gtest/gtest.h>

#include "platform/async/guard.h"
#include "platform/async/timeout.h"
#include "platform/async/wait.h"
#include "platform/async/when_all.h"
#include "tests/platform/async/test_support.h"

namespace tolvan::async {
namespace {

using namespace testing;

TEST(Timeout, GivesTheResultWhenInTime) {
  EXPECT_EQ(waitFor(timeout(later(1ms, 5), 2000ms)), 5);
  EXPECT_THROW(waitFor(timeout(failLater(1ms, "own failure"), 2000ms)), std::runtime_error);
}

TEST(Timeout, ThrowsOnceTheLimitPasses) {
  // Nothing completes this before the 5 ms limit, so the time-out has to win.
  auto never = Completer<int>::create();
  try {
    waitFor(timeout(waitOn(never), 5ms));
    ADD_FAILURE() << "expected a time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.limit(), 5ms);
  }
  // The late result is dropped without harm, and the abandoned task frees itself.
  never->complete(1);
  // Completing only posts the waiter's resumption, so the loop must run for the abandoned task to
  // go on and end.
  QCoreApplication::processEvents();

  auto slowVoid = Completer<>::create();
  EXPECT_THROW(waitFor(timeout(waitOn(slowVoid), 2ms)), TimeoutError);
  slowVoid->complete();
  QCoreApplication::processEvents();
}

// The program's deadline for every wait: a task that outlives it fails the
// wait, naming the line that waited, but only once it has ended, since it
// still reaches into what the waiter owns; one that does not end either is
// reported as stranded before the wait throws.
std::string strandedMessage;
// Takes the place of the usual handler during the test and keeps the message, to be compared with
// that of the exception thrown afterwards.
void recordStranded(const WaitDeadlineError& e) {
  strandedMessage = e.what();
}

TEST(WaitDeadline, FailsAWaitOnlyOnceItsTaskHasEndedNamingWhere) {
  // Both settings outlast this test, so the former values are kept here and put back at its end.
  const std::optional<std::chrono::milliseconds> before = waitDeadline();
  const StrandedWaitHandler usual = setStrandedWaitHandler(recordStranded);
  strandedMessage.clear();
  setWaitDeadline(40ms);
  EXPECT_EQ(waitFor(later(1ms, 7)), 7);

  bool ended = false;
  // Sleeps 60 ms against a deadline of 40 ms: overdue, but it ends by itself, so the wait fails
  // without being stranded.
  auto late = [](bool& ended) -> Task<int> {
    co_await QCoro::sleepFor(60ms);
    ended = true;
    co_return 1;
  };
  // Two lines below is the waitFor call whose position the message must name; a line added in
  // between breaks the match.
  int line = __LINE__ + 2;
  try {
    waitFor(late(ended));
    ADD_FAILURE() << "expected the deadline";
  } catch (const WaitDeadlineError& e) {
    EXPECT_TRUE(ended) << "thrown while its task still ran";
    EXPECT_FALSE(e.stranded());
    EXPECT_NE(std::string(e.what()).find("combinators_test.cpp:" + std::to_string(line)),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(strandedMessage.empty()) << strandedMessage;

  auto never = Completer<int>::create();
  line = __LINE__ + 2;
  try {
    waitFor(waitOn(never));
    ADD_FAILURE() << "expected the deadline";
  } catch (const WaitDeadlineError& e) {
    EXPECT_TRUE(e.stranded());
    EXPECT_EQ(strandedMessage, e.what());
    EXPECT_NE(strandedMessage.find("combinators_test.cpp:" + std::to_string(line)),
              std::string::npos)
        << strandedMessage;
  }
  setWaitDeadline(before);
  setStrandedWaitHandler(usual);
  // Lets the stranded task finish, now that the former deadline and handler are back.
  never->complete(1);
  QCoreApplication::processEvents();
  EXPECT_EQ(waitFor(later(1ms, 8)), 8) << "a later wait runs as before";
}

TEST(WhenAll, GathersResultsInOrder) {
  // With delays of 6, 1 and 3 ms the tasks end in the order 2, 3, 1, yet the results must come
  // back as 1, 2, 3.
  std::vector<Task<int>> tasks;
  tasks.push_back(later(6ms, 1));
  tasks.push_back(later(1ms, 2));
  tasks.push_back(later(3ms, 3));
  EXPECT_EQ(waitFor(whenAll(std::move(tasks))), (std::vector<int>{1, 2, 3}));
  // An empty list has nothing to wait for and must give an empty vector rather than hang.
  EXPECT_EQ(waitFor(whenAll(std::vector<Task<int>>{})), std::vector<int>{});

  // This form takes tasks of different result types and keeps argument order, though the string is
  // ready before the number.
  auto [n, s] = waitFor(whenAll(later(2ms, 4), later(1ms, std::string("four"))));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(s, "four");
}

TEST(WhenAll, WaitsForAllThenThrowsTheFirstFailureInOrder) {
  bool slowFinished = false;
  // The closure is a named local because the coroutine reaches slowFinished through it after its
  // wait; a temporary closure would be gone by then.
  auto slow = [&]() -> Task<int> {
    co_await QCoro::sleepFor(10ms);
    slowFinished = true;
    co_return 0;
  };
  std::vector<Task<int>> tasks;
  // "second" fails after 1 ms and "first" after 5 ms, so position and not time picks the
  // exception. The 10 ms task shows that a failure does not cut the wait short.
  tasks.push_back(failLater(5ms, "first"));
  tasks.push_back(failLater(1ms, "second"));
  tasks.push_back(slow());
  try {
    waitFor(whenAll(std::move(tasks)));
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(slowFinished);

  std::vector<Task<>> voids;
  voids.push_back(sleepTask(1ms));
  voids.push_back([]() -> Task<> {
    co_await QCoro::sleepFor(1ms);
    throw std::runtime_error("void failure");
  }());
  EXPECT_THROW(waitFor(whenAll(std::move(voids))), std::runtime_error);
}

class Page : public QObject {};

TEST(Guard, GivesTheResultWhileTheOwnerLives) {
  Page page;
  EXPECT_EQ(waitFor(guard(&page, later(1ms, 9))), std::optional<int>(9));
  EXPECT_TRUE(waitFor(guard(&page, sleepTask(1ms))));
  // While the owner lives, the guard passes a failure on instead of turning it into an empty
  // result.
  EXPECT_THROW(waitFor(guard(&page, failLater(1ms, "failure"))), std::runtime_error);
}

TEST(Guard, DestroyingTheOwnerDropsTheResultAtOnce) {
  auto page = std::make_unique<Page>();
  auto never = Completer<std::string>::create();
  bool resumed = false;
  auto viewModelStep = [&](Page* owner) -> Task<> {
    auto value = co_await guard(owner, waitOn(never));
    resumed = true;
    EXPECT_FALSE(value.has_value());
  };
  Task<> step = viewModelStep(page.get());
  page.reset();
  EXPECT_FALSE(resumed) << "never resumed inside the owner's destructor";
  // The completer is still open here, so this wait can end only because the owner was destroyed.
  waitFor(std::move(step));
  EXPECT_TRUE(resumed);
  never->complete("late");
  QCoreApplication::processEvents();

  // A failure after the owner is gone is dropped too.
  auto owner = std::make_unique<Page>();
  auto failing = Completer<int>::create();
  Task<std::optional<int>> guarded = guard(owner.get(), waitOn(failing));
  owner.reset();
  failing->fail(std::make_exception_ptr(std::runtime_error("ignored")));
  EXPECT_EQ(waitFor(std::move(guarded)), std::nullopt);
}

}  // namespace
}  // namespace tolvan::async
