#include "core/protocol/orvix2/carrier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/frame_io.h"
#include "core/protocol/orvix2/carrier_thread.h"
#include "tests/core/orvix2/carrier_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;

outFrame chunkFrame(uint32_t stream, uint32_t seq, size_t len, bool prio = false) {
  return outFrame{.t = fChunk,
                  .a = stream,
                  .b = seq,
                  .c = 1,
                  .data = std::vector<uint8_t>(len, 0xab),
                  .prio = prio};
}

outFrame ackFor(uint32_t stream, uint32_t cum) {
  return outFrame{
      .t = fAck, .a = stream, .data = encodeAck({.stream = stream, .cum = cum}), .small = true};
}

TEST(Orvix2CarrierTest, RetransmissionTimeout) {
  struct Case {
    const char* what;
    nanos srtt, rttvar;
    int64_t inflight;
    double rate;
    nanos want;
  } cases[] = {
      {"no sample", 0, 0, 0, 0, 250 * kMilli},
      {"raised to the floor", 10 * kMilli, 1 * kMilli, 0, 0, 40 * kMilli},
      {"variation over 10 ms", 100 * kMilli, 20 * kMilli, 0, 0,
       80 * kMilli + 125 * kMilli + 15 * kMilli},
      {"bytes in flight at the rate", 100 * kMilli, 1 * kMilli, 100'000, 1'000'000,
       10 * kMilli + 200 * kMilli * 5 / 4 + 15 * kMilli},
      {"capped", 5 * kSecond, 0, 0, 0, 3 * kSecond},
  };
  carrierBed bed;
  for (const Case& k : cases) {
    bed.c->srtt = k.srtt;
    bed.c->rttvar = k.rttvar;
    bed.c->inflight = k.inflight;
    bed.c->rateBps = k.rate;
    EXPECT_EQ(bed.c->rto(), k.want) << k.what;
  }
}

TEST(Orvix2CarrierTest, HealthFollowsSilenceOnlyWhileOwing) {
  carrierBed bed;
  carrier& c = *bed.c;
  EXPECT_EQ(c.state(kStart + 3600 * kSecond, kProbe), Health::Healthy) << "owes nothing";
  // A probe out and no round-trip sample: rto 250 ms.
  c.startOwing(kStart);
  c.probeOutstanding = true;
  struct Step {
    nanos at;
    Health want;
  } steps[] = {
      {kProbe + 250 * kMilli, Health::Healthy},
      {kProbe + 250 * kMilli + 1, Health::Suspect},
      {750 * kMilli, Health::Suspect},
      {750 * kMilli + 1, Health::Stalled},
  };
  for (const Step& s : steps)
    EXPECT_EQ(c.state(kStart + s.at, kProbe), s.want) << "after " << s.at / kMilli << " ms";
  // Anything read restarts the gap.
  c.lastRecv = kStart + 700 * kMilli;
  EXPECT_EQ(c.state(kStart + 751 * kMilli, kProbe), Health::Healthy);
  c.dead = true;
  EXPECT_EQ(c.state(kStart, kProbe), Health::Dead);
  EXPECT_STREQ(healthName(Health::Suspect), "suspect");
}

TEST(Orvix2CarrierTest, ScoreAndRisk) {
  carrierBed bed;
  carrier& c = *bed.c;
  c.inflight = 3000;
  c.oweSince = kStart;
  EXPECT_EQ(c.score(kStart, kProbe), 50 * kMilli + 200 * kMicro);
  c.inflight = 2999;
  EXPECT_EQ(c.score(kStart, kProbe), 50 * kMilli + 100 * kMicro);
  c.srtt = 20 * kMilli;
  c.rateBps = 1'000'000;
  c.inflight = 10'000;
  EXPECT_EQ(c.score(kStart, kProbe), 30 * kMilli);
  // Suspect adds 200 ms; a session in recovery adds 1 s for a silent one.
  nanos suspectAt = kStart + kProbe + c.rto() + 1;
  EXPECT_EQ(c.score(suspectAt, kProbe), 30 * kMilli + 200 * kMilli);
  bed.host.recoveringFlag = true;
  c.lastRecv = kStart - kSecond;  // silent past 250 ms, owing since kStart
  EXPECT_EQ(c.score(suspectAt, kProbe), 30 * kMilli + 200 * kMilli + kSecond);
  c.standby = true;
  EXPECT_EQ(c.score(suspectAt, kProbe), 30 * kMilli + 200 * kMilli);

  // Risk: owing past srtt + 2 rttvar + 5 ms, or a queue of more than 20 ms.
  carrierBed quiet;
  carrier& q = *quiet.c;
  q.srtt = 20 * kMilli;
  q.rttvar = 1 * kMilli;
  q.inflight = 100;
  q.oweSince = kStart;
  q.lastRecv = kStart;
  EXPECT_FALSE(q.risky(kStart + 27 * kMilli, kProbe));
  EXPECT_TRUE(q.risky(kStart + 27 * kMilli + 1, kProbe));
  q.inflight = 0;
  ASSERT_TRUE(q.enqueue(chunkFrame(1, 0, 2593)));
  EXPECT_FALSE(q.risky(kStart, kProbe)) << "2,621 bytes is 19.997 ms at 128 KiB/s";
  ASSERT_TRUE(q.enqueue(chunkFrame(1, 1, 100)));
  EXPECT_TRUE(q.risky(kStart, kProbe));
}

