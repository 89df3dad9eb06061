#include "core/protocol/orvix2/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/orvix2/carrier_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;

// A session stand-in for streams: limits, totals, the queues it was asked to
// put streams in and the resets it was asked to make.
struct fakeSession : streamHost {
  explicit fakeSession(asio::io_context& io)
      : ex(io.get_executor()),
        end(protocol::Signal::make(ex)),
        budget(protocol::Signal::make(ex)) {}
  nanos now() const override { return clock; }
  const asio::any_io_executor& executor() const override { return ex; }
  const streamLimits& limits() const override { return lim; }
  streamTotals& totals() override { return tot; }
  sessionCredit& creditState() override { return cr; }
  protocol::Signal& done() override { return *end; }
  Error Err() const override { return err; }
  void queueSend(const streamPtr&) override { ++sends; }
  void queueAck(const streamPtr&) override { ++acks; }
  void watchAck(const streamPtr&) override { ++watched; }
  std::shared_ptr<protocol::Signal> budgetChan() override { return budget; }
  void budgetFreed() override {
    ++budgetFires;
    budget->fire();
    budget = protocol::Signal::make(ex);
  }
  void resetStream(const streamPtr& st, uint16_t code, bool send) override {
    resets.push_back({st->id, code, send});
  }
  std::shared_ptr<chunkBuffers> buffers() override { return pool; }

  asio::any_io_executor ex;
  nanos clock = kStart;
  streamLimits lim;
  streamTotals tot;
  sessionCredit cr;
  std::shared_ptr<protocol::Signal> end, budget;
  std::shared_ptr<chunkBuffers> pool;  // none: chunks' buffers are the heap's
  Error err;
  int sends = 0, acks = 0, watched = 0, budgetFires = 0;
  struct reset {
    uint32_t id;
    uint16_t code;
    bool send;
  };
  std::vector<reset> resets;
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

// Sends a popped chunk on `c` as the sender would, written at `wrote`.
void fly(chunk& ch, carrier& c, nanos wrote, int rtx = 0) {
  ch.car = &c;
  ch.on = &c;
  ch.inflight = true;
  ch.sentAt = wrote;
  ch.wrote = wrote;
  ch.rtx = rtx;
  c.inflight += ch.len();
}

struct streamBed {
  carrierBed cb;
  fakeSession sess{cb.io};
  streamPtr st;
  explicit streamBed(uint32_t id = 1) { st = newStream(sess, id); }

  // Writes n bytes and pops every chunk that may go.
  std::vector<chunkPtr> send(size_t n) {
    std::vector<chunkPtr> out;
    run(cb, [&]() -> asio::awaitable<void> {
      auto w = co_await st->Write(bytes(n));
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, n);
    });
    while (auto c = st->popPending()) out.push_back(c);
    return out;
  }
};

TEST(Orvix2StreamTest, WritesAreCutIntoChunksThatThePeerWindowLetsGo) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 16384;
  auto sent = bed.send(40000);
  // The first window is 64 KiB: all three chunks go.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]->seq, 0u);
  EXPECT_EQ(sent[2]->seq, 2u);
  EXPECT_EQ(sent[2]->len(), 40000 - 2 * 16384);
  EXPECT_EQ(sent[1]->data[0], uint8_t(16384 % 256));
  EXPECT_EQ(bed.st->unackedB, 40000);
  EXPECT_EQ(bed.st->sendHeld.load(), 40000);
  EXPECT_EQ(bed.sess.tot.sendHeld.load(), 40000);
  EXPECT_GT(bed.sess.sends, 0);

  // A window of 19,000 holds back a chunk while anything is unacknowledged,
  // never the first one.
  bed.st->onAck(kStart, {.stream = 1, .cum = 3, .window = 19000});
  EXPECT_EQ(bed.st->sendHeld.load(), 0);
  EXPECT_EQ(bed.sess.tot.sendHeld.load(), 0);
  auto more = bed.send(20000);  // 16,384 + 3,616 > 19,000
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]->len(), 16384);
  EXPECT_TRUE(bed.st->hasPending());
  bed.st->onAck(kStart, {.stream = 1, .cum = 4, .window = 19000});
  EXPECT_NE(bed.st->popPending(), nullptr);
}

TEST(Orvix2StreamTest, CumulativeAndSelectiveAcknowledgement) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 1000;
  auto sent = bed.send(6000);  // seq 0..5, 1,000 bytes each
  ASSERT_EQ(sent.size(), 6u);
  stream& st = *bed.st;
  struct Step {
    const char* what;
    ackFrame a;
    int64_t freed;
    uint32_t una;
  } steps[] = {
      {"SACK clipped below una and past nextSeq",
       {.stream = 1, .cum = 0, .window = 65536, .sack = {{2, 3}, {5, 9}}},
       2000,
       0},
      {"the same ranges again change nothing",
       {.stream = 1, .cum = 0, .window = 65536, .sack = {{2, 3}, {5, 9}}},
       0,
       0},
      {"cumulative passes SACKed entries without counting them twice",
       {.stream = 1, .cum = 3, .window = 65536},
       2000,
       3},
      {"a range below una", {.stream = 1, .cum = 3, .window = 65536, .sack = {{0, 2}}}, 0, 3},
      {"the hole fills: una passes the SACKed tail",
       {.stream = 1, .cum = 5, .window = 65536},
       2000,
       6},
  };
  int64_t total = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(st.onAck(kStart, s.a), s.freed) << s.what;
    EXPECT_EQ(st.una, s.una) << s.what;
    total += s.freed;
  }
  EXPECT_EQ(total, 6000);
  EXPECT_EQ(st.unackedB, 0);
  EXPECT_TRUE(st.unacked.empty());
  EXPECT_TRUE(st.sackSize.empty());
  EXPECT_EQ(st.sackedB, 0);
  EXPECT_EQ(st.sendHeld.load(), 0);

  // An acknowledgement past the FIN acknowledges it; its cumulative part
  // stops at the FIN.
  st.finQueued = true;
  st.finSeq = st.nextSeq;
  st.onAck(kStart, {.stream = 1, .cum = st.finSeq + 1, .window = 65536});
  EXPECT_TRUE(st.finAcked);
  EXPECT_EQ(st.una, st.finSeq);
}

