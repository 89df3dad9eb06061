// The network layer and the stack's dispatch, driven by raw injected
// packets: fragments, fragment ids, link MTUs, IPv6 routing headers and
// sources that name no single host.

#include "platform/netstack/udp/udp_endpoint.h"
#include "tests/platform/netstack/test_context.h"

namespace tolvan::netstack::testing {
namespace {

Bytes ipBytes(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// A UDP datagram from ctx.peer to ctx.remote; `extension` goes between the
// IPv6 header and UDP (its first byte is set to name UDP).
Bytes udpDatagram(TestContext& ctx, bool v6, uint16_t port, const Bytes& payload,
                  Bytes extension = {}) {
  const size_t ipl = v6 ? 40 : 20;
  const size_t ext = extension.size();
  Bytes p(ipl + ext + 8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ipl + ext + 8));
  header::writeUdp({p.data() + ipl + ext, 8 + payload.size()}, 5555, port, ctx.peer, ctx.remote);
  ctx.writeIp(p, ext ? header::kIpv6Routing : header::kProtoUdp);
  if (ext) {
    extension[0] = header::kProtoUdp;
    std::copy(extension.begin(), extension.end(), p.begin() + static_cast<long>(ipl));
  }
  return p;
}

// Splits an IPv4 packet into fragments of at most `chunk` payload bytes.
std::vector<Bytes> fragmentIpv4(const Bytes& whole, size_t chunk) {
  std::vector<Bytes> out;
  auto h = header::parseIpv4(whole);
  EXPECT_TRUE(h);
  const size_t payload = whole.size() - 20;
  for (size_t off = 0; off < payload; off += chunk) {
    const size_t len = std::min(chunk, payload - off);
    Bytes f(20 + len);
    std::copy_n(whole.begin() + static_cast<long>(20 + off), len, f.begin() + 20);
    header::Ipv4Header fh = *h;
    fh.totalLength = static_cast<uint16_t>(f.size());
    fh.fragmentOffset = static_cast<uint16_t>(off);
    fh.moreFragments = off + len < payload;
    fh.id = 4242;
    header::writeIpv4(f.data(), fh);
    out.push_back(std::move(f));
  }
  return out;
}

// A SYN gets no SYN-ACK, and a datagram to an untaken port no ICMP error,
// when its source is no single host; the same from a host is answered.
TEST(Dispatch, SourcesThatAreNoSingleHostGetNoAnswer) {
  struct Case {
    const char* source;
    bool answered;
  };
  const Case cases[] = {
      {"10.0.0.2", true},   {"255.255.255.255", false}, {"224.0.0.1", false},
      {"239.1.2.3", false}, {"0.0.0.0", false},         {"10.9.0.255", false},
      {"10.9.0.254", true}, {"fd00::2", true},          {"ff02::1", false},
      {"::", false},
  };
  for (const auto& c : cases) {
    const Address src = *Address::parse(c.source);
    TestContext ctx(TestContext::fastOptions(), src.isV6());
    // 10.9.0.0/24 is the interface's subnet: its broadcast is no host.
    ASSERT_EQ(ctx.stack->addAddress(1, Subnet{Address::v4(10, 9, 0, 1), 24}), Error::None);
    ctx.acceptAll();
    ctx.peer = src;
    ctx.inject(udpDatagram(ctx, src.isV6(), 9, ipBytes(10)));
    auto icmp = ctx.next(c.answered ? 1000ms : 50ms);
    EXPECT_EQ(bool(icmp), c.answered) << c.source;
    if (icmp) {
      EXPECT_EQ(icmp->bytes[src.isV6() ? 6 : 9],
                src.isV6() ? header::kProtoIcmpV6 : header::kProtoIcmp);
    }
    ctx.inject(
        ctx.tcpPacket(ctx.peerIss, 0, header::kTcpSyn, {}, TestContext::defaultSynOptions()));
    auto synAck = ctx.next(c.answered ? 1000ms : 50ms);
    EXPECT_EQ(bool(synAck), c.answered) << c.source;
    if (synAck) {
      EXPECT_EQ(synAck->tcp.flags, header::kTcpSyn | header::kTcpAck) << c.source;
    }
    EXPECT_EQ(ctx.stack->nicCounters(1)->notUnicast.load(), c.answered ? 0u : 2u) << c.source;
  }
}

// TCP takes no SYN addressed to a broadcast or multicast address: its
// SYN-ACK would come from one (RFC 1122 4.2.3.10).
TEST(Dispatch, TcpToAddressesThatAreNoSingleHostIsDropped) {
  for (const char* dst :
       {"255.255.255.255", "224.0.0.1", "10.9.0.255", "0.0.0.0", "ff02::1", "10.9.0.7"}) {
    const Address to = *Address::parse(dst);
    const bool answered = std::string_view(dst) == "10.9.0.7";
    TestContext ctx(TestContext::fastOptions(), to.isV6());
    ASSERT_EQ(ctx.stack->addAddress(1, Subnet{Address::v4(10, 9, 0, 1), 24}), Error::None);
    ctx.acceptAll();
    ctx.remote = to;
    ctx.inject(
        ctx.tcpPacket(ctx.peerIss, 0, header::kTcpSyn, {}, TestContext::defaultSynOptions()));
    auto synAck = ctx.next(answered ? 1000ms : 50ms);
    EXPECT_EQ(bool(synAck), answered) << dst;
    EXPECT_EQ(ctx.stack->nicCounters(1)->notUnicast.load(), answered ? 0u : 1u) << dst;
  }
}

// A reassembled datagram reaches the UDP handler as a valid IP packet: the
// header describes the whole and its checksum holds.
TEST(Fragments, ReassembledIpv4DatagramIsAValidPacket) {
  TestContext ctx;
  PacketPtr got;
  ctx.stack->setUdpHandler([&](const TransportEndpointId&, const PacketPtr& p) {
    got = p;
    return true;
  });
  const Bytes payload = ipBytes(3000);
  const Bytes whole = udpDatagram(ctx, false, 53, payload);
  auto frags = fragmentIpv4(whole, 1480);
  ASSERT_EQ(frags.size(), 3u);
  ctx.inject(frags[2]);
  ctx.inject(frags[0]);
  EXPECT_FALSE(got);
  ctx.inject(frags[1]);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->bytes.size(), whole.size());
  auto h = header::parseIpv4(got->bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->totalLength, whole.size());
  EXPECT_FALSE(h->isFragment());
  EXPECT_TRUE(header::ipv4ChecksumValid(got->bytes, h->headerLength));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got->transport().begin() + 8));
}

