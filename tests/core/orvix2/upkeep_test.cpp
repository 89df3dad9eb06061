#include <gtest/gtest.h>

#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/session_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;

// The frames queued on a carrier, taken off its queue.
std::vector<outFrame> drained(carrier& c) {
  std::vector<outFrame> all, batch;
  while (c.take(batch), !batch.empty()) {
    all.insert(all.end(), batch.begin(), batch.end());
    batch.clear();
    c.inWrite = 0;
  }
  return all;
}

size_t countType(const std::vector<outFrame>& fs, uint8_t t) {
  return std::count_if(fs.begin(), fs.end(), [&](auto& f) { return f.t == t; });
}

TEST(Orvix2UpkeepTest, EachStallEpisodeIsReportedOnce) {
  sessionBed bed;
  carrierPtr c = bed.join();
  std::lock_guard lk(bed.s->mu);
  c->inflight = 5000;
  c->oweSince = kStart;
  c->lastRecv = kStart;
  bed.s->watch(kStart + 700 * kMilli);
  EXPECT_FALSE(c->wasStalled);
  bed.s->watch(kStart + 800 * kMilli);
  bed.s->watch(kStart + 900 * kMilli);
  ASSERT_EQ(bed.journal.size(), 1u);
  EXPECT_EQ(bed.journal[0].rfind("orvix2: carrier 1 stalled (gap 800ms, inflight 5000, probe out "
                                 "false sent ",
                                 0),
            0u);
  EXPECT_NE(bed.journal[0].find(" ago, srtt 0s rto 250ms)"), std::string::npos);
  EXPECT_EQ(c->stalls, 1u);
  c->recovered(kStart + kSecond);
  c->lastRecv = kStart + kSecond;
  bed.s->watch(kStart + 2 * kSecond);
  EXPECT_EQ(c->stalls, 2u);
  EXPECT_EQ(bed.journal.size(), 2u);
}

TEST(Orvix2UpkeepTest, IdleCarriersAreProbedEvery15sAndTheSenderSleepsUntilThen) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  std::lock_guard lk(bed.s->mu);
  nanos t = kStart + 20 * kSecond;
  bed.s->probes(t);
  auto fa = drained(*a);
  ASSERT_EQ(countType(fa, fProbe), 1u);
  EXPECT_EQ(getU32(fa[0].data.data()), 1u);
  EXPECT_EQ(static_cast<nanos>(getU64(fa[0].data.data() + 4)), t);
  EXPECT_EQ(bed.s->nextWake(t), 10 * kMilli) << "a probe is out";
  a->probeOutstanding = b->probeOutstanding = false;
  struct Step {
    nanos after;
    nanos sleep;
  } steps[] = {{0, 15 * kSecond}, {14500 * kMilli, 500 * kMilli}, {15 * kSecond - 1, kMilli}};
  for (const Step& s : steps) EXPECT_EQ(bed.s->nextWake(t + s.after), s.sleep) << s.after;
  bed.s->probes(t + 15 * kSecond - 1);
  EXPECT_TRUE(drained(*a).empty());
  bed.s->probes(t + 15 * kSecond);
  EXPECT_EQ(countType(drained(*a), fProbe), 1u);
  // A carrier in use is probed every 100 ms.
  a->probeOutstanding = false;
  a->lastUse = t + 15 * kSecond;
  bed.s->probes(t + 15 * kSecond + 99 * kMilli);
  EXPECT_TRUE(drained(*a).empty());
  bed.s->probes(t + 15 * kSecond + 100 * kMilli);
  EXPECT_EQ(countType(drained(*a), fProbe), 1u);
}

