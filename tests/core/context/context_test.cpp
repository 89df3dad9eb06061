#include "core/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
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
    std::thread canceller([&] { cancel(); });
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
