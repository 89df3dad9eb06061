// TCP and UDP mechanisms, one group each, driven by raw injected packets.

#include <set>

#include "platform/netstack/stack/gro.h"
#include "platform/netstack/udp/udp_endpoint.h"
#include "tests/platform/netstack/test_context.h"

namespace tolvan::netstack::testing {
namespace {

using header::kTcpAck;
using header::kTcpFin;
using header::kTcpPsh;
using header::kTcpRst;
using header::kTcpSyn;

using Clock = std::chrono::steady_clock;

Bytes bytes(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

TEST(Handshake, SynAckNegotiatesOnlyWhatTheSynOffered) {
  struct Case {
    bool ws, sack, ts;
  };
  for (Case c : {Case{false, false, false}, Case{true, true, false}, Case{true, true, true},
                 Case{false, true, true}}) {
    TestContext ctx;
    header::TcpOptions o;
    o.mss = 1400;
    if (c.ws) o.windowScale = 7;
    o.sackPermitted = c.sack;
    if (c.ts) {
      o.hasTimestamp = true;
      o.tsVal = 12345;
    }
    auto ep = ctx.connect(o);
    ASSERT_TRUE(ep);
    const auto& s = ctx.synAckSent.tcp.options;
    EXPECT_EQ(s.mss, 1460);
    EXPECT_EQ(s.windowScale.has_value(), c.ws);
    if (c.ws) {
      EXPECT_GE(*s.windowScale, 5);  // room for the 1 MiB buffer
    }
    EXPECT_EQ(s.sackPermitted, c.sack);
    EXPECT_EQ(s.hasTimestamp, c.ts);
    if (c.ts) {
      EXPECT_EQ(s.tsEcr, 12345u);
    }
    EXPECT_EQ(ep->mss(), c.ts ? 1388u : 1400u);
    EXPECT_EQ(ep->sendWindowScale(), c.ws ? 7 : 0);
    EXPECT_EQ(ep->state(), tcp::TcpState::Established);
  }
}

TEST(Forwarder, AnswersOnlyWhenCompletedAndEvictsTheOldestAttemptPastTheLimit) {
  TestContext ctx;
  ctx.acceptAll(false, 2);
  for (uint16_t port : {40001, 40002, 40003}) {
    ctx.peerPort = port;
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  }
  ctx.peerPort = 40002;  // a retransmitted SYN is absorbed
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn));
  EXPECT_FALSE(ctx.next(50ms)) << "nothing is answered before the request completes";
  ASSERT_EQ(ctx.pending.size(), 3u);
  EXPECT_EQ(ctx.stack->tcpCounters().forwardMaxInFlightDrop.load(), 1u);
  EXPECT_EQ(ctx.forwarder->inFlight(), 2u);
  EXPECT_EQ(ctx.pending[1]->id().localPort, 80);
  EXPECT_EQ(ctx.pending[1]->id().localAddress, ctx.remote);

  // The oldest was given up: it makes no endpoint and answers nothing.
  bool evicted = false;
  ctx.pending[0]->onEvicted([&] { evicted = true; });
  EXPECT_TRUE(evicted);
  EXPECT_FALSE(ctx.pending[0]->createEndpoint());
  ctx.pending[0]->complete(true);
  EXPECT_FALSE(ctx.next(50ms));

  ctx.pending[1]->complete(true);  // refused
  auto rst = ctx.next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->tcp.flags, kTcpRst | kTcpAck);
  EXPECT_EQ(rst->tcp.ack, ctx.peerIss + 1);
  auto ep = ctx.pending[2]->createEndpoint();
  ASSERT_TRUE(ep);
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(ctx.forwarder->inFlight(), 1u) << "half-open until the handshake completes";
  ctx.peerPort = 40003;
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAck->tcp.seq + 1, kTcpAck));
  EXPECT_EQ(ctx.forwarder->inFlight(), 0u);
  // A request dropped without completion is refused.
  ctx.peerPort = 40009;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn));
  ctx.pending.clear();
  auto rst2 = ctx.next();
  ASSERT_TRUE(rst2);
  EXPECT_TRUE(rst2->tcp.has(kTcpRst));
}

// 3,000 spoofed SYNs hold at most the limit of half-open endpoints, and a
// real handshake after them is answered at once and completes.
TEST(Forwarder, ARealHandshakeIsServedDuringASynFlood) {
  StackOptions opt = TestContext::fastOptions();
  opt.initialRto = 2000ms;  // no SYN-ACK retransmission inside the test
  TestContext ctx(opt);
  constexpr size_t kLimit = 2048;
  ctx.acceptAll(true, kLimit);
  for (uint16_t port = 1; port <= 3000; ++port) {
    ctx.peerPort = port;
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  }
  // A slow machine's injection outlasts the first SYN-ACKs' timer: each SYN
  // counts once, whatever was sent again meanwhile.
  std::set<uint16_t> answered;
  while (answered.size() < 3000u) {
    auto sent = ctx.next(10'000ms);
    if (!sent) break;
    if (sent->tcp.flags == (kTcpSyn | kTcpAck)) answered.insert(sent->tcp.dstPort);
  }
  EXPECT_EQ(answered.size(), 3000u) << "every SYN of the flood got its SYN-ACK";
  EXPECT_EQ(ctx.forwarder->inFlight(), kLimit);
  EXPECT_EQ(ctx.stack->tcpCounters().forwardMaxInFlightDrop.load(), 3000u - kLimit);
  {
    std::lock_guard lock(ctx.mu);
    size_t halfOpen = 0;
    for (const auto& ep : ctx.endpoints) halfOpen += ep->state() == tcp::TcpState::SynRcvd;
    EXPECT_EQ(halfOpen, kLimit) << "the evicted endpoints are gone";
  }
  ctx.peerPort = 50000;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  auto synAck = ctx.next();
  while (synAck && synAck->tcp.dstPort != 50000) synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAck->tcp.seq + 1, kTcpAck));
  std::lock_guard lock(ctx.mu);
  EXPECT_EQ(ctx.endpoints.back()->state(), tcp::TcpState::Established);
}

