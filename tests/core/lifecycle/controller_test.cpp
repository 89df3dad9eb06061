/*
 * Checks the controller that lets one value at a time start, run and stop, and two small helpers
 * for restarts and for actions that need a running state. The controller tests hold a start or a
 * stop open on a second thread with promises, look at the controller from the test thread, then
 * let the other side finish. Waiting for `entered` before each look makes the order certain
 * without sleeping.
 */
#include "core/lifecycle/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/lifecycle/restart_attempt.h"
#include "core/lifecycle/running_guard.h"

namespace orvix::lifecycle {
namespace {

// The counter is atomic because a late value is stopped on the thread of its start while the test
// runs on another.
struct Value {
  std::atomic<int> stops{0};
  void Stop() { ++stops; }
};

using C = Controller<Value>;

// A start that waits until the test lets it return.
struct Gate {
  // Promises work once: a second set_value throws, so each gate serves a single start. The
  // returned function keeps `this`, so the gate must outlive the start.
  std::promise<void> entered;
  std::promise<void> release;
  C::StartFn start(std::shared_ptr<Value> value) {
    return [this, value] {
      entered.set_value();
      release.get_future().wait();
      return Result<C::Value>::Ok(value);
    };
  }
};

TEST(Controller, RefusesSecondStartAndCallsItsCancel) {
  C controller;
  Gate gate;
  auto value = std::make_shared<Value>();
  auto first =
      std::async(std::launch::async, [&] { return controller.Start([] {}, gate.start(value)); });
  gate.entered.get_future().wait();
  EXPECT_TRUE(controller.Snapshot().starting);

  int cancels = 0;
  // The refusal must come from the controller: if this start function ran, its empty error would
  // not be ErrBusy. The refused caller's cancel is still called, once, so what it prepared is let
  // go.
  auto second =
      controller.Start([&] { ++cancels; }, [] { return Result<C::Value>::Fail(Error()); });
  EXPECT_TRUE(second.error().Is(ErrBusy()));
  EXPECT_EQ(second.error().message(), "orvix: already running or stopping");
  EXPECT_EQ(cancels, 1);

  gate.release.set_value();
  auto result = first.get();
  ASSERT_TRUE(result.ok());
  auto snap = controller.Snapshot();
  EXPECT_EQ(snap.value, value);
  EXPECT_TRUE(snap.running);
  EXPECT_FALSE(snap.starting);
  // Running is not idle either.
  EXPECT_TRUE(
      controller.Start([] {}, [] { return Result<C::Value>::Ok(nullptr); }).error().Is(ErrBusy()));
  controller.Stop();
  EXPECT_EQ(value->stops, 1);
  EXPECT_FALSE(controller.Snapshot().running);
}

TEST(Controller, StopDuringStartStopsTheLateValueAndReportsCanceled) {
  C controller;
  Gate gate;
  auto value = std::make_shared<Value>();
  int cancels = 0;
  auto first = std::async(std::launch::async,
                          [&] { return controller.Start([&] { ++cancels; }, gate.start(value)); });
  gate.entered.get_future().wait();
  // This must return although the start is still held, as the gate is opened only further down.
  // From here on the controller counts as idle.
  controller.Stop();
  auto snap = controller.Snapshot();
  EXPECT_FALSE(snap.starting);
  EXPECT_FALSE(snap.running);
  gate.release.set_value();
  auto result = first.get();
  EXPECT_TRUE(result.error().Is(ErrCanceled()));
  EXPECT_EQ(result.error().message(), "context canceled");
  // The start delivers its value after the stop, so nobody would own it: the controller stops it
  // and reports canceled instead of success.
  EXPECT_EQ(value->stops, 1);
  EXPECT_EQ(cancels, 2);  // once by the stop, once by the failed start
  snap = controller.Snapshot();
  EXPECT_EQ(snap.value, nullptr);
  EXPECT_FALSE(snap.running || snap.starting);
}

TEST(Controller, FailedStartCancelsAndReturnsItsError) {
  C controller;
  Error failure = Error::New("ORVIX no carrier");
  int cancels = 0;
  auto result =
      controller.Start([&] { ++cancels; }, [&] { return Result<C::Value>::Fail(failure); });
  // The caller gets the very error of the start function, not a busy or canceled one.
  EXPECT_EQ(result.error(), failure);
  EXPECT_EQ(cancels, 1);
  controller.Stop();  // idle: nothing happens
  // The failed start left the controller idle, so the next one is accepted.
  EXPECT_TRUE(
      controller.Start([] {}, [] { return Result<C::Value>::Ok(std::make_shared<Value>()); }).ok());
}

TEST(Controller, StartWhileStoppingTheFormerValueIsBusy) {
  // A value whose Stop stays inside until released, to hold the controller in the middle of
  // stopping.
  struct SlowStop {
    std::promise<void> entered;
    std::promise<void> release;
    void Stop() {
      entered.set_value();
      release.get_future().wait();
    }
  };
  Controller<SlowStop> controller;
  auto value = std::make_shared<SlowStop>();
  ASSERT_TRUE(
      controller.Start([] {}, [&] { return Result<std::shared_ptr<SlowStop>>::Ok(value); }).ok());
  auto stopping = std::async(std::launch::async, [&] { controller.Stop(); });
  value->entered.get_future().wait();
  // Busy lasts until the value's Stop has returned; otherwise a new value could run beside one
  // that is still shutting down.
  auto refused =
      controller.Start([] {}, [] { return Result<std::shared_ptr<SlowStop>>::Ok(nullptr); });
  EXPECT_TRUE(refused.error().Is(ErrBusy()));
  // Must come before stopping.get(), which would otherwise wait for ever.
  value->release.set_value();
  stopping.get();
}

TEST(RestartAttempt, FinishRaisesOnceAndWaitReturns) {
  int cancels = 0;
  auto attempt = NewRestartAttempt([&] { ++cancels; });
  auto waiter = std::async(std::launch::async, [&] { attempt->Wait(); });
  attempt->Cancel();
  EXPECT_EQ(cancels, 1);
  attempt->Finish();
  // A second Finish has to be harmless; raising a bare promise twice would throw.
  attempt->Finish();
  waiter.get();
  attempt->Wait();  // at once after Finish
}

TEST(RunningGuard, NoActionAfterClose) {
  std::mutex mu;
  bool stopped = false;
  int field = 0;
  EXPECT_TRUE(WhileRunning(mu, stopped, [&] { field = 1; }));
  int captured = -1;
  // The closing action sees what the last admitted action wrote, here 1. After it WhileRunning
  // returns false and leaves its action out, so `field` keeps 1.
  CloseRunning(mu, stopped, [&] { captured = field; });
  EXPECT_EQ(captured, 1);
  EXPECT_FALSE(WhileRunning(mu, stopped, [&] { field = 2; }));
  EXPECT_EQ(field, 1);
}

}  // namespace
}  // namespace orvix::lifecycle
