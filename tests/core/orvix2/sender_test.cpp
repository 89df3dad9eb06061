#include <gtest/gtest.h>

#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/session_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;

// Makes c owe bytes since kStart with nothing heard: Stalled after 750 ms.
void stall(carrier& c) {
  c.inflight = 1000;
  c.oweSince = kStart;
  c.lastRecv = kStart;
}

chunkPtr chunkOf(uint32_t seq, size_t len) {
  auto c = std::make_shared<chunk>();
  c->seq = seq;
  c->data.assign(len, 0x5a);
  return c;
}

TEST(Orvix2SenderTest, PickTakesTheBestScoreTheFirstOnTiesAndAvoidsTheLastCarrier) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  std::lock_guard lk(bed.s->mu);
  const nanos now = kStart;
  EXPECT_EQ(bed.s->pick(now, 100, nullptr, true), a.get()) << "equal scores: the first joined";
  EXPECT_EQ(bed.s->pick(now, 100, a.get(), true), b.get()) << "a retransmission avoids a";
  a->srtt = 80 * kMilli;
  EXPECT_EQ(bed.s->pick(now, 100, nullptr, true), b.get());
  EXPECT_EQ(bed.s->pick(now, 1 << 20, nullptr, true), nullptr) << "no room for 1 MiB";
  EXPECT_EQ(bed.s->pick(now, 1 << 20, nullptr, false), b.get());

  const nanos later = kStart + kSecond;
  stall(*b);
  EXPECT_EQ(bed.s->pick(later, 100, a.get(), true), a.get()) << "a is the only candidate";
  stall(*a);
  EXPECT_EQ(bed.s->pick(later, 100, nullptr, true), nullptr);
  bed.s->publishRanking(later);
  auto r = bed.s->currentRanking();
  ASSERT_EQ(r->cars.size(), 2u);
  EXPECT_EQ(r->cars[0], a);
  EXPECT_EQ(r->scores[0], 3600 * kSecond);
  EXPECT_EQ(r->scores[1], 3600 * kSecond);

  a->inflight = b->inflight = 0;
  a->srtt = 0;
  b->srtt = 30 * kMilli;
  bed.s->publishRanking(now);
  r = bed.s->currentRanking();
  EXPECT_EQ(r->cars[0], b);
  EXPECT_EQ(r->scores[0], 30 * kMilli);
  EXPECT_EQ(r->scores[1], 50 * kMilli);
}

TEST(Orvix2SenderTest, OnlySmallFirstTransmissionsOfUnpinnedInteractiveStreamsAreCopied) {
  struct Case {
    const char* what;
    size_t len;
    int rtx;
    bool pinned;
    int64_t sentBefore;
    bool copied;
  } cases[] = {
      {"2,048 bytes", 2048, 0, false, 0, true},
      {"2,049 bytes", 2049, 0, false, 0, false},
      {"a retransmission", 100, 1, false, 0, false},
      {"a pinned stream", 100, 0, true, 0, false},
      {"past 262,144 sent bytes", 100, 0, false, 262145, false},
  };
  for (const Case& k : cases) {
    sessionBed bed([](Limits& l, Config& c) {
      l.Features = {"m4", "dgram-dup"};
      c.Duplicate = true;
    });
    carrierPtr a = bed.join(), b = bed.join();
    streamPtr st = bed.s->addStream(1);
    std::lock_guard lk(bed.s->mu);
    bed.s->bulkAt = kStart;  // bulk competes: a copy is worthwhile
    st->sentBytes = k.sentBefore;
    if (k.pinned) st->pinned = a.get();
    chunkPtr c = chunkOf(0, k.len);
    c->rtx = k.rtx;
    st->unacked.push_back(c);
    bed.s->transmit(*st, c, *a, kStart);
    EXPECT_EQ(c->hedged, k.copied) << k.what;
    EXPECT_EQ(b->queued() > 0, k.copied) << k.what;
    EXPECT_EQ(c->car, a.get()) << k.what << ": the copy never owns the chunk";
    EXPECT_EQ(a->inflight, static_cast<int64_t>(k.len)) << k.what;
    EXPECT_EQ(c->deadline, kStart + std::max(250 * kMilli * (k.rtx ? 3 : 2) / 2, rtxFloor))
        << k.what << ": rto 250 ms, x1.5 per earlier retransmission";
  }
}

