#include "core/protocol/orvix2/credit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/session_test_support.h"

namespace orvix::orvix2 {
namespace {

using namespace testing_support;

sessionBed::tuneFn withCredit(int64_t connectionWindow = 8 << 20) {
  return [connectionWindow](Limits& l, Config&) {
    l.Features = {"m4", "resume", "credit"};
    l.StreamWindow = 4 << 20;
    l.ConnectionWindow = connectionWindow;
  };
}

std::vector<uint8_t> chunkPayload(uint32_t sid, uint32_t seq, size_t n) {
  std::vector<uint8_t> p = u32s({sid, seq, 1});
  p.resize(p.size() + n, 0x5a);
  return p;
}

std::vector<uint8_t> ack2(uint32_t sid, uint32_t cum, uint32_t edge, uint32_t sedge) {
  return encodeAck2(
      ackFrame{.stream = sid, .cum = cum, .credit = true, .edge = edge, .sedge = sedge});
}

TEST(Orvix2CreditTest, ReserveAndBudgetFollowTheConnectionWindow) {
  const struct {
    int64_t window, reserve, budget;
  } cases[] = {
      {262144, 65536, 196608},     // an eighth is raised to the 64 KiB floor
      {4194304, 262144, 3932160},  // an eighth is capped at 256 KiB
      {100000, 50000, 50000},      // the floor, then at most half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    sessionCredit cr;
    cr.init(true, 1 << 20, c.window);
    EXPECT_EQ(cr.ctrlReserve, c.reserve);
    EXPECT_EQ(cr.dataBudget, c.budget);
    EXPECT_EQ(cr.sEdgeAdv, static_cast<uint64_t>(c.budget));
    EXPECT_EQ(cr.cEdge, static_cast<uint64_t>(c.budget));
  }
  // Both ends start every stream at the same edges.
  sessionBed bed(withCredit(262144));
  streamPtr st = bed.s->addStream(1);
  EXPECT_EQ(st->edgeU, 65536u);
  EXPECT_EQ(st->edge, 65536u);
  EXPECT_EQ(bed.s->ctrl->edge, 65536u);
}

TEST(Orvix2CreditTest, EdgesMoveOnlyForwardAcrossTheWrap) {
  const struct {
    uint64_t edge;
    uint32_t wire;
    uint64_t want;
  } cases[] = {
      {100000, 99000, 100000},                 // reordered: older than what we have
      {100000, 100000, 100000},                // the same
      {100000, 165536, 165536},                // forward
      {0xffffff00ull, 0x100, 0x100000100ull},  // forward past 2^32
      {0x100000100ull, 0xffffff00u, 0x100000100ull},
  };
  for (const auto& c : cases) {
    uint64_t e = c.edge;
    EXPECT_EQ(advanceEdge(e, c.wire), c.want != c.edge) << c.edge << " " << c.wire;
    EXPECT_EQ(e, c.want);
  }

  // An fAck2 raises the stream's and the session's edges; an older one
  // changes nothing.
  sessionBed bed(withCredit());
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(1);
  const uint64_t budget = bed.s->credit.dataBudget;
  EXPECT_FALSE(bed.s->handleFrame(*c, fAck2, ack2(1, 0, 200000, uint32_t(budget + 1000)), kStart));
  EXPECT_FALSE(bed.s->handleFrame(*c, fAck2, ack2(1, 0, 150000, uint32_t(budget)), kStart));
  std::lock_guard lk(bed.s->mu);
  EXPECT_EQ(st->edgeU, 200000u);
  EXPECT_EQ(st->creditAhead.load(), 200000);
  EXPECT_EQ(bed.s->credit.cEdge, budget + 1000);
}

TEST(Orvix2CreditTest, AChunkIsSplitOnlyWhenTheCreditCoversAtLeast4096Bytes) {
  sessionBed bed(withCredit());
  streamPtr st = bed.s->addStream(1);
  {
    std::lock_guard lk(bed.s->mu);
    st->edgeU = 4095;
    st->creditAhead = 4095;
  }
  run(bed.io, [&]() -> asio::awaitable<void> {
    auto w = co_await st->Write(std::vector<uint8_t>(16384, 7));
    EXPECT_EQ(w.n, 16384u);
  });
  std::lock_guard lk(bed.s->mu);
  EXPECT_EQ(st->peekNew(), 0);
  EXPECT_EQ(st->popPending(), nullptr);
  st->edgeU = 4096;
  EXPECT_EQ(st->peekNew(), 4096);
  chunkPtr ch = st->popPending();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->len(), 4096);
  EXPECT_EQ(st->pendingBytes(), 12288);
  EXPECT_EQ(st->sentU, 4096u);
  EXPECT_EQ(bed.s->credit.cSent, 4096u);
  EXPECT_EQ(st->popPending(), nullptr) << "no credit is left";
}

TEST(Orvix2CreditTest, ABlockedStreamProbesAtHalfASecondDoublingToFour) {
  sessionBed bed(withCredit());
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(1);
  std::vector<nanos> probes;
  {
    std::lock_guard lk(bed.s->mu);
    for (nanos t = 0; t <= 12 * kSecond; t += 10 * kMilli) {
      const uint64_t before = bed.s->stats.creditProbes.load();
      bed.s->creditBlocked(*st, kStart + t);
      if (bed.s->stats.creditProbes.load() != before) probes.push_back(t);
    }
    bed.s->unblocked(*st, kStart + 12 * kSecond);
  }
  const std::vector<nanos> want = {500 * kMilli, 1500 * kMilli, 3500 * kMilli, 7500 * kMilli,
                                   11500 * kMilli};
  EXPECT_EQ(probes, want);
  EXPECT_EQ(bed.s->stats.creditWaitNs.load(), 12 * kSecond);
  EXPECT_EQ(bed.s->stats.creditWaitMaxNs.load(), 12 * kSecond);
  EXPECT_EQ(st->blockedAt, 0);
  run(bed.io, [&]() -> asio::awaitable<void> {
    frame f = co_await bed.nodeReads(0);
    EXPECT_EQ(f.type, fCreditProbe);
    EXPECT_EQ(f.payload, u32s({1}));
  });
  // The peer's probe is answered with the stream's fresh edges at once.
  EXPECT_FALSE(bed.s->handleFrame(*c, fCreditProbe, u32s({1}), kStart));
  run(bed.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      frame f = co_await bed.nodeReads(0);
      if (f.type == fCreditProbe) continue;
      EXPECT_EQ(f.type, fAck2);
      auto a = parseAckFrame(fAck2, f.payload);
      EXPECT_TRUE(a && a.value().stream == 1 && a.value().edge == 65536);
      break;
    }
  });
}