TEST(Orvix2UpkeepTest, ChunksExpireByTheirCarrier) {
  struct Case {
    const char* what;
    bool onHome;
    nanos writtenAgo;
    bool risky;
    bool takenBack;
    uint64_t lost, timeouts;
  } cases[] = {
      {"home, 300 ms: under the 500 ms floor", true, 300 * kMilli, false, false, 0, 0},
      {"home, 500 ms", true, 500 * kMilli, false, true, 1, 0},
      {"elsewhere, healthy, under 4 x rto: the deadline moves", false, 100 * kMilli, false, false,
       0, 0},
      {"elsewhere, risky: taken back early without a timeout", false, 50 * kMilli, true, true, 0,
       0},
  };
  for (const Case& k : cases) {
    sessionBed bed;
    carrierPtr home = bed.join(), other = bed.join();
    streamPtr st = bed.s->addStream(1);
    std::lock_guard lk(bed.s->mu);
    st->pinned = home.get();
    carrier& on = k.onHome ? *home : *other;
    on.sample(20 * kMilli);
    auto c = std::make_shared<chunk>();
    c->data.assign(1000, 1);
    c->car = &on;
    c->on = &on;
    c->inflight = true;
    c->rto = 50 * kMilli;
    const nanos now = kStart + kSecond;
    c->sentAt = c->wrote = now - k.writtenAgo;
    on.inflight = 1000;
    on.lastRecv = now;
    on.oweSince = now;
    if (k.risky) on.lastRecv = on.oweSince = now - 50 * kMilli;  // past srtt + 2 rttvar + 5 ms
    st->unacked.push_back(c);
    st->nextSeq = 1;
    bed.s->expire(*st, now);
    EXPECT_EQ(!st->rtxq.empty(), k.takenBack) << k.what;
    EXPECT_EQ(st->stats.lost, k.lost) << k.what;
    EXPECT_EQ(on.timeouts, k.timeouts) << k.what;
    EXPECT_EQ(on.inflight, k.takenBack ? 0 : 1000) << k.what;
  }
}

TEST(Orvix2UpkeepTest, TailAcksGoOutAt150And600msThenStop) {
  sessionBed bed;
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(1);
  const nanos t0 = kStart;
  ASSERT_FALSE(bed.s->handleFrame(*c, fChunk, u32s({1, 0, 1, 7}), t0));
  std::unique_lock lk(bed.s->mu);
  bed.s->acks(t0);
  EXPECT_EQ(countType(drained(*c), fAck), 1u) << "the chunk's own ack";
  struct Step {
    nanos at;
    size_t acks;
  } steps[] = {{150 * kMilli, 0},
               {150 * kMilli + 1, 1},
               {600 * kMilli, 0},
               {600 * kMilli + 1, 1},
               {5 * kSecond, 0}};
  for (const Step& s : steps) {
    bed.s->acks(t0 + s.at);
    EXPECT_EQ(countType(drained(*c), fAck), s.acks) << s.at / kMilli << " ms";
  }
  EXPECT_FALSE(bed.s->ackWatch.contains(1)) << "the stream is ack-idle";
  // Early data is acknowledged again every 100 ms.
  lk.unlock();
  ASSERT_FALSE(bed.s->handleFrame(*c, fChunk, u32s({1, 5, 1, 7}), t0 + 6 * kSecond));
  lk.lock();
  bed.s->acks(t0 + 6 * kSecond);
  drained(*c);
  bed.s->acks(t0 + 6 * kSecond + 101 * kMilli);
  EXPECT_EQ(countType(drained(*c), fAck), 1u);
  EXPECT_EQ(bed.s->nextWake(t0 + 6 * kSecond + 101 * kMilli), 20 * kMilli);
}

