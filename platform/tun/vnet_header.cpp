#include "platform/tun/vnet_header.h"

namespace tolvan::tun {

namespace {
uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's complement sum of 16-bit big-endian words, folded.
uint16_t onesSum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (; n >= 2; p += 2, n -= 2) sum += load16(p);
  if (n) sum += uint32_t{p[0]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
}  // namespace

bool acceptOffloaded(const VnetHeader& h, std::span<uint8_t> packet, bool completeChecksum,
                     bool& verified) {
  uint8_t* p = packet.data();
  const size_t n = packet.size();
  if (n == 0) return false;
  const int version = p[0] >> 4;
  size_t ipHeader = 40;
  const uint8_t gso = h.gsoType & static_cast<uint8_t>(~kVnetGsoEcn);
  if (version == 4) {
    if (n < 20) return false;
    const size_t ihl = size_t{p[0] & 0x0fu} * 4;
    if (ihl < 20 || ihl > n || n > 65535) return false;
    ipHeader = ihl;
    if (gso == kVnetGsoTcpV4 && p[9] == kProtoTcp) {
      if (load16(p + 2) != n) {  // coalesced: longer than its header says
        store16(p + 2, static_cast<uint16_t>(n));
        store16(p + 10, 0);
        store16(p + 10, static_cast<uint16_t>(~onesSum(p, ihl)));
      }
    } else if (gso != kVnetGsoNone || load16(p + 2) != n) {
      return false;
    }
  } else if (version == 6) {
    if (n < 40 || n - 40 > 65535) return false;
    if (gso == kVnetGsoTcpV6)
      store16(p + 4, static_cast<uint16_t>(n - 40));
    else if (gso != kVnetGsoNone || size_t{load16(p + 4)} + 40 != n)
      return false;
  } else {
    return false;
  }
  verified = (h.flags & (kVnetNeedsChecksum | kVnetDataValid)) != 0;
  if (h.flags & kVnetNeedsChecksum) {
    // The field holds the pseudo-header sum; the rest is ours to add. It
    // lies past the IP header, which is checked and must stay as it is.
    const size_t start = h.checksumStart, at = start + h.checksumOffset;
    if (start < ipHeader || start >= n || at + 2 > n) return false;
    if (completeChecksum) {
      uint16_t c = static_cast<uint16_t>(~onesSum(p + start, n - start));
      const uint8_t protocol = version == 4 ? p[9] : p[6];
      if (c == 0 && protocol == kProtoUdp) c = 0xffff;  // UDP sends a zero sum as all ones
      store16(p + at, c);
    }
  }
  return true;
}

namespace {
// A whole IPv4 or IPv6 TCP packet's header lengths and its pseudo-header
// sum, folded; false for anything else.
bool tcpLayout(std::span<const uint8_t> packet, size_t& ipHeader, size_t& tcpHeader,
               uint16_t& pseudo) {
  const uint8_t* p = packet.data();
  const size_t n = packet.size();
  if (n < 20 || n > 65535 + 40) return false;
  const int version = p[0] >> 4;
  uint64_t sum = 0;
  if (version == 4) {
    ipHeader = size_t{p[0] & 0x0fu} * 4;
    if (ipHeader < 20 || p[9] != kProtoTcp || load16(p + 2) != n) return false;
    sum = uint64_t{onesSum(p + 12, 8)};
  } else if (version == 6) {
    ipHeader = 40;
    if (n < 40 || p[6] != kProtoTcp || size_t{load16(p + 4)} + 40 != n) return false;
    sum = uint64_t{onesSum(p + 8, 32)};
  } else {
    return false;
  }
  if (n < ipHeader + 20) return false;
  tcpHeader = size_t{p[ipHeader + 12]} / 16 * 4;
  if (tcpHeader < 20 || ipHeader + tcpHeader > n) return false;
  const size_t tcpLength = n - ipHeader;
  sum += kProtoTcp + (tcpLength >> 16) + (tcpLength & 0xffff);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  pseudo = static_cast<uint16_t>(sum);
  return true;
}
}  // namespace

bool segmentationHeader(std::span<const uint8_t> packet, uint16_t segment, VnetHeader& h,
                        uint16_t& tcpChecksum) {
  size_t ipHeader = 0, tcpHeader = 0;
  if (segment == 0 || !tcpLayout(packet, ipHeader, tcpHeader, tcpChecksum)) return false;
  // Nothing to cut: the packet goes as it is.
  if (packet.size() - ipHeader - tcpHeader <= segment) return false;
  h = {};
  h.flags = kVnetNeedsChecksum;
  h.gsoType = (packet[0] >> 4) == 4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6;
  h.headerLength = static_cast<uint16_t>(ipHeader + tcpHeader);
  h.gsoSize = segment;
  h.checksumStart = static_cast<uint16_t>(ipHeader);
  h.checksumOffset = 16;
  return true;
}

bool wholeTcpChecksum(std::span<const uint8_t> packet, uint16_t segment, size_t& at,
                      uint16_t& tcpChecksum) {
  size_t ipHeader = 0, tcpHeader = 0;
  uint16_t pseudo = 0;
  if (segment == 0 || !tcpLayout(packet, ipHeader, tcpHeader, pseudo)) return false;
  if (packet.size() - ipHeader - tcpHeader <= segment) return false;
  at = ipHeader + 16;
  // The field itself counts as zero; the 16 bytes before it keep the words aligned.
  uint64_t sum = uint64_t{pseudo} + onesSum(packet.data() + ipHeader, 16) +
                 onesSum(packet.data() + at + 2, packet.size() - at - 2);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  tcpChecksum = static_cast<uint16_t>(~sum);
  return true;
}

}  // namespace tolvan::tun
