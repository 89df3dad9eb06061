// Where the test node puts a flow's chunks: on its home while the home has
// room in flight and in its queue, on the carrier with the most room once
// it has none, and on the home still when no carrier has room; homes go to
// the usable carrier with the fewest; and the carrier kept for interactive
// traffic takes neither homes nor spilled chunks.

#include "testbed/node/carrier_choice.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tolvan::node::orvix2 {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

TEST(NodeCarrierChoice, ChunksStayHomeWhileItHasRoom) {
  struct Case {
    const char* name;
    std::vector<LinkLoad> links;
    int home;
    int64_t n;
    int want;
  };
  const Case cases[] = {
      {"room at home", {{true, kMiB, 2 * kMiB, 0}, {true, 0, 2 * kMiB, 0}}, 0, 256 << 10, 0},
      {"exactly full at home", {{true, kMiB, 2 * kMiB, 0}, {true, 0, 2 * kMiB, 0}}, 0, kMiB, 0},
      {"a home without a rate yet",
       {{true, 64 * kMiB, kUnknown, 0}, {true, 0, 2 * kMiB, 0}},
       0,
       kMiB,
       0},
      {"full home: the most room",
       {{true, 2 * kMiB, 2 * kMiB, 0}, {true, kMiB, 2 * kMiB, 0}, {true, 0, 2 * kMiB, 0}},
       0,
       256 << 10,
       2},
      {"full home: an unusable carrier is passed over",
       {{true, 2 * kMiB, 2 * kMiB, 0}, {false, 0, 8 * kMiB, 0}, {true, kMiB, 2 * kMiB, 0}},
       0,
       256 << 10,
       2},
      {"full home: a carrier without a rate has room",
       {{true, 2 * kMiB, 2 * kMiB, 0}, {true, kMiB, 4 * kMiB, 0}, {true, 0, kUnknown, 0}},
       0,
       256 << 10,
       2},
      {"every carrier full: home",
       {{true, 2 * kMiB, 2 * kMiB, 0}, {true, 2 * kMiB, 2 * kMiB, 0}},
       0,
       256 << 10,
       0},
      {"too little room elsewhere: home",
       {{true, 2 * kMiB, 2 * kMiB, 0}, {true, 2 * kMiB - 1024, 2 * kMiB, 0}},
       0,
       256 << 10,
       0},
      {"a later home", {{true, 0, 2 * kMiB, 0}, {true, 2 * kMiB, 2 * kMiB, 0}}, 1, 256 << 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(placeChunks(c.links, c.home, c.n), c.want) << c.name;
}

// A carrier's sshd that cannot keep up backs up its queue (the pipe into
// it); the flow's next bytes go where a queue has room, and back home once
// the home's queue drains.
TEST(NodeCarrierChoice, ABackedUpQueueSendsChunksToAnotherCarrier) {
  constexpr int64_t kPipe = kMiB;
  constexpr int64_t kRead = 256 << 10;
  struct Case {
    const char* name;
    std::vector<LinkLoad> links;
    int want;
  };
  const Case cases[] = {
      {"home's queue short: home",
       {{true, 0, kUnknown, 0, kPipe / 4, kPipe}, {true, 0, kUnknown, 0, 0, kPipe}},
       0},
      {"home's queue past half: the shortest queue elsewhere",
       {{true, 0, kUnknown, 0, kPipe - kRead, kPipe},
        {true, 0, kUnknown, 0, kPipe / 4, kPipe},
        {true, 0, kUnknown, 0, 0, kPipe}},
       2},
      {"the most flight room before the shortest queue",
       {{true, 0, 8 * kMiB, 0, kPipe, kPipe},
        {true, 0, 4 * kMiB, 0, 0, kPipe},
        {true, 0, 8 * kMiB, 0, kPipe / 8, kPipe}},
       2},
      {"every queue backed up: home",
       {{true, 0, kUnknown, 0, kPipe, kPipe}, {true, 0, kUnknown, 0, kPipe - 1, kPipe}},
       0},
      {"an unusable carrier with an empty queue is passed over",
       {{true, 0, kUnknown, 0, kPipe, kPipe},
        {false, 0, kUnknown, 0, 0, kPipe},
        {true, 0, kUnknown, 0, 0, kPipe}},
       2},
      {"an empty queue takes more than half of a small pipe",
       {{true, 0, kUnknown, 0, 0, 64 << 10}, {true, 0, kUnknown, 0, 0, kPipe}},
       0},
      {"a queue of unknown size never backs up",
       {{true, 0, kUnknown, 0, 4 * kPipe, 0}, {true, 0, kUnknown, 0, 0, kPipe}},
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(placeChunks(c.links, 0, kRead), c.want) << c.name;
}

TEST(NodeCarrierChoice, AHomeGoesToTheUsableCarrierWithFewestHomes) {
  struct Case {
    const char* name;
    std::vector<LinkLoad> links;
    int want;
  };
  const Case cases[] = {
      {"fewest", {{true, 0, 0, 2}, {true, 0, 0, 1}, {true, 0, 0, 3}}, 1},
      {"earliest on ties", {{true, 0, 0, 1}, {true, 0, 0, 0}, {true, 0, 0, 0}}, 1},
      {"unusable passed over", {{false, 0, 0, 0}, {true, 0, 0, 5}}, 1},
      {"none usable", {{false, 0, 0, 0}, {false, 0, 0, 0}}, -1},
      {"none at all", {}, -1},
      {"the reserved one passed over",
       {{true, 0, 0, 0, 0, 0, true}, {true, 0, 0, 2}, {true, 0, 0, 1}},
       2},
      {"only the reserved one", {{true, 0, 0, 0, 0, 0, true}}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(pickHome(c.links), c.want) << c.name;
}

TEST(NodeCarrierChoice, SpilledChunksPassTheReservedCarrierOver) {
  const std::vector<LinkLoad> links = {
      {true, 2 * kMiB, 2 * kMiB, 1}, {true, 0, 8 * kMiB, 0, 0, 0, true}, {true, kMiB, 2 * kMiB, 1}};
  EXPECT_EQ(placeChunks(links, 0, 256 << 10), 2);
}

// Among at least four usable carriers, one without homes: the one kept
// before while it has none, else the least loaded.
TEST(NodeCarrierChoice, TheReservedCarrierIsOneWithoutHomes) {
  const LinkLoad homed{true, 0, 0, 1};
  const LinkLoad free{true, 0, 0, 0};
  const LinkLoad busy{true, kMiB, 0, 0};
  const LinkLoad queued{true, 0, 0, 0, 512 << 10, kMiB};
  const LinkLoad gone{false, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<LinkLoad> links;
    int keep, want;
  };
  const Case cases[] = {
      {"the least in flight and queued", {busy, homed, queued, free, homed}, -1, 3},
      {"earliest on ties", {homed, free, free, homed}, -1, 1},
      {"the one kept before, though another is lighter", {free, homed, busy, homed}, 2, 2},
      {"the one kept before has a home now", {free, homed, homed, homed}, 1, 0},
      {"every carrier has a home", {homed, homed, homed, homed}, -1, -1},
      {"fewer than four usable", {free, free, free, gone}, -1, -1},
      {"an unusable carrier is never kept", {gone, free, homed, homed, homed}, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pickReserved(c.links, c.keep), c.want) << c.name;
}

TEST(NodeCarrierChoice, TheCapFollowsRateAndRoundTrip) {
  EXPECT_EQ(inflightCap(0, 0ns), kUnknown);
  // 100 MB/s at 10 ms: two products of 60 ms.
  EXPECT_NEAR(double(inflightCap(100e6, 10ms)), 12e6, 1);
  // A slow or lossy carrier still holds what fills a pipe; a fast one no
  // more than a stream could want.
  EXPECT_EQ(inflightCap(1e6, 40ms), 512 << 10);
  EXPECT_EQ(inflightCap(10e9, 1ms), 16 * kMiB);
}

}  // namespace
}  // namespace tolvan::node::orvix2