TEST(Orvix2UpkeepTest, BulkStreamsGetAHomeAndMoveOffAnUnusableOne) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::lock_guard lk(bed.s->mu);
  st->sentBytes = PromoteBytes;
  bed.s->sendSet[1] = st;
  bed.s->maintain(kStart);
  EXPECT_TRUE(st->bulk.load());
  ASSERT_EQ(st->pinned, a.get());
  EXPECT_EQ(a->homes, 1);

  auto c = std::make_shared<chunk>();
  c->data.assign(100, 1);
  c->car = a.get();
  c->on = a.get();
  c->inflight = true;
  c->wrote = kStart;
  c->rto = kSecond;
  a->inflight = 100;
  st->unacked.push_back(c);
  st->nextSeq = 1;
  bed.s->unackSet[1] = st;
  a->draining = true;
  bed.s->maintain(kStart);
  EXPECT_EQ(st->pinned, b.get());
  EXPECT_EQ(a->homes, 0);
  EXPECT_EQ(b->homes, 1);
  EXPECT_EQ(st->gen, 2u);
  EXPECT_EQ(st->rtxq.size(), 1u);
  EXPECT_EQ(a->inflight, 0);
  auto fs = drained(*b);
  ASSERT_EQ(countType(fs, fResume), 1u);
  auto r = std::find_if(fs.begin(), fs.end(), [](auto& f) { return f.t == fResume; });
  EXPECT_EQ(r->data, u32s({1, 2, 1, 0}));
}

// A peer that did not offer "resume" knows no later generation and no
// resume frame: the stream moves its home and sends its chunks again, and
// that is all.
TEST(Orvix2UpkeepTest, WithoutTheResumeFeatureAStreamMovesWithoutAResume) {
  sessionBed bed([](Limits& lim, Config&) { lim.Features = {"m4", "credit"}; });
  carrierPtr a = bed.join(), b = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::unique_lock lk(bed.s->mu);
  auto c = std::make_shared<chunk>();
  c->data.assign(100, 1);
  c->car = a.get();
  c->on = a.get();
  c->inflight = true;
  c->wrote = kStart;
  c->rto = kSecond;
  a->inflight = 100;
  st->unacked.push_back(c);
  st->nextSeq = 1;
  bed.s->setPinned(*st, a.get());
  bed.s->unackSet[1] = st;
  a->draining = true;
  bed.s->maintain(kStart);
  EXPECT_EQ(st->pinned, b.get());
  EXPECT_EQ(st->rtxq.size(), 1u);
  EXPECT_EQ(a->inflight, 0);
  EXPECT_EQ(st->gen, 1u);
  EXPECT_EQ(st->stats.resumes, 0u);
  EXPECT_EQ(bed.s->resumes.load(), 0u);
  EXPECT_EQ(countType(drained(*b), fResume), 0u);
  lk.unlock();
  // Nor does a resume frame from the peer raise the generation it takes.
  EXPECT_FALSE(bed.s->handleFrame(*b, fResume, u32s({1, 5, 0, 0}), kStart));
  EXPECT_EQ(st->recvGen, 1u);
}

// What a session's flows wrote comes back to the session's pool once
// acknowledged; once the flows go quiet, two sweeps give it all back.
TEST(Orvix2UpkeepTest, TheSweepsOfAQuietSessionFreeItsChunkBuffers) {
  sessionBed bed;
  streamPtr st = bed.s->addStream(1);
  const uint32_t size = bed.s->limits().MaxChunk;
  ASSERT_EQ(st->tryWrite(std::vector<uint8_t>(4 * size, 9)).n, 4 * size);
  std::lock_guard lk(bed.s->mu);
  while (st->popPending()) {
  }
  st->onAck(kStart, {.stream = 1, .cum = 4, .window = 1 << 20});
  EXPECT_EQ(bed.s->buffers()->kept(), 4u);
  bed.s->housekeeping(kStart + kSecond);
  EXPECT_EQ(bed.s->buffers()->kept(), 4u) << "they came back since the last sweep";
  bed.s->housekeeping(kStart + kSecond + 300 * kMilli);
  EXPECT_EQ(bed.s->buffers()->kept(), 0u);
}