TEST(Orvix2StreamTest, AnAcknowledgementForALaterWriteDeclaresEarlierOnesLost) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 1000;
  auto sent = bed.send(3000);
  carrier& c = *bed.cb.c;
  c.sample(50 * kMilli);
  fly(*sent[0], c, kStart + 1 * kMilli);
  fly(*sent[1], c, kStart + 2 * kMilli);
  fly(*sent[2], c, kStart + 3 * kMilli);
  stream& st = *bed.st;
  st.onAck(kStart + 60 * kMilli, {.stream = 1, .cum = 0, .window = 65536, .sack = {{2, 3}}});
  ASSERT_EQ(st.rtxq.size(), 2u);
  EXPECT_EQ(st.rtxq[0]->seq, 0u);
  EXPECT_EQ(st.rtxq[1]->seq, 1u);
  EXPECT_EQ(st.stats.lost, 2u);
  EXPECT_FALSE(sent[0]->inflight);
  EXPECT_EQ(sent[0]->on.load(), nullptr);
  EXPECT_EQ(c.inflight, 0) << "lost chunks leave the carrier's flight";
  EXPECT_EQ(st.rackWrote, kStart + 3 * kMilli);
  // The same acknowledgement again declares nothing twice.
  st.onAck(kStart + 61 * kMilli, {.stream = 1, .cum = 0, .window = 65536, .sack = {{2, 3}}});
  EXPECT_EQ(st.rtxq.size(), 2u);
  EXPECT_EQ(st.stats.lost, 2u);

  // Chunk 0 goes again on the carrier and is acknowledged 1 ms after that
  // write: the answer was to the first copy.
  fly(*sent[0], c, kStart + 100 * kMilli, 1);
  const nanos srtt = c.srtt;
  st.onAck(kStart + 101 * kMilli, {.stream = 1, .cum = 1, .window = 65536});
  EXPECT_EQ(st.stats.spurious, 1u);
  EXPECT_EQ(c.srtt, srtt) << "a retransmission is not a clean sample";
  EXPECT_TRUE(st.rtxq.size() == 1 && st.rtxq[0]->seq == 1) << "chunk 0 left the queue";
  // Chunk 1, acknowledged while waiting in the queue: its loss verdict was
  // needless.
  st.onAck(kStart + 102 * kMilli, {.stream = 1, .cum = 3, .window = 65536});
  EXPECT_EQ(st.stats.spurious, 2u);
  EXPECT_TRUE(st.rtxq.empty());
}

TEST(Orvix2StreamTest, AnOlderAcknowledgementNeverShrinksTheWindow) {
  streamBed bed;
  stream& st = *bed.st;
  st.onAck(kStart, {.stream = 1, .cum = 5, .window = 100000});
  st.onAck(kStart, {.stream = 1, .cum = 4, .window = 1000});
  EXPECT_EQ(st.peerWin, 100000);
  st.onAck(kStart, {.stream = 1, .cum = 5, .window = 7000});
  EXPECT_EQ(st.peerWin, 7000);
}

TEST(Orvix2StreamTest, ReceivedChunks) {
  struct Case {
    const char* what;
    std::function<void(stream&)> before;
    uint32_t seq, gen;
    bool accepted;
    bool ackRequested;
    uint64_t dups;
    int64_t held;
  } cases[] = {
      {"in order", [](stream&) {}, 0, 1, true, true, 0, 10},
      {"stale generation", [](stream& s) { s.recvGen = 2; }, 0, 1, false, false, 0, 0},
      {"duplicate below recvNext", [](stream& s) { s.recvNext = 3; }, 2, 1, false, true, 1, 0},
      {"early, stored", [](stream&) {}, 5, 1, true, true, 0, 10},
      {"exactly 1048576 ahead is stored", [](stream&) {}, 1048576, 1, true, true, 0, 10},
      {"1048577 ahead is dropped", [](stream&) {}, 1048577, 1, false, false, 0, 0},
      {"past a known FIN",
       [](stream& s) {
         s.finRecv = true;
         s.finalSeq = 4;
       },
       4, 1, false, true, 1, 0},
  };
  for (const Case& k : cases) {
    streamBed bed;
    stream& st = *bed.st;
    k.before(st);
    bool got = st.onChunk(k.seq, k.gen, bytes(10), kStart);
    EXPECT_EQ(got, k.accepted) << k.what;
    EXPECT_EQ(st.ackPending, k.ackRequested) << k.what;
    EXPECT_EQ(st.stats.dups, k.dups) << k.what;
    EXPECT_EQ(st.readyHeld.load(), k.held) << k.what;
    EXPECT_EQ(bed.sess.tot.recvHeld.load(), k.held) << k.what;
    EXPECT_EQ(bed.sess.tot.holders.load(), k.held > 0 ? 1 : 0) << k.what;
  }
}