TEST(Orvix2CarrierTest, DeliveriesFeedRateAndEstimatesOnlyWhenClean) {
  carrierBed bed;
  carrier& c = *bed.c;
  c.inflight = 100'000;
  c.onDelivered(kStart + 50 * kMilli, 10'000, kStart, true);
  EXPECT_EQ(c.rateBps, 0) << "the first delivery opens the window";
  EXPECT_EQ(c.srtt, 50 * kMilli);
  EXPECT_EQ(c.minrtt, 50 * kMilli);
  EXPECT_EQ(c.rttvar, 25 * kMilli);
  EXPECT_EQ(c.cwnd, initCwnd + 10'000) << "rtt at minrtt grows the window";
  c.onDelivered(kStart + 150 * kMilli, 10'000, kStart + 100 * kMilli, true);
  EXPECT_EQ(c.rateBps, 0) << "window shorter than 200 ms";
  // 30,000 bytes over 250 ms.
  c.onDelivered(kStart + 300 * kMilli, 10'000, kStart + 250 * kMilli, true);
  EXPECT_DOUBLE_EQ(c.rateBps, 120'000);
  EXPECT_EQ(c.maxRate, 120'000);
  // Computed at the first window (its floor), then raised: 0 ms of queue.
  EXPECT_EQ(c.pace, paceMin * 5 / 4);
  EXPECT_EQ(c.inflight, 70'000);
  // The next window averages half and half: 10,000 bytes over 250 ms.
  c.onDelivered(kStart + 550 * kMilli, 10'000, kStart + 500 * kMilli, true);
  EXPECT_DOUBLE_EQ(c.rateBps, 0.5 * 120'000 + 0.5 * 40'000);

  struct Case {
    const char* what;
    std::function<void(carrier&)> set;
    nanos sentAt;
    bool clean;
  } unfed[] = {
      {"not clean", [](carrier&) {}, kStart + 590 * kMilli, false},
      {"sent before the recovery", [](carrier& x) { x.recoveredAt = kStart + 595 * kMilli; },
       kStart + 590 * kMilli, true},
      {"during a stall", [](carrier& x) { x.wasStalled = true; }, kStart + 590 * kMilli, true},
  };
  for (const Case& k : unfed) {
    carrierBed b;
    carrier& x = *b.c;
    x.sample(50 * kMilli);
    x.winMin = 50 * kMilli;
    x.inflight = 5000;
    x.rateT0 = kStart;
    k.set(x);
    x.onDelivered(kStart + 600 * kMilli, 4000, k.sentAt, k.clean);
    EXPECT_EQ(x.inflight, 1000) << k.what;
    EXPECT_GT(x.rateBps, 0) << k.what;
    EXPECT_EQ(x.srtt, 50 * kMilli) << k.what;
    EXPECT_EQ(x.minrtt, 50 * kMilli) << k.what;
    EXPECT_EQ(x.cwnd, initCwnd) << k.what;
    EXPECT_EQ(x.winMin, 0) << k.what << ": the window closed, nothing new in it";
  }

  // A slow sample shrinks the window, never below its floor; a timeout cuts
  // at most once per round trip.
  carrierBed w;
  carrier& x = *w.c;
  x.sample(10 * kMilli);
  x.cwnd = 200'000;
  x.inflight = 100'000;
  x.onDelivered(kStart + 17 * kMilli, 20'000, kStart, true);
  EXPECT_EQ(x.cwnd, 190'000);
  x.onTimeout(kStart + 20 * kMilli, 1000);
  EXPECT_EQ(x.cwnd, 142'500);
  x.onTimeout(kStart + 21 * kMilli, 1000);
  EXPECT_EQ(x.cwnd, 142'500) << "second cut within one round trip";
  EXPECT_EQ(x.timeouts, 2u);
  EXPECT_EQ(x.inflight, 78'000);
  x.stallSince = kStart;
  x.wasStalled = true;
  x.recovered(kStart + 2 * kSecond);
  EXPECT_EQ(x.srtt, x.minrtt * 5 / 4);
  EXPECT_EQ(x.rttvar, x.minrtt / 4);
  EXPECT_EQ(x.cwnd, initCwnd);
  EXPECT_EQ(x.stalledFor, 2 * kSecond);
  EXPECT_FALSE(x.wasStalled);
}

// Until its first rate a carrier's queue and flight limits sit at their
// floors: on a short path the first window closes after four round trips
// (never under 10 ms), and the limits open from it; the windows after it
// run their whole 200 ms.
TEST(Orvix2CarrierTest, TheFirstRateComesAfterAFewRoundTrips) {
  struct Case {
    const char* what;
    nanos rtt;
    nanos firstWindow;
  } cases[] = {
      {"a 1 ms path", 1 * kMilli, 10 * kMilli},
      {"a 5 ms path", 5 * kMilli, 20 * kMilli},
      {"a 100 ms path", 100 * kMilli, 200 * kMilli},
  };
  for (const Case& k : cases) {
    carrierBed bed;
    carrier& c = *bed.c;
    const int64_t floorFlight = c.bdpCap(), floorQueue = c.queueLimit();
    c.inflight = 1'000'000;
    c.onDelivered(kStart + k.rtt, 20'000, kStart, true);
    c.onDelivered(kStart + k.rtt + k.firstWindow - 1, 20'000, kStart + k.firstWindow - 1, true);
    ASSERT_EQ(c.rateBps, 0) << k.what << ": the window is still open";
    c.onDelivered(kStart + k.rtt + k.firstWindow, 20'000, kStart + k.firstWindow, true);
    EXPECT_DOUBLE_EQ(c.rateBps, 60'000 / (double(k.firstWindow) / double(kSecond))) << k.what;
    EXPECT_GT(c.bdpCap(), floorFlight) << k.what;
    EXPECT_GT(c.queueLimit(), floorQueue) << k.what;
    const double first = c.rateBps;
    const nanos next = kStart + k.rtt + k.firstWindow;
    c.onDelivered(next + 199 * kMilli, 20'000, next + 190 * kMilli, true);
    EXPECT_EQ(c.rateBps, first) << k.what << ": the next window runs 200 ms";
    c.onDelivered(next + 200 * kMilli, 20'000, next + 190 * kMilli, true);
    EXPECT_NE(c.rateBps, first) << k.what;
  }
}

// A carrier that sat empty after its last delivery measures its next
// window over the time it had bytes to deliver; one that was emptied by a
// timeout keeps the stall in its window.
TEST(Orvix2CarrierTest, APauseWithNothingInFlightStaysOutOfTheRateWindow) {
  struct Case {
    const char* what;
    std::function<void(carrier&)> empty;  // at 350 ms, the last 10,000 bytes
    double rate;
  } cases[] = {
      {"delivered, then a pause of 2 s",
       [](carrier& c) { c.onDelivered(kStart + 350 * kMilli, 10'000, kStart, true); },
       // 20,000 bytes over the 200 ms with bytes in flight.
       0.5 * 80'000 + 0.5 * 100'000},
      {"taken back by a timeout", [](carrier& c) { c.onTimeout(kStart + 350 * kMilli, 10'000); },
       // 10,000 bytes over the whole 2.2 s.
       0.5 * 80'000 + 0.5 * (10'000 / 2.2)},
  };
  for (const Case& k : cases) {
    carrierBed bed;
    carrier& c = *bed.c;
    c.sending(kStart);
    c.inflight = 30'000;
    c.onDelivered(kStart + 50 * kMilli, 10'000, kStart, true);
    c.onDelivered(kStart + 300 * kMilli, 10'000, kStart, true);
    ASSERT_DOUBLE_EQ(c.rateBps, 80'000) << k.what;
    k.empty(c);
    ASSERT_EQ(c.inflight, 0) << k.what;
    c.sending(kStart + 2350 * kMilli);
    c.inflight = 10'000;
    c.onDelivered(kStart + 2500 * kMilli, 10'000, kStart + 2350 * kMilli, true);
    EXPECT_DOUBLE_EQ(c.rateBps, k.rate) << k.what;
  }
}

TEST(Orvix2CarrierTest, QueueingDelayAndPacing) {
  carrierBed bed;
  carrier& c = *bed.c;
  c.sample(20 * kMilli);
  c.noteQueue(kStart, 40 * kMilli);
  c.noteQueue(kStart + 100 * kMilli, 30 * kMilli);
  EXPECT_EQ(c.qdelay, 0);
  c.noteQueue(kStart + 500 * kMilli, 60 * kMilli);
  EXPECT_EQ(c.qdelay, 10 * kMilli) << "the epoch's smallest sample over minrtt";
  EXPECT_EQ(c.qEpochMin, 0);

  c.maxRate = 1'000'000;
  EXPECT_EQ(c.paceCap(), 80'000);  // 1 MB/s x 80 ms
  c.winMin = 30 * kMilli;          // 10 ms of queue: grow
  c.adjustPace();
  EXPECT_EQ(c.pace, 100'000);
  c.winMin = 250 * kMilli;  // 230 ms: shrink
  c.adjustPace();
  EXPECT_EQ(c.pace, 80'000);
  c.winMin = 150 * kMilli;
  c.adjustPace();
  EXPECT_EQ(c.pace, 80'000);
}

TEST(Orvix2CarrierTest, CapsAndRoom) {
  carrierBed bed;
  carrier& c = *bed.c;
  EXPECT_EQ(c.queueLimit(), chunkQueueFloor);
  EXPECT_EQ(c.bdpCap(), 32768);
  EXPECT_EQ(c.lightCap(), 65536);
  c.rateBps = 10'000'000;
  c.minrtt = 30 * kMilli;
  EXPECT_EQ(c.queueLimit(), 1'500'000);
  EXPECT_EQ(c.bulkQueueShare(), 1'125'000);
  EXPECT_EQ(c.bdpCap(), 1'600'000);
  EXPECT_EQ(c.lightCap(), 500'000);
  c.rateBps = 1e12;
  EXPECT_EQ(c.bdpCap(), 16777216);

  // The session's room: unmeasured carriers count at the measured average;
  // dead and held ones not at all.
  carrierBed two;
  auto [n2, f2] = protocol::makeMemoryCarrierPair(two.io.get_executor());
  auto second = std::make_shared<carrier>(two.host, 2, n2, "test-2", false);
  two.host.members.push_back(second.get());
  two.c->rateBps = 1'000'000;
  EXPECT_TRUE(two.c->queueRoom(1000));
  EXPECT_TRUE(deviceQueueRoomOf(two.host.members, 300'000)) << "2 x 1 MB/s x 150 ms";
  EXPECT_FALSE(deviceQueueRoomOf(two.host.members, 300'001));
  ASSERT_TRUE(second->enqueue(chunkFrame(1, 0, 1000)));
  EXPECT_TRUE(deviceQueueRoomOf(two.host.members, 300'000 - 1028));
  EXPECT_FALSE(deviceQueueRoomOf(two.host.members, 300'000 - 1027));
  second->dead = true;
  EXPECT_TRUE(deviceQueueRoomOf(two.host.members, 150'000));
  EXPECT_FALSE(deviceQueueRoomOf(two.host.members, 150'001));
  // The carrier's own limit comes first.
  EXPECT_FALSE(two.c->queueRoom(two.c->queueLimit() + 1));
}

// The types of a batch, in order.
std::string kinds(const std::vector<outFrame>& batch) {
  std::string s;
  for (const outFrame& f : batch) {
    if (!s.empty()) s += ' ';
    switch (f.t) {
      case fChunk:
        s += (f.a == 0 ? "ctl" : f.prio ? "lat" : "bulk") + std::to_string(f.b);
        break;
      case fDgram:
        s += (f.latency ? "ldg" : "dg") + std::to_string(f.b);
        break;
      case fAck:
        s += "ack" + std::to_string(f.a);
        break;
      case fProbe:
        s += "probe";
        break;
      case fProbeAck:
        s += "pack";
        break;
      default:
        s += "t" + std::to_string(f.t);
    }
  }
  return s;
}

TEST(Orvix2CarrierTest, BatchesTakeSlotsControlAcksThenClasses) {
  carrierBed bed;
  carrier& c = *bed.c;
  ASSERT_TRUE(c.enqueue(chunkFrame(5, 1, 100)));
  ASSERT_TRUE(c.enqueue(outFrame{.t = fDgram, .a = 9, .b = 1, .data = {1}, .small = true}));
  ASSERT_TRUE(c.enqueue(chunkFrame(7, 1, 100, true)));
  ASSERT_TRUE(c.enqueue(ackFor(3, 1)));
  ASSERT_TRUE(c.enqueue(ackFor(4, 1)));
  ASSERT_TRUE(c.enqueue(outFrame{.t = fBye, .small = true}));
  ASSERT_TRUE(c.enqueue(chunkFrame(0, 1, 10)));
  ASSERT_TRUE(c.enqueue(outFrame{.t = fProbe, .data = std::vector<uint8_t>(12, 1), .small = true}));
  ASSERT_TRUE(
      c.enqueue(outFrame{.t = fProbeAck, .data = std::vector<uint8_t>(12, 2), .small = true}));
  // A newer ack and probe replace the queued ones in place.
  ASSERT_TRUE(c.enqueue(ackFor(3, 9)));
  ASSERT_TRUE(c.enqueue(outFrame{.t = fProbe, .data = std::vector<uint8_t>(12, 3), .small = true}));
  const int64_t total = c.queued();
  std::vector<outFrame> batch;
  int64_t small = c.take(batch);
  EXPECT_EQ(kinds(batch), "pack probe t39 ctl1 ack3 ack4 lat1 dg1 bulk1");
  EXPECT_EQ(batch[1].data, std::vector<uint8_t>(12, 3));
  EXPECT_EQ(parseAckFrame(fAck, batch[4].data).value().cum, 9u);
  EXPECT_EQ(c.queued(), total) << "the batch counts until it is written";
  EXPECT_EQ(small, total - 2 * 128 - 38);
  EXPECT_EQ(c.inWrite.load(), total);
}

TEST(Orvix2CarrierTest, BulkTakesTheTurnAfterWaitingBehind98304Bytes) {
  carrierBed bed;
  carrier& c = *bed.c;
  // Four 16 KiB latency chunks per batch while bulk waits; the bulk share
  // comes first once 98,304 bytes went ahead of it.
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(c.enqueue(chunkFrame(1, i, 16384 - 28, true)));
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(c.enqueue(chunkFrame(2, i, 16384 - 28)));
  std::vector<std::string> got;
  for (std::vector<outFrame> b; c.take(b), !b.empty(); b.clear()) {
    got.push_back(kinds(b));
    c.inWrite = 0;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"lat0 lat1", "lat2 lat3", "lat4 lat5", "bulk0 bulk1",
                                           "lat6 lat7", "bulk2"}));
}

TEST(Orvix2CarrierTest, SmallFramesAreHeldToTheWriterCap) {
  carrierBed bed;
  carrier& c = *bed.c;
  const size_t big = writerCap / 2 - 28;
  outFrame d{.t = fDgram, .a = 1, .data = std::vector<uint8_t>(big), .small = true};
  ASSERT_TRUE(c.enqueue(d));
  ASSERT_TRUE(c.enqueue(d));
  d.b = 3;
  EXPECT_FALSE(c.enqueue(d)) << "past 1 MiB of small frames";
  EXPECT_EQ(c.drops.load(), 1u);
  outFrame chunk = chunkFrame(1, 0, big);
  EXPECT_TRUE(c.enqueue(chunk)) << "the same size as a chunk is accepted";
  EXPECT_EQ(c.dropQueued(), 3u);
  EXPECT_EQ(c.queued(), 0);
  EXPECT_EQ(c.queuedSmall(), 0);
  // An acknowledgement replacement that would pass the cap is refused too.
  ASSERT_TRUE(c.enqueue(ackFor(1, 0)));
  outFrame fat = ackFor(1, 0);
  fat.data.resize(writerCap);
  EXPECT_FALSE(c.enqueue(fat));
  EXPECT_EQ(c.drops.load(), 2u);
}

TEST(Orvix2CarrierTest, FifoCompactsOnlyAfter256AndHalf) {
  frameFIFO q;
  for (uint32_t i = 0; i < 600; ++i) q.push(outFrame{.b = i});
  for (uint32_t i = 0; i < 299; ++i) ASSERT_EQ(q.pop().b, i);
  EXPECT_EQ(q.capacitySlots(), 600u);
  EXPECT_EQ(q.pop().b, 299u);  // h = 300, half of 600
  EXPECT_EQ(q.capacitySlots(), 300u);
  EXPECT_EQ(q.front().b, 300u);
  while (q.len() > 0) q.pop();
  EXPECT_EQ(q.capacitySlots(), 0u);
}

// Reads every frame the carrier's writer put on the far end until `want`.
asio::awaitable<std::vector<frame>> readFrames(protocol::Carrier& far, size_t want) {
  std::vector<frame> got;
  std::array<uint8_t, headerSize> hdr{};
  while (got.size() < want) {
    std::vector<uint8_t> h(headerSize);
    EXPECT_FALSE(co_await protocol::readFullAsync(far, h));
    std::copy(h.begin(), h.end(), hdr.begin());
    frame f{hdr[4], std::vector<uint8_t>(getU32(hdr.data()))};
    EXPECT_FALSE(co_await protocol::readFullAsync(far, f.payload));
    got.push_back(std::move(f));
  }
  co_return got;
}

TEST(Orvix2CarrierTest, WriterEncodesSkipsStaleAndExpiredAndStampsChunks) {
  carrierBed bed;
  run(bed, [&]() -> asio::awaitable<void> {
    carrier& c = *bed.c;
    asio::co_spawn(bed.io, c.writer(), asio::detached);
    auto mine = std::make_shared<chunkRef>();
    mine->on = &c;
    auto moved = std::make_shared<chunkRef>();
    carrier other(bed.host, 2, bed.far, "x", false);
    moved->on = &other;
    auto settled = std::make_shared<chunkRef>();

    outFrame a = chunkFrame(1, 7, 3);
    a.data = {1, 2, 3};
    a.ch = mine;
    c.enqueue(a);
    outFrame stale = chunkFrame(1, 8, 3);
    stale.ch = moved;
    c.enqueue(stale);
    outFrame hedge = chunkFrame(1, 9, 2);
    hedge.ch = moved;
    hedge.hedge = true;
    c.enqueue(hedge);
    outFrame gone = chunkFrame(1, 10, 2);
    gone.ch = settled;
    gone.hedge = true;
    c.enqueue(gone);
    c.enqueue(outFrame{.t = fDgram,
                       .a = 4,
                       .b = 1,
                       .c = 2,
                       .data = {9},
                       .expires = bed.host.clock - 1,
                       .small = true});
    c.enqueue(outFrame{.t = fBye, .data = {0, 0}, .small = true});
    auto got = co_await readFrames(*bed.far, 3);
    // Control first, then the chunk frames that are still this carrier's.
    EXPECT_EQ(got[0].type, fBye);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(got[1].type, fChunk);
    EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 1, 2, 3}));
    EXPECT_EQ(getU32(got[2].payload.data() + 4), 9u) << "a copy goes out on any carrier";
    EXPECT_EQ(c.stale.load(), 2u);
    EXPECT_EQ(c.expired.load(), 1u);
    EXPECT_EQ(mine->wrote.load(), bed.host.clock);
    EXPECT_EQ(moved->wrote.load(), 0) << "a copy does not stamp the chunk";
    EXPECT_EQ(c.sentBytes.load(), 18u + 16 + 15 + 16 + 14);
    EXPECT_EQ(c.queued(), 0);
    EXPECT_EQ(c.queuedSmall(), 0);
    c.close();
  });
}

// A stream that has taken the first `early` bytes of a write tells so at
// once, and takes the rest only once released, as an SSH channel does when
// the rest waits for the peer's window.
class windowWaitStream final : public protocol::Carrier {
 public:
  windowWaitStream(protocol::CarrierPtr inner, size_t early)
      : inner_(std::move(inner)),
        early_(early),
        tookEarly(protocol::Signal::make(inner_->executor())),
        release(protocol::Signal::make(inner_->executor())) {}
  const asio::any_io_executor& executor() const override { return inner_->executor(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    co_return co_await inner_->Read(b);
  }
  asio::awaitable<Error> Write(std::span<const uint8_t> b) override {
    co_return co_await inner_->Write(b);
  }
  asio::awaitable<Error> WriteGatherTracked(std::span<const std::span<const uint8_t>> pieces,
                                            const WriteProgress& taken) override {
    taken(early_);
    tookEarly->fire();
    co_await protocol::waitAny(std::nullopt, release.get());
    Error err = co_await inner_->WriteGather(pieces);
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    if (!err) taken(total);
    co_return err;
  }
  Error Close() override { return inner_->Close(); }
  Error Abort() override { return inner_->Abort(); }
  void SetReadDeadline(protocol::Clock::time_point at) override { inner_->SetReadDeadline(at); }
  void SetWriteDeadline(protocol::Clock::time_point at) override { inner_->SetWriteDeadline(at); }

 private:
  protocol::CarrierPtr inner_;
  size_t early_;

 public:
  std::shared_ptr<protocol::Signal> tookEarly, release;
};

// A chunk's write time is when the stream took its frame's last byte, not
// when the whole write ended: two chunks share one write, whose second half
// waits 40 ms for the window.
TEST(Orvix2CarrierTest, ChunksAreStampedWhenTheStreamTakesTheirFrames) {
  constexpr size_t kChunk = 16384;
  constexpr size_t kFrame = kChunk + headerSize + chunkFields;
  asio::io_context io;
  fakeHost host{io.get_executor()};
  // Not a structured binding: clang 14 cannot capture one in the coroutine below.
  const auto carriers = protocol::makeMemoryCarrierPair(io.get_executor(), 1 << 20);
  const protocol::CarrierPtr near = carriers.first, far = carriers.second;
  auto stream = std::make_shared<windowWaitStream>(near, kFrame);
  auto c = std::make_shared<carrier>(host, 1, stream, "test-1", false);
  run(io, [&]() -> asio::awaitable<void> {
    auto first = std::make_shared<chunkRef>(), second = std::make_shared<chunkRef>();
    first->on = c.get();
    second->on = c.get();
    outFrame a = chunkFrame(1, 0, kChunk), b = chunkFrame(1, 1, kChunk);
    a.ch = first;
    b.ch = second;
    EXPECT_TRUE(c->enqueue(a));
    EXPECT_TRUE(c->enqueue(b));
    const nanos start = host.clock;
    asio::co_spawn(io, c->writer(), asio::detached);
    co_await protocol::waitAny(std::nullopt, stream->tookEarly.get());
    EXPECT_EQ(first->wrote.load(), start) << "the first frame went before the wait";
    EXPECT_EQ(second->wrote.load(), 0);
    host.clock += 40 * kMilli;
    stream->release->fire();
    co_await readFrames(*far, 2);
    while (second->wrote.load() == 0)
      co_await protocol::testing::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(second->wrote.load(), start + 40 * kMilli);
    EXPECT_EQ(first->wrote.load(), start);
    EXPECT_EQ(first->wstart.load(), start);
    EXPECT_EQ(second->wstart.load(), start);
    c->close();
  });
}

// Batches of bulk chunks alone share a write up to 128 KiB, so that the
// channel's packets are full ones; a batch with anything else in it is
// written at once, and so is what is there when the queue runs dry.
TEST(Orvix2CarrierTest, BulkBatchesShareAWriteAndOtherFramesEndIt) {
  constexpr size_t kChunk = 16384;
  constexpr uint64_t kFrame = kChunk + headerSize + chunkFields;
  struct step {
    const char* name;
    std::vector<outFrame> frames;
    std::vector<uint64_t> writes;
  };
  const outFrame bye{.t = fBye, .data = {0, 0}, .small = true};
  const uint64_t byeBytes = headerSize + 2;
  std::vector<step> steps = {
      {"ten bulk chunks: eight in one write, the last two when the queue ran dry",
       {},
       {8 * kFrame, 2 * kFrame}},
      {"a control frame goes with the batch it came in",
       {bye},
       {byeBytes + 2 * kFrame, 4 * kFrame}},
      {"an interactive chunk is written with its batch", {}, {2 * kFrame, kFrame}},
  };
  for (uint32_t i = 0; i < 10; ++i) steps[0].frames.push_back(chunkFrame(1, i, kChunk));
  for (uint32_t i = 0; i < 6; ++i) steps[1].frames.push_back(chunkFrame(1, i, kChunk));
  steps[2].frames.push_back(chunkFrame(2, 0, kChunk, true));
  for (uint32_t i = 0; i < 2; ++i) steps[2].frames.push_back(chunkFrame(1, i, kChunk));
  for (const step& s : steps) {
    carrierBed bed;
    run(bed, [&]() -> asio::awaitable<void> {
      carrier& c = *bed.c;
      // All queued before the writer first looks.
      for (const outFrame& f : s.frames) EXPECT_TRUE(c.enqueue(f));
      asio::co_spawn(bed.io, c.writer(), asio::detached);
      co_await readFrames(*bed.far, s.frames.size());
      uint64_t total = 0;
      for (uint64_t n : s.writes) total += n;
      while (c.sentBytes.load() < total)
        co_await protocol::testing::sleep(std::chrono::milliseconds(1));
      EXPECT_EQ(bed.host.writes, s.writes) << s.name;
      EXPECT_EQ(c.queued(), 0) << s.name;
      c.close();
    });
  }
}

TEST(Orvix2CarrierTest, ReaderHandsFramesOnAndLosesTheCarrierOnBadInput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // after one good probe
    bool refuse;
    Error want;
  } cases[] = {
      {"unknown type", encodeFrame(99, {}), false, ErrProtocol},
      {"oversized chunk",
       [] {
         std::vector<uint8_t> h(16);
         putHeader(h, fChunk, MaxChunk + chunkFields + 1);
         return h;
       }(),
       false, ErrProtocol},
      {"hello once established", encodeFrame(fHello, std::vector<uint8_t>(2, '{')), false,
       ErrProtocol},
      {"end inside a frame", std::vector<uint8_t>(5, 0), false, protocol::ErrUnexpectedEOF},
      {"clean end", {}, false, protocol::ErrEOF},
      {"refused by the session", encodeFrame(fBye, std::vector<uint8_t>{0, 0}), true, ErrProtocol},
  };
  // The stream on the test's context, and on a thread of its own as an SSH
  // carrier's: there the reads and their parsing run on that thread and
  // the frames still reach the session on its own, whole and in order.
  for (const bool ownThread : {false, true})
    for (const Case& k : cases) {
      const std::string what = std::string(k.what) + (ownThread ? " (own thread)" : "");
      auto thread = carrierThread::start();
      std::optional<asio::any_io_executor> streamEx;
      if (ownThread) streamEx = thread->executor();
      carrierBed bed(streamEx);
      const protocol::CarrierPtr far = bed.far;
      run(bed, [&]() -> asio::awaitable<void> {
        asio::co_spawn(bed.io, bed.c->reader(), asio::detached);
        std::vector<uint8_t> wire = encodeFrame(fProbe, std::vector<uint8_t>(12, 7));
        std::vector<uint8_t> big =
            encodeFrame(fChunk, std::vector<uint8_t>(MaxChunk + chunkFields, 5));
        for (int i = 0; i < 6; ++i) wire.insert(wire.end(), big.begin(), big.end());
        wire.insert(wire.end(), k.tail.begin(), k.tail.end());
        if (k.refuse) bed.host.refuseType = fBye;
        bed.host.clock += kSecond;
        // Written in uneven pieces, so that frames and headers straddle reads.
        auto writeAll = [far, wire]() -> asio::awaitable<Error> {
          for (size_t at = 0, step = 7; at < wire.size(); at += step, step = step * 3 + 1) {
            const size_t n = std::min(step, wire.size() - at);
            if (Error err = co_await far->Write(std::span(wire).subspan(at, n))) co_return err;
          }
          far->Close();
          co_return Error{};
        };
        EXPECT_FALSE(co_await asio::co_spawn(far->executor(), writeAll(), asio::use_awaitable));
        while (bed.host.lost.empty())
          co_await protocol::testing::sleep(std::chrono::milliseconds(1));
      });
      thread->release();
      ASSERT_EQ(bed.host.lost.size(), 1u) << what;
      EXPECT_TRUE(bed.host.lost[0].Is(k.want)) << what << ": " << bed.host.lost[0].message();
      ASSERT_GE(bed.host.frames.size(), 7u) << what;
      EXPECT_EQ(bed.host.frames[0].type, fProbe);
      EXPECT_EQ(bed.host.frames[0].payload, std::vector<uint8_t>(12, 7)) << what;
      // A chunk's words and data, read apart, come whole.
      for (size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(bed.host.frames[i].type, fChunk) << what;
        EXPECT_EQ(bed.host.frames[i].payload, std::vector<uint8_t>(MaxChunk + chunkFields, 5))
            << what;
      }
      for (const std::thread::id& t : bed.host.threads)
        EXPECT_EQ(t, std::this_thread::get_id()) << what << ": a frame left the session's thread";
      EXPECT_EQ(bed.c->lastRecv.load(), bed.host.clock);
      EXPECT_EQ(bed.c->recvBytes.load(),
                28u + 6 * (16 + MaxChunk + chunkFields) + (k.refuse ? 18 : 0))
          << what;
    }
}

// A reader on another executor than the host's hands nothing on itself:
// every read's frames wait for the host's thread in order, the host is told
// once until it drains them, and the end of the reads comes after them.
TEST(Orvix2CarrierTest, FramesReadOffTheHostsThreadWaitForItInOrder) {
  carrierBed bed;
  bed.host.end = protocol::Signal::make(asio::make_strand(bed.io));
  const protocol::CarrierPtr far = bed.far;
  const auto probe = [](uint8_t n) { return encodeFrame(fProbe, std::vector<uint8_t>(12, n)); };
  const auto payloads = [&] {
    std::vector<std::vector<uint8_t>> p;
    for (const frame& f : bed.host.frames) p.push_back(f.payload);
    return p;
  };
  const auto of = [](std::initializer_list<uint8_t> ns) {
    std::vector<std::vector<uint8_t>> p;
    for (uint8_t n : ns) p.emplace_back(12, n);
    return p;
  };
  bool readerEnded = false;
  run(bed, [&]() -> asio::awaitable<void> {
    asio::co_spawn(bed.io, bed.c->reader(), [&](std::exception_ptr) { readerEnded = true; });
    std::vector<uint8_t> two = probe(1);
    const std::vector<uint8_t> second = probe(2);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_FALSE(co_await far->Write(two));
    while (bed.c->framesWaiting() < 2)
      co_await protocol::testing::sleep(std::chrono::milliseconds(1));
    EXPECT_FALSE(co_await far->Write(probe(3)));
    while (bed.c->framesWaiting() < 3)
      co_await protocol::testing::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(bed.host.frames.empty()) << "the reader handed frames on itself";
    EXPECT_EQ(bed.host.left.size(), 1u) << "told once for the frames waiting together";
    bed.c->drainInbox();
    EXPECT_EQ(payloads(), of({1, 2, 3}));
    EXPECT_EQ(bed.c->framesWaiting(), 0u);

    EXPECT_FALSE(co_await far->Write(probe(4)));
    far->Close();
    while (!readerEnded) co_await protocol::testing::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(bed.host.left.size(), 2u) << "a batch after a drain is told again";
    EXPECT_TRUE(bed.host.lost.empty()) << "the end went ahead of the waiting frame";
    bed.c->drainInbox();
  });
  EXPECT_EQ(payloads(), of({1, 2, 3, 4}));
  ASSERT_EQ(bed.host.lost.size(), 1u);
  EXPECT_TRUE(bed.host.lost[0].Is(protocol::ErrEOF)) << bed.host.lost[0].message();
  EXPECT_EQ(bed.c->framesWaiting(), 0u);
}

// A carrier that keeps its received bytes in packets of its own, as an SSH
// carrier does: each read hands out the next packets and lets go of them,
// so that only the views it gave keep them alive.
class packetCarrier final : public protocol::Carrier {
 public:
  explicit packetCarrier(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  const asio::any_io_executor& executor() const override { return ex_; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_return ErrProtocol;  // the reader must take the packets as they are
  }
  bool ReadsShared() const override { return true; }
  asio::awaitable<Result<size_t>> ReadShared(std::vector<protocol::SharedBytes>& out) override {
    if (reads.empty()) co_return protocol::ErrEOF;
    size_t n = 0;
    for (auto& p : reads.front()) {
      n += p->size();
      out.emplace_back(p, std::span<const uint8_t>(*p));
    }
    reads.erase(reads.begin());
    co_return n;
  }
  asio::awaitable<Error> Write(std::span<const uint8_t>) override { co_return Error{}; }
  Error Close() override { return {}; }
  Error Abort() override { return {}; }
  void SetReadDeadline(protocol::Clock::time_point) override {}
  void SetWriteDeadline(protocol::Clock::time_point) override {}

  // Each read's packets.
  std::vector<std::vector<std::shared_ptr<std::vector<uint8_t>>>> reads;

 private:
  asio::any_io_executor ex_;
};

// Over a carrier with packets of its own, a chunk that lies in one packet
// reaches the session as a view into it, with nothing copied, and keeps the
// packet alive until the session lets the chunk go; one that spans a
// packet's edge, or a read's, comes whole; a header split by an edge too.
TEST(Orvix2CarrierTest, ChunksAreViewsIntoThePacketsThatBroughtThem) {
  struct viewHost : fakeHost {
    using fakeHost::fakeHost;
    Error handleChunk(carrier&, std::span<const uint8_t, chunkFields> words,
                      protocol::SharedBytes data, nanos) override {
      seqs.push_back(getU32(words.data() + 4));
      chunks.push_back(std::move(data));
      return {};
    }
    std::vector<uint32_t> seqs;
    std::vector<protocol::SharedBytes> chunks;
  };
  asio::io_context io;
  viewHost host(io.get_executor());
  auto far = std::make_shared<packetCarrier>(io.get_executor());
  auto c = std::make_shared<carrier>(host, 1, far, "test-1", false);

  auto chunk = [](uint32_t seq, size_t len) {
    std::vector<uint8_t> payload(chunkFields + len);
    putU32(payload.data(), 1);
    putU32(payload.data() + 4, seq);
    putU32(payload.data() + 8, 1);
    for (size_t i = 0; i < len; ++i) payload[chunkFields + i] = static_cast<uint8_t>(seq * 31 + i);
    return encodeFrame(fChunk, payload);
  };
  std::vector<uint8_t> wire;
  std::vector<size_t> ends;  // where each frame ends on the wire
  for (uint32_t seq = 0; seq < 6; ++seq) {
    const auto f = chunk(seq, seq == 4 ? 100 : 8000);
    wire.insert(wire.end(), f.begin(), f.end());
    ends.push_back(wire.size());
  }
  // Packets cut at: the end of frame 0 (frame 1 alone in the next), inside
  // frame 2's data, inside frame 3's header (and a read's edge there).
  const std::vector<size_t> cuts{ends[0], ends[1], ends[1] + 5000, ends[2] + 7, wire.size()};
  std::vector<std::shared_ptr<std::vector<uint8_t>>> packets;
  for (size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++])
    packets.push_back(std::make_shared<std::vector<uint8_t>>(wire.begin() + long(from),
                                                             wire.begin() + long(cuts[i])));
  std::vector<std::weak_ptr<std::vector<uint8_t>>> alive(packets.begin(), packets.end());
  far->reads = {{packets[0], packets[1], packets[2]}, {packets[3]}, {packets[4]}};
  const std::vector<const uint8_t*> starts{packets[0]->data(), packets[1]->data()};
  packets.clear();

  run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, c->reader(), asio::detached);
    while (host.lost.empty()) co_await protocol::testing::sleep(std::chrono::milliseconds(1));
  });
  far->reads.clear();
  ASSERT_EQ(host.lost.size(), 1u);
  EXPECT_TRUE(host.lost[0].Is(protocol::ErrEOF)) << host.lost[0].message();
  ASSERT_EQ(host.seqs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  for (uint32_t seq = 0; seq < 6; ++seq) {
    const auto want = chunk(seq, seq == 4 ? 100 : 8000);
    EXPECT_TRUE(std::equal(host.chunks[seq].begin(), host.chunks[seq].end(),
                           want.begin() + headerSize + chunkFields, want.end()))
        << "chunk " << seq;
  }
  EXPECT_EQ(host.chunks[0].data(), starts[0] + headerSize + chunkFields) << "chunk 0 was copied";
  EXPECT_EQ(host.chunks[1].data(), starts[1] + headerSize + chunkFields) << "chunk 1 was copied";
  EXPECT_FALSE(alive[0].expired()) << "the packet went before the chunk viewing it";
  EXPECT_FALSE(alive[1].expired());
  host.chunks.clear();
  c.reset();
  for (size_t i = 0; i < alive.size(); ++i)
    EXPECT_TRUE(alive[i].expired()) << "packet " << i << " outlived every view of it";
}

TEST(Orvix2CarrierTest, AFailedWriteLosesTheCarrierAndCloseStopsTheWriter) {
  carrierBed bed;
  run(bed, [&]() -> asio::awaitable<void> {
    asio::co_spawn(bed.io, bed.c->writer(), asio::detached);
    bed.far->Abort();
    bed.c->enqueue(outFrame{.t = fBye, .small = true});
    while (bed.host.lost.empty()) co_await protocol::testing::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(bed.c->writeStart.load(), 0);
  });
  EXPECT_EQ(bed.host.lost.size(), 1u);

  carrierBed quiet;
  bool done = false;
  run(quiet, [&]() -> asio::awaitable<void> {
    asio::co_spawn(quiet.io, quiet.c->writer(), [&](std::exception_ptr) { done = true; });
    co_await protocol::testing::sleep(std::chrono::milliseconds(1));
    quiet.c->close();
    quiet.c->close();
    while (!done) co_await protocol::testing::sleep(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(quiet.host.lost.empty());
}

}  // namespace
}  // namespace orvix::orvix2