TEST(Orvix2UpkeepTest, TheSweepRetiresIdleHalfClosedStreamsAndForgetsOldTombs) {
  sessionBed bed;
  streamPtr half = bed.s->addStream(1), open = bed.s->addStream(3);
  std::vector<streamPtr> reset;
  EXPECT_FALSE(half->CloseWrite());
  half->finQueued = half->finAcked = true;  // the FIN went and was acknowledged
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lk(bed.s->mu);
    actions = bed.s->housekeeping(kStart + 60 * kSecond);
    EXPECT_TRUE(actions.empty()) << "idle for 60 s is not over 60 s";
    actions = bed.s->housekeeping(kStart + 60 * kSecond + 100 * kMilli);
    EXPECT_TRUE(actions.empty()) << "at most every 250 ms";
    actions = bed.s->housekeeping(kStart + 61 * kSecond);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(bed.s->retired.load(), 1u);
    EXPECT_TRUE(half->resetSent);
    EXPECT_FALSE(open->resetSent) << "open both ways: never retired";
    bed.s->removeStream(open, 9, true);
  }
  for (auto& a : actions) a();
  EXPECT_TRUE(half->removed);
  EXPECT_TRUE(half->storedErr().Is(Error::FromCode(Code::IdleTimeout)));
  std::lock_guard lk(bed.s->mu);
  // A FIN that goes unanswered: the stream goes after 30 s.
  streamPtr waiting = newStream(*bed.s, 5);
  bed.s->streams[5] = waiting;
  waiting->finQueued = true;
  waiting->finQAt = kStart + 62 * kSecond;
  EXPECT_TRUE(bed.s->housekeeping(kStart + 92 * kSecond).empty());
  EXPECT_EQ(bed.s->housekeeping(kStart + 92 * kSecond + 300 * kMilli).size(), 1u);
  EXPECT_EQ(bed.s->retired.load(), 2u);
  bed.s->housekeeping(kStart + 120 * kSecond - 300 * kMilli);
  EXPECT_TRUE(bed.s->tombs.contains(3));
  bed.s->housekeeping(kStart + 120 * kSecond);
  EXPECT_FALSE(bed.s->tombs.contains(3));
}

// An idle session's sender sleeps until the first thing that ages: its
// carriers' idle probes, or a stream, tomb or association that the sweep
// will let go; the sweep at that instant does it. A stream open both ways
// and quiet ages never.
TEST(Orvix2UpkeepTest, AQuietSenderSleepsUntilTheSweepHasSomethingToDo) {
  constexpr nanos probeEvery = 600 * kSecond;
  constexpr nanos t = kStart + 10 * kSecond;
  struct Case {
    const char* what;
    std::function<void(sessionBed&)> make;
    nanos sleep;
    // What the sweep at t + sleep lets go; 0 when it only probes.
    size_t actions;
  } cases[] = {
      {"nothing but an open, quiet stream", [](sessionBed& bed) { bed.s->addStream(1); },
       probeEvery, 0},
      {"a half-closed stream",
       [](sessionBed& bed) {
         streamPtr st = bed.s->addStream(1);
         EXPECT_FALSE(st->CloseWrite());
         st->finQueued = st->finAcked = true;
       },
       60 * kSecond - 10 * kSecond + 1, 1},
      {"a FIN waiting for its answer",
       [](sessionBed& bed) {
         streamPtr st = bed.s->addStream(1);
         st->finQueued = true;
         st->finQAt = t - 5 * kSecond;
       },
       25 * kSecond + 1, 1},
      {"a tomb",
       [](sessionBed& bed) {
         bed.s->tombs[7] = tomb{.cum = 1, .at = t - 20 * kSecond};
         bed.s->tombOrder.push_back(7);
       },
       100 * kSecond, 0},
      {"an association",
       [](sessionBed& bed) {
         assocPtr a = newAssoc(*bed.s, 2, protocol::ParseEndpoint("192.0.2.7:53").value());
         a->lastActivity = t - 40 * kSecond;
         std::unique_lock lk(bed.s->amu);
         bed.s->assocs[2] = a;
       },
       20 * kSecond + 1, 1},
  };
  for (const Case& k : cases) {
    sessionBed bed([](Limits& lim, Config&) { lim.IdleProbe = probeEvery; });
    carrierPtr c = bed.join();
    k.make(bed);
    std::lock_guard lk(bed.s->mu);
    c->probeSent = t;
    EXPECT_TRUE(bed.s->housekeeping(t).empty()) << k.what;
    EXPECT_EQ(bed.s->nextWake(t), k.sleep) << k.what;
    EXPECT_EQ(bed.s->housekeeping(t + k.sleep).size(), k.actions) << k.what;
    EXPECT_TRUE(bed.s->tombs.empty()) << k.what;
  }
  // Work in a pass between sweeps brings the next one 250 ms after the last.
  sessionBed bed([](Limits& lim, Config&) { lim.IdleProbe = probeEvery; });
  carrierPtr c = bed.join();
  std::lock_guard lk(bed.s->mu);
  c->probeSent = t;
  bed.s->housekeeping(t);
  EXPECT_EQ(bed.s->nextWake(t), probeEvery);
  bed.s->housekeeping(t + 100 * kMilli);
  EXPECT_EQ(bed.s->nextWake(t + 100 * kMilli), 150 * kMilli);
}