// A flood's half-open connections live no longer than the handshake
// time-out, however many SYN-ACK retries they have left: the half-open
// table empties on its own without a reset to any spoofed source, an
// established connection is left alone, and the next real handshake is
// answered at once.
TEST(Forwarder, HalfOpenConnectionsAreDroppedSilentlyAtTheirAge) {
  StackOptions opt = TestContext::fastOptions();
  opt.initialRto = 2000ms;  // the retries alone would hold them for minutes
  opt.handshakeTimeout = 300ms;
  TestContext ctx(opt);
  ctx.peerPort = 50000;
  auto kept = ctx.connect();
  ASSERT_TRUE(kept);
  constexpr size_t kLimit = 2048;
  for (uint16_t port = 1; port <= 3000; ++port) {
    ctx.peerPort = port;
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  }
  const auto end = Clock::now() + 30s;
  while (ctx.forwarder->inFlight() > 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ctx.forwarder->inFlight(), 0u) << "the half-open table did not empty";
  // A slow machine ages early SYNs out before the flood fills the table, so
  // only the sum is fixed: each attempt either aged or was evicted.
  const size_t timeouts = ctx.stack->tcpCounters().handshakeTimeouts.load();
  const size_t evicted = ctx.stack->tcpCounters().forwardMaxInFlightDrop.load();
  EXPECT_EQ(timeouts + evicted, 3000u);
  EXPECT_GE(timeouts, 1u);
  EXPECT_LE(evicted, 3000u - kLimit);
  {
    std::lock_guard lock(ctx.mu);
    size_t aged = 0;
    for (const auto& ep : ctx.endpoints)
      aged += ep->state() == tcp::TcpState::Closed && ep->error() == Error::TimedOut;
    EXPECT_EQ(aged, timeouts);
  }
  EXPECT_EQ(kept->state(), tcp::TcpState::Established);
  size_t resets = 0;
  for (const auto& sent : ctx.drain()) resets += sent.tcp.has(kTcpRst);
  EXPECT_EQ(resets, 0u);

  ctx.peerPort = 50001;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(synAck->tcp.dstPort, 50001);
}

// No SYN from a source that is no single host on a link is answered: not
// loopback, and not a subnet's broadcast or network address.
TEST(Forwarder, SourcesThatAreNoSingleHostGetNoAnswer) {
  for (const Address& source :
       {Address::v4(127, 0, 0, 1), Address::v4(10, 77, 0, 255), Address::v4(10, 77, 0, 0)}) {
    TestContext ctx;
    ASSERT_EQ(ctx.stack->addAddress(1, Subnet{Address::v4(10, 77, 0, 2), 24}), Error::None);
    ctx.acceptAll(true);
    ctx.peer = source;
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
    EXPECT_FALSE(ctx.next(50ms)) << source.toString();
    EXPECT_TRUE(ctx.endpoints.empty()) << source.toString();
  }
  TestContext v6(TestContext::fastOptions(), true);
  v6.peer = *Address::parse("::1");
  EXPECT_FALSE(v6.connect()) << "::1";
}

TEST(Receive, OutOfOrderDataIsSackedAndDeliveredInOrder) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  const Bytes a = bytes(100, 1), b = bytes(100, 101), c = bytes(100, 201);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + 200, ctx.ourNxt, kTcpAck, c));
  auto dup = ctx.next();
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->tcp.ack, ctx.peerNxt);
  ASSERT_EQ(dup->tcp.options.sackCount, 1u);
  EXPECT_EQ(dup->tcp.options.sack[0].start, ctx.peerNxt + 200);
  EXPECT_EQ(dup->tcp.options.sack[0].end, ctx.peerNxt + 300);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, a));
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + 100, ctx.ourNxt, kTcpAck | kTcpPsh, b));
  auto acks = ctx.drain();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, ctx.peerNxt + 300);
  EXPECT_EQ(acks.back().tcp.options.sackCount, 0u);
  Bytes got(300);
  size_t n = 0;
  while (n < 300) {
    auto r = ep->read({got.data() + n, 300 - n});
    ASSERT_TRUE(r);
    n += r.value;
  }
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(got, want);
}

TEST(Retransmission, UnacknowledgedDataIsResentAfterTheRto) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  const Bytes data = bytes(500);
  ASSERT_TRUE(ep->write(data));
  auto first = ctx.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, data);
  auto again = ctx.next(2000ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tcp.seq, first->tcp.seq);
  EXPECT_EQ(again->payload, data);
  EXPECT_GE(ctx.stack->tcpCounters().timeouts.load(), 1u);
  EXPECT_GE(ctx.stack->tcpCounters().retransmits.load(), 1u);
  EXPECT_GE(ctx.stack->nicCounters(1)->tcp.retransmits.load(), 1u);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 500, kTcpAck));
  ctx.drain(10ms);
  EXPECT_FALSE(ctx.next(400ms)) << "nothing more once acknowledged";
}