TEST(Orvix2CreditTest, AReaderThatNeverReadsHoldsAtMostWhatItReadPlus64KiB) {
  sessionBed bed(withCredit());
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(1);
  uint32_t seq = 0;
  // The peer sends 1000 bytes every 20 ms while its credit lasts and reads
  // each grant.
  auto feed = [&](nanos from, nanos until) {
    for (nanos t = from; t < until; t += 20 * kMilli) {
      bed.clock = kStart + t;
      bool room;
      {
        std::lock_guard lk(bed.s->mu);
        room = st->edge - st->rcvd >= 1000;
      }
      if (room) {
        EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(1, seq++, 1000), bed.clock));
      }
      std::lock_guard lk(bed.s->mu);
      bed.s->ackOut(*st);
    }
  };
  feed(0, 3 * kSecond);
  {
    std::lock_guard lk(bed.s->mu);
    EXPECT_TRUE(st->readerBound);
    EXPECT_EQ(st->readRate, 0.0);
    EXPECT_EQ(st->edge, 65536u);
    EXPECT_LE(st->rcvd, 65536u);
    EXPECT_GE(st->rcvd, 65536u - 1000);
    EXPECT_EQ(bed.s->totals().creditViolations, 0u);
  }
  // What the reader takes is granted again.
  run(bed.io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(30000);
    auto r = co_await st->Read(buf);
    EXPECT_EQ(r.n, buf.size());
  });
  feed(3 * kSecond, 3 * kSecond + 40 * kMilli);
  uint64_t room;
  {
    std::lock_guard lk(bed.s->mu);
    EXPECT_GE(st->edge, 30000u + 65536u);
    room = st->edge - st->rcvd;
  }
  // A chunk beyond the edge is refused and counted, not a session error.
  EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(1, seq, room + 1), bed.clock));
  EXPECT_EQ(bed.s->totals().creditViolations, 1u);
  EXPECT_FALSE(bed.s->Done().fired());
}