// However long its bytes stand still, a stream open both ways is never
// retired: not with chunks the peer has not acknowledged, not with bytes the
// peer's credit for it holds back (its reader paused), not with bytes that
// wait for the session's shared credit. A half-closed stream whose bytes the
// peer never lets go is retired once idle past HalfClosedIdle, not before.
TEST(Orvix2UpkeepTest, TheSweepNeverRetiresAStreamOpenBothWaysWhateverHoldsItsBytes) {
  sessionBed bed([](Limits& lim, Config&) { lim.Features = {"m4", "credit"}; });
  const std::vector<uint8_t> bytes(100000, 7);
  auto withPending = [&](uint32_t id) {
    streamPtr st = bed.s->addStream(id);
    EXPECT_EQ(st->tryWrite(bytes).n, bytes.size());
    return st;
  };
  streamPtr waiting = withPending(1), finished = withPending(3), unanswered = withPending(5);
  streamPtr paused = withPending(9);
  std::vector<std::function<void()>> actions;
  std::lock_guard lk(bed.s->mu);
  finished->finRecv = true;  // the peer ended its side and holds the rest
  ASSERT_TRUE(unanswered->popPending());
  // Its first window goes out and is acknowledged; the peer grants no more.
  uint32_t sent = 0;
  while (paused->popPending()) ++sent;
  ASSERT_GT(sent, 0u);
  paused->onAck(kStart, ackFrame{.stream = 9,
                                 .cum = sent,
                                 .credit = true,
                                 .edge = static_cast<uint32_t>(paused->edgeU),
                                 .sedge = static_cast<uint32_t>(bed.s->creditState().cEdge)});
  ASSERT_EQ(paused->unackedB, 0);
  ASSERT_GT(paused->pendingBytes(), 0);
  bed.s->creditState().cSent = bed.s->creditState().cEdge;  // others took the rest
  ASSERT_EQ(waiting->peekNew(), 0);
  EXPECT_TRUE(bed.s->housekeeping(kStart + 30 * kSecond + 300 * kMilli).empty());
  EXPECT_TRUE(bed.s->housekeeping(kStart + 60 * kSecond).empty()) << "idle 60 s is not over it";
  actions = bed.s->housekeeping(kStart + 60 * kSecond + 300 * kMilli);
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_TRUE(finished->resetSent);
  EXPECT_EQ(bed.s->retired.load(), 1u);
  for (nanos at : {100 * kSecond, 1000 * kSecond, 3600 * kSecond})
    EXPECT_TRUE(bed.s->housekeeping(kStart + at).empty()) << at / kSecond << " s";
  for (const streamPtr& st : {waiting, unanswered, paused}) {
    EXPECT_FALSE(st->resetSent) << "stream " << st->id;
    EXPECT_FALSE(st->storedErr()) << "stream " << st->id;
  }
  EXPECT_EQ(bed.s->retired.load(), 1u);
}

}  // namespace
}  // namespace orvix::orvix2
