#include "core/protocol/orvix2/dedup_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvix::orvix2 {
namespace {

struct Step {
  uint32_t n;
  bool duplicate;
};

void play(const char* what, const std::vector<Step>& steps) {
  dedupWin w;
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(w.seen(steps[i].n), steps[i].duplicate)
        << what << ", step " << i << ": " << steps[i].n;
}

TEST(Orvix2DedupWindowTest, AcceptsEachNumberOnceWithin960) {
  play("repeat", {{0, false}, {1, false}, {1, true}});
  play("too old at 960", {{0, false}, {1000, false}, {40, true}, {41, false}, {41, true}});
  play("a jump clears the window", {{0, false}, {1024, false}, {0, true}, {100, false}});
  play("reordered within the window",
       {{10, false}, {12, false}, {11, false}, {10, true}, {12, true}, {9, false}});
  // Words the newest number moves past are cleared; numbers still inside
  // the window keep their marks.
  play("sliding by words", {{60, false},
                            {130, false},
                            {60, true},
                            {200, false},
                            {60, true},
                            {1019, false},
                            {60, true},
                            {59, true},
                            {1030, false},
                            {70, true},
                            {71, false},
                            {1088, false},
                            {128, true},
                            {129, false},
                            {130, true}});
}

TEST(Orvix2DedupWindowTest, SlidesAcrossTheWrapOfTheCounter) {
  const uint32_t top = 0xFFFFFFFF;
  play("newest wraps to 0", {{top - 2, false},
                             {top, false},
                             {0, false},
                             {5, false},
                             {top, true},
                             {top - 1, false},
                             {top - 2, true},
                             {5, true},
                             {6, false}});
  play("too old across the wrap",
       {{top - 100, false}, {900, false}, {top - 100, true}, {top - 50, false}});
  play("a jump across the wrap clears the window",
       {{top - 10, false}, {2000, false}, {top - 10, true}, {1500, false}, {1500, true}});
  // One association's whole life: every number once, in order, across the
  // wrap; each copy is dropped.
  dedupWin w;
  for (uint64_t i = 0; i < 5000; ++i) {
    const uint32_t n = static_cast<uint32_t>(top - 2500 + i);
    ASSERT_FALSE(w.seen(n)) << n;
    ASSERT_TRUE(w.seen(n)) << n;
  }
}

}  // namespace
}  // namespace orvix::orvix2