// A link whose reader takes large TCP packets gets whole multiples of the
// MSS within the congestion window; any other link never sees more than
// the MTU. Slow start opens the window by at most two segments per ACK.
TEST(SegmentOffload, LargeSegmentsOnlyWhereTheLinkTakesThem) {
  for (bool offload : {false, true}) {
    TestContext ctx;
    if (offload) ctx.link->setTcpSegmentOffload(65535);
    auto ep = ctx.connect();  // MSS 1460, window scale 7
    ASSERT_TRUE(ep);
    const size_t mss = ep->mss();
    const Bytes data = bytes(100000);
    ASSERT_TRUE(ep->write(data));
    Bytes got;
    auto take = [&](const std::vector<Sent>& sent) {
      for (const auto& s : sent) {
        EXPECT_TRUE(offload || s.payload.size() <= mss) << s.payload.size();
        got.insert(got.end(), s.payload.begin(), s.payload.end());
      }
    };
    auto first = ctx.drainPayload(10 * mss);
    take(first);
    EXPECT_EQ(got.size(), 10 * mss) << "the initial congestion window";
    EXPECT_EQ(first.size(), offload ? 1u : 10u);
    // ACKs of two segments each open the window by two segments each:
    // twice as much goes next, as whole segments.
    for (int round = 0; round < 2; ++round) {
      const size_t acked = got.size();
      for (size_t a = 0; a < acked;) {
        a = std::min(acked, a + 2 * mss);
        ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + static_cast<uint32_t>(a), kTcpAck));
      }
      auto more = ctx.drainPayload(round == 0 ? 20 * mss : data.size() - acked);
      take(more);
      ASSERT_FALSE(more.empty());
      if (round == 0) {
        EXPECT_EQ(got.size() - acked, 20 * mss);
        // Each ACK frees two segments and adds two: four per ACK.
        EXPECT_EQ(more.size(), offload ? 5u : 20u);
      }
    }
    EXPECT_EQ(got, data);
  }
}

// Every packet the link hands on whole carries its checksum; only one the
// link cuts (beyond the MTU) and checksums itself, where it says so, may
// leave it. A peer's small MSS makes packets of several segments that
// still fit the MTU: those go whole.
TEST(SegmentOffload, ChecksumsAreLeftOnlyToALinkThatCutsAndChecksums) {
  for (const bool checksums : {false, true})
    for (const uint16_t peerMss : {1460, 536}) {
      SCOPED_TRACE(std::string(checksums ? "link checksums" : "link only cuts") + ", MSS " +
                   std::to_string(peerMss));
      TestContext ctx;
      ctx.link->setTcpSegmentOffload(65535);
      ctx.link->setTcpChecksumOffload(checksums);
      auto opts = TestContext::defaultSynOptions();
      opts.mss = peerMss;
      auto ep = ctx.connect(opts);
      ASSERT_TRUE(ep);
      // Against the small MSS, two segments' worth and a little: one packet within the MTU.
      const Bytes data = bytes(peerMss == 536 ? 1100 : 60000);
      ASSERT_TRUE(ep->write(data));
      size_t got = 0, cut = 0, whole = 0;
      for (int i = 0; i < 200 && got < data.size(); ++i) {
        for (const auto& s : ctx.drain(20ms)) {
          got += s.payload.size();
          const bool valid =
              header::tcpChecksumValid(std::span(s.bytes).subspan(20), ctx.remote, ctx.peer);
          if (s.segment != 0) {
            ++cut;
            EXPECT_TRUE(checksums || valid) << "a cut packet to a link that only cuts";
          } else {
            whole += s.payload.size() > peerMss ? 1 : 0;
            EXPECT_TRUE(valid) << "a packet handed on whole, " << s.payload.size() << " bytes";
          }
        }
        ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + static_cast<uint32_t>(got), kTcpAck));
      }
      EXPECT_EQ(got, data.size());
      if (peerMss == 536) {
        EXPECT_GT(whole, 0u) << "no packet of several segments within the MTU";
      } else {
        EXPECT_GT(cut, 0u);
      }
    }
}

TEST(SegmentOffload, WithoutOffloadNoSegmentExceedsThePeersMss) {
  for (uint16_t peerMss : {64, 536}) {
    TestContext ctx;
    auto opts = TestContext::defaultSynOptions();
    opts.mss = peerMss;
    auto ep = ctx.connect(opts);
    ASSERT_TRUE(ep);
    const Bytes data = bytes(4000);
    ASSERT_TRUE(ep->write(data));
    Bytes got;
    for (int i = 0; i < 200 && got.size() < data.size(); ++i) {
      auto sent = ctx.drain(20ms);
      for (const auto& s : sent) {
        EXPECT_LE(s.payload.size(), peerMss);
        if (s.tcp.seq == ctx.ourNxt + got.size())
          got.insert(got.end(), s.payload.begin(), s.payload.end());
      }
      ctx.inject(
          ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + static_cast<uint32_t>(got.size()), kTcpAck));
    }
    EXPECT_EQ(got, data) << "MSS " << peerMss;
  }
}