// Streams whose readers kept up and then all stopped hold no more than
// their fair shares of the budget: a new stream beside them still carries
// its bytes past its first window, with a peer whose sender keeps the last
// of the session's credit for first windows. Also when the streams began
// one after another and the count of active streams is refreshed only every
// 250 ms, as the session's upkeep does: the last one begins just after a
// count, sees a share too large until its reader stops, and must still
// leave the reserve alone.
TEST(Orvix2CreditTest, StreamsWhoseReadersStopLeaveANewStreamRoomPastItsFirstWindow) {
  const struct {
    const char* name;
    int64_t connectionWindow;
    uint32_t streams;
    int startEvery, scanEvery;  // in 10 ms steps
  } cases[] = {
      {"begun together, counted every step", 512 << 10, 4, 0, 1},
      {"begun 110 ms apart, counted every 250 ms", 2 << 20, 8, 11, 25},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sessionBed bed([&](Limits& l, Config&) {
      l.Features = {"m4", "resume", "credit"};
      l.StreamWindow = 256 << 10;
      l.ConnectionWindow = k.connectionWindow;
    });
    carrierPtr c = bed.join();
    struct peer {
      streamPtr st;
      int from = 0;
      uint32_t seq = 0;
      bool reads = true;
    };
    std::vector<peer> peers;
    for (uint32_t i = 0; i < k.streams; ++i)
      peers.push_back({bed.s->addStream(2 * i + 1), 5 + static_cast<int>(i) * k.startEvery});
    int steps = 0;
    // 10 ms: the peer sends what both edges let it on the streams begun,
    // their readers that read take everything, and every stream is
    // acknowledged.
    auto step = [&] {
      bed.clock += 10 * kMilli;
      for (auto& p : peers) {
        if (steps < p.from) continue;
        for (;;) {
          int64_t room;
          {
            std::lock_guard lk(bed.s->mu);
            const sessionCredit& cr = bed.s->credit;
            int64_t session = static_cast<int64_t>(cr.sEdgeAdv - cr.sRcvd);
            if (p.st->rcvd >= static_cast<uint64_t>(cr.initialCredit)) session -= newFlowCredit(cr);
            room = std::min(static_cast<int64_t>(p.st->edge - p.st->rcvd), session);
          }
          if (room < creditSplitMin) break;
          const auto n = static_cast<size_t>(std::min<int64_t>(room, 16384));
          EXPECT_FALSE(
              bed.s->handleFrame(*c, fChunk, chunkPayload(p.st->id, p.seq++, n), bed.clock));
        }
      }
      run(bed.io, [&]() -> asio::awaitable<void> {
        for (auto& p : peers)
          while (p.reads && p.st->readyBytes() > 0) {
            std::vector<uint8_t> buf(static_cast<size_t>(p.st->readyBytes()));
            co_await p.st->Read(buf);
          }
      });
      std::lock_guard lk(bed.s->mu);
      if (steps++ % k.scanEvery == 0) bed.s->creditScan(bed.clock);
      for (auto& p : peers) bed.s->ackOut(*p.st);
    };
    for (int i = 0; i < 100; ++i) step();
    for (auto& p : peers) {
      EXPECT_GT(p.st->rcvd, 1u << 20) << "stream " << p.st->id << " read little";
      p.reads = false;
    }
    for (int i = 0; i < 100; ++i) step();
    peers.push_back({bed.s->addStream(2 * k.streams + 1), steps});
    for (int i = 0; i < 300 && peers.back().st->rcvd < (1u << 20); ++i) step();
    EXPECT_GE(peers.back().st->rcvd, 1u << 20);
    EXPECT_EQ(bed.s->totals().creditViolations, 0u);
  }
}