TEST(Orvix2SenderTest, FourCarriersKeepOneForInteractiveTraffic) {
  sessionBed bed;
  carrierPtr c1 = bed.join(), c2 = bed.join(), c3 = bed.join();
  std::lock_guard lk(bed.s->mu);
  bed.s->interactiveAt = kStart;
  bed.s->reserve(kStart);
  EXPECT_EQ(bed.s->reserved, nullptr) << "three carriers";
  bed.s->mu.unlock();
  carrierPtr c4 = bed.join();
  bed.s->mu.lock();
  c1->homes = 1;
  c3->srtt = 10 * kMilli;
  bed.s->reserve(kStart);
  EXPECT_EQ(bed.s->reserved, c3.get()) << "the best carrier without homes";
  c2->srtt = 5 * kMilli;
  bed.s->reserve(kStart);
  EXPECT_EQ(bed.s->reserved, c3.get()) << "it stays while usable";
  EXPECT_NE(bed.s->pickHome(kStart), c3.get());
  bed.s->interactiveAt = kStart - 2 * kSecond;
  bed.s->reserve(kStart);
  EXPECT_EQ(bed.s->reserved, nullptr) << "no interactive traffic";
}

TEST(Orvix2SenderTest, APinnedStreamSpillsOnlyWhenInteractiveTrafficIsQuiet) {
  sessionBed bed;
  carrierPtr home = bed.join(), other = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::lock_guard lk(bed.s->mu);
  st->pinned = home.get();
  home->homes = 1;
  home->inflight = 40000;  // past its in-flight cap of 32,768
  home->oweSince = home->lastRecv = kStart;
  bed.s->interactiveAt = kStart;
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), nullptr) << "paced: never spills";
  bed.s->interactiveAt = kStart - 2 * kSecond;
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), other.get());
  EXPECT_EQ(st->stats.spilled, 1u);
  EXPECT_EQ(bed.s->stats.spilled.load(), 1u);
  // A target scoring more than twice the home plus 20 ms takes nothing.
  other->srtt = 500 * kMilli;
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), nullptr);
  // A bulk stream's spill stays within the reorder spread of the fastest
  // carrier: a quarter of the 4 MiB window at 40 MB/s is 26 ms.
  other->srtt = 15 * kMilli;
  home->srtt = 30 * kMilli;  // score 32.6 ms with its bytes in flight
  other->rateBps = 40'000'000;
  st->bulk = true;
  other->inflight = 0;
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), other.get());
  other->srtt = 60 * kMilli;  // within twice the home's score, 27.4 ms over the best
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), nullptr);
  EXPECT_EQ(st->stats.reorderAvoided, 1u);
}

// With four carriers one is kept for interactive traffic: a backed-up
// stream's spill goes to another carrier, never to that one, though it has
// the best score, whether interactive traffic is recent or has just gone
// quiet since the carrier was kept.
TEST(Orvix2SenderTest, ASpillNeverTakesTheCarrierKeptForInteractiveTraffic) {
  sessionBed bed;
  carrierPtr home = bed.join(), c2 = bed.join(), kept = bed.join(), c4 = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::lock_guard lk(bed.s->mu);
  st->pinned = home.get();
  home->homes = 1;
  home->inflight = 40000;  // past its in-flight cap of 32,768
  home->oweSince = home->lastRecv = kStart;
  kept->srtt = 10 * kMilli;
  bed.s->interactiveAt = kStart;
  bed.s->reserve(kStart);
  ASSERT_EQ(bed.s->reserved, kept.get()) << "the best carrier without homes is kept";
  const struct {
    const char* what;
    nanos interactiveAt;
    bool bulk;
  } cases[] = {
      {"interactive traffic recent", kStart, false},
      {"interactive traffic recent, a bulk stream", kStart, true},
      {"quiet since the carrier was kept", kStart - 2 * kSecond, false},
      {"quiet since the carrier was kept, a bulk stream", kStart - 2 * kSecond, true},
  };
  for (const auto& c : cases) {
    bed.s->interactiveAt = c.interactiveAt;
    st->bulk = c.bulk;
    for (const bool pacing : {false, true})
      EXPECT_NE(bed.s->spillTarget(kStart, *home, 1000, pacing), kept.get()) << c.what;
    EXPECT_NE(bed.s->carrierFor(*st, kStart, 1000, nullptr), kept.get()) << c.what;
  }
  // Another carrier takes the spill once it may go anywhere.
  bed.s->interactiveAt = kStart - 2 * kSecond;
  st->bulk = false;
  carrier* spilled = bed.s->carrierFor(*st, kStart, 1000, nullptr);
  EXPECT_TRUE(spilled == c2.get() || spilled == c4.get());
}

