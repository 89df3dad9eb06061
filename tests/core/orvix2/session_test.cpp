#include "core/protocol/orvix2/session.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/frame_io.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/stats.h"
#include "tests/core/orvix2/session_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"
#include "tests/support/proc_stat.h"

namespace orvix::orvix2 {
namespace {

using std::chrono::milliseconds;
using namespace testing_support;

// The session lock counts a take that had to wait, with how long it
// waited, and nothing for one that did not; the record carries both only
// once there is something to say.
TEST(Orvix2SessionTest, TheSessionLockCountsTheTakesThatWaited) {
  sessionMutex mu;
  mu.lock();
  mu.unlock();
  EXPECT_EQ(mu.waits(), 0u);
  std::atomic<pid_t> waiter{0};
  mu.lock();
  std::thread other([&] {
    waiter = pid_t(::syscall(SYS_gettid));
    mu.lock();
    mu.unlock();
  });
  // Released only once the other thread sleeps, which it can do only in lock().
  auto sleeping = [&] {
    const pid_t tid = waiter.load();
    if (tid == 0) return false;
    const auto stat = tolvan::test::readProcStat("/proc/self/task/" + std::to_string(tid) + "/stat");
    return stat && stat->state == 'S';
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sleeping() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(sleeping());
  mu.unlock();
  other.join();
  EXPECT_EQ(mu.waits(), 1u);
  EXPECT_GT(mu.waitedNs(), 0u);

  Stats st;
  EXPECT_EQ(st.toJSON().find("lock_wait"), std::string::npos);
  st.LockWaits = 3;
  st.LockWaitUS = 1500;
  EXPECT_NE(st.toJSON().find(R"("lock_waits":3,"lock_wait_us":1500)"), std::string::npos)
      << st.toJSON();
}

// The readers that one carrier read gives data, or the end, are woken once
// each when its frames are done; the data is there for a reader that looks
// before. Frames handled on another thread meanwhile, or outside a read,
// wake their reader at once.
TEST(Orvix2SessionTest, TheReadersOfOneCarrierReadAreWokenOnceAtItsEnd) {
  // Before the session: its end at the case's close still wakes the readers.
  std::atomic<int> wokeA{0}, wokeB{0}, wokeOther{0};
  sessionBed bed;
  carrierPtr c = bed.join();
  streamPtr a = bed.s->addStream(1), b = bed.s->addStream(3), other = bed.s->addStream(5);
  a->setReadNotify([&] { ++wokeA; });
  b->setReadNotify([&] { ++wokeB; });
  other->setReadNotify([&] { ++wokeOther; });
  const auto chunkOf = [&](uint32_t sid, uint32_t seq) {
    return bed.s->handleFrame(*c, fChunk, u32s({sid, seq, 1, 7}), kStart);
  };
  bed.s->framesBegin();
  ASSERT_FALSE(chunkOf(1, 0));
  ASSERT_FALSE(chunkOf(1, 1));
  ASSERT_FALSE(chunkOf(3, 0));
  ASSERT_FALSE(bed.s->handleFrame(*c, fFin, u32s({3, 1}), kStart));
  std::thread([&] { ASSERT_FALSE(chunkOf(5, 0)); }).join();
  EXPECT_EQ(wokeA.load(), 0);
  EXPECT_EQ(wokeB.load(), 0);
  EXPECT_EQ(wokeOther.load(), 1) << "another thread's frame is not the read's";
  EXPECT_EQ(a->readyBytes(), 8);
  bed.s->framesEnd();
  EXPECT_EQ(wokeA.load(), 1);
  EXPECT_EQ(wokeB.load(), 1);
  ASSERT_FALSE(chunkOf(1, 2));
  EXPECT_EQ(wokeA.load(), 2) << "outside a read a chunk wakes its reader";
  bed.s->framesEnd();
  EXPECT_EQ(wokeA.load(), 2);
}

// Carriers on threads of their own read at once: another thread's read,
// begun and ended inside this one's, holds its own wakes and leaves this
// read's batching on.
TEST(Orvix2SessionTest, ReadsOnTwoThreadsAtOnceEachHoldTheirOwnWakes) {
  std::atomic<int> wokeA{0}, wokeOther{0};
  sessionBed bed;
  carrierPtr c = bed.join();
  streamPtr a = bed.s->addStream(1), other = bed.s->addStream(5);
  a->setReadNotify([&] { ++wokeA; });
  other->setReadNotify([&] { ++wokeOther; });
  const auto chunkOf = [&](uint32_t sid, uint32_t seq) {
    return bed.s->handleFrame(*c, fChunk, u32s({sid, seq, 1, 7}), kStart);
  };
  bed.s->framesBegin();
  std::thread([&] {
    bed.s->framesBegin();
    ASSERT_FALSE(chunkOf(5, 0));
    EXPECT_EQ(wokeOther.load(), 0) << "held in its own thread's read";
    bed.s->framesEnd();
    EXPECT_EQ(wokeOther.load(), 1);
  }).join();
  ASSERT_FALSE(chunkOf(1, 0));
  EXPECT_EQ(wokeA.load(), 0) << "the other thread's end is not this read's";
  bed.s->framesEnd();
  EXPECT_EQ(wokeA.load(), 1);
}

TEST(Orvix2SessionTest, ASessionErrorEndsTheSessionAsTheHandshakeReadsIt) {
  struct Case {
    uint16_t code;
    Error want;
  } cases[] = {
      {64, ErrSessionLost},
      {65, ErrSessionLost},
      {6, Error::FromCode(Code::AccessRevoked)},
      {14, Error::FromCode(Code::Draining)},
  };
  for (const Case& k : cases) {
    sessionBed bed;
    carrierPtr c = bed.join();
    EXPECT_FALSE(bed.s->handleFrame(*c, fSessionError, {0, uint8_t(k.code)}, kStart));
    ASSERT_TRUE(bed.s->Done().fired()) << k.code;
    EXPECT_TRUE(bed.s->Err().Is(k.want)) << k.code << ": " << bed.s->Err().message();
    EXPECT_TRUE(c->dead);
    EXPECT_TRUE(bed.s->carriers.empty());
  }
  // Above 65 the node's own session error.
  sessionBed bed;
  carrierPtr c = bed.join();
  bed.s->handleFrame(*c, fSessionError, {0, 70}, kStart);
  EXPECT_EQ(sessionErrorCode(bed.s->Err()), 70);
  ASSERT_EQ(bed.journal.size(), 1u);
  EXPECT_EQ(bed.journal[0],
            "orvix2: session deadbeef ended: orvix2 session error 70 (sent c1=0.0MB; spilled 0, 0 "
            "with interactive traffic; recovery copies 0; copies 0; credit wait 0s, longest 0s, "
            "probes 0, ack copies 0)");
}

TEST(Orvix2SessionTest, ProbesAreEchoedAndAnswersGiveSamples) {
  sessionBed bed;
  carrierPtr c = bed.join();
  run(bed.io, [&]() -> asio::awaitable<void> {
    auto probe = probePayload(7, kStart - 5 * kMilli);
    EXPECT_FALSE(co_await bed.far[0]->Write(encodeFrame(fProbe, probe)));
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(f.type, fProbeAck);
    EXPECT_EQ(f.payload, probe);
  });

  struct Case {
    const char* what;
    uint32_t seq;
    nanos rtt;
    bool sampled, stillOutstanding;
  } cases[] = {
      {"a later probe than the last sent", 4, 20 * kMilli, false, true},
      {"an older probe", 2, 20 * kMilli, true, true},
      {"5 s or more", 3, 5 * kSecond, false, false},
      {"the last probe", 3, 20 * kMilli, true, false},
  };
  for (const Case& k : cases) {
    sessionBed b;
    carrierPtr x = b.join();
    x->probeSeq = 3;
    x->probeOutstanding = true;
    const nanos now = kStart + 10 * kSecond;
    EXPECT_FALSE(b.s->handleFrame(*x, fProbeAck, probePayload(k.seq, now - k.rtt), now));
    EXPECT_EQ(x->srtt, k.sampled ? k.rtt : 0) << k.what;
    EXPECT_EQ(x->probeOutstanding, k.stillOutstanding) << k.what;
  }
}

// A carrier may bring a few dozen probes a second, each answered; one that
// brings more floods and is let go, the session going on over the others
// and naming the fault.
TEST(Orvix2SessionTest, AProbeFloodEndsItsCarrierAndIsNamed) {
  sessionBed bed;
  carrierPtr flood = bed.join(), calm = bed.join();
  for (uint32_t i = 0; i < probesPerSecond; ++i)
    ASSERT_FALSE(bed.s->handleFrame(*flood, fProbe, probePayload(i, kStart), kStart + i * kMilli))
        << i;
  EXPECT_TRUE(bed.s->handleFrame(*flood, fProbe, probePayload(99, kStart), kStart + 900 * kMilli)
                  .Is(errProbeFlood));
  // Twenty a second for five seconds never trip it.
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_FALSE(
        bed.s->handleFrame(*calm, fProbe, probePayload(i, kStart), kStart + i * 50 * kMilli))
        << i;

  run(bed.io, [&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i <= probesPerSecond && !flood->dead; ++i) {
      const auto failed = co_await bed.far[0]->Write(encodeFrame(fProbe, probePayload(i, kStart)));
      if (failed) break;
    }
    while (!flood->dead) co_await protocol::testing::sleep(milliseconds(1));
  });
  EXPECT_TRUE(bed.hasLine("orvix2: carrier 1 lost (1 left): protocol"));
  EXPECT_FALSE(bed.s->Done().fired());
  EXPECT_FALSE(calm->dead);
  EXPECT_EQ(bed.s->Fault().message(), "carrier 1: orvix2: protocol violation: probe flood");
  EXPECT_TRUE(bed.s->Fault().Is(errProbeFlood));
}

// Without credit, early chunks on the control stream once went unchecked
// and up to a million sequence numbers ahead were kept: past the stream
// window they now end the session, over every carrier, with the violation
// named.
TEST(Orvix2SessionTest, EarlyChunksPastTheWindowEndTheSession) {
  for (uint32_t sid : {0u, 1u}) {
    sessionBed bed([](Limits& l, Config&) {
      l.StreamWindow = 65536;
      l.MaxChunk = 16384;
    });
    carrierPtr c = bed.join(), other = bed.join();
    if (sid != 0) bed.s->addStream(sid);
    Error err;
    uint32_t seq = 5;
    std::vector<uint8_t> chunkFrame = u32s({sid, 0, 1});
    chunkFrame.resize(chunkFields + 16384, 'x');
    for (; !err && seq < 100; ++seq) {
      putU32(chunkFrame.data() + 4, seq);
      err = bed.s->handleFrame(*c, fChunk, chunkFrame, kStart);
    }
    EXPECT_EQ(seq, 11u) << "stream " << sid << ": the window and one chunk are held";
    EXPECT_TRUE(err.Is(errWindowOverrun)) << err.message();
    EXPECT_TRUE(err.Is(ErrProtocol));
    ASSERT_TRUE(bed.s->Done().fired()) << "stream " << sid;
    EXPECT_TRUE(bed.s->Err().Is(errWindowOverrun));
    EXPECT_TRUE(bed.s->Fault().Is(errWindowOverrun));
    EXPECT_TRUE(other->dead);
    EXPECT_TRUE(
        bed.hasLine("ended: orvix2: protocol violation: out-of-order data past the "
                    "stream window"));
    EXPECT_EQ(bed.s->totals().recvHeld.load(), 0) << "the early bytes are let go";
    EXPECT_EQ(bed.s->totals().earlyChunks, 0);
  }
}

TEST(Orvix2SessionTest, AcknowledgementsPastWhatWasSentEndTheCarrier) {
  sessionBed bed;
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(1);
  for (uint32_t i = 0; i < 5; ++i) {
    auto ch = std::make_shared<chunk>();
    ch->seq = i;
    ch->data = {1};
    st->unacked.push_back(ch);
    st->unackedB += 1;
  }
  st->nextSeq = 5;
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> payload;
    bool refused;
  } cases[] = {
      {"cum = nextSeq + 1", fAck, encodeAck({.stream = 1, .cum = 6, .window = 1000}), false},
      {"cum = nextSeq + 2", fAck, encodeAck({.stream = 1, .cum = 7, .window = 1000}), true},
      {"an unknown stream", fAck, encodeAck({.stream = 9, .cum = 70, .window = 1000}), false},
      {"fAck2 without credit", fAck2,
       encodeAck2({.stream = 1, .cum = 1, .credit = true, .edge = 1, .sedge = 1}), true},
      {"fCreditProbe without credit", fCreditProbe, u32s({1}), true},
  };
  for (const Case& k : cases)
    EXPECT_EQ(bed.s->handleFrame(*c, k.type, k.payload, kStart).Is(ErrProtocol), k.refused)
        << k.what;