TEST(Orvix2StreamTest, EarlyChunksWaitAndTheWindowRefusesWhatItCannotHold) {
  streamBed bed;
  bed.sess.lim.StreamWindow = 3000;
  bed.sess.lim.MaxChunk = 1000;
  stream& st = *bed.st;
  EXPECT_TRUE(st.onChunk(2, 1, bytes(1000, 2), kStart));
  EXPECT_TRUE(st.onChunk(1, 1, bytes(1000, 1), kStart));
  EXPECT_TRUE(st.onChunk(3, 1, bytes(1000, 3), kStart));
  EXPECT_TRUE(st.onChunk(4, 1, bytes(1000, 4), kStart)) << "window + one chunk early";
  EXPECT_FALSE(st.onChunk(5, 1, bytes(1000, 5), kStart)) << "past the window";
  EXPECT_EQ(bed.sess.tot.overWindow, 1u);
  EXPECT_TRUE(st.overrun) << "no honest peer sends early bytes past the window";
  EXPECT_EQ(st.oooB, 4000);
  EXPECT_EQ(st.readyBytes(), 0);
  EXPECT_EQ((st.sackRanges()), (std::vector<sackRange>{{1, 5}}));
  // The missing first chunk brings the rest in order, in one delivery.
  EXPECT_TRUE(st.onChunk(0, 1, bytes(1000, 0), kStart));
  EXPECT_EQ(st.recvNext, 5u);
  EXPECT_EQ(st.oooB, 0);
  EXPECT_EQ(st.readyBytes(), 5000);
  EXPECT_EQ(st.recvWindow(), 0u);
  ackFrame a = st.makeAck();
  EXPECT_EQ(a.cum, 5u);
  EXPECT_TRUE(a.sack.empty());
  run(bed.cb, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> got(5000);
    size_t n = 0;
    while (n < got.size()) {
      auto r = co_await st.Read(std::span<uint8_t>(got).subspan(n, 1500));
      EXPECT_FALSE(r.err);
      n += r.n;
    }
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(got[i * 1000], uint8_t(i)) << "chunk " << i << " in its place";
  });
  EXPECT_EQ(bed.sess.tot.recvHeld.load(), 0);
  EXPECT_EQ(bed.sess.tot.holders.load(), 0);
  EXPECT_GT(bed.sess.acks, 0) << "reading frees the window: an acknowledgement is due";
}

// Early chunks count against the stream window on every stream, with or
// without credit and the control stream too: bytes past it, or more records
// than their bytes need, mark the stream overrun (the session ends).
TEST(Orvix2StreamTest, EarlyChunksPastTheWindowOverrunEveryStream) {
  struct Case {
    const char* what;
    uint32_t id;
    bool credit;
  } cases[] = {
      {"control stream without credit", 0, false},
      {"data stream without credit", 1, false},
      {"data stream with credit", 1, true},
  };
  for (const Case& k : cases) {
    streamBed bed;
    bed.sess.lim.StreamWindow = 4000;
    bed.sess.lim.MaxChunk = 1000;
    bed.sess.lim.ConnectionWindow = 1 << 20;
    if (k.credit) {
      // More credit than the window: only the early bytes can stop them.
      bed.sess.cr.on = true;
      bed.sess.cr.initialCredit = 1 << 20;
      bed.sess.cr.ctrlReserve = 1 << 20;
      bed.sess.cr.sEdgeAdv = 1 << 20;
    }
    streamPtr st = newStream(bed.sess, k.id);
    uint32_t seq = 2;
    while (!st->overrun && seq < 100) st->onChunk(seq++, 1, bytes(1000), kStart);
    EXPECT_TRUE(st->overrun) << k.what;
    EXPECT_EQ(st->oooB, 5000) << k.what;
    EXPECT_EQ(bed.sess.tot.earlyChunks, 5) << k.what;
    if (k.credit) {
      EXPECT_EQ(st->rcvd, 5000u) << k.what << ": the refused bytes are not counted";
    }
    st->releaseSend();
    EXPECT_EQ(bed.sess.tot.earlyChunks, 0) << k.what;
    EXPECT_EQ(bed.sess.tot.recvHeld.load(), 0) << k.what;
  }

  // A byte each: a stream, and the session over all its streams, hold
  // only as many records as chunks of kilobytes would need.
  streamBed bed;
  bed.sess.lim.ConnectionWindow = 1 << 20;
  const int64_t perStream = earlyChunkLimit(bed.sess.lim);
  const int64_t perSession = sessionEarlyChunkLimit(bed.sess.lim);
  ASSERT_LT(perStream, perSession);
  ASSERT_GT(2 * perStream, perSession);
  auto fill = [](stream& st) {
    int64_t n = 0;
    for (uint32_t seq = 2; !st.overrun; ++seq) n += st.onChunk(seq, 1, bytes(1), kStart);
    return n;
  };
  streamPtr one = newStream(bed.sess, 3), two = newStream(bed.sess, 5);
  EXPECT_EQ(fill(*one), perStream);
  EXPECT_EQ(fill(*two), perSession - perStream);
  EXPECT_EQ(bed.sess.tot.earlyChunks, perSession);
  // The gap filled, the early ones go to the reader and free their records.
  EXPECT_TRUE(one->onChunk(0, 1, bytes(1), kStart));
  EXPECT_TRUE(one->onChunk(1, 1, bytes(1), kStart));
  EXPECT_EQ(one->recvNext, uint32_t(perStream + 2));
  EXPECT_EQ(bed.sess.tot.earlyChunks, perSession - perStream);
  two->releaseSend();
  EXPECT_EQ(bed.sess.tot.earlyChunks, 0);
}