// Beside interactive traffic a home whose own queue backs up (its thread is
// the bound) spills to the others within their pace; one whose flight is
// full waits, as the test above shows.
TEST(Orvix2SenderTest, APinnedStreamSpillsBesideInteractiveTrafficWhenItsHomeQueueIsTheBound) {
  sessionBed bed;
  carrierPtr home = bed.join(), other = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::lock_guard lk(bed.s->mu);
  st->pinned = home.get();
  st->bulk = true;
  home->homes = 1;
  home->inflight = 1000;  // well within its flight cap
  home->oweSince = home->lastRecv = kStart;
  for (int i = 0; i < 3; ++i)  // past its queue limit of 32,768
    ASSERT_TRUE(
        home->enqueue(outFrame{.t = fChunk, .a = 9, .c = 1, .data = std::vector<uint8_t>(16384)}));
  bed.s->interactiveAt = kStart;
  ASSERT_TRUE(bed.s->paced(kStart));
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), other.get());
  EXPECT_EQ(bed.s->stats.spilledPaced.load(), 1u);
  other->inflight = other->paceCap();
  other->oweSince = other->lastRecv = kStart;
  EXPECT_EQ(bed.s->carrierFor(*st, kStart, 1000, nullptr), nullptr) << "the target's pace is full";
}

// On a fast path a home's flight and its 150 ms queue hold more than a
// 16 MiB window lets in, so neither fills while its writer thread, which
// encrypts every byte, is the bound: a backlog in the writer's own queue,
// or one past it that the home's round trips show (the peer's side of the
// carrier is the bound), spills a bulk stream to a carrier whose writer
// keeps up, and never makes it wait while none does. Among carriers that
// are all homes of busy streams a spill would only move work between their
// threads.
TEST(Orvix2SenderTest, ABulkStreamSpillsOnceItsHomeIsBehind) {
  struct Case {
    const char* what;
    int homeQueuedChunks;   // of 16 KiB, waiting for the home's writer
    int otherQueuedChunks;  // the same on the other carrier
    nanos homeRtt;          // the home's smoothed round trip; the path's is 1 ms
    bool otherIsAHome;
    bool paced;
    bool toOther;
  } cases[] = {
      {"a home writer keeping up", 8, 0, kMilli, false, false, false},
      {"a home writer 640 KiB behind", 40, 0, kMilli, false, false, true},
      {"behind, beside interactive traffic", 40, 0, kMilli, false, true, true},
      {"behind, the other writer as far behind", 40, 40, kMilli, false, false, false},
      {"behind, the other another stream's home", 40, 0, kMilli, true, false, false},
      {"round trips 1.9 ms over the path's", 8, 0, 2900 * kMicro, false, false, true},
      {"round trips 1.9 ms over, beside interactive traffic", 8, 0, 2900 * kMicro, false, true,
       true},
      {"round trips 0.9 ms over: within a millisecond", 8, 0, 1900 * kMicro, false, false, false},
      {"round trips over, the other another stream's home", 8, 0, 2900 * kMicro, true, false,
       false},
  };
  for (const Case& k : cases) {
    sessionBed bed;
    carrierPtr home = bed.join(), other = bed.join();
    streamPtr st = bed.s->addStream(1);
    std::lock_guard lk(bed.s->mu);
    st->pinned = home.get();
    st->bulk = true;
    home->homes = 1;
    other->homes = k.otherIsAHome ? 1 : 0;
    for (carrier* c : {home.get(), other.get()}) {
      c->rateBps = 1e9;  // a 150 ms queue of 150 MB, a 16 MiB flight cap
      c->srtt = c->minrtt = kMilli;
    }
    home->srtt = k.homeRtt;
    home->inflight = 2 << 20;
    home->oweSince = home->lastRecv = kStart;
    const auto fill = [](carrier& c, int chunks) {
      for (int i = 0; i < chunks; ++i)
        ASSERT_TRUE(
            c.enqueue(outFrame{.t = fChunk, .a = 9, .c = 1, .data = std::vector<uint8_t>(16384)}));
    };
    fill(*home, k.homeQueuedChunks);
    fill(*other, k.otherQueuedChunks);
    if (k.otherQueuedChunks > 0) {
      other->inflight = other->queued();
      other->oweSince = other->lastRecv = kStart;
    }
    bed.s->interactiveAt = k.paced ? kStart : kStart - 2 * kSecond;
    ASSERT_EQ(bed.s->paced(kStart), k.paced) << k.what;
    carrier* got = bed.s->carrierFor(*st, kStart, 16384, nullptr);
    EXPECT_EQ(got, k.toOther ? other.get() : home.get()) << k.what;
    EXPECT_EQ(st->stats.spilled, k.toOther ? 1u : 0u) << k.what;
  }
}