// Eight downloads opened together, before the session's upkeep has counted
// them: the first to bring bytes gets a fair share's start, not the whole
// budget, and the last gets as much as the first.
TEST(Orvix2CreditTest, FlowsOpenedTogetherShareTheBudgetFromTheirFirstGrants) {
  sessionBed bed([](Limits& l, Config&) {
    l.Features = {"m4", "resume", "credit"};
    l.StreamWindow = 16 << 20;
    l.ConnectionWindow = 32 << 20;
  });
  carrierPtr c = bed.join();
  std::vector<streamPtr> flows;
  for (uint32_t i = 0; i < 8; ++i) flows.push_back(bed.s->addStream(2 * i + 1));
  std::vector<uint64_t> granted;
  for (const streamPtr& st : flows) {
    EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(st->id, 0, 16384), bed.clock));
    std::lock_guard lk(bed.s->mu);
    bed.s->ackOut(*st);
    granted.push_back(st->edge);
  }
  const auto [least, most] = std::minmax_element(granted.begin(), granted.end());
  EXPECT_GE(*least, uint64_t{1} << 20) << "a flow started on its first window alone";
  EXPECT_LE(*most, 2 * *least) << "the first flows took the budget";
  EXPECT_EQ(bed.s->totals().creditViolations, 0u);
}

TEST(Orvix2CreditTest, WithoutReceiveBDPTheSessionEdgeIsWhatWasTakenPlusTheBudget) {
  sessionBed bed(withCredit());
  carrierPtr c = bed.join();
  streamPtr st = bed.s->addStream(1);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(1, i, 16000), kStart));
  const uint64_t budget = bed.s->credit.dataBudget;
  {
    std::lock_guard lk(bed.s->mu);
    EXPECT_EQ(bed.s->advertiseSession(), budget) << "nothing read: the first edge stays";
  }
  run(bed.io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(40000);
    co_await st->Read(buf);
  });
  std::lock_guard lk(bed.s->mu);
  EXPECT_EQ(bed.s->credit.heldData.load(), 24000);
  EXPECT_EQ(bed.s->advertiseSession(), 64000 - 24000 + budget);
  EXPECT_EQ(bed.s->credit.relSinceSAdv.load(), 0);
}

TEST(Orvix2CreditTest, TheReceiveRateControllerTracksTwiceThePathsBytesInFlight) {
  sessionBed bed([](Limits& l, Config& c) {
    withCredit()(l, c);
    c.ReceiveBDP = true;
  });
  carrierPtr c = bed.join();
  const int64_t budget = bed.s->credit.dataBudget;
  std::lock_guard lk(bed.s->mu);
  c->minrtt = 20 * kMilli;
  const struct {
    nanos at;
    uint64_t moreBytes;
    nanos qdelay;  // 0: no fresh queueing delay
    int64_t want;
  } steps[] = {
      {0, 0, 0, budget},                            // the first look only starts the sample
      {kSecond, 200000, 0, 262144},                 // 200 KB/s over 20 ms: the 256 KiB floor
      {2 * kSecond, 200000, 10 * kMilli, 327680},   // little queueing: grows by a quarter
      {3 * kSecond, 200000, 300 * kMilli, 262144},  // much queueing: halved, not below the floor
      {4 * kSecond, 8 << 20, 0, budget},            // past 2 MiB/s it stands aside
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    bed.s->stats.bytesIn += s.moreBytes;
    c->qdelay = s.qdelay;
    c->qdelayAt = s.qdelay != 0 ? kStart + s.at : 0;
    EXPECT_EQ(bed.s->receiveCreditBudget(kStart + s.at), s.want);
  }
}

