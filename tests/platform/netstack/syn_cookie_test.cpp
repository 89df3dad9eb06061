// SYN cookies: the stateless answer to SYNs while the half-open table is
// busy, and the handshake that the returned cookie completes.

#include <set>

#include "platform/netstack/tcp/syn_cookie.h"
#include "tests/platform/netstack/test_context.h"

namespace tolvan::netstack::testing {
namespace {

using header::kTcpAck;
using header::kTcpPsh;
using header::kTcpRst;
using header::kTcpSyn;
using tcp::SynCookies;

TEST(SynCookie, ProvesItsTupleIsnAndMssForTwoPeriodsOnly) {
  const SynCookies cookies;
  const TransportEndpointId v4{80, Address::v4(198, 51, 100, 80), 40000, Address::v4(10, 0, 0, 2)};
  const TransportEndpointId v6{443, *Address::parse("2001:db8::80"), 50000,
                               *Address::parse("fd00::2")};
  const auto t0 = SynCookies::Clock::time_point{} + 1000 * SynCookies::kPeriod + 5s;
  struct Case {
    const char* what;
    TransportEndpointId id;
    uint16_t peerMss;
    uint16_t proven;  // 0: refused
  };
  for (const Case& c : {Case{"v4 1460", v4, 1460, 1460}, Case{"v4 below the table", v4, 100, 536},
                        Case{"v4 between entries", v4, 1300, 1220}, Case{"v6 1440", v6, 1440, 1440},
                        Case{"jumbo", v6, 9000, 8960}}) {
    const uint32_t isn = 0xfffffff0u;  // its +1 wraps
    const uint32_t cookie = cookies.make(c.id, isn, c.peerMss, t0);
    EXPECT_EQ(cookies.check(c.id, isn, cookie, t0), c.proven) << c.what;
    EXPECT_EQ(cookies.check(c.id, isn, cookie, t0 + SynCookies::kPeriod), c.proven)
        << c.what << ": the next period still takes it";
    EXPECT_FALSE(cookies.check(c.id, isn, cookie, t0 + 2 * SynCookies::kPeriod))
        << c.what << ": aged";
    EXPECT_FALSE(cookies.check(c.id, isn + 1, cookie, t0)) << c.what << ": another ISN";
    TransportEndpointId other = c.id;
    ++other.remotePort;
    EXPECT_FALSE(cookies.check(other, isn, cookie, t0)) << c.what << ": another tuple";
    EXPECT_FALSE(SynCookies().check(c.id, isn, cookie, t0)) << c.what << ": another key";
    for (uint32_t bit : {0u, 1u, 3u, 17u, 31u})
      EXPECT_FALSE(cookies.check(c.id, isn, cookie ^ (1u << bit), t0)) << c.what << " bit " << bit;
  }
}

// Every SYN is answered with a cookie here: nothing is kept for it, and the
// ACK that returns the cookie (with data) makes an established connection.
TEST(SynCookie, TheReturnedCookieCompletesAConnectionWithoutItsSynsOptions) {
  TestContext ctx;
  ctx.acceptAll(false);
  ctx.forwarder->useCookiesFrom(0);
  header::TcpOptions o = TestContext::defaultSynOptions();
  o.mss = 1380;
  o.hasTimestamp = true;
  o.tsVal = 777;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, o));
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(synAck->tcp.ack, ctx.peerIss + 1);
  EXPECT_EQ(synAck->tcp.options.mss, 1460);
  EXPECT_FALSE(synAck->tcp.options.windowScale) << "declined: a cookie cannot carry it";
  EXPECT_FALSE(synAck->tcp.options.sackPermitted);
  EXPECT_FALSE(synAck->tcp.options.hasTimestamp);
  EXPECT_TRUE(ctx.pending.empty()) << "no handler call for the SYN";
  EXPECT_EQ(ctx.forwarder->inFlight(), 0u);
  EXPECT_FALSE(ctx.next(50ms)) << "a cookie is never sent again";

