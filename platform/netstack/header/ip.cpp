#include "platform/netstack/header/ip.h"

#include <cstring>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"

namespace tolvan::netstack::header {

std::optional<Ipv4Header> parseIpv4(std::span<const uint8_t> p) {
  if (p.size() < kIpv4MinHeader || (p[0] >> 4) != 4) return std::nullopt;
  Ipv4Header h;
  h.headerLength = size_t{p[0] & 0x0fu} * 4;
  h.tos = p[1];
  h.totalLength = load16(&p[2]);
  if (h.headerLength < kIpv4MinHeader || h.totalLength < h.headerLength || h.totalLength > p.size())
    return std::nullopt;
  h.id = load16(&p[4]);
  const uint16_t frag = load16(&p[6]);
  if (frag & 0x8000) return std::nullopt;  // reserved bit
  h.dontFragment = frag & 0x4000;
  h.moreFragments = frag & 0x2000;
  h.fragmentOffset = static_cast<uint16_t>((frag & 0x1fff) * 8);
  h.ttl = p[8];
  h.protocol = p[9];
  h.src = Address(p.subspan(12, 4));
  h.dst = Address(p.subspan(16, 4));
  return h;
}

bool ipv4ChecksumValid(std::span<const uint8_t> p, size_t headerLength) {
  return checksumFold(checksumAdd(0, p.first(headerLength))) == 0xffff;
}

void writeIpv4(uint8_t* o, const Ipv4Header& h) {
  o[0] = 0x45;
  o[1] = h.tos;
  store16(o + 2, h.totalLength);
  store16(o + 4, h.id);
  uint16_t frag = static_cast<uint16_t>(h.fragmentOffset / 8);
  if (h.dontFragment) frag |= 0x4000;
  if (h.moreFragments) frag |= 0x2000;
  store16(o + 6, frag);
  o[8] = h.ttl;
  o[9] = h.protocol;
  store16(o + 10, 0);
  std::memcpy(o + 12, h.src.data(), 4);
  std::memcpy(o + 16, h.dst.data(), 4);
  store16(o + 10, checksum({o, kIpv4MinHeader}));
}

std::optional<Ipv6Header> parseIpv6(std::span<const uint8_t> p) {
  if (p.size() < kIpv6Header || (p[0] >> 4) != 6) return std::nullopt;
  Ipv6Header h;
  h.trafficClass = static_cast<uint8_t>((p[0] << 4) | (p[1] >> 4));
  h.flowLabel = load32(&p[0]) & 0xfffff;
  h.payloadLength = load16(&p[4]);
  if (size_t{h.payloadLength} + kIpv6Header > p.size()) return std::nullopt;
  h.nextHeader = p[6];
  h.hopLimit = p[7];
  h.src = Address(p.subspan(8, 16));
  h.dst = Address(p.subspan(24, 16));
  return h;
}

void writeIpv6(uint8_t* o, const Ipv6Header& h) {
  store32(o, (6u << 28) | (uint32_t{h.trafficClass} << 20) | (h.flowLabel & 0xfffff));
  store16(o + 4, h.payloadLength);
  o[6] = h.nextHeader;
  o[7] = h.hopLimit;
  std::memcpy(o + 8, h.src.data(), 16);
  std::memcpy(o + 24, h.dst.data(), 16);
}

std::optional<Ipv6Payload> walkIpv6Extensions(std::span<const uint8_t> p, uint8_t next) {
  Ipv6Payload out;
  size_t off = kIpv6Header;
  // Each extension header is at least 8 bytes, so the walk is bounded by the
  // packet length.
  for (;;) {
    switch (next) {
      case kIpv6HopByHop:
        if (off != kIpv6Header) return std::nullopt;  // only first
        [[fallthrough]];
      case kIpv6Routing:
      case kIpv6DestOptions: {
        if (off + 8 > p.size()) return std::nullopt;
        const size_t len = (size_t{p[off + 1]} + 1) * 8;
        if (off + len > p.size()) return std::nullopt;
        if (next == kIpv6Routing && p[off + 3] != 0) {
          out.protocol = next;
          out.offset = off;
          out.routingTypeOffset = off + 2;
          return out;
        }
        next = p[off];
        off += len;
        break;
      }
      case kIpv6Fragment: {
        if (out.fragment || off + kIpv6FragmentHeader > p.size()) return std::nullopt;
        Ipv6Fragment f;
        f.nextHeader = p[off];
        const uint16_t word = load16(&p[off + 2]);
        f.offset = static_cast<uint16_t>(word & 0xfff8);
        f.more = word & 1;
        f.id = load32(&p[off + 4]);
        out.fragment = f;
        out.fragmentHeaderOffset = off;
        next = f.nextHeader;
        off += kIpv6FragmentHeader;
        // A non-first fragment holds no further headers to walk.
        if (f.offset != 0) {
          out.protocol = next;
          out.offset = off;
          return out;
        }
        break;
      }
      default:
        out.protocol = next;
        out.offset = off;
        return out;
    }
  }
}

void writeIpv6Fragment(uint8_t* o, const Ipv6Fragment& f) {
  o[0] = f.nextHeader;
  o[1] = 0;
  store16(o + 2, static_cast<uint16_t>((f.offset & 0xfff8) | (f.more ? 1 : 0)));
  store32(o + 4, f.id);
}

}  // namespace tolvan::netstack::header