// SACK blocks come out of the segment's payload, never on top of it: with
// holes in what the peer sent, every segment the link puts on the wire
// still fits the MTU, whole or cut from a large one.
TEST(SegmentOffload, SackBlocksComeOutOfTheSegmentsPayload) {
  for (bool offload : {false, true}) {
    for (uint32_t holes : {1u, 4u}) {
      TestContext ctx;
      if (offload) ctx.link->setTcpSegmentOffload(65535);
      auto ep = ctx.connect();
      ASSERT_TRUE(ep);
      for (uint32_t h = 0; h < holes; ++h)
        ctx.inject(ctx.tcpPacket(ctx.peerNxt + 100 + 200 * h, ctx.ourNxt, kTcpAck, bytes(100)));
      const auto acks = ctx.drainPayload(0);
      ASSERT_FALSE(acks.empty());
      ASSERT_EQ(acks.back().tcp.options.sackCount, holes);
      const Bytes data = bytes(8 * ep->mss());
      ASSERT_TRUE(ep->write(data));
      size_t sent = 0;
      for (const auto& s : ctx.drainPayload(data.size())) {
        if (s.payload.empty()) continue;
        sent += s.payload.size();
        EXPECT_EQ(s.tcp.options.sackCount, holes);
        const size_t headers = s.bytes.size() - s.payload.size();
        const size_t wire = s.bytes.size() <= 1500 ? s.bytes.size() : headers + s.segment;
        EXPECT_LE(wire, 1500u) << "offload " << offload << ", " << holes << " SACK blocks";
      }
      EXPECT_EQ(sent, data.size()) << "offload " << offload << ", " << holes << " SACK blocks";
    }
  }
}

// A writer that fills the send buffer in place: its bytes go out in order
// across the buffer's wrap, a short fill takes only what it wrote, and with
// no room the writer is not asked at all.
TEST(SendBuffer, FilledInPlaceAcrossTheWrapAndShortFills) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  const Bytes data = bytes(12000, 7);
  size_t from = 0;
  int calls = 0;
  const auto fill = [&](size_t want, size_t most) {
    return ep->fill(want, [&](std::span<uint8_t> into) {
      ++calls;
      const size_t n = std::min({into.size(), most, data.size() - from});
      std::copy_n(data.begin() + static_cast<long>(from), n, into.begin());
      from += n;
      most -= n;
      return n;
    });
  };
  Bytes got;
  const auto take = [&] {
    for (const auto& s : ctx.drainPayload(from - got.size()))
      if (s.tcp.seq == ctx.ourNxt + got.size())
        got.insert(got.end(), s.payload.begin(), s.payload.end());
  };
  const auto ack = [&](size_t n) {
    ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + static_cast<uint32_t>(n), kTcpAck));
  };
  // 3000 bytes out, 2000 acknowledged: the next fill meets the ring's end.
  auto r = fill(3000, 3000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value, 3000u);
  take();
  ack(2000);
  calls = 0;
  r = fill(3000, 3000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value, 3000u);
  EXPECT_EQ(calls, 2) << "the fill wraps: two pieces";
  take();
  // A source with less than was lent: only that is taken, and it goes out.
  r = fill(4000, 1500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value, 1500u);
  take();
  ASSERT_EQ(got.size(), from);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  // Without room (unacknowledged data fills the buffer) the writer is not asked.
  const auto zeros = [&](std::span<uint8_t> into) {
    ++calls;
    std::fill(into.begin(), into.end(), uint8_t{0});
    return into.size();
  };
  for (int i = 0; i < 1000 && ep->fill(1 << 16, zeros).ok(); ++i) {
  }
  calls = 0;
  EXPECT_EQ(ep->fill(1000, zeros).error, Error::TimedOut);
  EXPECT_EQ(calls, 0);
}

TEST(Retransmission, SackedDuplicatesTriggerFastRetransmitOfTheHole) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  const uint32_t mss = ep->mss();
  ASSERT_TRUE(ep->write(bytes(5 * mss)));
  auto sent = ctx.drain(20ms);
  ASSERT_EQ(sent.size(), 5u);
  // Segment 0 is lost; 1..4 arrive and are SACKed by three duplicates.
  for (int i = 2; i <= 4; ++i) {
    header::TcpOptions o;
    o.sackCount = 1;
    o.sack[0] = {ctx.ourNxt + mss, ctx.ourNxt + uint32_t(i) * mss};
    ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, {}, o));
  }
  auto rx = ctx.next(40ms);  // well before the RTO
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->tcp.seq, ctx.ourNxt);
  EXPECT_EQ(rx->payload.size(), mss);
  EXPECT_EQ(ctx.stack->tcpCounters().fastRetransmits.load(), 1u);
  EXPECT_EQ(ctx.stack->tcpCounters().timeouts.load(), 0u);
}

TEST(ZeroWindow, DataWaitsAndProbesUntilTheWindowOpens) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, {}, {}, 0));
  ASSERT_TRUE(ep->write(bytes(300)));
  auto probe = ctx.next(2000ms);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->payload.empty());
  EXPECT_EQ(probe->tcp.seq, ctx.ourNxt - 1) << "a probe below the window";
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, {}, {}, 1000));
  auto data = ctx.next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.size(), 300u);
}