TEST(Orvix2StreamTest, SeventeenRunsGiveTheSixteenLowestRanges) {
  streamBed bed;
  stream& st = *bed.st;
  for (uint32_t r = 0; r < 17; ++r) {
    st.onChunk(10 * r + 2, 1, bytes(1), kStart);
    st.onChunk(10 * r + 3, 1, bytes(1), kStart);
  }
  auto ranges = st.sackRanges();
  ASSERT_EQ(ranges.size(), 16u);
  EXPECT_EQ(ranges.front(), (sackRange{2, 4}));
  EXPECT_EQ(ranges.back(), (sackRange{152, 154}));
}

TEST(Orvix2StreamTest, FinEndsTheStreamOnceTheGapIsFilled) {
  streamBed bed;
  stream& st = *bed.st;
  EXPECT_TRUE(st.onChunk(1, 1, bytes(5, 50), kStart));
  EXPECT_FALSE(st.onFin(2));
  EXPECT_TRUE(st.finRecv);
  EXPECT_FALSE(st.eofQueued);
  EXPECT_FALSE(st.onFin(2)) << "the same FIN again";
  EXPECT_TRUE(st.onFin(3).Is(ErrProtocol)) << "another number";
  EXPECT_TRUE(st.onChunk(0, 1, bytes(5, 0), kStart));
  EXPECT_TRUE(st.eofQueued);
  EXPECT_EQ(st.recvNext, 3u) << "the acknowledgement covers the FIN";
  run(bed.cb, [&]() -> asio::awaitable<void> {
    auto a = co_await st.ReadChunk();
    EXPECT_TRUE(a && a.value() == bytes(5, 0));
    auto b = co_await st.ReadChunk();
    EXPECT_TRUE(b && b.value() == bytes(5, 50));
    auto e = co_await st.ReadChunk();
    EXPECT_TRUE(!e && e.error().Is(protocol::ErrEOF));
  });

  struct Bad {
    const char* what;
    std::function<void(stream&)> before;
    uint32_t final;
  } bad[] = {
      {"below recvNext", [](stream& s) { s.onChunk(0, 1, bytes(1), kStart); }, 0},
      {"early chunks at or past it", [](stream& s) { s.onChunk(4, 1, bytes(1), kStart); }, 4},
  };
  for (const Bad& k : bad) {
    streamBed b;
    k.before(*b.st);
    EXPECT_TRUE(b.st->onFin(k.final).Is(ErrProtocol)) << k.what;
    EXPECT_FALSE(b.st->finRecv) << k.what;
  }
}

TEST(Orvix2StreamTest, ReadsWaitForDataDeadlinesAndTheSession) {
  streamBed bed;
  stream& st = *bed.st;
  run(bed.cb, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> none;
    auto z = co_await st.Read(none);
    EXPECT_TRUE(z.n == 0 && !z.err) << "zero-length read never waits";

    // A reader woken by a chunk.
    bool got = false;
    asio::co_spawn(
        bed.cb.io,
        [&]() -> asio::awaitable<void> {
          std::vector<uint8_t> b(100);
          auto r = co_await st.Read(b);
          got = r.n == 10 && !r.err;
        },
        asio::detached);
    co_await protocol::testing::sleep(milliseconds(1));
    st.onChunk(0, 1, bytes(10), kStart);
    while (!got) co_await protocol::testing::sleep(milliseconds(1));

    st.SetReadDeadline(protocol::Clock::now() + milliseconds(20));
    std::vector<uint8_t> b(100);
    auto t = co_await st.Read(b);
    EXPECT_TRUE(t.err.Is(protocol::ErrTimeout));
    st.SetReadDeadline({});

    // The session ends: the reader gets its terminal error.
    bed.sess.err = Error::FromCode(Code::AccessRevoked);
    asio::post(bed.cb.io, [&] { bed.sess.end->fire(); });
    auto e = co_await st.Read(b);
    EXPECT_TRUE(e.err.Is(Error::FromCode(Code::AccessRevoked)));
  });
}