// Whether the session counts interactive traffic as recent comes from how
// streams behave: runs that stay small (requests, and answers that follow
// them) keep it for a second; a transfer's first bytes count only until the
// transfer shows itself.
TEST(Orvix2SenderTest, InteractiveTrafficIsKnownByHowStreamsBehaveNotByTheirFirstBytes) {
  struct Event {
    int stream;  // 0 or 1; 2 the control stream
    bool sends;  // else the peer's data arrives
    size_t bytes;
    nanos at;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    nanos at;
    bool paced;
  } cases[] = {
      {"a small request, within its second", {{0, true, 600, 0}}, 900 * kMilli, true},
      {"a small request, after its second", {{0, true, 600, 0}}, kSecond, false},
      {"an upload past its first 32 KiB",
       {{0, true, 16384, 0}, {0, true, 16384, 0}, {0, true, 16384, kMilli}},
       2 * kMilli,
       false},
      {"a download past its first 32 KiB",
       {{0, false, 16384, 0}, {0, false, 16384, 0}, {0, false, 16384, kMilli}},
       2 * kMilli,
       false},
      {"a request whose answer grows into a download",
       {{0, true, 600, 0}, {0, false, 16384, kMilli}, {0, false, 32768, kMilli}},
       2 * kMilli,
       false},
      {"exchanges of 20 KiB go on counting past 32 KiB in all",
       {{0, true, 20480, 0},
        {0, false, 2048, 10 * kMilli},
        {0, true, 20480, 800 * kMilli},
        {0, false, 2048, 810 * kMilli},
        {0, true, 20480, 1600 * kMilli}},
       2 * kSecond,
       true},
      {"a flow's open and its answer on the control stream",
       {{2, true, 40, 0}, {2, false, 40, kMilli}},
       2 * kMilli,
       false},
      {"a transfer beside a small request leaves the request's mark",
       {{0, true, 600, 0}, {1, true, 16384, kMilli}, {1, true, 32768, kMilli}},
       500 * kMilli,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sessionBed bed;
    carrierPtr a = bed.join();
    streamPtr streams[] = {bed.s->addStream(1), bed.s->addStream(3), bed.s->ctrl};
    std::lock_guard lk(bed.s->mu);
    for (const Event& e : k.events) {
      stream& st = *streams[e.stream];
      if (e.sends) {
        chunkPtr c = chunkOf(st.nextSeq++, e.bytes);
        st.unacked.push_back(c);
        st.sentBytes += static_cast<int64_t>(e.bytes);
        bed.s->transmit(st, c, *a, kStart + e.at);
      } else {
        ASSERT_FALSE(bed.s->chunkLocked(*a,
                                        std::span<const uint8_t, chunkFields>(
                                            u32s({st.id, st.recvNext, 1}).data(), chunkFields),
                                        std::vector<uint8_t>(e.bytes, 0x33), kStart + e.at));
      }
    }
    EXPECT_EQ(bed.s->paced(kStart + k.at), k.paced);
  }
}

TEST(Orvix2SenderTest, RecoveryCopiesWaitAndStayWithinTheirBudget) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::lock_guard lk(bed.s->mu);
  chunkPtr c = chunkOf(0, 1000);
  st->unacked.push_back(c);
  st->nextSeq = 1;
  bed.s->transmit(*st, c, *a, kStart);
  c->wrote = kStart;
  // pto without a sample: 210 ms.
  bed.s->recover(*st, kStart + 210 * kMilli);
  EXPECT_EQ(bed.s->stats.recoveryCopies.load(), 0u);
  bed.s->recover(*st, kStart + 211 * kMilli);
  EXPECT_EQ(bed.s->stats.recoveryCopies.load(), 1u);
  EXPECT_EQ(st->recoveryB, 1000);
  EXPECT_EQ(c->copyOf, st.get());
  EXPECT_GT(b->queued(), 0);
  bed.s->recover(*st, kStart + 210 * kMilli + 4 * 210 * kMilli);
  EXPECT_EQ(bed.s->stats.recoveryCopies.load(), 1u) << "within 4 x pto of the copy";
  bed.s->recover(*st, kStart + 212 * kMilli + 4 * 210 * kMilli);
  EXPECT_EQ(bed.s->stats.recoveryCopies.load(), 2u);
  EXPECT_EQ(st->recoveryB, 1000) << "counted once per chunk";
  // Settling the chunk gives the count back.
  st->onAck(kStart + 2 * kSecond, {.stream = 1, .cum = 1, .window = 65536});
  EXPECT_EQ(st->recoveryB, 0);

  // 131,072 bytes a second, and 1/33 of all traffic plus 65,536 in all.
  sessionBed quota;
  quota.s->stats.bytesOut = 33 * 200'000;
  EXPECT_TRUE(quota.s->recoveryAllowed(131072));
  EXPECT_FALSE(quota.s->recoveryAllowed(1));
  quota.clock += kSecond + 1;
  EXPECT_TRUE(quota.s->recoveryAllowed(1000));
  quota.s->stats.recoveryBytes = 265'536;
  EXPECT_FALSE(quota.s->recoveryAllowed(1)) << "the share of all traffic is used";
}