  const uint32_t cookie = synAck->tcp.seq;
  // Forged ACKs: a wrong cookie, or a wrong sequence number, are refused
  // as any ACK of no connection is.
  for (auto [seq, ack] : {std::pair{ctx.peerIss + 1, cookie + 2}, {ctx.peerIss + 2, cookie + 1}}) {
    ctx.inject(ctx.tcpPacket(seq, ack, kTcpAck));
    auto rst = ctx.next();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->tcp.flags, kTcpRst);
    EXPECT_TRUE(ctx.pending.empty());
  }
  EXPECT_EQ(ctx.stack->tcpCounters().synCookiesAccepted.load(), 0u);

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, cookie + 1, kTcpAck | kTcpPsh, hello));
  ASSERT_EQ(ctx.pending.size(), 1u);
  auto request = ctx.pending[0];
  EXPECT_TRUE(request->proven());
  EXPECT_EQ(ctx.forwarder->inFlight(), 1u);
  // What the peer sends before the handler answers waits for the endpoint:
  // no reset, no second request.
  const Bytes world{' ', 'w', 'o', 'r', 'l', 'd'};
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1 + 5, cookie + 1, kTcpAck | kTcpPsh, world));
  EXPECT_EQ(ctx.pending.size(), 1u);
  EXPECT_FALSE(ctx.next(50ms));

  auto made = request->createEndpoint();
  ASSERT_TRUE(made);
  auto ep = made.value;
  EXPECT_EQ(ep->state(), tcp::TcpState::Established);
  EXPECT_EQ(ctx.forwarder->inFlight(), 0u);
  EXPECT_EQ(ep->mss(), 1360u) << "the largest table entry not above 1380";
  EXPECT_FALSE(ep->sackEnabled());
  EXPECT_FALSE(ep->timestampsEnabled());
  EXPECT_EQ(ep->sendWindowScale(), 0);
  EXPECT_EQ(ep->receiveWindowScale(), 0);
  Bytes got;
  ep->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  while (got.size() < 11) {
    Bytes chunk(16);
    auto n = ep->read(chunk);
    ASSERT_TRUE(n) << errorText(n.error);
    ASSERT_GT(n.value, 0u);
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<long>(n.value));
  }
  EXPECT_EQ(got, (Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
  const Bytes reply{'o', 'k'};
  ASSERT_TRUE(ep->write(reply));
  std::optional<Sent> data;
  for (auto s = ctx.next(); s; s = ctx.next())
    if (!s->payload.empty()) {
      data = s;
      break;
    }
  ASSERT_TRUE(data);
  EXPECT_EQ(data->tcp.seq, cookie + 1);
  EXPECT_EQ(data->tcp.ack, ctx.peerIss + 1 + hello.size() + world.size());
  EXPECT_EQ(data->payload, reply);
  EXPECT_EQ(ctx.stack->tcpCounters().synCookiesAccepted.load(), 1u);
}

// A proven request that its handler refuses resets the connection the peer
// holds open, at the sequence number the peer expects.
TEST(SynCookie, ARefusedProvenRequestResetsTheOpenConnection) {
  TestContext ctx;
  ctx.acceptAll(false);
  ctx.forwarder->useCookiesFrom(0);
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAck->tcp.seq + 1, kTcpAck));
  ASSERT_EQ(ctx.pending.size(), 1u);
  ctx.pending[0]->complete(true);
  auto rst = ctx.next();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->tcp.has(kTcpRst));
  EXPECT_EQ(rst->tcp.seq, synAck->tcp.seq + 1);
  EXPECT_EQ(ctx.forwarder->inFlight(), 0u);
}

// A flood past the threshold holds no more half-open endpoints than the
// threshold, and a real handshake during it is answered at once,
// completes on its cookie and carries data both ways.
TEST(SynCookie, ARealHandshakeDuringAFloodCompletesOnItsCookie) {
  StackOptions opt = TestContext::fastOptions();
  opt.initialRto = 2000ms;  // no SYN-ACK retransmission inside the test
  TestContext ctx(opt);
  constexpr size_t kFrom = 64;
  ctx.acceptAll(true);
  ctx.forwarder->useCookiesFrom(kFrom);
  for (uint16_t port = 1; port <= 3000; ++port) {
    ctx.peerPort = port;
    ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  }
  std::set<uint16_t> answered;
  while (answered.size() < 3000u) {
    auto sent = ctx.next(10'000ms);
    if (!sent) break;
    if (sent->tcp.flags == (kTcpSyn | kTcpAck)) answered.insert(sent->tcp.dstPort);
  }
  EXPECT_EQ(answered.size(), 3000u) << "every SYN of the flood got its SYN-ACK";
  EXPECT_EQ(ctx.forwarder->inFlight(), kFrom);
  EXPECT_EQ(ctx.stack->tcpCounters().synCookiesSent.load(), 3000u - kFrom);
  EXPECT_EQ(ctx.stack->tcpCounters().forwardMaxInFlightDrop.load(), 0u);
  {
    std::lock_guard lock(ctx.mu);
    EXPECT_EQ(ctx.endpoints.size(), kFrom) << "no endpoint for a cookie's SYN";
  }

  ctx.peerPort = 50000;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, TestContext::defaultSynOptions()));
  auto synAck = ctx.next();
  while (synAck && synAck->tcp.dstPort != 50000) synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_FALSE(synAck->tcp.options.windowScale) << "a cookie's answer";
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAck->tcp.seq + 1, kTcpAck));
  std::shared_ptr<tcp::TcpEndpoint> ep;
  {
    std::lock_guard lock(ctx.mu);
    ASSERT_EQ(ctx.endpoints.size(), kFrom + 1);
    ep = ctx.endpoints.back();
  }
  EXPECT_EQ(ep->id().remotePort, 50000);
  EXPECT_EQ(ep->state(), tcp::TcpState::Established);
  const Bytes request{'G', 'E', 'T'};
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, synAck->tcp.seq + 1, kTcpAck | kTcpPsh, request));
  Bytes got(8);
  ep->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto n = ep->read(got);
  ASSERT_TRUE(n);
  got.resize(n.value);
  EXPECT_EQ(got, request);
  ASSERT_TRUE(ep->write(Bytes{'2', '0', '0'}));
  std::optional<Sent> data;
  for (auto s = ctx.next(); s; s = ctx.next())
    if (s->tcp.dstPort == 50000 && !s->payload.empty()) {
      data = s;
      break;
    }
  ASSERT_TRUE(data);
  EXPECT_EQ(data->tcp.seq, synAck->tcp.seq + 1);
  EXPECT_EQ(data->payload, (Bytes{'2', '0', '0'}));
}

}  // namespace
}  // namespace tolvan::netstack::testing