TEST(Orvix2StreamTest, WritesWaitForWindowAndBudget) {
  streamBed bed;
  bed.sess.lim.StreamWindow = 4000;
  bed.sess.lim.MaxChunk = 1000;
  stream& st = *bed.st;
  run(bed.cb, [&]() -> asio::awaitable<void> {
    ioResult w;
    bool done = false;
    asio::co_spawn(
        bed.cb.io,
        [&]() -> asio::awaitable<void> {
          w = co_await st.Write(bytes(6000));
          done = true;
        },
        asio::detached);
    while (st.pendingBytes() < 4000) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_FALSE(done) << "the window holds 4,000";
    std::vector<chunkPtr> sent;
    while (auto c = st.popPending()) sent.push_back(c);
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(bed.sess.tot.budgetWaiters.load(), 1);
    st.onAck(kStart, {.stream = 1, .cum = 2, .window = 65536});
    while (!done) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_EQ(w.n, 6000u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(bed.sess.tot.budgetWaiters.load(), 0);

    // A write deadline ends a wait; the bytes queued so far are counted.
    st.SetWriteDeadline(protocol::Clock::now() + milliseconds(20));
    auto t = co_await st.Write(bytes(1000));
    EXPECT_TRUE(t.err.Is(protocol::ErrTimeout));
    EXPECT_EQ(t.n, 0u);
  });

  // The session's budget holds every data stream; the control stream never
  // waits.
  streamBed two;
  two.sess.lim.ConnectionWindow = 1500;
  auto other = newStream(two.sess, 3);
  auto control = newStream(two.sess, 0);
  run(two.cb, [&]() -> asio::awaitable<void> {
    auto a = co_await two.st->Write(bytes(1000));
    EXPECT_EQ(a.n, 1000u);
    other->SetWriteDeadline(protocol::Clock::now() + milliseconds(20));
    auto b = co_await other->Write(bytes(1000));
    EXPECT_EQ(b.n, 500u);
    EXPECT_TRUE(b.err.Is(protocol::ErrTimeout));
    auto c = co_await control->Write(bytes(100000));
    EXPECT_EQ(c.n, 100000u);
    EXPECT_EQ(two.sess.tot.sendHeld.load(), 1500) << "control bytes are not counted";
  });
  // Cut at the default 16 KiB chunk size (past the first 64 KiB window).
  control->peerWin = 1 << 20;
  std::vector<int64_t> sizes;
  while (auto c = control->popPending()) sizes.push_back(c->len());
  EXPECT_EQ(sizes, (std::vector<int64_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
}

// Pops every chunk the stream may send now and acknowledges them all.
void drain(stream& st) {
  uint32_t n = 0;
  while (st.popPending()) ++n;
  st.onAck(kStart, {.stream = st.id, .cum = st.una + n, .window = 1 << 20});
}

// A writer past its first window that waits for the session's budget is
// woken once it fell an eighth below what such a stream may hold, not by
// every acknowledgement on the way there.
TEST(Orvix2StreamTest, AWriterWaitingForTheBudgetGoesOnOnceItFellAnEighthBelow) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 10000;
  // 10,000 of it are kept for new flows: streams past their first window
  // share 150,000.
  bed.sess.lim.ConnectionWindow = 160000;
  stream& st = *bed.st;
  st.peerWin = 1 << 20;
  auto other = newStream(bed.sess, 3);
  other->peerWin = 1 << 20;
  run(bed.cb, [&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await other->Write(bytes(70000))).n, 70000u);
    drain(*other);
    EXPECT_EQ(bed.sess.tot.sendHeld.load(), 0);
    auto a = co_await st.Write(bytes(150000));
    EXPECT_EQ(a.n, 150000u);
    ioResult w;
    bool done = false;
    asio::co_spawn(
        bed.cb.io,
        [&]() -> asio::awaitable<void> {
          w = co_await other->Write(bytes(1000));
          done = true;
        },
        asio::detached);
    while (bed.sess.tot.budgetWaiters.load() == 0)
      co_await protocol::testing::sleep(milliseconds(1));
    std::vector<chunkPtr> sent;
    while (auto c = st.popPending()) sent.push_back(c);
    EXPECT_EQ(sent.size(), 15u);
    st.onAck(kStart, {.stream = 1, .cum = 1, .window = 1 << 20});
    EXPECT_EQ(bed.sess.tot.sendHeld.load(), 140000);
    EXPECT_EQ(bed.sess.budgetFires, 0) << "not yet an eighth below 150,000";
    st.onAck(kStart, {.stream = 1, .cum = 2, .window = 1 << 20});
    EXPECT_EQ(bed.sess.budgetFires, 1) << "131,250 is the mark";
    while (!done) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_EQ(w.n, 1000u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(bed.sess.tot.budgetWaiters.load(), 0);
    st.onAck(kStart, {.stream = 1, .cum = 15, .window = 1 << 20});
    EXPECT_EQ(bed.sess.budgetFires, 1) << "nobody waits";
  });
}

// Uploads whose bytes the peer never takes hold the session's budget only
// up to the part kept for new flows: a new flow's first bytes still go, new
// flows share that part, and one that waits for it goes on once it is free.
TEST(Orvix2StreamTest, StreamsThePeerNeverDrainsLeaveANewFlowItsFirstBytes) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 10000;
  bed.sess.lim.ConnectionWindow = 160000;
  stream& stuck = *bed.st;
  auto fresh = newStream(bed.sess, 3);
  auto next = newStream(bed.sess, 5);
  fresh->peerWin = next->peerWin = 1 << 20;
  run(bed.cb, [&]() -> asio::awaitable<void> {
    ioResult up, nw;
    bool upDone = false, nextDone = false;
    asio::co_spawn(
        bed.cb.io,
        [&]() -> asio::awaitable<void> {
          up = co_await stuck.Write(bytes(400000));
          upDone = true;
        },
        asio::detached);
    while (bed.sess.tot.budgetWaiters.load() == 0)
      co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_EQ(bed.sess.tot.sendHeld.load(), 150000) << "its first 65,536 and the shared rest";

    fresh->SetWriteDeadline(protocol::Clock::now() + std::chrono::seconds(30));
    auto f = co_await fresh->Write(bytes(4000));
    EXPECT_FALSE(f.err) << f.err.message();
    EXPECT_EQ(f.n, 4000u);

    asio::co_spawn(
        bed.cb.io,
        [&]() -> asio::awaitable<void> {
          nw = co_await next->Write(bytes(8000));
          nextDone = true;
        },
        asio::detached);
    while (bed.sess.tot.budgetWaiters.load() < 2)
      co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_EQ(next->pendingBytes(), 6000) << "what is left of the part for new flows";
    EXPECT_EQ(bed.sess.tot.sendHeld.load(), 160000);
    drain(*fresh);
    EXPECT_EQ(bed.sess.budgetFires, 0) << "156,000: the part for new flows is not free yet";
    drain(*next);
    EXPECT_EQ(bed.sess.budgetFires, 1) << "150,000: it is";
    while (!nextDone) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_FALSE(nw.err);
    EXPECT_EQ(nw.n, 8000u);
    EXPECT_FALSE(upDone) << "the stuck upload still waits";
    bed.sess.end->fire();
    while (!upDone) co_await protocol::testing::sleep(milliseconds(1));
    EXPECT_TRUE(up.err.Is(protocol::ErrClosed));
    EXPECT_EQ(up.n, 150000u);
  });
}

