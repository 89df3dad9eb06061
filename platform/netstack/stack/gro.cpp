/*
 * Joins the TCP segments of an inbound batch into larger packets and hands them on in the order
 * their first segments came. Both enqueue calls go through add_, which tests whether a packet may
 * be merged, looks for the newest held packet of its flow and lets tryMerge_ append the payload;
 * failing that, the packet is held as an entry of its own. flush() then corrects the IP headers of
 * merged packets, delivers the entries and empties the list, so borrowed bytes are last read
 * there.
 */
#include "platform/netstack/stack/gro.h"

#include <cstring>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"

namespace tolvan::netstack {

using namespace header;

namespace {
// Where the TCP header starts, for plain IPv4/IPv6 TCP packets (no IPv4
// options, no IPv6 extension headers, no fragments); 0 otherwise.
size_t tcpOffset(std::span<const uint8_t> p, bool& v6, Address& src, Address& dst) {
  if (p.empty()) return 0;
  if ((p[0] >> 4) == 4) {
    auto h = parseIpv4(p);
    // The total length must equal the buffer size, since a merge would append any padding behind
    // the packet as payload. The fixed 20-byte header is also what flush() relies on when it sums
    // the header again.
    if (!h || h->headerLength != 20 || h->isFragment() || h->protocol != kProtoTcp ||
        h->totalLength != p.size() || !ipv4ChecksumValid(p, 20))
      return 0;
    v6 = false;
    src = h->src;
    dst = h->dst;
    return 20;
  }
  if ((p[0] >> 4) == 6) {
    auto h = parseIpv6(p);
    if (!h || h->nextHeader != kProtoTcp || size_t{h->payloadLength} + 40 != p.size()) return 0;
    v6 = true;
    src = h->src;
    dst = h->dst;
    return 40;
  }
  return 0;
}
}  // namespace

bool Gro::tryMerge_(Held& h, std::span<const uint8_t> p, size_t ipHl, size_t tcpHl) {
  const uint8_t* a = h.view().data();
  const uint8_t* b = p.data();
  if (!h.open || h.v6 != (ipHl == 40) || h.segments >= maxSegments_) return false;
  // Same addresses and ports.
  if (h.v6 ? std::memcmp(a + 8, b + 8, 32) != 0 : std::memcmp(a + 12, b + 12, 8) != 0) return false;
  const uint8_t* ta = a + h.ipHeader;
  const uint8_t* tb = b + ipHl;
  if (std::memcmp(ta, tb, 4) != 0) return false;
  if (tcpHl != h.tcpHeader) return false;
  // The data must join exactly: after a segment at 1000 with 500 bytes only 1500 fits, and a gap
  // or a retransmission starts a new entry. The sum wraps modulo 2^32, as sequence numbers do.
  if (load32(tb + 4) != h.nextSeq) return false;
  // Same ACK, window, and option bytes.
  if (std::memcmp(ta + 8, tb + 8, 4) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0) return false;
  if (std::memcmp(ta + 20, tb + 20, tcpHl - 20) != 0) return false;
  const size_t payload = p.size() - ipHl - tcpHl;
  if (h.view().size() + payload > 65535) return false;
  // The first merge turns a borrowed packet into an owned copy, because the caller's bytes are
  // const. From then on view() returns the vector.
  if (h.bytes.empty()) {
    h.bytes.reserve(65535);
    h.bytes.assign(h.borrowed.begin(), h.borrowed.end());
  }
  // The insert may move the buffer, so a and ta must not be used after it.
  h.bytes.insert(h.bytes.end(), p.begin() + static_cast<long>(ipHl + tcpHl), p.end());
  h.nextSeq += static_cast<uint32_t>(payload);
  ++h.segments;
  ++merged_;
  if (tb[13] & kTcpPsh) {
    h.bytes[h.ipHeader + 13] |= kTcpPsh;
    h.open = false;  // PSH ends a burst
  }
  return true;
}

void Gro::enqueue(std::span<const uint8_t> p, bool checksumVerified) {
  add_(p, checksumVerified, false);
}

void Gro::enqueueBorrowed(std::span<const uint8_t> p, bool checksumVerified) {
  add_(p, checksumVerified, true);
}

void Gro::add_(std::span<const uint8_t> p, bool checksumVerified, bool borrow) {
  bool v6 = false;
  Address src, dst;
  const size_t ipHl = tcpOffset(p, v6, src, dst);
  size_t tcpHl = 0;
  bool candidate = false;
  if (ipHl && p.size() >= ipHl + kTcpMinHeader) {
    tcpHl = static_cast<size_t>(p[ipHl + 12] >> 4) * 4;
    const uint8_t flags = p[ipHl + 13];
    candidate = tcpHl >= kTcpMinHeader && ipHl + tcpHl < p.size() &&
                (flags & ~(kTcpAck | kTcpPsh)) == 0 && (flags & kTcpAck) &&
                (checksumVerified || tcpChecksumValid(p.subspan(ipHl), src, dst));
  }
  if (candidate) {
    // Only the newest held packet of this flow may grow, to keep order.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      const uint8_t* a = it->view().data();
      const bool sameFlow =
          it->v6 == v6 && it->ipHeader && it->tcpHeader &&
          std::memcmp(a + it->ipHeader, p.data() + ipHl, 4) == 0 &&
          (v6 ? std::memcmp(a + 8, p.data() + 8, 32) == 0 : std::memcmp(a + 12, p.data() + 12, 8) == 0);
      if (!sameFlow) continue;
      if (tryMerge_(*it, p, ipHl, tcpHl)) return;
      break;
    }
  }
  Held h;
  if (borrow)
    h.borrowed = p;
  else
    h.bytes.assign(p.begin(), p.end());
  h.verified = candidate || checksumVerified;
  h.open = candidate && !(p[ipHl + 13] & kTcpPsh);
  h.v6 = v6;
  // Zero header lengths mark an entry that cannot be merged; the flow search above skips it.
  h.ipHeader = candidate ? ipHl : 0;
  h.tcpHeader = candidate ? tcpHl : 0;
  if (candidate)
    h.nextSeq = load32(p.data() + ipHl + 4) + static_cast<uint32_t>(p.size() - ipHl - tcpHl);
  // A flow's packet that cannot merge closes its earlier ones (order).
  if (!candidate && ipHl && p.size() >= ipHl + 4)
    for (auto& o : held_)
      if (o.ipHeader && std::memcmp(o.view().data() + o.ipHeader, p.data() + ipHl, 4) == 0)
        o.open = false;
  held_.push_back(std::move(h));
}

void Gro::flush() {
  for (auto& h : held_) {
    // The TCP checksum stays as the first segment had it and no longer matches the longer payload.
    // The verified flag, set for every candidate, tells the receiver not to check it.
    if (h.segments > 1) {
      if (h.v6) {
        store16(&h.bytes[4], static_cast<uint16_t>(h.bytes.size() - 40));
      } else {
        // Two 1500-byte packets with 52 header bytes each give 1500 + 1448 = 2948. The checksum
        // field must be zero while the header is summed.
        store16(&h.bytes[2], static_cast<uint16_t>(h.bytes.size()));
        store16(&h.bytes[10], 0);
        store16(&h.bytes[10], checksum({h.bytes.data(), 20}));
      }
    }
    deliver_(h.view(), h.verified);
  }
  held_.clear();
}

}  // namespace tolvan::netstack
