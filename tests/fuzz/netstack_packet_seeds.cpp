// Seeds: a TCP SYN, a data segment, a UDP datagram, an IPv6 TCP SYN, a
// pair of IPv4 fragments, a pair of IPv6 fragments and an IPv6 datagram
// with a routing header, each length-prefixed.

#include <cstdint>
#include <vector>

#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"

using namespace tolvan::netstack;

namespace {
using Bytes = std::vector<uint8_t>;

Bytes tcp(bool v6, uint32_t seq, uint8_t flags, size_t payload) {
  const Address src = v6 ? *Address::parse("fd00::2") : Address::v4(10, 0, 0, 2);
  const Address dst = v6 ? *Address::parse("2001:db8::1") : Address::v4(198, 51, 100, 1);
  const size_t ipl = v6 ? 40 : 20;
  header::TcpHeader h;
  h.srcPort = 40000;
  h.dstPort = 80;
  h.seq = seq;
  h.flags = flags;
  h.window = 65535;
  if (flags & header::kTcpSyn) {
    h.options.mss = 1460;
    h.options.windowScale = 7;
    h.options.sackPermitted = true;
    h.options.hasTimestamp = true;
  }
  Bytes p(ipl + 60 + payload, 0x61);
  const size_t hl = header::writeTcp(p.data() + ipl, h);
  p.resize(ipl + hl + payload);
  header::finishTcpChecksum({p.data() + ipl, hl + payload}, src, dst);
  if (v6) {
    header::Ipv6Header ih;
    ih.payloadLength = static_cast<uint16_t>(p.size() - 40);
    ih.nextHeader = header::kProtoTcp;
    ih.hopLimit = 64;
    ih.src = src;
    ih.dst = dst;
    header::writeIpv6(p.data(), ih);
  } else {
    header::Ipv4Header ih;
    ih.totalLength = static_cast<uint16_t>(p.size());
    ih.ttl = 64;
    ih.protocol = header::kProtoTcp;
    ih.src = src;
    ih.dst = dst;
    header::writeIpv4(p.data(), ih);
  }
  return p;
}

Bytes udpFragment(uint16_t offset, bool more, size_t len) {
  Bytes p(20 + len, 0x33);
  header::Ipv4Header ih;
  ih.totalLength = static_cast<uint16_t>(p.size());
  ih.ttl = 64;
  ih.protocol = header::kProtoUdp;
  ih.id = 7;
  ih.fragmentOffset = offset;
  ih.moreFragments = more;
  ih.src = Address::v4(10, 0, 0, 2);
  ih.dst = Address::v4(198, 51, 100, 1);
  header::writeIpv4(p.data(), ih);
  return p;
}

// An IPv6 packet whose payload starts with one extension header of
// `type` (8 bytes; its byte 3 is `value`), then `len` bytes of UDP.
Bytes ipv6WithExtension(uint8_t type, uint8_t value, size_t len) {
  Bytes p(40 + 8 + len, 0x44);
  header::Ipv6Header ih;
  ih.payloadLength = static_cast<uint16_t>(8 + len);
  ih.nextHeader = type;
  ih.hopLimit = 64;
  ih.src = *Address::parse("fd00::2");
  ih.dst = *Address::parse("2001:db8::1");
  header::writeIpv6(p.data(), ih);
  p[40] = header::kProtoUdp;
  p[41] = 0;
  p[42] = 4;
  p[43] = value;
  return p;
}

void append(Bytes& out, const Bytes& pkt) {
  out.push_back(static_cast<uint8_t>(pkt.size() >> 8));
  out.push_back(static_cast<uint8_t>(pkt.size()));
  out.insert(out.end(), pkt.begin(), pkt.end());
}
}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  std::vector<Bytes> seeds;
  // Raw and offloaded; with cookies, refused or completed by the peer.
  for (uint8_t mode : {0, 1, 8, 8 | 16}) {
    Bytes s{mode};
    append(s, tcp(false, 100, header::kTcpSyn, 0));
    append(s, tcp(false, 101, header::kTcpAck, 0));
    append(s, tcp(false, 101, header::kTcpAck | header::kTcpPsh, 200));
    append(s, tcp(false, 301, header::kTcpAck | header::kTcpFin, 0));
    append(s, tcp(true, 5, header::kTcpSyn, 0));
    append(s, udpFragment(0, true, 16));
    append(s, udpFragment(16, false, 10));
    // IPv6 fragments of one datagram (id 0x44444444): offset 0 with more
    // to come, then offset 16 closing it.
    Bytes f1 = ipv6WithExtension(header::kIpv6Fragment, 1, 16);
    f1[42] = 0;
    append(s, f1);
    Bytes f2 = ipv6WithExtension(header::kIpv6Fragment, 0, 10);
    f2[42] = 0;
    f2[43] = 16;
    append(s, f2);
    append(s, ipv6WithExtension(header::kIpv6Routing, 1, 16));
    seeds.push_back(s);
  }
  return seeds;
}