TEST(Orvix2CreditTest, TheCoupledBulkBudgetIsThreeTimesTheRateOverTheRoundTripAndA30msQueue) {
  const struct {
    double rate;
    nanos minRtt;
    int64_t want;
  } cases[] = {
      {0, 40 * kMilli, 0},                    // no rate yet: no limit
      {1e7, 0, 0},                            // no round trip yet: no limit
      {1e8, 40 * kMilli, 21000000},           // 3 x 100 MB/s x 70 ms
      {1e8, 10 * kMilli, 12000000},           // the shortest path's
      {1e6, 40 * kMilli, 8 * initialWindow},  // never below eight first windows
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rate);
    EXPECT_NEAR(coupledReceiveBudget(k.rate, k.minRtt), k.want, 1);
  }
}

// Beside interactive traffic the bulk streams being received split one
// budget from the session's measured rate; without it, or without a rate
// measured in the last second, each keeps its fair share of the window.
TEST(Orvix2CreditTest, BulkStreamsShareOneReceiveBudgetWhileInteractiveTrafficIsRecent) {
  sessionBed bed(withCredit());
  carrierPtr c = bed.join();
  streamPtr bulk = bed.s->addStream(1), chat = bed.s->addStream(3);
  std::lock_guard lk(bed.s->mu);
  c->minrtt = 40 * kMilli;
  bed.s->credit.activeRecv = 2;
  bulk->rcvd = 1 << 20;
  bulk->target = chat->target = 4 << 20;
  chat->rcvd = 1000;
  const int64_t fair = bed.s->plan(*bulk, 0, bulk->rcvd).target;  // also starts the rate's sample
  ASSERT_GT(fair, 2000000);
  const auto targetAt = [&](stream& st, nanos at, uint64_t moreBytes, bool interactive) {
    bed.clock = kStart + at;
    bed.s->stats.bytesIn += moreBytes;
    bed.s->interactiveAt = interactive ? bed.clock : bed.clock - 2 * kSecond;
    return bed.s->plan(st, 0, st.rcvd).target;
  };
  // 2 MB in 200 ms: 10 MB/s; 3 x 10 MB/s x 70 ms between two streams.
  EXPECT_NEAR(targetAt(*bulk, 200 * kMilli, 2000000, true), 1050000, 2);
  EXPECT_EQ(targetAt(*chat, 250 * kMilli, 0, true), fair) << "an interactive stream is not held";
  EXPECT_EQ(targetAt(*bulk, 300 * kMilli, 0, false), fair) << "no interactive traffic";
  // 4 MB in the next 200 ms: the rate's mean is 15 MB/s.
  EXPECT_NEAR(targetAt(*bulk, 400 * kMilli, 4000000, true), 1575000, 2);
  // A look after 1.5 s: the rate is not known, nothing holds the stream.
  EXPECT_EQ(targetAt(*bulk, 1900 * kMilli, 100, true), fair);
}