  // Through the carrier's reader: the carrier goes, the session stays.
  run(bed.io, [&]() -> asio::awaitable<void> {
    const auto frame = encodeFrame(fAck, encodeAck({.stream = 1, .cum = 9, .window = 1000}));
    EXPECT_FALSE(co_await bed.far[0]->Write(frame));
    while (!c->dead) co_await protocol::testing::sleep(milliseconds(1));
  });
  EXPECT_TRUE(bed.hasLine("orvix2: carrier 1 lost (0 left): protocol"));
  EXPECT_FALSE(bed.s->Done().fired());
}

TEST(Orvix2SessionTest, ChunksForRemovedStreamsAreAnsweredFromTheirTomb) {
  sessionBed bed;
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(3);
  {
    std::lock_guard lk(bed.s->mu);
    bed.s->removeStream(st, 42, true);
    bed.s->removeStream(st, 99, true);  // once only
  }
  EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, u32s({5, 0, 1, 0xabcd}), kStart))
      << "never existed: dropped";
  EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, u32s({3, 7, 1, 0xabcd}), kStart));
  run(bed.io, [&]() -> asio::awaitable<void> {
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(f.type, fAck);
    auto a = parseAckFrame(fAck, f.payload);
    EXPECT_TRUE(a && a.value() == (ackFrame{.stream = 3, .cum = 42, .window = 0}));
  });

  // A held standby carrier leaves the answer to another carrier.
  carrierPtr standby = bed.join(true);
  EXPECT_FALSE(bed.s->handleFrame(*standby, fChunk, u32s({3, 8, 1, 0xabcd}), kStart));
  EXPECT_EQ(standby->queued(), 0);
  run(bed.io, [&]() -> asio::awaitable<void> {
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(f.type, fAck);
  });

  // The newest 4096 tombs are kept.
  std::lock_guard lk(bed.s->mu);
  for (uint32_t i = 0; i < 4100; ++i) bed.s->removeStream(newStream(*bed.s, 101 + 2 * i), i, true);
  EXPECT_EQ(bed.s->tombs.size(), 4096u);
  EXPECT_FALSE(bed.s->tombs.contains(3));
  EXPECT_TRUE(bed.s->tombs.contains(101 + 2 * 4099));
}

