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

std::optional<uint16_t> mssOf(const std::optional<SynCookies::Options>& o) {
  return o ? std::optional(o->mss) : std::nullopt;
}

const TransportEndpointId kV4{80, Address::v4(198, 51, 100, 80), 40000, Address::v4(10, 0, 0, 2)};
const auto kT0 = SynCookies::Clock::time_point{} + 1000 * SynCookies::kPeriod + 5s;

TEST(SynCookie, ProvesItsTupleIsnAndMssForTwoPeriodsOnly) {
  const SynCookies cookies;
  const TransportEndpointId v6{443, *Address::parse("2001:db8::80"), 50000,
                               *Address::parse("fd00::2")};
  const auto t0 = kT0;
  struct Case {
    const char* what;
    TransportEndpointId id;
    uint16_t peerMss;
    uint16_t proven;  // 0: refused
  };
  for (const Case& c : {Case{"v4 1460", kV4, 1460, 1460}, Case{"v4 below the table", kV4, 100, 536},
                        Case{"v4 between entries", kV4, 1300, 1220}, Case{"v6 1440", v6, 1440, 1440},
                        Case{"jumbo", v6, 9000, 8960}}) {
    const uint32_t isn = 0xfffffff0u;  // its +1 wraps
    SynCookies::Options offered;
    offered.mss = c.peerMss;
    offered.windowScale = 7;  // without timestamps a cookie cannot keep it
    offered.sack = true;
    const SynCookies::Cookie made = cookies.make(c.id, isn, offered, t0);
    EXPECT_FALSE(made.tsVal) << c.what;
    const uint32_t cookie = made.iss;
    const auto got = cookies.check(c.id, isn, cookie, std::nullopt, t0);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, (SynCookies::Options{c.proven, std::nullopt, false, false})) << c.what;
    EXPECT_EQ(mssOf(cookies.check(c.id, isn, cookie, std::nullopt, t0 + SynCookies::kPeriod)),
              c.proven)
        << c.what << ": the next period still takes it";
    EXPECT_FALSE(cookies.check(c.id, isn, cookie, std::nullopt, t0 + 2 * SynCookies::kPeriod))
        << c.what << ": aged";
    EXPECT_FALSE(cookies.check(c.id, isn + 1, cookie, std::nullopt, t0)) << c.what << ": another ISN";
    TransportEndpointId other = c.id;
    ++other.remotePort;
    EXPECT_FALSE(cookies.check(other, isn, cookie, std::nullopt, t0)) << c.what << ": another tuple";
    EXPECT_FALSE(SynCookies().check(c.id, isn, cookie, std::nullopt, t0)) << c.what << ": another key";
    EXPECT_FALSE(cookies.check(c.id, isn, cookie, 0u, t0)) << c.what << ": an echo it never sent";
    for (uint32_t bit : {0u, 1u, 3u, 17u, 31u})
      EXPECT_FALSE(cookies.check(c.id, isn, cookie ^ (1u << bit), std::nullopt, t0))
          << c.what << " bit " << bit;
  }
}