// Ids of fragmented datagrams: distinct per datagram, and not one counter
// that a peer could read the stack's traffic from (RFC 7739).
TEST(Fragments, OutboundIdsAreNotSequentialAcrossPeers) {
  for (bool v6 : {false, true}) {
    TestContext ctx(TestContext::fastOptions(), v6);
    std::vector<uint32_t> ids;
    for (uint8_t i = 0; i < 16; ++i) {
      TransportEndpointId id{53, ctx.remote, 5555, ctx.peer};
      Bytes raw(id.remoteAddress.bytes().begin(), id.remoteAddress.bytes().end());
      raw.back() = static_cast<uint8_t>(10 + i);
      id.remoteAddress = Address(raw);
      udp::UdpEndpoint ep(*ctx.stack, 1, id);
      for (int datagram = 0; datagram < 2; ++datagram) {
        ASSERT_TRUE(ep.write(ipBytes(3000)));
        std::vector<Bytes> frags;  // queued before write returns
        while (auto f = ctx.link->read()) frags.push_back(std::move(*f));
        ASSERT_EQ(frags.size(), 3u);
        const Bytes& f = frags[0];
        ids.push_back(v6 ? header::load32(&f[44]) : header::load16(&f[4]));
      }
      // Two datagrams to one peer never share an id.
      EXPECT_NE(ids[ids.size() - 2], ids.back()) << v6;
    }
    size_t sequential = 0;
    for (size_t i = 2; i < ids.size(); i += 2) sequential += ids[i] == ids[i - 1] + 1;
    EXPECT_LT(sequential, 3u) << v6;
  }
}

