#include "platform/netstack/ipv6/ipv6.h"

#include <cstring>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/udp_icmp.h"

namespace tolvan::netstack {

Ipv6Protocol::Ipv6Protocol(TransportDispatcher& dispatcher, size_t fragmentMemory,
                           std::chrono::milliseconds fragmentTimeout, const HashKey& key,
                           RateLimiter& icmpLimiter)
    : dispatcher_(dispatcher),
      fragments_(fragmentMemory, fragmentTimeout, key),
      icmpLimiter_(icmpLimiter) {}

void Ipv6Protocol::refuseRouting_(Nic& nic, std::span<const uint8_t> packet, const Address& src,
                                  const Address& dst, size_t routingTypeOffset) {
  // No routing type is one this host acts on: parameter problem naming the
  // type, never to a multicast destination or a source that is no host.
  bump(nic.counters.malformed);
  if (dst.data()[0] == 0xff || !nic.isUnicast(src)) return;
  if (!icmpLimiter_.allow()) {
    bump(nic.counters.icmpRateLimited);
    return;
  }
  nic.queue(
      header::buildParameterProblem(packet, dst, src, static_cast<uint32_t>(routingTypeOffset)));
}

void Ipv6Protocol::handlePacket(Nic& nic, std::span<const uint8_t> packet, bool verified) {
  if (nic.link->mtu() < kMinimumMtu) {
    bump(nic.counters.mtuTooSmall);
    return;
  }
  auto h = header::parseIpv6(packet);
  if (!h) {
    bump(nic.counters.malformed);
    return;
  }
  packet = packet.first(header::kIpv6Header + h->payloadLength);
  auto walk = header::walkIpv6Extensions(packet, h->nextHeader);
  if (!walk) {
    bump(nic.counters.malformed);
    return;
  }
  if (walk->routingTypeOffset && nic.accepts(h->dst)) {
    refuseRouting_(nic, packet, h->src, h->dst, walk->routingTypeOffset);
    return;
  }
  NetworkView view;
  view.nic = nic.id;
  view.src = h->src;
  view.dst = h->dst;
  view.protocol = walk->protocol;
  view.checksumVerified = verified;
  if (!walk->fragment) {
    view.packet = packet;
    view.transport = packet.subspan(walk->offset);
    dispatcher_.deliverTransportPacket(nic, view);
    return;
  }
  const auto& f = *walk->fragment;
  // An atomic fragment (offset 0, no more) is simply the packet (RFC 6946).
  if (f.offset == 0 && !f.more) {
    view.packet = packet;
    view.transport = packet.subspan(walk->offset);
    dispatcher_.deliverTransportPacket(nic, view);
    return;
  }
  FragmentReassembler::Key key{h->src, h->dst, f.id, 0};
  // The unfragmentable part precedes the fragment header; the first
  // fragment's headers after it (if any) belong to the payload.
  const size_t unfrag = walk->fragmentHeaderOffset;
  auto done =
      fragments_.add(key, f.offset, f.more, packet.subspan(unfrag + header::kIpv6FragmentHeader),
                     packet.first(unfrag));
  if (!done) return;
  std::vector<uint8_t> whole = std::move(done->header);
  // The fragment header is dropped: the header before it now names what
  // followed it. The simple case (no extension headers before it) is the
  // fixed header's next-header field.
  if (unfrag == header::kIpv6Header) {
    whole[6] = f.nextHeader;
  } else {
    bump(nic.counters.fragmentsDropped);  // extension chains before a fragment: unsupported
    return;
  }
  whole.insert(whole.end(), done->payload.begin(), done->payload.end());
  if (whole.size() - header::kIpv6Header > 65535) {
    bump(nic.counters.fragmentsDropped);
    return;
  }
  header::store16(&whole[4], static_cast<uint16_t>(whole.size() - header::kIpv6Header));
  auto rewalk = header::walkIpv6Extensions(whole, whole[6]);
  if (!rewalk || rewalk->fragment) {
    bump(nic.counters.malformed);
    return;
  }
  if (rewalk->routingTypeOffset) {
    refuseRouting_(nic, whole, h->src, h->dst, rewalk->routingTypeOffset);
    return;
  }
  view.protocol = rewalk->protocol;
  view.packet = whole;
  view.transport = std::span<const uint8_t>(whole).subspan(rewalk->offset);
  view.checksumVerified = false;
  dispatcher_.deliverTransportPacket(nic, view);
}

Error Ipv6Protocol::writePacket(Nic& nic, std::vector<uint8_t>&& packet, const Address& src,
                                const Address& dst, uint8_t protocol, uint16_t segment) {
  constexpr size_t hl = header::kIpv6Header;
  const size_t mtu = nic.link->mtu();
  if (mtu < kMinimumMtu) return Error::MtuTooSmall;
  if (packet.size() < hl || packet.size() - hl > 65535) return Error::MessageTooLong;
  header::Ipv6Header h;
  h.hopLimit = 64;
  h.src = src;
  h.dst = dst;
  // A link with segment offload takes TCP beyond the MTU.
  if (packet.size() <= mtu ||
      (protocol == header::kProtoTcp && packet.size() <= nic.link->tcpSegmentOffload())) {
    h.payloadLength = static_cast<uint16_t>(packet.size() - hl);
    h.nextHeader = protocol;
    header::writeIpv6(packet.data(), h);
    const uint16_t cut = packet.size() > mtu ? segment : 0;
    return nic.queue(std::move(packet), cut) ? Error::None : Error::QueueFull;
  }
  if (protocol == header::kProtoTcp) return Error::MessageTooLong;
  const size_t fh = header::kIpv6FragmentHeader;
  const size_t chunk = (mtu - hl - fh) & ~size_t{7};
  const size_t payload = packet.size() - hl;
  header::Ipv6Fragment f;
  f.nextHeader = protocol;
  f.id = ids_.next(src, dst, protocol);
  h.nextHeader = header::kIpv6Fragment;
  for (size_t off = 0; off < payload; off += chunk) {
    const size_t len = std::min(chunk, payload - off);
    std::vector<uint8_t> frag(hl + fh + len);
    std::memcpy(frag.data() + hl + fh, packet.data() + hl + off, len);
    h.payloadLength = static_cast<uint16_t>(fh + len);
    header::writeIpv6(frag.data(), h);
    f.offset = static_cast<uint16_t>(off);
    f.more = off + len < payload;
    header::writeIpv6Fragment(frag.data() + hl, f);
    if (!nic.queue(std::move(frag))) return Error::QueueFull;
  }
  return Error::None;
}

}  // namespace tolvan::netstack