// A writer on a thread of its own queues what the window lets it, without
// waiting and without the executor; the rest is for a waiting Write.
TEST(Orvix2StreamTest, TryWriteQueuesWhatFitsFromAnyThreadAndNeverWaits) {
  streamBed bed;
  bed.sess.lim.StreamWindow = 4000;
  bed.sess.lim.MaxChunk = 1000;
  stream& st = *bed.st;
  const std::vector<uint8_t> data = bytes(6000);
  ioResult first, full, closed;
  std::thread writer([&] {
    first = st.tryWrite(data);
    full = st.tryWrite(std::span(data).subspan(first.n));
    st.CloseWrite();
    closed = st.tryWrite(data);
  });
  writer.join();
  EXPECT_EQ(first.n, 4000u);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(full.n, 0u);
  EXPECT_FALSE(full.err);
  EXPECT_EQ(closed.n, 0u);
  EXPECT_TRUE(closed.err.Is(protocol::ErrClosed));
  EXPECT_EQ(bed.sess.sends, 2) << "the write and the half-close wake the sender";
  std::vector<uint8_t> queued;
  while (auto c = st.popPending()) queued.insert(queued.end(), c->data.begin(), c->data.end());
  EXPECT_TRUE(queued == std::vector<uint8_t>(data.begin(), data.begin() + 4000));
}

// A source read straight into the chunks' buffers: what it gives becomes
// chunks in order, a short read ends the fill and gives back the budget it
// did not use, no room leaves the source unread, and a closed stream reads
// nothing.
TEST(Orvix2StreamTest, TryFillReadsTheSourceStraightIntoChunks) {
  streamBed bed;
  bed.sess.lim.StreamWindow = 4000;
  bed.sess.lim.MaxChunk = 1000;
  bed.sess.pool = std::make_shared<chunkBuffers>(1000, 16);
  bed.st = newStream(bed.sess, 1);
  stream& st = *bed.st;
  const std::vector<uint8_t> data = bytes(6000);
  size_t from = 0, reads = 0, limit = 2500;  // the source has 2,500 bytes now
  std::vector<const uint8_t*> into;
  const stream::Fill source = [&](std::span<uint8_t> room) {
    ++reads;
    into.push_back(room.data());
    const size_t n = std::min(room.size(), limit - from);
    std::copy_n(data.begin() + static_cast<long>(from), n, room.begin());
    from += n;
    return n;
  };
  const ioResult first = st.tryFill(6000, source);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.n, 2500u);
  EXPECT_EQ(reads, 3u) << "the short third read ends the fill";
  EXPECT_EQ(bed.sess.tot.sendHeld.load(), 2500) << "the budget the fill did not use was kept";
  EXPECT_EQ(st.sendHeld.load(), 2500);

  limit = 6000;
  const ioResult second = st.tryFill(6000, source);
  EXPECT_EQ(second.n, 1500u) << "what the window of 4,000 had room for";
  const size_t readsBefore = reads;
  const ioResult full = st.tryFill(6000, source);
  EXPECT_EQ(full.n, 0u);
  EXPECT_FALSE(full.err);
  EXPECT_EQ(reads, readsBefore) << "a stream without room read its source";

  std::vector<uint8_t> queued;
  std::vector<const uint8_t*> chunks;
  while (auto c = st.popPending()) {
    chunks.push_back(c->data.data());
    queued.insert(queued.end(), c->data.begin(), c->data.end());
  }
  EXPECT_TRUE(queued == std::vector<uint8_t>(data.begin(), data.begin() + 4000));
  ASSERT_GE(into.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i], into[i]) << "chunk " << i << " is a copy of what the source wrote";

  st.CloseWrite();
  const ioResult closed = st.tryFill(6000, source);
  EXPECT_TRUE(closed.err.Is(protocol::ErrClosed));
  EXPECT_EQ(reads, readsBefore);
}