TEST(Orvix2SenderTest, ThePumpSendsWrittenBytesAndTheFinAfterThem) {
  sessionBed bed;
  carrierPtr a = bed.join();
  streamPtr st = bed.s->addStream(5);
  run(bed.io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> bytes = u32s({0x00010203});
    bytes.erase(bytes.begin());
    auto w = co_await st->Write(bytes);
    EXPECT_FALSE(w.err);
    EXPECT_FALSE(st->CloseWrite());
    // Both in one batch: the FIN (a control frame) goes first; the node
    // holds it until the chunk before it arrives.
    frame fin = co_await bed.nodeReads(0);
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(fin.type, fFin);
    EXPECT_EQ(fin.payload, u32s({5, 1}));
    EXPECT_EQ(f.type, fChunk);
    std::vector<uint8_t> want = u32s({5, 0, 1});
    want.insert(want.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(f.payload, want);
  });
  std::lock_guard lk(bed.s->mu);
  EXPECT_TRUE(st->finSent);
  EXPECT_TRUE(bed.s->unackSet.contains(5));
  EXPECT_FALSE(bed.s->sendSet.contains(5));
  EXPECT_GT(bed.s->pumps.load(), 0u);
}

// A stream waits in each queue once until a pass takes it out; after that
// its next write or read queues it again, so that none is left unseen.
TEST(Orvix2SenderTest, AStreamWaitsInEachQueueOnceUntilAPassTakesIt) {
  sessionBed bed;
  streamPtr st = bed.s->addStream(5);
  streamPtr other = bed.s->addStream(7);
  for (int round = 0; round < 2; ++round) {
    bed.s->queueSend(st);
    bed.s->queueSend(st);
    bed.s->queueSend(other);
    bed.s->queueAck(st);
    bed.s->queueAck(st);
    const std::vector<streamPtr> sends = bed.s->takeSendQueue(), acks = bed.s->takeAckQueue();
    ASSERT_EQ(sends.size(), 2u) << "round " << round;
    EXPECT_EQ(sends[0], st);
    EXPECT_EQ(sends[1], other);
    ASSERT_EQ(acks.size(), 1u) << "round " << round;
    EXPECT_EQ(acks[0], st);
  }
  EXPECT_TRUE(bed.s->takeSendQueue().empty());
}