TEST(Orvix2SessionTest, ALostCarriersDataMovesToTheOthers) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  streamPtr st = bed.s->addStream(1);
  // The sender puts the chunk on the carrier that joined first (equal
  // scores).
  run(bed.io, [&]() -> asio::awaitable<void> {
    auto w = co_await st->Write(std::vector<uint8_t>(3000, 1));
    EXPECT_FALSE(w.err);
    for (;;) {
      {
        std::lock_guard lk(bed.s->mu);
        if (st->nextSeq == 1) break;
      }
      co_await protocol::testing::sleep(milliseconds(1));
    }
  });
  {
    std::lock_guard lk(bed.s->mu);
    chunkPtr ch = st->unacked.front();
    ASSERT_TRUE(ch && ch->inflight);
    EXPECT_EQ(ch->car, a.get());
    EXPECT_EQ(a->inflight, 3000);
    EXPECT_TRUE(bed.s->unackSet.contains(1));
    st->finSent = true;
    st->finCar = a.get();
    st->pinned = a.get();
    a->homes = 1;
  }
  int counted = -1;
  bed.s->onCarriers = [&](int n) { counted = n; };
  bed.s->carrierLost(*a, protocol::ErrEOF);
  bed.s->carrierLost(*a, protocol::ErrEOF);  // once only
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(st->rtxq.size(), 1u);
  EXPECT_FALSE(st->unacked.front()->inflight);
  EXPECT_EQ(a->inflight, 0);
  EXPECT_FALSE(st->finSent) << "a FIN on the lost carrier counts as unsent";
  EXPECT_EQ(st->finCar, nullptr) << "the lost carrier is freed once its tasks end";
  {
    // The chunk taken back still names the lost carrier, which a pick that
    // avoids it must never hand back, even with no other carrier free; the
    // flags make it look usable, as freed memory might.
    std::lock_guard lk(bed.s->mu);
    EXPECT_EQ(st->rtxq.front()->car, a.get());
    a->dead = false;
    b->draining = true;
    EXPECT_EQ(bed.s->pick(bed.s->now(), 0, a.get(), false), nullptr);
    a->dead = true;
    b->draining = false;
  }
  // Pinned to the lost carrier: moved to the other with a new generation.
  EXPECT_EQ(st->pinned, b.get());
  EXPECT_EQ(st->gen, 2u);
  EXPECT_EQ(a->homes, 0);
  EXPECT_EQ(b->homes, 1);
  EXPECT_TRUE(bed.s->sendSet.contains(1));
  EXPECT_EQ(bed.s->CarrierCount(), 1);
  EXPECT_TRUE(bed.hasLine("orvix2: carrier 1 lost (1 left): closed"));
  auto r = bed.s->currentRanking();
  EXPECT_TRUE(r && r->cars.size() == 1 && r->cars[0] == b) << "a fresh ranking without it";

  // The end line shows 32 lost carriers and the rest as a sum.
  for (int i = 0; i < 32; ++i) {
    carrierPtr x = bed.join();
    bed.s->carrierLost(*x, protocol::ErrTimeout);
  }
  bed.s->fail(Error::New("test end"));
  const std::string& end = bed.journal.back();
  EXPECT_NE(end.find("ended: test end (sent c1=0.0MB c3=0.0MB"), std::string::npos) << end;
  EXPECT_NE(end.find(" c33=0.0MB +1 more=0.0MB c2=0.0MB;"), std::string::npos) << end;
  EXPECT_TRUE(bed.hasLine("lost (1 left): timeout"));
}