// Acknowledged chunks' buffers carry later writes, and a chunk that a
// carrier's frame still holds keeps its bytes.
TEST(Orvix2StreamTest, AcknowledgedChunksLendTheirBuffersToLaterWrites) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 1000;
  bed.sess.pool = std::make_shared<chunkBuffers>(1000, 16);
  bed.st = newStream(bed.sess, 1);
  stream& st = *bed.st;
  const std::vector<uint8_t> first = bytes(3000), second = bytes(3000, 7);
  ASSERT_EQ(st.tryWrite(first).n, 3000u);
  std::vector<chunkPtr> sent;
  while (auto c = st.popPending()) sent.push_back(c);
  ASSERT_EQ(sent.size(), 3u);
  chunkPtr held = sent[1];  // as a frame in a carrier's queue holds it
  const std::set<const uint8_t*> given = {sent[0]->data.data(), sent[2]->data.data()};
  st.onAck(kStart, {.stream = 1, .cum = 3, .window = 65536});
  sent.clear();
  EXPECT_EQ(bed.sess.pool->kept(), 2u);

  ASSERT_EQ(st.tryWrite(second).n, 3000u);
  std::vector<uint8_t> queued;
  std::set<const uint8_t*> used;
  while (auto c = st.popPending()) {
    used.insert(c->data.data());
    queued.insert(queued.end(), c->data.begin(), c->data.end());
    EXPECT_NE(c->data.data(), held->data.data());
  }
  EXPECT_TRUE(queued == second);
  for (const uint8_t* b : given) EXPECT_TRUE(used.count(b)) << "a buffer given back was used again";
  EXPECT_TRUE(held->data == std::vector<uint8_t>(first.begin() + 1000, first.begin() + 2000));
  held.reset();
  EXPECT_EQ(bed.sess.pool->kept(), 1u) << "the held chunk's buffer comes back once it is let go";
}

// The pool keeps only buffers of its size, up to its count; a sweep frees
// those that no take since the last sweep needed, so that a session that
// went quiet keeps none after two sweeps.
TEST(Orvix2StreamTest, ChunkBuffersKeepWhatTheTakesBetweenSweepsNeeded) {
  chunkBuffers pool(1000, 3);
  const std::vector<uint8_t> piece = bytes(600);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 4; ++i) out.push_back(pool.take(piece));
  EXPECT_TRUE(out[0] == piece);
  std::vector<uint8_t> odd(500);
  pool.give(std::move(odd));
  const std::vector<uint8_t> large = bytes(2500);
  std::vector<uint8_t> big = pool.take(large);
  EXPECT_TRUE(big == large);
  pool.give(std::move(big));
  EXPECT_EQ(pool.kept(), 0u) << "buffers of another size are freed";
  for (auto& b : out) pool.give(std::move(b));
  EXPECT_EQ(pool.kept(), 3u) << "past its count the pool frees";

  pool.sweep();
  EXPECT_EQ(pool.kept(), 3u) << "all came back since the last sweep";
  std::vector<uint8_t> inUse = pool.take(piece);
  pool.sweep();
  EXPECT_EQ(pool.kept(), 0u) << "two lay unused through the whole round";
  pool.give(std::move(inUse));
  pool.sweep();
  EXPECT_EQ(pool.kept(), 1u);
  pool.sweep();
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_TRUE(pool.take(piece) == piece);
}

