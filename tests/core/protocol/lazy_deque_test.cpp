#include "core/protocol/lazy_deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace orvix::protocol {
namespace {

// Against a std::deque doing the same steps: the same elements in the same
// order after each, and storage held exactly while anything is queued.
TEST(LazyDequeTest, QueuesInOrderAndHoldsStorageOnlyWhileNotEmpty) {
  LazyDeque<std::vector<int>> q;
  std::deque<std::vector<int>> want;
  EXPECT_FALSE(q.holdsStorage()) << "a new queue takes nothing";
  EXPECT_EQ(q.begin(), q.end());
  struct step {
    const char* what;
    int push;  // elements pushed, then
    int pop;   // elements popped from the front, then
    bool clear = false;
  } steps[] = {
      {"one in, one out", 1, 1},
      {"three in", 3, 0},
      {"two out", 0, 2},
      {"past a block's end", 60, 0},
      {"all but one out", 0, 60},
      {"the last out", 0, 1},
      {"again after empty", 2, 0},
      {"cleared", 0, 0, true},
  };
  int next = 0;
  for (const step& s : steps) {
    for (int i = 0; i < s.push; ++i, ++next) {
      if (i % 2 == 0)
        q.push_back({next, next});
      else
        q.emplace_back(2, next);
      want.push_back({next, next});
    }
    for (int i = 0; i < s.pop; ++i) {
      ASSERT_FALSE(q.empty()) << s.what;
      EXPECT_EQ(q.front(), want.front()) << s.what;
      q.pop_front();
      want.pop_front();
    }
    if (s.clear) {
      q.clear();
      want.clear();
    }
    ASSERT_EQ(q.size(), want.size()) << s.what;
    EXPECT_EQ(q.empty(), want.empty()) << s.what;
    EXPECT_EQ(q.holdsStorage(), !want.empty()) << s.what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(q[i], want[i]) << s.what << " at " << i;
    size_t walked = 0;
    for (auto& e : q) EXPECT_EQ(e, want[walked++]) << s.what;
    EXPECT_EQ(walked, want.size()) << s.what;
    if (!want.empty()) {
      EXPECT_EQ(q.back(), want.back()) << s.what;
    }
  }
}

}  // namespace
}  // namespace orvix::protocol