// With timestamps the TSval carries the peer's window scale and SACK: each
// comes back whole from the echo, the echo's option bits cannot be changed
// or stripped, and the TSval never runs ahead of the connection's clock.
TEST(SynCookie, TheTimestampCarriesWindowScaleAndSack) {
  const SynCookies cookies;
  const uint32_t isn = 12345;
  std::vector<std::optional<uint8_t>> scales{std::nullopt};
  for (uint8_t s = 0; s <= 14; ++s) scales.push_back(s);
  int step = 0;
  for (const auto& scale : scales) {
    for (bool sack : {false, true}) {
      // A different millisecond each time, so that the clock's own low
      // bits fall both below and above the options'.
      const auto now = kT0 + std::chrono::milliseconds(7 * step++);
      const std::string what = "scale " + (scale ? std::to_string(*scale) : "none") +
                               (sack ? ", SACK" : ", no SACK");
      const SynCookies::Options offered{1460, scale, sack, true};
      const SynCookies::Cookie made = cookies.make(kV4, isn, offered, now);
      ASSERT_TRUE(made.tsVal) << what;
      const uint32_t clock =
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    now.time_since_epoch())
                                    .count()) +
          cookies.tsOffset(kV4);
      const auto behind = static_cast<int32_t>(clock - *made.tsVal);
      EXPECT_GE(behind, 0) << what << ": ahead of the connection's clock";
      EXPECT_LT(behind, 1 << SynCookies::kOptionBits) << what;

      EXPECT_EQ(cookies.check(kV4, isn, made.iss, *made.tsVal, now), offered) << what;
      EXPECT_EQ(cookies.check(kV4, isn, made.iss, *made.tsVal + 0x100000, now + 2s), offered)
          << what << ": only the option bits of the echo count";
      EXPECT_FALSE(cookies.check(kV4, isn, made.iss, std::nullopt, now)) << what << ": echo stripped";
      for (uint32_t bit = 0; bit < SynCookies::kOptionBits; ++bit)
        EXPECT_FALSE(cookies.check(kV4, isn, made.iss, *made.tsVal ^ (1u << bit), now))
            << what << ": option bit " << bit << " changed";
      EXPECT_FALSE(cookies.check(kV4, isn, made.iss ^ 0x100, *made.tsVal, now))
          << what << ": cookie changed";
      EXPECT_FALSE(cookies.check(kV4, isn, made.iss, *made.tsVal, now + 2 * SynCookies::kPeriod))
          << what << ": stale";
    }
  }
  // A peer's shift above 14 is answered as 14, the most a shift may be.
  const SynCookies::Cookie wide = cookies.make(kV4, isn, {1460, 15, false, true}, kT0);
  EXPECT_EQ(cookies.check(kV4, isn, wide.iss, *wide.tsVal, kT0),
            (SynCookies::Options{1460, 14, false, true}));
  // The timestamp clock is the tuple's own, and stable.
  TransportEndpointId other = kV4;
  ++other.remotePort;
  EXPECT_EQ(cookies.tsOffset(kV4), cookies.tsOffset(kV4));
  EXPECT_NE(cookies.tsOffset(kV4), cookies.tsOffset(other));
}

// Every SYN is answered with a cookie here: nothing is kept for it, and the
// ACK that returns the cookie (with data) makes an established connection.
// Without timestamps the cookie has room for the MSS only.
TEST(SynCookie, TheReturnedCookieCompletesAConnectionWithoutItsSynsOptions) {
  TestContext ctx;
  ctx.acceptAll(false);
  ctx.forwarder->useCookiesFrom(0);
  header::TcpOptions o = TestContext::defaultSynOptions();
  o.mss = 1380;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, o));
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(synAck->tcp.ack, ctx.peerIss + 1);
  EXPECT_EQ(synAck->tcp.options.mss, 1460);
  EXPECT_FALSE(synAck->tcp.options.windowScale) << "declined: no timestamp to carry it";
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

