// The TCP mechanisms that stand alone, each without a connection: the byte
// ring of the send and receive buffers, the SACK scoreboard, the out-of-order queue, congestion
// control, the RTO, the receiver and the sender.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/netstack/tcp/byte_ring.h"
#include "platform/netstack/tcp/rcv.h"
#include "platform/netstack/tcp/reno.h"
#include "platform/netstack/tcp/rtt_estimator.h"
#include "platform/netstack/tcp/sack_scoreboard.h"
#include "platform/netstack/tcp/segment_queue.h"
#include "platform/netstack/tcp/snd.h"

namespace tolvan::netstack::tcp {
namespace {

using namespace std::chrono_literals;
using Block = SackScoreboard::Block;

// A connection that moves a few bytes holds a ring of about their size,
// not a page; a ring that grows and wraps keeps its bytes in order; a
// drained ring lets go of its memory.
TEST(ByteRing, StartsAtTheFirstBytesSizeKeepsOrderAsItGrowsAndWrapsAndDrainsToNothing) {
  ByteRing ring;
  std::vector<uint8_t> bytes(100'000);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  ring.append(std::span(bytes).first(16));
  EXPECT_LE(ring.capacity(), 64u);
  // Wrapped: the head moves past the start, then the ring grows around it.
  ring.consume(10);
  ring.append(std::span(bytes).subspan(16, 50));
  ring.append(std::span(bytes).subspan(66, 99'934));
  ASSERT_EQ(ring.size(), 99'990u);
  std::vector<uint8_t> out(ring.size());
  ring.peek(0, out.size(), out.data());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 10));
  ring.shrinkIfEmpty();
  EXPECT_GT(ring.capacity(), 0u) << "a ring that holds bytes keeps them";
  ring.consume(ring.size());
  ring.shrinkIfEmpty();
  EXPECT_EQ(ring.capacity(), 0u);
  ring.append(std::span(bytes).first(3));
  EXPECT_LE(ring.capacity(), 64u);
  uint8_t three[3];
  ring.peek(0, 3, three);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 3),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3));
}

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

// A receiver whose peer started at 999: RCV.NXT is 1000.
Receiver receiver(size_t buffer = 8192) {
  return Receiver(999, buffer, BufferRange{4096, buffer, 65536}, 0, 1000);
}

TEST(Receiver, AcceptabilityFollowsRfc793AtTheWindowEdges) {
  auto r = receiver();
  ASSERT_EQ(r.windowField(), 8192);  // offers [1000, 9192)
  struct Case {
    uint64_t seq;
    size_t len;
    bool ok;
  };
  for (Case c :
       {Case{1000, 0, true}, Case{9191, 0, true}, Case{9192, 0, false}, Case{999, 0, false},
        Case{900, 101, true}, Case{900, 100, false}, Case{9191, 10, true}, Case{9192, 1, false}})
    EXPECT_EQ(r.acceptable(c.seq, c.len), c.ok) << c.seq << "+" << c.len;
  // A shut window takes only what sits at RCV.NXT.
  std::vector<uint8_t> fill(8192, 7);
  r.onData(1000, fill);
  EXPECT_EQ(r.windowField(), 0);
  EXPECT_TRUE(r.acceptable(9192, 0));
  EXPECT_TRUE(r.acceptable(9192, 100)) << "its ACK counts; its data does not fit";
  EXPECT_FALSE(r.acceptable(9193, 0));
}

TEST(Receiver, ReassemblesAroundAHoleThenTakesTheFinOnce) {
  auto r = receiver();
  r.windowField();
  const auto data = stream(300);
  auto at = [&](size_t s, size_t n) { return std::span<const uint8_t>(data).subspan(s, n); };
  EXPECT_TRUE(r.onData(1200, at(200, 100))) << "out of order: ACK at once";
  r.noteFin(1300);
  EXPECT_FALSE(r.takeFin()) << "the FIN waits for the data before it";
  EXPECT_TRUE(r.onData(1000, at(0, 100))) << "part of the gap filled: ACK at once";
  auto plain = receiver();
  plain.windowField();
  EXPECT_FALSE(plain.onData(1000, at(0, 100))) << "one segment in order: the ACK may wait";
  EXPECT_TRUE(r.onData(1100, at(100, 100))) << "the hole filled";
  EXPECT_EQ(r.rcvNxt(), 1300u);
  EXPECT_TRUE(r.takeFin());
  EXPECT_FALSE(r.takeFin());
  EXPECT_EQ(r.rcvNxt(), 1301u);
  std::vector<uint8_t> got(400);
  EXPECT_EQ(r.read(got, 0, Receiver::Clock::now()), 300u);
  got.resize(300);
  EXPECT_EQ(got, data);
  EXPECT_TRUE(r.finReceived());
}

TEST(Receiver, OfferedWindowNeverShrinksOrOffersASliver) {
  auto r = receiver();
  EXPECT_EQ(r.windowField(), 8192);
  std::vector<uint8_t> part(7500, 1);
  r.onData(1000, part);
  // 692 bytes free, under one MSS: nothing new is offered, but the edge
  // already offered stays.
  EXPECT_EQ(r.windowField(), 692);
  std::vector<uint8_t> rest(692, 1);
  r.onData(8500, rest);
  EXPECT_EQ(r.windowField(), 0);
  std::vector<uint8_t> out(8192);
  r.read(out, 0, Receiver::Clock::now());
  EXPECT_TRUE(r.windowUpdateDue());
  EXPECT_EQ(r.windowField(), 8192);
}

// A connection that only receives has hardly an RTT of its own (its SYN-ACK
// gives a fraction of a millisecond), while the peer needs a few to fill
// each window it is offered. A reader that drains every window within that
// round is held back by the buffer, however evenly it reads; one that
// drains a quarter a round is not, nor is one whose peer sends little.
TEST(Receiver, GrowsOverThePeersRoundWhenTheReaderKeepsUp) {
  using namespace std::chrono_literals;
  constexpr uint32_t kMss = 1448;
  constexpr size_t kMax = 4 << 20;
  struct Case {
    uint64_t sent;     // by the peer per round, at most what it is offered
    uint64_t drained;  // at most, per round, read 16 KiB at a time spread over it
    std::chrono::milliseconds round;
    bool grows;
  };
  for (const Case c : {Case{kMax, kMax, 5ms, true}, Case{kMax, 32768, 5ms, false},
                       Case{49152, kMax, 2000ms, false}}) {
    Receiver r(999, 131072, BufferRange{4096, 131072, kMax}, 7, kMss);
    auto now = Receiver::Clock::now();
    std::vector<uint8_t> segment(kMss, 1), out(16384);
    for (int k = 0; k < 40; ++k) {
      // The ACK offers what is free; the peer sends one round later.
      const uint64_t offered = uint64_t{r.windowField(now)} << 7;
      const uint64_t sent = std::min(offered, c.sent);
      now += c.round;
      for (uint64_t done = 0; done < sent; done += kMss) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kMss, sent - done));
        r.onData(r.rcvNxt(), std::span<const uint8_t>(segment).first(n), now);
      }
      const uint64_t reads = (std::min(sent, c.drained) + out.size() - 1) / out.size();
      for (uint64_t i = 0; i < reads; ++i) r.read(out, 0.2, now + c.round * i / reads);
      now += c.round;
    }
    EXPECT_EQ(r.bufferSize(), c.grows ? kMax : size_t{131072}) << c.sent << "/" << c.drained;
    EXPECT_GE(r.windowRound(), c.round) << "the round is the time a window took to fill";
  }
}