TEST(Orvix2SessionTest, ARetiredCarrierSaysByeAndGoesASecondLater) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  bed.s->retire(*a);
  bed.s->retire(*a);
  ASSERT_EQ(bed.timers.size(), 1u) << "a draining carrier is not retired again";
  EXPECT_EQ(bed.timers[0].delay, kSecond);
  EXPECT_TRUE(a->draining);
  run(bed.io, [&]() -> asio::awaitable<void> {
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(f.type, fBye);
    EXPECT_EQ(f.payload, (std::vector<uint8_t>{0, 0}));
  });
  EXPECT_FALSE(a->dead);
  bed.timers[0].work();
  EXPECT_TRUE(a->dead);
  EXPECT_TRUE(bed.hasLine("orvix2: carrier 1 lost (1 left): retired"));

  // The node's fBye drains a carrier once; a second one changes nothing.
  EXPECT_FALSE(bed.s->handleFrame(*b, fBye, {0, 0}, kStart));
  EXPECT_TRUE(b->draining);
  EXPECT_FALSE(bed.s->handleFrame(*b, fBye, {0, 0}, kStart));
  EXPECT_FALSE(b->dead);
}

TEST(Orvix2SessionTest, DuplicatesStayWithinTheirShareAndRate) {
  sessionBed bed;
  EXPECT_TRUE(bed.s->dupAllowed(8192)) << "early: 8,192 bytes before anything moved";
  bed.s->stats.dupBytes += 8192;
  EXPECT_FALSE(bed.s->dupAllowed(1));
  bed.s->stats.bytesOut += 10'000'000;  // 2 %: 200,000 + 8,192
  EXPECT_TRUE(bed.s->dupAllowed(8000)) << "16,192 of 16,384 this second";
  EXPECT_FALSE(bed.s->dupAllowed(193)) << "past 16,384 this second";
  bed.clock += kSecond + 1;
  EXPECT_TRUE(bed.s->dupAllowed(16384)) << "a new second";
  bed.s->stats.dupBytes = 208192;
  bed.clock += 2 * kSecond;
  EXPECT_FALSE(bed.s->dupAllowed(1)) << "the 2 % share is used";
}

