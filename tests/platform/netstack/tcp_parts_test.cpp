// The TCP mechanisms that stand alone, each without a connection: the SACK
// scoreboard, the out-of-order queue, congestion control and the RTO.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/netstack/tcp/reno.h"
#include "platform/netstack/tcp/rtt_estimator.h"
#include "platform/netstack/tcp/sack_scoreboard.h"
#include "platform/netstack/tcp/segment_queue.h"

namespace tolvan::netstack::tcp {
namespace {

using namespace std::chrono_literals;
using Block = SackScoreboard::Block;

TEST(SackScoreboard, MergesClipsAndCountsAsBlocksArrive) {
  SackScoreboard b;
  const Block first[] = {{300, 400}, {100, 200}, {50, 80}};
  b.update(first, 100, 1000);  // [50, 80) lies below SND.UNA
  EXPECT_EQ(b.ranges(), 2u);
  EXPECT_EQ(b.sackedBytes(), 200u);
  const Block bridge[] = {{200, 300}, {900, 1200}};  // joins both; clipped at SND.MAX
  b.update(bridge, 100, 1000);
  EXPECT_EQ(b.ranges(), 2u);
  EXPECT_EQ(b.sackedBytes(), 400u);
  EXPECT_EQ(b.highest(0), 1000u);
  EXPECT_EQ(b.sackedBelow(350), 250u);
  // Holes: [0, 100) is below the board, [400, 900) is the hole to repair.
  uint64_t s = 0, l = 0;
  ASSERT_TRUE(b.nextHole(100, 2000, 1460, s, l));
  EXPECT_EQ(s, 400u);
  EXPECT_EQ(l, 500u);
  ASSERT_TRUE(b.nextHole(450, 2000, 100, s, l));
  EXPECT_EQ(s, 450u);
  EXPECT_EQ(l, 100u);
  EXPECT_FALSE(b.nextHole(900, 2000, 1460, s, l)) << "nothing sacked above: no hole";
  EXPECT_EQ(b.lostBytes(100), 500u);
  b.ackTo(350);
  EXPECT_EQ(b.sackedBytes(), 150u);
  EXPECT_EQ(b.lowest(0), 350u);
  b.ackTo(1000);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.sackedBytes(), 0u);
}

TEST(SackScoreboard, ScatteredBlocksAreBoundedAndTheCountStaysExact) {
  SackScoreboard b;
  for (uint64_t i = 0; i < 1000; ++i) {
    const Block one[] = {{1000 + 20 * i, 1010 + 20 * i}};
    b.update(one, 1000, 1'000'000);
  }
  EXPECT_EQ(b.ranges(), SackScoreboard::kMaxRanges);
  EXPECT_EQ(b.sackedBytes(), 10 * SackScoreboard::kMaxRanges);
  EXPECT_EQ(b.highest(0), 1010 + 20 * (SackScoreboard::kMaxRanges - 1)) << "the lowest are kept";
}

std::vector<uint8_t> stream(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(SegmentQueue, HoldsEachByteOnceAndDeliversInOrder) {
  const auto data = stream(1000);
  auto part = [&](size_t s, size_t e) { return std::span<const uint8_t>(data).subspan(s, e - s); };
  SegmentQueue q;
  const size_t big = 1 << 20;
  ASSERT_TRUE(q.insert(300, part(300, 500), big));
  ASSERT_TRUE(q.insert(400, part(400, 700), big));  // overlaps: only [500, 700) is new
  ASSERT_TRUE(q.insert(350, part(350, 450), big));  // all held already
  EXPECT_EQ(q.bytes(), 400u);
  ASSERT_TRUE(q.insert(800, part(800, 900), big));
  std::vector<uint8_t> got(data.begin(), data.begin() + 100);
  auto sink = [&](std::span<const uint8_t> d) { got.insert(got.end(), d.begin(), d.end()); };
  EXPECT_EQ(q.popInOrder(100, sink), 100u) << "the hole [100, 300) holds everything back";
  got.insert(got.end(), data.begin() + 100, data.begin() + 320);
  EXPECT_EQ(q.popInOrder(320, sink), 700u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 700), got);
  EXPECT_EQ(q.bytes(), 100u);
  ASSERT_EQ(q.sackBlocks().size(), 1u);
  EXPECT_EQ(q.sackBlocks()[0].start, 800u);
}

TEST(SegmentQueue, MemoryBoundRefusesTinyAndLargeFloodsAlike) {
  const auto data = stream(4000);
  SegmentQueue q;
  const size_t limit = 4096;
  size_t refused = 0;
  for (size_t i = 0; i < 2000; ++i)
    if (!q.insert(1 + 2 * i, std::span<const uint8_t>(data).subspan(2 * i, 1), limit)) ++refused;
  EXPECT_LE(q.memory(), limit);
  EXPECT_GT(refused, 1900u) << "each piece costs its bookkeeping, not one byte";
  q.clear();
  EXPECT_TRUE(q.insert(10, std::span<const uint8_t>(data).subspan(0, 2000), limit));
  EXPECT_FALSE(q.insert(3000, std::span<const uint8_t>(data).subspan(0, 2000), limit));
  EXPECT_EQ(q.bytes(), 2000u);
}

TEST(SegmentQueue, SackBlocksPutTheLatestFirstAndMergeAsHolesFill) {
  const auto data = stream(2000);
  auto at = [&](uint64_t s, size_t n) { return std::span<const uint8_t>(data).subspan(s, n); };
  SegmentQueue q;
  const size_t big = 1 << 20;
  struct Step {
    uint64_t seq;
    size_t len;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
  };
  const Step steps[] = {
      {100, 10, {{100, 110}}},
      {200, 10, {{200, 210}, {100, 110}}},
      {300, 10, {{300, 310}, {200, 210}, {100, 110}}},
      {400, 10, {{400, 410}, {300, 310}, {200, 210}, {100, 110}}},
      {500, 10, {{500, 510}, {400, 410}, {300, 310}, {200, 210}}},  // four at most
      {110, 90, {{100, 210}, {500, 510}, {400, 410}, {300, 310}}},  // fills 110..200
  };
  for (const Step& st : steps) {
    ASSERT_TRUE(q.insert(st.seq, at(st.seq, st.len), big));
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& b : q.sackBlocks()) got.emplace_back(b.start, b.end);
    EXPECT_EQ(got, st.blocks) << "after " << st.seq;
  }
  q.popInOrder(100, [](auto) {});
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& b : q.sackBlocks()) got.emplace_back(b.start, b.end);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{500, 510}, {400, 410}, {300, 310}}));
}