// An Output that records what the sender asks for.
struct Wire final : Sender::Output {
  struct Seg {
    uint64_t seq;
    size_t len;
    bool fin, probe;
  };
  std::vector<Seg> segs;
  int retransmits = 0, fastRetransmits = 0;
  void sendData(uint64_t seq, size_t, size_t len, bool) override {
    segs.push_back({seq, len, false, false});
  }
  void sendFin(uint64_t seq) override { segs.push_back({seq, 0, true, false}); }
  void sendWindowProbe(uint64_t seq) override { segs.push_back({seq, 0, false, true}); }
  void noteRetransmit() override { ++retransmits; }
  void noteFastRetransmit() override { ++fastRetransmits; }
};

// A sender past the handshake: ISS 0, data from 1, MSS 100, the peer's
// window 10,000, no window scaling.
struct SenderFixture {
  Wire wire;
  Sender snd;
  Sender::Clock::time_point now = Sender::Clock::now();
  explicit SenderFixture(bool sack = false) : snd(config(sack), wire) {
    snd.synSent(now);
    snd.onHandshakeAck(1, 10000, -1);
  }
  static Sender::Config config(bool sack) {
    Sender::Config c;
    c.iss = 0;
    c.mss = 100;
    c.synWindow = 10000;
    c.sack = sack;
    c.initialCwndSegments = 4;
    c.maxRetries = 2;
    return c;
  }
  Sender::AckResult ack(uint32_t a, uint16_t window = 10000, uint64_t seq = 1) {
    Sender::Ack k;
    k.ack = a;
    k.seq = seq;
    k.window = window;
    return snd.onAck(k, now);
  }
  void write(size_t n) {
    std::vector<uint8_t> d(n, 1);
    snd.append(d);
  }
};