TEST(Keepalive, ProbesAnIdlePeerThenGivesUp) {
  StackOptions opt = TestContext::fastOptions();
  opt.keepaliveIdle = 50ms;
  opt.keepaliveInterval = 50ms;
  opt.keepaliveCount = 2;
  TestContext ctx(opt);
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ep->setKeepalive(true);
  auto probe = ctx.next();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->tcp.seq, ctx.ourNxt - 1);
  EXPECT_TRUE(probe->payload.empty());
  // An answer restarts the idle time; silence after it ends the connection.
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck));
  auto sent = ctx.drain(300ms);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_TRUE(sent.back().tcp.has(kTcpRst));
  EXPECT_EQ(ep->error(), Error::TimedOut);
}

TEST(Reset, ExactRstResetsInWindowRstIsChallenged) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + 10, 0, kTcpRst));
  auto challenge = ctx.next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->tcp.flags, kTcpAck);
  EXPECT_EQ(ep->state(), tcp::TcpState::Established);
  std::thread reader([&] {
    uint8_t b[10];
    auto r = ep->read(b);
    EXPECT_EQ(r.error, Error::ConnectionReset);
  });
  std::this_thread::sleep_for(20ms);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, 0, kTcpRst));
  reader.join();
  EXPECT_EQ(ctx.stack->tcpCounters().resetsReceived.load(), 1u);
  EXPECT_EQ(ctx.stack->tcpCounters().establishedResets.load(), 1u);
  EXPECT_EQ(ctx.stack->tcpEndpointCount(), 0u);
  // Anything for the gone connection is answered with RST.
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, bytes(5)));
  auto rst = ctx.next();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->tcp.has(kTcpRst));
}

TEST(Close, PassiveCloseGoesThroughCloseWaitAndLastAck) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck | kTcpFin, bytes(3)));
  auto ack = ctx.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp.ack, ctx.peerNxt + 4);
  EXPECT_EQ(ep->state(), tcp::TcpState::CloseWait);
  uint8_t buf[8];
  EXPECT_EQ(ep->read(buf).value, 3u);
  EXPECT_EQ(ep->read(buf).value, 0u) << "end of stream";
  ASSERT_TRUE(ep->write(bytes(4)));  // half-closed: we may still send
  ep->close();
  auto out = ctx.drain();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().tcp.has(kTcpFin));
  EXPECT_EQ(ep->state(), tcp::TcpState::LastAck);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + 4, ctx.ourNxt + 5, kTcpAck));
  ctx.drain(10ms);
  EXPECT_EQ(ep->state(), tcp::TcpState::Closed);
  EXPECT_EQ(ctx.stack->tcpEndpointCount(), 0u);
}

TEST(Close, ActiveCloseHoldsTimeWaitThenReleases) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ep->closeWrite();
  auto fin = ctx.next();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->tcp.has(kTcpFin));
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 1, kTcpAck));
  EXPECT_EQ(ep->state(), tcp::TcpState::FinWait2);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 1, kTcpAck | kTcpFin));
  EXPECT_EQ(ep->state(), tcp::TcpState::TimeWait);
  // The peer lost our ACK: its FIN comes again and is acknowledged again.
  ctx.drain(10ms);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 1, kTcpAck | kTcpFin));
  auto reack = ctx.next();
  ASSERT_TRUE(reack);
  EXPECT_EQ(reack->tcp.ack, ctx.peerNxt + 1);
  EXPECT_EQ(ctx.stack->tcpEndpointCount(), 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ctx.stack->tcpEndpointCount(), 0u);
}

TEST(Close, CloseFromAnotherThreadWakesBlockedCalls) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  std::thread reader([&] {
    uint8_t b[4];
    EXPECT_FALSE(ep->read(b));
  });
  std::this_thread::sleep_for(20ms);
  ep->close();
  reader.join();
  ep->setReadDeadline(std::chrono::steady_clock::now() + 10ms);
  uint8_t b[4];
  EXPECT_EQ(ep->read(b).error, Error::Closed);
}

TEST(Udp, UntakenDatagramGetsPortUnreachableTakenOneReachesTheEndpoint) {
  for (bool v6 : {false, true}) {
    TestContext ctx(TestContext::fastOptions(), v6);
    std::shared_ptr<udp::UdpEndpoint> ep;
    ctx.stack->setUdpHandler([&](const TransportEndpointId& id, const PacketPtr& p) {
      if (id.localPort != 53) return false;
      udp::UdpForwarderRequest req(*ctx.stack, id, p);
      ep = req.createEndpoint().value;
      return true;
    });
    auto datagram = [&](uint16_t port, const Bytes& payload) {
      const size_t ipl = v6 ? 40 : 20;
      Bytes p(ipl + 8 + payload.size());
      std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ipl + 8));
      header::writeUdp({p.data() + ipl, 8 + payload.size()}, 5555, port, ctx.peer, ctx.remote);
      ctx.writeIp(p, header::kProtoUdp);
      return p;
    };
    ctx.inject(datagram(54, bytes(10)));
    auto icmp = ctx.next();
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->bytes[v6 ? 6 : 9], v6 ? header::kProtoIcmpV6 : header::kProtoIcmp);
    EXPECT_EQ(icmp->bytes[v6 ? 40 : 20], v6 ? 1 : 3);
    ctx.inject(datagram(53, bytes(10)));
    ASSERT_TRUE(ep);
    std::atomic<int> notified{0};
    ep->setNotify([&] { ++notified; });
    ctx.inject(datagram(53, bytes(4)));
    EXPECT_EQ(notified.load(), 1);
    Bytes buf(100);
    auto n = ep->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(n.value, 10u);
    n = ep->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(n.value, 4u);
    ASSERT_TRUE(ep->write(bytes(3000)));  // larger than the MTU: fragmented
    auto frags = ctx.drain();
    EXPECT_EQ(frags.size(), 3u);
    EXPECT_FALSE(ctx.next(10ms));
    // A close from another thread wakes a blocked read, and an Asio owner.
    std::thread reader([&] { EXPECT_EQ(ep->read(buf).error, Error::Closed); });
    std::this_thread::sleep_for(20ms);
    ep->close();
    reader.join();
    EXPECT_EQ(notified.load(), 2);
  }
}