// Links below IPv4's minimum MTU are refused; below IPv6's they carry IPv4
// (fragments fitting the MTU) and no IPv6 either way.
TEST(Mtu, LinksBelowTheMinimumsAreRefused) {
  asio::io_context io;
  Stack stack(io.get_executor());
  EXPECT_EQ(stack.createNic(1, std::make_shared<ChannelEndpoint>(16, 67)), Error::MtuTooSmall);
  EXPECT_EQ(stack.createNic(1, std::make_shared<ChannelEndpoint>(16, 20)), Error::MtuTooSmall);
  auto link = std::make_shared<ChannelEndpoint>(256, 68);
  ASSERT_EQ(stack.createNic(1, link), Error::None);
  stack.setSpoofing(1, true);
  stack.setPromiscuousMode(1, true);

  const Address a4 = Address::v4(10, 0, 0, 1), b4 = Address::v4(10, 0, 0, 2);
  udp::UdpEndpoint v4(stack, 1, {53, a4, 5555, b4});
  ASSERT_TRUE(v4.write(ipBytes(200)));
  size_t frags = 0, carried = 0;
  while (auto p = link->read()) {
    ++frags;
    EXPECT_LE(p->size(), 68u);
    carried += p->size() - 20;
  }
  EXPECT_EQ(carried, 208u);
  EXPECT_EQ(frags, 5u);  // 48 bytes each

  const Address a6 = *Address::parse("fd00::1"), b6 = *Address::parse("fd00::2");
  udp::UdpEndpoint v6(stack, 1, {53, a6, 5555, b6});
  EXPECT_EQ(v6.write(ipBytes(10)).error, Error::MtuTooSmall);
  EXPECT_FALSE(link->read());
  Bytes in(48);
  header::Ipv6Header h;
  h.payloadLength = 8;
  h.nextHeader = header::kProtoUdp;
  h.hopLimit = 64;
  h.src = b6;
  h.dst = a6;
  header::writeIpv6(in.data(), h);
  header::writeUdp({in.data() + 40, 8}, 5555, 53, b6, a6);
  link->injectInbound(in);
  EXPECT_EQ(stack.nicCounters(1)->mtuTooSmall.load(), 1u);
  EXPECT_EQ(stack.nicCounters(1)->udpNoPort.load(), 0u);
  EXPECT_FALSE(link->read());  // no port unreachable either
}

// A routing header with segments left asks this host to pass the packet
// on: it is answered with a parameter problem naming the routing type, and
// not delivered (RFC 8200 4.4). With none left it is skipped.
TEST(Ipv6Routing, SegmentsLeftAreRefusedNoneLeftAreSkipped) {
  for (uint8_t type : {0, 4, 253}) {
    for (uint8_t left : {0, 1}) {
      TestContext ctx(TestContext::fastOptions(), true);
      int delivered = 0;
      ctx.stack->setUdpHandler([&](const TransportEndpointId&, const PacketPtr&) {
        ++delivered;
        return true;
      });
      Bytes routing(24);  // one address
      routing[1] = 2;     // length in 8-byte units after the first
      routing[2] = type;
      routing[3] = left;
      const Bytes p = udpDatagram(ctx, true, 53, ipBytes(10), routing);
      ctx.inject(p);
      auto answer = ctx.next(left ? 1000ms : 50ms);
      if (!left) {
        EXPECT_EQ(delivered, 1) << int(type);
        EXPECT_FALSE(answer) << int(type);
        continue;
      }
      EXPECT_EQ(delivered, 0) << int(type);
      ASSERT_TRUE(answer) << int(type);
      const Bytes& a = answer->bytes;
      ASSERT_GE(a.size(), 48u + p.size());
      EXPECT_EQ(a[6], header::kProtoIcmpV6);
      EXPECT_EQ(a[40], 4);  // parameter problem
      EXPECT_EQ(a[41], 0);  // erroneous header field
      EXPECT_EQ(header::load32(&a[44]), 42u);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), a.begin() + 48));
      EXPECT_EQ(Address(std::span(a).subspan(24, 16)), ctx.peer);
    }
  }
}

}  // namespace
}  // namespace tolvan::netstack::testing