// Beside answers, the bulk streams that come by the carrier the answers
// come by are held to a trickle, so that this carrier stays quiet, and the
// other streams share the bulk's budget without them; a second after the
// last answer's chunk nothing is held.
TEST(Orvix2CreditTest, BulkStreamsOnTheAnswersCarrierAreHeldToATrickle) {
  sessionBed bed(withCredit());
  carrierPtr a = bed.join(), b = bed.join();
  streamPtr onA = bed.s->addStream(1), onB = bed.s->addStream(3), answer = bed.s->addStream(5);
  onA->bulk = true;
  onB->bulk = true;
  {
    std::lock_guard lk(bed.s->mu);
    onA->target = onB->target = answer->target = 4 << 20;
  }
  EXPECT_FALSE(bed.s->handleFrame(*a, fChunk, chunkPayload(1, 0, 1000), kStart));
  EXPECT_FALSE(bed.s->handleFrame(*b, fChunk, chunkPayload(3, 0, 1000), kStart));
  const auto targetOf = [&](stream& st) {
    std::lock_guard lk(bed.s->mu);
    return bed.s->plan(st, 0, st.rcvd).target;
  };
  const auto quietOnes = [&] {
    std::lock_guard lk(bed.s->mu);
    bed.s->creditScan(bed.clock);
    return bed.s->credit.quietRecv.load();
  };
  EXPECT_GT(targetOf(*onA), quietTrickle) << "no answer yet";
  EXPECT_EQ(quietOnes(), 0);

  EXPECT_FALSE(bed.s->handleFrame(*a, fChunk, chunkPayload(5, 0, 1000), kStart));
  EXPECT_EQ(targetOf(*onA), quietTrickle);
  EXPECT_GT(targetOf(*onB), quietTrickle);
  EXPECT_GT(targetOf(*answer), quietTrickle) << "the answer itself is not held";
  EXPECT_EQ(quietOnes(), 1);

  bed.clock = kStart + 1500 * kMilli;
  EXPECT_GT(targetOf(*onA), quietTrickle) << "a second after the answer";
}

// Every download's first chunks look like an answer's. One that grows
// into bulk was none: it is not held behind its own first chunks, nor is
// a bulk stream beside it; a real answer after it holds them both.
TEST(Orvix2CreditTest, ADownloadIsNotHeldBehindItsOwnFirstChunks) {
  sessionBed bed(withCredit());
  carrierPtr a = bed.join();
  streamPtr bulk = bed.s->addStream(1), download = bed.s->addStream(3),
            answer = bed.s->addStream(5);
  bulk->bulk = true;
  {
    std::lock_guard lk(bed.s->mu);
    bulk->target = download->target = answer->target = 4 << 20;
  }
  const auto targetOf = [&](stream& st) {
    std::lock_guard lk(bed.s->mu);
    return bed.s->plan(st, 0, st.rcvd).target;
  };
  EXPECT_FALSE(bed.s->handleFrame(*a, fChunk, chunkPayload(1, 0, 1000), kStart));
  for (uint32_t seq = 0; seq < 3; ++seq)
    EXPECT_FALSE(
        bed.s->handleFrame(*a, fChunk, chunkPayload(3, seq, 16384), kStart + seq * kMilli));
  ASSERT_GT(download->rcvd, static_cast<uint64_t>(interactiveBytes));
  bed.clock = kStart + 4 * kMilli;
  EXPECT_GT(targetOf(*download), quietTrickle) << "held behind its own first chunks";
  EXPECT_GT(targetOf(*bulk), quietTrickle) << "held for a download's first chunks";

  EXPECT_FALSE(bed.s->handleFrame(*a, fChunk, chunkPayload(5, 0, 1000), kStart + 5 * kMilli));
  bed.clock = kStart + 6 * kMilli;
  EXPECT_EQ(targetOf(*download), quietTrickle);
  EXPECT_EQ(targetOf(*bulk), quietTrickle);
  EXPECT_GT(targetOf(*answer), quietTrickle);
}