// A peer that offers timestamps gets a cookie SYN-ACK with window scale,
// SACK and timestamps; the ACK that echoes the TSval restores them into the
// connection, which then scales its window, SACKs a hole and stamps its
// segments on the clock the cookie started. An echo with its option bits
// changed, or none, is refused.
TEST(SynCookie, AnEchoedTimestampKeepsWindowScaleSackAndTimestamps) {
  TestContext ctx;
  ctx.acceptAll(false);
  ctx.forwarder->useCookiesFrom(0);
  header::TcpOptions o = TestContext::defaultSynOptions();  // scale 7, SACK
  o.hasTimestamp = true;
  o.tsVal = 777;
  ctx.inject(ctx.tcpPacket(ctx.peerIss, 0, kTcpSyn, {}, o));
  auto synAck = ctx.next();
  ASSERT_TRUE(synAck);
  const uint8_t ourScale = tcp::receiveWindowScaleFor(ctx.stack->options());
  ASSERT_GT(ourScale, 0);
  EXPECT_EQ(synAck->tcp.options.windowScale, ourScale);
  EXPECT_TRUE(synAck->tcp.options.sackPermitted);
  ASSERT_TRUE(synAck->tcp.options.hasTimestamp);
  EXPECT_EQ(synAck->tcp.options.tsEcr, 777u);
  EXPECT_EQ(ctx.forwarder->inFlight(), 0u);
  const uint32_t cookie = synAck->tcp.seq, tsVal = synAck->tcp.options.tsVal;

  auto echo = [](uint32_t val, uint32_t ecr) {
    header::TcpOptions t;
    t.hasTimestamp = true;
    t.tsVal = val;
    t.tsEcr = ecr;
    return t;
  };
  for (const auto& [what, opts] : {std::pair{"SACK bit changed", echo(778, tsVal ^ 0x10)},
                                   {"scale bits changed", echo(778, tsVal ^ 0x01)},
                                   {"no timestamp", header::TcpOptions{}}}) {
    ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, cookie + 1, kTcpAck, {}, opts));
    auto rst = ctx.next();
    ASSERT_TRUE(rst) << what;
    EXPECT_EQ(rst->tcp.flags, kTcpRst) << what;
    EXPECT_TRUE(ctx.pending.empty()) << what;
  }

  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1, cookie + 1, kTcpAck | kTcpPsh, hello, echo(778, tsVal),
                           1000));
  ASSERT_EQ(ctx.pending.size(), 1u);
  auto made = ctx.pending[0]->createEndpoint();
  ASSERT_TRUE(made);
  auto ep = made.value;
  EXPECT_EQ(ep->state(), tcp::TcpState::Established);
  EXPECT_TRUE(ep->sackEnabled());
  EXPECT_TRUE(ep->timestampsEnabled());
  EXPECT_EQ(ep->sendWindowScale(), 7);
  EXPECT_EQ(ep->receiveWindowScale(), ourScale);
  EXPECT_EQ(ep->mss(), 1460u - 12u) << "each segment carries the timestamp";

  // The peer's window of 1000 is 1000 << 7 bytes: a write well beyond an
  // unscaled 1000 goes out at once.
  ASSERT_TRUE(ep->write(Bytes(8000, 'x')));
  size_t sent = 0;
  for (auto s = ctx.next(); s && sent < 8000; s = ctx.next()) sent += s->payload.size();
  EXPECT_EQ(sent, 8000u);

  // A hole: the peer's next bytes come after 10 it has not sent yet.
  ctx.inject(ctx.tcpPacket(ctx.peerIss + 1 + 5 + 10, cookie + 1, kTcpAck | kTcpPsh, hello,
                           echo(779, tsVal), 1000));
  std::optional<Sent> sack;
  for (auto s = ctx.next(); s; s = ctx.next())
    if (s->tcp.options.sackCount > 0) {
      sack = s;
      break;
    }
  ASSERT_TRUE(sack) << "the hole was not SACKed";
  EXPECT_EQ(sack->tcp.ack, ctx.peerIss + 1 + 5);
  EXPECT_EQ(sack->tcp.options.sack[0].start, ctx.peerIss + 1 + 15);
  EXPECT_EQ(sack->tcp.options.sack[0].end, ctx.peerIss + 1 + 20);
  ASSERT_TRUE(sack->tcp.options.hasTimestamp);
  EXPECT_GE(static_cast<int32_t>(sack->tcp.options.tsVal - tsVal), 0)
      << "a TSval behind the cookie's";
  EXPECT_LT(sack->tcp.options.tsVal - tsVal, 60'000u) << "another clock than the cookie's";
  EXPECT_EQ(sack->tcp.options.tsEcr, 778u);
  EXPECT_GT(size_t{sack->tcp.window} << ourScale, 65535u) << "an unscaled window";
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