// Interactive chunks go by the carrier with the least queued ahead of them;
// bulk ones keep taking the best score (round trip plus bytes ahead), which
// differs from it in every case here.
TEST(Orvix2SenderTest, InteractiveChunksTakeTheCarrierWithTheLeastQueueingDelay) {
  struct path {
    nanos srtt, minrtt;
    nanos qdelay;    // measured queueing delay; 0: none measured
    nanos measured;  // how long before now it was measured
    size_t queued;   // bytes waiting in the carrier's own queue
    double rate;     // delivery rate, bytes a second
  };
  struct Case {
    const char* what;
    path a, b, c;
    int interactive, bulk;  // index of the carrier each takes
  } cases[] = {
      {"a fresh measure decides, not the smoothed round trip",
       {60 * kMilli, 40 * kMilli, 30 * kMilli, 0, 0, 1e7},
       {90 * kMilli, 40 * kMilli, 5 * kMilli, 100 * kMilli, 0, 1e7},
       {70 * kMilli, 40 * kMilli, 20 * kMilli, 0, 0, 1e7},
       1,
       0},
      {"a measure older than 2 s gives way to smoothed less least round trip",
       {150 * kMilli, 40 * kMilli, 1 * kMilli, 3 * kSecond, 0, 1e7},
       {90 * kMilli, 40 * kMilli, 0, 0, 0, 1e7},
       {100 * kMilli, 80 * kMilli, 0, 0, 0, 1e7},
       2,
       1},
      {"bytes in the carrier's own queue wait at its delivery rate",
       {40 * kMilli, 40 * kMilli, 0, 0, 1000000, 1e7},
       {60 * kMilli, 40 * kMilli, 20 * kMilli, 0, 0, 1e7},
       {70 * kMilli, 55 * kMilli, 0, 0, 0, 1e7},
       2,
       1},
      {"equal waits: the better score",
       {80 * kMilli, 40 * kMilli, 10 * kMilli, 0, 0, 1e7},
       {50 * kMilli, 40 * kMilli, 10 * kMilli, 0, 0, 1e7},
       {45 * kMilli, 20 * kMilli, 25 * kMilli, 0, 0, 1e7},
       1,
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sessionBed bed;
    carrierPtr cars[] = {bed.join(), bed.join(), bed.join()};
    streamPtr chat = bed.s->addStream(1), bulk = bed.s->addStream(3);
    bulk->bulk = true;
    bulk->sentBytes = 1 << 20;
    const nanos now = kStart + 10 * kSecond;
    const path* paths[] = {&k.a, &k.b, &k.c};
    for (int i = 0; i < 3; ++i) {
      const path& p = *paths[i];
      carrier& c = *cars[i];
      c.srtt = p.srtt;
      c.minrtt = p.minrtt;
      c.rttvar = p.srtt / 8;
      c.rateBps = p.rate;
      c.qdelay = p.qdelay;
      c.qdelayAt = p.qdelay != 0 ? now - p.measured : 0;
      for (size_t left = p.queued; left > 0; left -= std::min<size_t>(left, 16384))
        ASSERT_TRUE(
            c.enqueue(outFrame{.t = fChunk,
                               .a = 9,
                               .c = 1,
                               .data = std::vector<uint8_t>(std::min<size_t>(left, 16384))}));
    }
    std::lock_guard lk(bed.s->mu);
    EXPECT_EQ(bed.s->carrierFor(*chat, now, 2048, nullptr), cars[k.interactive].get());
    EXPECT_EQ(bed.s->carrierFor(*bulk, now, 2048, nullptr), cars[k.bulk].get());
  }
}

}  // namespace
}  // namespace orvix::orvix2