TEST(Reno, SlowStartGrowsAtMostTwoSegmentsPerAckThenOnePerWindow) {
  const uint32_t mss = 1000;
  Reno r(mss, 10);
  EXPECT_EQ(r.cwnd(), 10'000u);
  r.onAck(10'000);  // a stretch ACK of the whole window
  EXPECT_EQ(r.cwnd(), 12'000u);
  r.onAck(500);
  EXPECT_EQ(r.cwnd(), 12'500u);
  r.onLoss(20'000);
  EXPECT_EQ(r.ssthresh(), 10'000u);
  EXPECT_EQ(r.cwnd(), 10'000u);
  // Congestion avoidance: one segment per window of bytes acknowledged.
  for (int i = 0; i < 10; ++i) r.onAck(1000);
  EXPECT_EQ(r.cwnd(), 11'000u);
  r.onTimeout(4000);
  EXPECT_EQ(r.cwnd(), mss);
  EXPECT_EQ(r.ssthresh(), 2u * mss) << "never below two segments";
  r.setCwnd(0);
  EXPECT_EQ(r.cwnd(), mss);
}

TEST(RttEstimator, FollowsSamplesBacksOffAndRestartsAfterASynTimeout) {
  RttEstimator e(1000ms, 200ms, 120000ms);
  EXPECT_EQ(e.rto(), 1000ms);
  e.sample(100);  // srtt 100, rttvar 50: 100 + 200
  EXPECT_EQ(e.rto(), 300ms);
  e.sample(-5);
  EXPECT_EQ(e.rto(), 300ms) << "noise is ignored";
  e.backOff();
  EXPECT_EQ(e.rto(), 600ms);
  e.restartAfterSynTimeout();
  EXPECT_EQ(e.rto(), 3000ms);
  RttEstimator low(100ms, 10ms, 1000ms);
  low.restartAfterSynTimeout();
  EXPECT_EQ(low.rto(), 1000ms) << "within the maximum";
}

}  // namespace
}  // namespace tolvan::netstack::tcp