TEST(IcmpRateLimit, BurstThenOneAnswerPerInterval) {
  RateLimiter limiter(10, 3);  // one per 100 ms after a burst of three
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow(t0)) << i;
  EXPECT_FALSE(limiter.allow(t0));
  EXPECT_FALSE(limiter.allow(t0 + 50ms));
  EXPECT_TRUE(limiter.allow(t0 + 100ms));
  EXPECT_FALSE(limiter.allow(t0 + 100ms));
  // A quiet second refills the burst, no more.
  const auto t1 = t0 + 2s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow(t1)) << i;
  EXPECT_FALSE(limiter.allow(t1));
  RateLimiter unlimited(0, 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.allow(t0));
}

TEST(IcmpRateLimit, PortUnreachableAnswersStopAtTheLimitAndAreCounted) {
  StackOptions opt = TestContext::fastOptions();
  opt.icmpRateLimit = 1;
  opt.icmpBurst = 5;
  TestContext ctx(opt);
  for (uint16_t i = 0; i < 20; ++i) {
    Bytes p(20 + 8 + 4);
    header::writeUdp({p.data() + 20, 12}, 5555, static_cast<uint16_t>(1000 + i), ctx.peer,
                     ctx.remote);
    ctx.writeIp(p, header::kProtoUdp);
    ctx.inject(p);
  }
  EXPECT_EQ(ctx.drain().size(), 5u);
  EXPECT_EQ(ctx.stack->nicCounters(1)->icmpRateLimited.load(), 15u);
  EXPECT_EQ(ctx.stack->nicCounters(1)->udpNoPort.load(), 20u);
}

TEST(Gro, CoalescesConsecutiveSegmentsOfOneFlowWithinABatch) {
  TestContext ctx;
  std::vector<size_t> delivered;
  Gro gro([&](std::span<const uint8_t> p, bool) { delivered.push_back(p.size()); });
  const uint32_t s = 5000;
  gro.enqueue(ctx.tcpPacket(s, 1, kTcpAck, bytes(1000)));
  gro.enqueue(ctx.tcpPacket(s + 1000, 1, kTcpAck, bytes(1000)));
  gro.enqueue(ctx.tcpPacket(s + 2000, 1, kTcpAck | kTcpPsh, bytes(1000)));
  gro.enqueue(ctx.tcpPacket(s + 3000, 1, kTcpAck, bytes(1000)));  // after PSH: a new burst
  gro.enqueue(ctx.tcpPacket(s + 9000, 1, kTcpAck, bytes(10)));    // a gap: not merged
  EXPECT_TRUE(delivered.empty()) << "nothing leaves before the flush";
  gro.flush();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], 20u + 20 + 3000);
  EXPECT_EQ(gro.merged(), 2u);
}

TEST(Handshake, SynWithFinIsDropped) {
  TestContext ctx;
  ctx.acceptAll();
  ctx.inject(
      ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn | kTcpFin, {}, TestContext::defaultSynOptions()));
  EXPECT_FALSE(ctx.next(50ms));
  EXPECT_TRUE(ctx.endpoints.empty());
}

TEST(Forwarder, HalfOpenAttemptsCountUntilTheHandshakeCompletes) {
  StackOptions opt = TestContext::fastOptions();
  opt.initialRto = 2000ms;  // no SYN-ACK retransmission inside the test
  TestContext ctx(opt);
  ctx.acceptAll(true, 4);
  std::vector<uint32_t> synAckSeq;
  for (uint16_t port = 41000; port < 41006; ++port) {
    ctx.peerPort = port;
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  }
  for (auto& s : ctx.drain()) synAckSeq.push_back(s.tcp.seq);
  EXPECT_EQ(synAckSeq.size(), 6u);
  EXPECT_EQ(ctx.stack->tcpCounters().forwardMaxInFlightDrop.load(), 2u);
  EXPECT_EQ(ctx.forwarder->inFlight(), 4u) << "no more half-open endpoints than the limit";
  // One handshake completes: its slot frees for a new attempt, and nothing
  // is evicted for it.
  ctx.peerPort = 41005;
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAckSeq[5] + 1, kTcpAck));
  EXPECT_EQ(ctx.forwarder->inFlight(), 3u);
  ctx.peerPort = 41010;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(ctx.stack->tcpCounters().forwardMaxInFlightDrop.load(), 2u);
}

