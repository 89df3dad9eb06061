#include "core/context/context.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace orvix {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.Deadline());
  EXPECT_FALSE(background.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  cancelChild();  // again: no change
  cancelParent();
  EXPECT_TRUE(parent.Done());
  cancelGrandchild();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  cancelChild();
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndIsInherited) {
  auto [parent, cancel] = WithTimeout(Context(), 30ms);
  auto [child, cancelChild] = WithTimeout(parent, 10s);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(parent.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  cancelChild();
}

TEST(Context, EndCallbacksRunOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0;
  int withdrawn = 0;
  auto kept = ctx.AfterEnd([&] { ++ran; });
  auto dropped = ctx.AfterEnd([&] { ++withdrawn; });
  EXPECT_TRUE(dropped.Withdraw());
  EXPECT_FALSE(dropped.Withdraw());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  EXPECT_FALSE(kept.Withdraw());  // it already ran
  // On an ended context the callback runs at once.
  auto late = ctx.AfterEnd([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(late.Withdraw());
}

// A withdrawer that is told "too late" may destroy what the callback holds
// right away: here the io_context behind a strand the callback posts to,
// while the deadline thread is still inside the callback.
TEST(Context, WithdrawWaitsForACallbackUnderWayElsewhere) {
  auto [ctx, cancel] = WithTimeout(Context(), 1ms);
  std::promise<void> started;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand(io.get_executor());
    auto hook =
        ctx.AfterEnd([executor = asio::any_io_executor(strand), held = std::move(held), &started] {
          asio::post(executor, [] {});
          started.set_value();
          // The deadline thread taken off the CPU right after the post.
          std::this_thread::sleep_for(50ms);
        });
    started.get_future().wait();
    EXPECT_FALSE(hook.Withdraw());
    EXPECT_TRUE(watch.expired()) << "the callback still holds its captures";
  }
  cancel();
}

// A callback not yet started is still withdrawn while an earlier one runs;
// and a callback may withdraw itself without waiting on itself.
TEST(Context, WithdrawDuringEndKeepsLaterCallbacksFromRunning) {
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<void> firstStarted;
  std::promise<void> secondWithdrawn;
  std::atomic<int> laterRan{0};
  auto self = std::make_shared<EndCallback>();
  std::atomic<bool> selfWithdrawn{true};
  *self = ctx.AfterEnd([&, self] { selfWithdrawn = self->Withdraw(); });
  auto first = ctx.AfterEnd([&] {
    firstStarted.set_value();
    secondWithdrawn.get_future().wait_for(5s);
  });
  auto second = ctx.AfterEnd([&] { ++laterRan; });
  std::thread ender([c = cancel] { c(); });
  firstStarted.get_future().wait();
  EXPECT_TRUE(second.Withdraw());
  secondWithdrawn.set_value();
  EXPECT_FALSE(first.Withdraw());
  ender.join();
  EXPECT_EQ(laterRan.load(), 0);
  EXPECT_FALSE(selfWithdrawn.load());
  self.reset();
}

TEST(Context, ConcurrentCancelWaitAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<int> ran{0};
    std::thread waiter([&, c = ctx] { c.Wait(); });
    std::thread registrar([&, c = ctx] {
      for (int i = 0; i < 20; ++i) {
        auto hook = c.AfterEnd([&] { ++ran; });
        if (i % 2 == 0 && hook.Withdraw()) {
          ++ran;  // counts as handled either way
        }
        auto [child, cancelChild] = WithCancel(c);
        cancelChild();
      }
    });
    std::thread canceller([cancel = cancel] { cancel(); });
    waiter.join();
    registrar.join();
    canceller.join();
    EXPECT_EQ(ran.load(), 20);
  }
}

TEST(Error, WrapKeepsTheCauseReachable) {
  Error base = Error::New("root");
  Error wrapped = Error::Wrap("outer: root", base);
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(base.Is(wrapped));
  EXPECT_FALSE(Error::New("root").Is(base));  // same text, another error
  EXPECT_EQ(wrapped.cause(), base);
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(base.Is(Error()));
}

}  // namespace
}  // namespace orvix