// A reader on a thread of its own takes what has arrived without the
// executor; nothing here, the end and errors are for a waiting Read.
TEST(Orvix2StreamTest, TryReadTakesWhatArrivedFromAnyThreadAndLeavesTheRestToRead) {
  streamBed bed;
  bed.sess.lim.StreamWindow = 4000;
  bed.sess.lim.MaxChunk = 1000;
  stream& st = *bed.st;
  std::vector<uint8_t> buf(1500);
  struct step {
    const char* what;
    std::function<void()> before;
    size_t want;    // bytes asked for
    size_t n;       // bytes taken
    int firstByte;  // of the buffer afterwards; -1: not looked at
  };
  const std::vector<step> steps = {
      {"nothing arrived", [] {}, 1500, 0, -1},
      {"one chunk, a larger buffer", [&] { st.onChunk(0, 1, bytes(1000, 7), kStart); }, 1500, 1000,
       7},
      {"two chunks across a smaller buffer",
       [&] {
         st.onChunk(1, 1, bytes(1000, 8), kStart);
         st.onChunk(2, 1, bytes(1000, 9), kStart);
       },
       1500, 1500, 8},
      {"the rest of the second", [] {}, 1500, 500, (9 + 500) % 256},
      {"an early chunk waits for its turn", [&] { st.onChunk(4, 1, bytes(1000, 4), kStart); }, 1500,
       0, -1},
      {"an empty buffer takes nothing", [&] { st.onChunk(3, 1, bytes(1000, 3), kStart); }, 0, 0,
       -1},
      {"the gap filled", [] {}, 1500, 1500, 3},
  };
  for (const step& k : steps) {
    k.before();
    ioResult r;
    std::thread reader([&] { r = st.tryRead(std::span<uint8_t>(buf).first(k.want)); });
    reader.join();
    EXPECT_EQ(r.n, k.n) << k.what;
    EXPECT_FALSE(r.err) << k.what;
    if (k.firstByte >= 0) {
      EXPECT_EQ(buf[0], uint8_t(k.firstByte)) << k.what;
    }
  }
  EXPECT_EQ(st.readyBytes(), 500);
  EXPECT_EQ(bed.sess.tot.recvHeld.load(), 500) << "what was taken left the held counts";
  EXPECT_GT(bed.sess.acks, 0) << "reading frees the window: an acknowledgement is due";

  // The end is not taken here: Read reports it once the bytes are read.
  st.onFin(5);
  EXPECT_EQ(st.tryRead(buf).n, 500u);
  const ioResult atEnd = st.tryRead(buf);
  EXPECT_EQ(atEnd.n, 0u);
  EXPECT_FALSE(atEnd.err);
  run(bed.cb, [&]() -> asio::awaitable<void> {
    auto r = co_await st.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.Is(protocol::ErrEOF));
  });
}

// Thousands of flows sit idle after a few bytes each way: once those are
// acknowledged and read, a stream's queues give their storage back, and
// take it again for the next bytes.
TEST(Orvix2StreamTest, AQuietStreamHoldsNoQueueStorageOnceItsBytesMoved) {
  streamBed bed;
  bed.sess.lim.MaxChunk = 1000;
  stream& st = *bed.st;
  EXPECT_FALSE(st.queuesHoldStorage()) << "a new stream";
  std::vector<uint8_t> buf(64);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(st.tryWrite(bytes(16)).n, 16u);
    EXPECT_TRUE(st.queuesHoldStorage()) << "bytes wait to be sent, round " << round;
    auto c = st.popPending();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(st.queuesHoldStorage()) << "a chunk waits for its acknowledgement, round "
                                        << round;
    st.onAck(kStart, {.stream = 1, .cum = st.nextSeq, .window = 65536});
    ASSERT_TRUE(st.onChunk(uint32_t(round), 1, bytes(16, 5), kStart));
    EXPECT_TRUE(st.queuesHoldStorage()) << "received bytes wait for the reader, round " << round;
    EXPECT_EQ(st.tryRead(buf).n, 16u);
    EXPECT_FALSE(st.queuesHoldStorage()) << "round " << round;
  }
}

TEST(Orvix2StreamTest, CloseResetsUnlessHalfClosedAndFailureStopsIO) {
  streamBed half;
  EXPECT_FALSE(half.st->CloseWrite());
  EXPECT_TRUE(half.st->wantsFin());
  EXPECT_FALSE(half.st->Close());
  EXPECT_TRUE(half.sess.resets.empty()) << "the FIN finishes the stream";

  streamBed plain;
  plain.st->onChunk(0, 1, bytes(10), kStart);
  EXPECT_FALSE(plain.st->Close());
  EXPECT_FALSE(plain.st->Close());
  ASSERT_EQ(plain.sess.resets.size(), 1u);
  EXPECT_EQ(plain.sess.resets[0].code, 0);
  EXPECT_TRUE(plain.sess.resets[0].send);
  EXPECT_EQ(plain.sess.tot.recvHeld.load(), 0) << "unread bytes are dropped";
  EXPECT_TRUE(plain.st->onChunk(1, 1, bytes(10), kStart));
  EXPECT_EQ(plain.st->readyBytes(), 0) << "nobody reads a closed stream";
  EXPECT_EQ(plain.sess.tot.recvHeld.load(), 0);

  // A failed stream's unsent bytes still leave the budgets when it goes.
  streamBed failed;
  ASSERT_EQ(failed.send(100).size(), 1u);
  run(failed.cb, [&]() -> asio::awaitable<void> {
    auto w = co_await failed.st->Write(bytes(200));
    EXPECT_EQ(w.n, 200u);
  });
  ASSERT_EQ(failed.sess.tot.sendHeld.load(), 300);
  failed.st->fail(Error::FromCode(Code::IdleTimeout));
  failed.st->fail(ErrProtocol);
  EXPECT_TRUE(failed.st->storedErr().Is(Error::FromCode(Code::IdleTimeout))) << "first one wins";
  EXPECT_FALSE(failed.st->wantsFin());
  run(failed.cb, [&]() -> asio::awaitable<void> {
    auto w = co_await failed.st->Write(bytes(10));
    EXPECT_TRUE(w.err.Is(Error::FromCode(Code::IdleTimeout)));
  });
  // Leaving the session releases everything still held.
  failed.st->releaseSend();
  EXPECT_EQ(failed.st->sendHeld.load(), 0);
  EXPECT_EQ(failed.sess.tot.sendHeld.load(), 0);
  EXPECT_TRUE(failed.st->unacked.empty());
}

}  // namespace
}  // namespace orvix::orvix2