// RFC 5961 section 5.2: data and FIN behind an ACK of what we never sent,
// or of what lies far below SND.UNA, are not taken.
TEST(Ack, UnacceptableAckTakesTheSegmentsDataAndFinDown) {
  for (int64_t offset : {1000, -0x40000000}) {
    TestContext ctx;
    auto ep = ctx.connect();
    ASSERT_TRUE(ep);
    const uint32_t badAck = ctx.ourNxt + static_cast<uint32_t>(offset);
    ctx.inject(ctx.tcpPacket(ctx.peerNxt, badAck, kTcpAck | kTcpPsh | kTcpFin, bytes(100)));
    auto challenge = ctx.next();
    ASSERT_TRUE(challenge) << offset;
    EXPECT_EQ(challenge->tcp.ack, ctx.peerNxt) << "nothing of the segment was taken";
    EXPECT_EQ(ep->state(), tcp::TcpState::Established);
    ep->setReadDeadline(std::chrono::steady_clock::now() + 20ms);
    uint8_t b[200];
    EXPECT_EQ(ep->read(b).error, Error::TimedOut);
    // The same bytes with a sound ACK are taken.
    ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck | kTcpPsh | kTcpFin, bytes(100)));
    ep->setReadDeadline(Clock::now() + 1s);
    EXPECT_EQ(ep->read(b).value, 100u);
    EXPECT_EQ(ep->state(), tcp::TcpState::CloseWait);
  }
}

// An ACK older than SND.UNA carries an older window than the one held.
TEST(Ack, OldAckDoesNotShutTheWindow) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ASSERT_TRUE(ep->write(bytes(1000)));
  ctx.drain();
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 1000, kTcpAck));
  // Newer data (out of order, so past SND.WL1), but an ACK from before:
  // its zero window is stale.
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + 10, ctx.ourNxt + 500, kTcpAck, bytes(10), {}, 0));
  ctx.drain();
  ASSERT_TRUE(ep->write(bytes(300)));
  auto sent = ctx.drain();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().payload.size(), 300u);
}

// RFC 793: an empty segment is acceptable inside the window, not at its
// right edge.
TEST(Receive, EmptySegmentAtTheWindowEdgeIsRefused) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ASSERT_TRUE(ep->write(bytes(100)));
  auto data = ctx.next();
  ASSERT_TRUE(data);
  const uint32_t wnd = uint32_t{data->tcp.window} << *ctx.synAckSent.tcp.options.windowScale;
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + wnd, ctx.ourNxt + 100, kTcpAck));
  auto dup = ctx.next(100ms);
  ASSERT_TRUE(dup) << "refused: answered with an ACK";
  EXPECT_EQ(dup->tcp.ack, ctx.peerNxt);
  EXPECT_TRUE(dup->payload.empty());
  // Just inside the edge it is taken: the data is acknowledged, nothing is
  // answered and nothing is resent.
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + wnd - 1, ctx.ourNxt + 100, kTcpAck));
  EXPECT_FALSE(ctx.next(300ms));
}

TEST(Reset, ChallengeAcksAreRateLimited) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  for (uint32_t i = 0; i < 20; ++i) ctx.inject(ctx.tcpPacket(ctx.peerNxt + 10 + i, 0, kTcpRst));
  for (uint32_t i = 0; i < 20; ++i)
    ctx.inject(ctx.tcpPacket(ctx.peerNxt + i, ctx.ourNxt, kTcpSyn, {}, {}));
  const auto acks = ctx.drain();
  // The burst, and at most a refill or two if the machine is slow: not one
  // ACK for each of the forty.
  EXPECT_GE(acks.size(), 1u);
  EXPECT_LE(acks.size(), 5u);
  EXPECT_EQ(ep->state(), tcp::TcpState::Established);
}

// RFC 1337: an RST must not cut TIME-WAIT short.
TEST(Close, RstDoesNotEndTimeWait) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ep->closeWrite();
  ASSERT_TRUE(ctx.next());
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 1, kTcpAck | kTcpFin));
  ASSERT_EQ(ep->state(), tcp::TcpState::TimeWait);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt + 1, 0, kTcpRst));
  EXPECT_EQ(ep->state(), tcp::TcpState::TimeWait);
  EXPECT_EQ(ctx.stack->tcpEndpointCount(), 1u);
}

TEST(ZeroWindow, ProbingGivesUpWhenThePeerIsGone) {
  StackOptions opt = TestContext::fastOptions();
  opt.maxRetries = 2;
  TestContext ctx(opt);
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, {}, {}, 0));
  ASSERT_TRUE(ep->write(bytes(300)));
  std::vector<Sent> sent;
  while (auto s = ctx.next(1500ms)) {
    sent.push_back(*s);
    if (s->tcp.has(kTcpRst)) break;
  }
  ASSERT_EQ(sent.size(), 3u) << "two probes, then the reset";
  EXPECT_TRUE(sent[0].payload.empty() && sent[1].payload.empty());
  EXPECT_TRUE(sent.back().tcp.has(kTcpRst));
  EXPECT_EQ(ep->error(), Error::TimedOut);
}

