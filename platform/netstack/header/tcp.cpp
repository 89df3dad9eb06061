#include "platform/netstack/header/tcp.h"

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"

namespace tolvan::netstack::header {

namespace {
constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWs = 3, kOptSackOk = 4,
                  kOptSack = 5, kOptTs = 8;

void parseOptions(std::span<const uint8_t> o, TcpOptions& out) {
  size_t i = 0;
  while (i < o.size()) {
    const uint8_t kind = o[i];
    if (kind == kOptEnd) return;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return;
    const size_t len = o[i + 1];
    if (len < 2 || i + len > o.size()) return;
    const uint8_t* v = &o[i + 2];
    switch (kind) {
      case kOptMss:
        if (len == 4) out.mss = load16(v);
        break;
      case kOptWs:
        if (len == 3) out.windowScale = v[0] > 14 ? 14 : v[0];
        break;
      case kOptSackOk:
        if (len == 2) out.sackPermitted = true;
        break;
      case kOptTs:
        if (len == 10) {
          out.hasTimestamp = true;
          out.tsVal = load32(v);
          out.tsEcr = load32(v + 4);
        }
        break;
      case kOptSack:
        if ((len - 2) % 8 == 0) {
          out.sackCount = 0;
          for (size_t b = 0; b < (len - 2) / 8 && b < kTcpMaxSackBlocks; ++b)
            out.sack[out.sackCount++] = {load32(v + b * 8), load32(v + b * 8 + 4)};
        }
        break;
      default:
        break;
    }
    i += len;
  }
}
}  // namespace

std::optional<TcpHeader> parseTcp(std::span<const uint8_t> s) {
  if (s.size() < kTcpMinHeader) return std::nullopt;
  TcpHeader h;
  h.srcPort = load16(&s[0]);
  h.dstPort = load16(&s[2]);
  h.seq = load32(&s[4]);
  h.ack = load32(&s[8]);
  h.headerLength = static_cast<size_t>(s[12] >> 4) * 4;
  if (h.headerLength < kTcpMinHeader || h.headerLength > s.size()) return std::nullopt;
  h.flags = s[13] & 0x3f;
  h.window = load16(&s[14]);
  parseOptions(s.subspan(kTcpMinHeader, h.headerLength - kTcpMinHeader), h.options);
  return h;
}

size_t tcpOptionsLength(const TcpOptions& o) {
  size_t n = 0;
  if (o.mss) n += 4;
  if (o.windowScale) n += 4;  // NOP + 3
  if (o.hasTimestamp) n += 12;  // NOP NOP + 10
  if (o.sackPermitted) n += o.hasTimestamp ? 4 : 4;
  n += sackOptionLength(o.sackCount);
  return (n + 3) & ~size_t{3};
}

size_t writeTcpOptions(uint8_t* out, const TcpOptions& o) {
  size_t i = 0;
  if (o.mss) {
    out[i++] = kOptMss;
    out[i++] = 4;
    store16(out + i, *o.mss);
    i += 2;
  }
  if (o.sackPermitted) {
    out[i++] = kOptNop;
    out[i++] = kOptNop;
    out[i++] = kOptSackOk;
    out[i++] = 2;
  }
  if (o.hasTimestamp) {
    out[i++] = kOptNop;
    out[i++] = kOptNop;
    out[i++] = kOptTs;
    out[i++] = 10;
    store32(out + i, o.tsVal);
    store32(out + i + 4, o.tsEcr);
    i += 8;
  }
  if (o.windowScale) {
    out[i++] = kOptNop;
    out[i++] = kOptWs;
    out[i++] = 3;
    out[i++] = *o.windowScale;
  }
  if (o.sackCount) {
    out[i++] = kOptNop;
    out[i++] = kOptNop;
    out[i++] = kOptSack;
    out[i++] = static_cast<uint8_t>(2 + 8 * o.sackCount);
    for (size_t b = 0; b < o.sackCount; ++b) {
      store32(out + i, o.sack[b].start);
      store32(out + i + 4, o.sack[b].end);
      i += 8;
    }
  }
  while (i % 4) out[i++] = kOptNop;
  return i;
}

size_t writeTcp(uint8_t* o, const TcpHeader& h) {
  store16(o, h.srcPort);
  store16(o + 2, h.dstPort);
  store32(o + 4, h.seq);
  store32(o + 8, h.ack);
  const size_t len = kTcpMinHeader + writeTcpOptions(o + kTcpMinHeader, h.options);
  o[12] = static_cast<uint8_t>((len / 4) << 4);
  o[13] = h.flags;
  store16(o + 14, h.window);
  store16(o + 16, 0);
  store16(o + 18, 0);
  return len;
}

void finishTcpChecksum(std::span<uint8_t> s, const Address& src, const Address& dst) {
  store16(&s[16], 0);
  uint64_t sum = pseudoHeaderSum(src, dst, kProtoTcp, static_cast<uint32_t>(s.size()));
  store16(&s[16], static_cast<uint16_t>(~checksumFold(checksumAdd(sum, s))));
}

bool tcpChecksumValid(std::span<const uint8_t> s, const Address& src, const Address& dst) {
  uint64_t sum = pseudoHeaderSum(src, dst, kProtoTcp, static_cast<uint32_t>(s.size()));
  return checksumFold(checksumAdd(sum, s)) == 0xffff;
}

}  // namespace tolvan::netstack::header