TEST(Orvix2SessionTest, GoAwayCloseAndTheEnd) {
  sessionBed bed;
  carrierPtr c = bed.join();
  bed.s->GoAway(7, 90 * kSecond);
  EXPECT_TRUE(bed.s->draining.load());
  ASSERT_EQ(bed.timers.size(), 1u);
  EXPECT_EQ(bed.timers[0].delay, 90 * kSecond + 300 * kMilli);
  // The message goes out on stream 0 as its first chunk.
  run(bed.io, [&]() -> asio::awaitable<void> {
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(f.type, fChunk);
    std::vector<uint8_t> want = u32s({0, 0, 1});
    auto msg = encodeCtrl({.t = cGoAway, .payload = {0, 7, 0, 0, 0xea, 0x60}});
    want.insert(want.end(), msg.begin(), msg.end());
    EXPECT_EQ(f.payload, want) << "90 s announced as 60,000 ms";
  });
  bed.timers[0].work();
  EXPECT_TRUE(bed.s->Err().Is(Error::FromCode(Code::LimitExceeded)));

  // After the end: no carrier joins, Close sends nothing.
  auto [near, other] = protocol::makeMemoryCarrierPair(bed.io.get_executor());
  auto late = bed.s->addCarrierRole(near, "late", false);
  EXPECT_TRUE(!late && late.error().Is(Error::FromCode(Code::LimitExceeded)));
  run(bed.io, [&]() -> asio::awaitable<void> { co_await bed.s->Close(); });
  EXPECT_FALSE(bed.s->ctrl->hasPending());
}

TEST(Orvix2SessionTest, StandbySeedsAndAccessQueueDelay) {
  sessionBed bed;
  carrierPtr a = bed.join(), b = bed.join();
  a->minrtt = 40 * kMilli;
  b->minrtt = 20 * kMilli;
  carrierPtr s = bed.join(true);
  EXPECT_EQ(s->srtt, 25 * kMilli);
  EXPECT_EQ(s->rttvar, 5 * kMilli);
  EXPECT_EQ(bed.s->CarrierCount(), 2);

  EXPECT_FALSE(bed.s->AccessQueueDelay().valid);
  EXPECT_EQ(bed.s->AccessQueueDelay().minRTT, 20 * kMilli) << "the held standby is left out";
  a->qdelay = 3 * kMilli;
  a->qdelayAt = kStart;
  b->qdelay = 1 * kMilli;
  b->qdelayAt = kStart - 3 * kSecond;  // too old
  accessDelay d = bed.s->AccessQueueDelay();
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.queueDelay, 3 * kMilli);
}

}  // namespace
}  // namespace orvix::orvix2