TEST(Sender, SendsWithinTheCongestionWindowInSegmentsOfTheBurst) {
  SenderFixture f;
  f.write(1000);
  f.snd.send(100, f.now);
  ASSERT_EQ(f.wire.segs.size(), 4u) << "four segments of initial window";
  for (const auto& s : f.wire.segs) EXPECT_EQ(s.len, 100u);
  EXPECT_TRUE(f.ack(201).advanced);
  f.snd.send(100, f.now);
  EXPECT_EQ(f.wire.segs.size(), 8u) << "two acknowledged, two more allowed by slow start";
  f.wire.segs.clear();
  SenderFixture big;
  big.write(1000);
  big.snd.send(400, big.now);
  ASSERT_EQ(big.wire.segs.size(), 1u) << "a link that offloads takes the window whole";
  EXPECT_EQ(big.wire.segs[0].len, 400u);
}

TEST(Sender, UnacceptableAndOldAcksChangeNothing) {
  SenderFixture f;
  f.write(300);
  f.snd.send(100, f.now);
  EXPECT_FALSE(f.ack(302).acceptable) << "beyond what was sent";
  EXPECT_FALSE(f.ack(static_cast<uint32_t>(1 - 20000)).acceptable) << "below SND.UNA - MAX.SND.WND";
  EXPECT_TRUE(f.ack(201).advanced);
  // An older ACK from a later segment: acceptable, but its window is stale.
  const auto old = f.ack(101, 0, 50);
  EXPECT_TRUE(old.acceptable);
  EXPECT_FALSE(old.advanced);
  f.write(500);
  f.wire.segs.clear();
  f.snd.send(100, f.now);
  EXPECT_FALSE(f.wire.segs.empty()) << "the window is still open";
  EXPECT_EQ(f.snd.una(), 201u);
}

TEST(Sender, ThreeDuplicatesResendTheHoleAndTheTimeoutGoesBackToUna) {
  SenderFixture f;
  f.write(400);
  f.snd.send(100, f.now);
  f.wire.segs.clear();
  for (int i = 0; i < 3; ++i) f.ack(1);
  ASSERT_EQ(f.wire.segs.size(), 1u);
  EXPECT_EQ(f.wire.segs[0].seq, 1u);
  EXPECT_EQ(f.wire.fastRetransmits, 1);
  f.wire.segs.clear();
  EXPECT_EQ(f.snd.onRetransmitTimeout(f.snd.rtoAt()), Sender::Timeout::Resent);
  ASSERT_EQ(f.wire.segs.size(), 1u);
  EXPECT_EQ(f.wire.segs[0].seq, 1u);
  EXPECT_EQ(f.snd.cwnd(), 100u);
  EXPECT_EQ(f.snd.onRetransmitTimeout(f.snd.rtoAt()), Sender::Timeout::Resent);
  EXPECT_EQ(f.snd.onRetransmitTimeout(f.snd.rtoAt()), Sender::Timeout::GiveUp);
}

TEST(Sender, SillyWindowSliverWaitsForTheTimerAndAShutWindowIsProbedUntilGivingUp) {
  SenderFixture f;
  f.ack(1, 50);  // the peer's window shrinks to 50 bytes
  f.write(1000);
  f.snd.send(100, f.now);
  EXPECT_TRUE(f.wire.segs.empty()) << "no 50-byte sliver";
  ASSERT_NE(f.snd.persistAt(), Sender::kNever);
  EXPECT_TRUE(f.snd.onPersistTimer(100, f.snd.persistAt()));
  ASSERT_EQ(f.wire.segs.size(), 1u);
  EXPECT_EQ(f.wire.segs[0].len, 50u);
  // All of it acknowledged with a shut window: probes, then giving up.
  f.ack(51, 0);
  f.wire.segs.clear();
  f.snd.send(100, f.now);
  f.snd.orphan();  // nobody waits: answered probes do not keep it alive
  int probes = 0;
  while (f.snd.persistAt() != Sender::kNever && f.snd.onPersistTimer(100, f.snd.persistAt())) {
    ++probes;
    f.ack(51, 0);
    ASSERT_LT(probes, 10);
  }
  EXPECT_EQ(probes, 2);
  for (const auto& s : f.wire.segs) EXPECT_TRUE(s.probe);
}

}  // namespace
}  // namespace tolvan::netstack::tcp