// Sender-side silly-window avoidance: a window cut to a sliver gets no
// sliver until the override timer.
TEST(SillyWindow, SenderWaitsForARealWindow) {
  TestContext ctx;
  auto ep = ctx.connect();  // the peer offers 65535 << 7
  ASSERT_TRUE(ep);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, {}, {}, 1));  // 128 bytes
  ASSERT_TRUE(ep->write(bytes(5000)));
  EXPECT_FALSE(ctx.next(100ms)) << "no 128-byte sliver";
  auto sliver = ctx.next(1000ms);
  ASSERT_TRUE(sliver) << "the override timer sends what fits";
  EXPECT_EQ(sliver->payload.size(), 128u);
  // A window that opens to a full segment is used at once.
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt + 128, kTcpAck, {}, {}, 100));
  auto full = ctx.next(100ms);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->payload.size(), ep->mss());
}

// A writer blocked on a full send buffer is woken as ACKs free room, even
// when each ACK frees a single segment, and every byte leaves once, in order.
TEST(SendBuffer, ABlockedWriterFinishesWhenAcksFreeOneSegmentAtATime) {
  StackOptions opt = TestContext::fastOptions();
  opt.tcpSendBuffer = {4096, 16384, 16384};
  TestContext ctx(opt);
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  const Bytes data = bytes(256 * 1024, 7);
  std::thread writer([&] {
    ep->setWriteDeadline(Clock::now() + 30s);
    const auto w = ep->write(data);
    EXPECT_EQ(w.error, Error::None);
    EXPECT_EQ(w.value, data.size());
  });
  Bytes got;
  while (got.size() < data.size()) {
    auto s = ctx.next(10000ms);
    if (!s) break;
    // Only the next bytes in order count; a resend of acknowledged ones
    // is skipped.
    if (s->payload.empty() || s->tcp.seq != ctx.ourNxt + got.size()) continue;
    got.insert(got.end(), s->payload.begin(), s->payload.end());
    ctx.inject(ctx.tcpPacket(ctx.peerNxt, static_cast<uint32_t>(ctx.ourNxt + got.size()), kTcpAck));
  }
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// RFC 6298 section 5.7: after the SYN-ACK timed out, data starts from a
// 3 s time-out, not from the backed-off handshake one.
TEST(Retransmission, RtoRestartsAtThreeSecondsAfterASynAckTimeout) {
  for (bool timedOut : {false, true}) {
    // Without the time-out, a slow initial RTO keeps a loaded machine from
    // retransmitting by accident.
    StackOptions opt = TestContext::fastOptions();
    if (!timedOut) opt.initialRto = 2000ms;
    TestContext ctx(opt);
    ctx.acceptAll();
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
    auto synAck = ctx.next();
    ASSERT_TRUE(synAck);
    if (timedOut) {
      ASSERT_TRUE(ctx.next(1000ms)) << "the SYN-ACK again";
    }
    ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAck->tcp.seq + 1, kTcpAck));
    ASSERT_EQ(ctx.endpoints.size(), 1u);
    EXPECT_EQ(ctx.endpoints[0]->retransmitTimeout(), timedOut ? 3000ms : 2000ms);
  }
}

TEST(Receive, OutOfOrderFloodIsBoundedByMemoryAndTheStreamSurvives) {
  TestContext ctx;
  auto ep = ctx.connect();
  ASSERT_TRUE(ep);
  // Overlapping 1,400-byte segments a byte apart, then 1-byte ones two
  // apart, all above a 100-byte hole.
  const Bytes stream = bytes(20000);
  auto piece = [&](size_t at, size_t len) {
    return Bytes(stream.begin() + static_cast<long>(at),
                 stream.begin() + static_cast<long>(at + len));
  };
  for (uint32_t i = 0; i < 2000; ++i)
    ctx.inject(ctx.tcpPacket(ctx.peerNxt + 100 + i, ctx.ourNxt, kTcpAck, piece(100 + i, 1400)));
  for (uint32_t i = 0; i < 2000; ++i)
    ctx.inject(
        ctx.tcpPacket(ctx.peerNxt + 4000 + 2 * i, ctx.ourNxt, kTcpAck, piece(4000 + 2 * i, 1)));
  auto acks = ctx.drain();
  ASSERT_FALSE(acks.empty());
  EXPECT_LE(ep->outOfOrderMemory(), ep->outOfOrderMemoryLimit());
  EXPECT_LE(ep->outOfOrderMemoryLimit(), ep->receiveBufferSize() / 4 + 4096);
  // What was held is the stream's, and the window stayed open.
  EXPECT_GT(acks.back().tcp.window, 0);
  ASSERT_GE(acks.back().tcp.options.sackCount, 1u);
  EXPECT_EQ(acks.back().tcp.options.sack[acks.back().tcp.options.sackCount - 1].start,
            ctx.peerNxt + 100);
  ctx.inject(ctx.tcpPacket(ctx.peerNxt, ctx.ourNxt, kTcpAck, piece(0, 100)));
  ctx.inject(
      ctx.tcpPacket(ctx.peerNxt + 100, ctx.ourNxt, kTcpAck, piece(100, stream.size() - 100)));
  Bytes got(stream.size());
  size_t n = 0;
  ep->setReadDeadline(Clock::now() + 2s);
  while (n < got.size()) {
    auto r = ep->read({got.data() + n, got.size() - n});
    ASSERT_TRUE(r);
    n += r.value;
  }
  EXPECT_EQ(got, stream);
  EXPECT_EQ(ep->outOfOrderMemory(), 0u);
}

}  // namespace
}  // namespace tolvan::netstack::testing
