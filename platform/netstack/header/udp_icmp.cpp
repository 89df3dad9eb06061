#include "platform/netstack/header/udp_icmp.h"

#include <algorithm>
#include <cstring>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"

namespace tolvan::netstack::header {

std::optional<UdpHeader> parseUdp(std::span<const uint8_t> d) {
  if (d.size() < kUdpHeader) return std::nullopt;
  UdpHeader h{load16(&d[0]), load16(&d[2]), load16(&d[4]), load16(&d[6])};
  if (h.length < kUdpHeader || h.length > d.size()) return std::nullopt;
  return h;
}

bool udpChecksumValid(std::span<const uint8_t> d, const Address& src, const Address& dst) {
  if (load16(&d[6]) == 0) return src.isV4();
  uint64_t sum = pseudoHeaderSum(src, dst, kProtoUdp, static_cast<uint32_t>(d.size()));
  return checksumFold(checksumAdd(sum, d)) == 0xffff;
}

void writeUdp(std::span<uint8_t> d, uint16_t srcPort, uint16_t dstPort, const Address& src,
              const Address& dst) {
  store16(&d[0], srcPort);
  store16(&d[2], dstPort);
  store16(&d[4], static_cast<uint16_t>(d.size()));
  store16(&d[6], 0);
  uint64_t sum = pseudoHeaderSum(src, dst, kProtoUdp, static_cast<uint32_t>(d.size()));
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(sum, d)));
  store16(&d[6], c == 0 ? 0xffff : c);
}

namespace {
// An ICMP error quoting `offending`; `rest` is the word after the checksum.
std::vector<uint8_t> buildIcmpError(std::span<const uint8_t> offending, const Address& from,
                                    const Address& to, uint8_t type, uint8_t code, uint32_t rest) {
  const bool v6 = from.isV6();
  const size_t ipLen = v6 ? kIpv6Header : kIpv4MinHeader;
  // ICMPv4 quotes within 576 bytes, ICMPv6 within the IPv6 minimum MTU.
  const size_t limit = v6 ? 1280 : 576;
  const size_t quote = std::min(offending.size(), limit - ipLen - 8);
  std::vector<uint8_t> out(ipLen + 8 + quote);
  uint8_t* icmp = out.data() + ipLen;
  icmp[0] = type;
  icmp[1] = code;
  store32(icmp + 4, rest);
  std::memcpy(icmp + 8, offending.data(), quote);
  const std::span<const uint8_t> body(icmp, 8 + quote);
  if (v6) {
    Ipv6Header h;
    h.payloadLength = static_cast<uint16_t>(8 + quote);
    h.nextHeader = kProtoIcmpV6;
    h.hopLimit = 64;
    h.src = from;
    h.dst = to;
    writeIpv6(out.data(), h);
    uint64_t sum = pseudoHeaderSum(from, to, kProtoIcmpV6, static_cast<uint32_t>(body.size()));
    store16(icmp + 2, static_cast<uint16_t>(~checksumFold(checksumAdd(sum, body))));
  } else {
    Ipv4Header h;
    h.totalLength = static_cast<uint16_t>(out.size());
    h.ttl = 64;
    h.protocol = kProtoIcmp;
    h.src = from;
    h.dst = to;
    writeIpv4(out.data(), h);
    store16(icmp + 2, checksum(body));
  }
  return out;
}
}  // namespace

std::vector<uint8_t> buildPortUnreachable(std::span<const uint8_t> offending, const Address& from,
                                          const Address& to) {
  return from.isV6() ? buildIcmpError(offending, from, to, 1, 4, 0)
                     : buildIcmpError(offending, from, to, 3, 3, 0);
}

std::vector<uint8_t> buildParameterProblem(std::span<const uint8_t> offending, const Address& from,
                                           const Address& to, uint32_t pointer) {
  return buildIcmpError(offending, from, to, 4, 0, pointer);
}

}  // namespace tolvan::netstack::header