TEST(Orvix2CreditTest, RetiredStreamsSendTheirFinalAndWaitForThePeers) {
  sessionBed bed(withCredit());
  carrierPtr c = bed.join();
  // A stream whose FIN was acknowledged queues no final; one whose FIN was
  // not queues what it sent.
  for (bool finAcked : {true, false}) {
    SCOPED_TRACE(finAcked);
    streamPtr st = bed.s->addStream(finAcked ? 1 : 3);
    std::lock_guard lk(bed.s->mu);
    st->sentU = 12345;
    st->finAcked = finAcked;
    bed.s->removeStream(st, 0, false);
    const auto finals = bed.s->takeFinals();
    if (finAcked)
      EXPECT_TRUE(finals.empty());
    else
      EXPECT_EQ(finals, (std::vector<finalMsg>{{3, 12345}}));
  }

  // A stream that got 1000 bytes and left: its late chunks still count, and
  // the peer's final settles the rest.
  streamPtr st = bed.s->addStream(5);
  EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(5, 0, 1000), kStart));
  {
    std::lock_guard lk(bed.s->mu);
    bed.s->removeStream(st, st->recvNext, false);
    ASSERT_TRUE(bed.s->credit.zombies.contains(5));
    EXPECT_EQ(bed.s->credit.zombies[5].rcvd, 1000u);
  }
  const uint64_t sRcvd = bed.s->credit.sRcvd;
  EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(5, 2, 500), kStart));
  EXPECT_FALSE(bed.s->handleFrame(*c, fChunk, chunkPayload(5, 2, 500), kStart)) << "a repeat";
  EXPECT_EQ(bed.s->credit.sRcvd, sRcvd + 500);
  EXPECT_EQ(bed.s->handleFrame(*c, fChunk, chunkPayload(5, 3, 70000), kStart), ErrProtocol)
      << "beyond its edge";
  EXPECT_EQ(bed.s->stats.creditViolations.load(), 1u);

  std::lock_guard lk(bed.s->mu);
  const struct {
    uint32_t id;
    uint64_t n;
    bool bad;
  } finals[] = {
      {7, 10, false},    // neither a stream nor a zombie: ignored
      {5, 1000, true},   // below what was counted
      {5, 70000, true},  // beyond the edge
      {5, 4000, false},  // settles it
      {5, 100, false},   // gone now: ignored
  };
  for (const auto& f : finals)
    EXPECT_EQ(static_cast<bool>(bed.s->onFinal(f.id, f.n)), f.bad) << f.id << " " << f.n;
  EXPECT_FALSE(bed.s->credit.zombies.contains(5));
  EXPECT_EQ(bed.s->credit.sRcvd, sRcvd + 4000 - 1000);
  EXPECT_TRUE(bed.s->sessAck);
}

TEST(Orvix2CreditTest, The4097thZombieEndsTheSession) {
  sessionBed bed(withCredit());
  {
    std::lock_guard lk(bed.s->mu);
    for (uint32_t i = 0; i < zombieLimit; ++i) bed.s->addZombie(2 * i + 1, zombie{});
    bed.s->addZombie(1, zombie{.rcvd = 5});  // replaces one: still 4096
  }
  bed.io.poll();
  EXPECT_FALSE(bed.s->Done().fired());
  EXPECT_EQ(bed.s->credit.zombies[1].rcvd, 5u);
  {
    std::lock_guard lk(bed.s->mu);
    bed.s->addZombie(2 * zombieLimit + 1, zombie{});
  }
  bed.io.restart();
  bed.io.poll();
  ASSERT_TRUE(bed.s->Done().fired());
  EXPECT_TRUE(bed.s->Err() == errCreditSettlement) << bed.s->Err().message();
  EXPECT_EQ(bed.s->Err().message(), "orvix2: too many streams awaiting final credit settlement");
}

TEST(Orvix2CreditTest, CreditFramesNeedTheFeature) {
  sessionBed bed;  // no credit
  carrierPtr c = bed.join();
  bed.s->addStream(1);
  EXPECT_EQ(bed.s->handleFrame(*c, fAck2, ack2(1, 0, 1, 1), kStart), ErrProtocol);
  EXPECT_EQ(bed.s->handleFrame(*c, fCreditProbe, u32s({1}), kStart), ErrProtocol);
}

}  // namespace
}  // namespace orvix::orvix2
