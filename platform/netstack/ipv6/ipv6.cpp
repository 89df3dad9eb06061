// IPv6: extension headers, reassembly of fragments, and outbound fragmentation.

#include <cstring>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/stack/stack.h"

namespace tolvan::netstack {

void Stack::deliverIpv6_(Nic& nic, std::span<const uint8_t> packet, bool verified) {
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
  NetworkView view;
  view.nic = nic.id;
  view.src = h->src;
  view.dst = h->dst;
  view.protocol = walk->protocol;
  view.checksumVerified = verified;
  if (!walk->fragment) {
    view.packet = packet;
    view.transport = packet.subspan(walk->offset);
    deliverTransport_(nic, view);
    return;
  }
  const auto& f = *walk->fragment;
  // An atomic fragment (offset 0, no more) is simply the packet (RFC 6946).
  if (f.offset == 0 && !f.more) {
    view.packet = packet;
    view.transport = packet.subspan(walk->offset);
    deliverTransport_(nic, view);
    return;
  }
  FragmentReassembler::Key key{h->src, h->dst, f.id, 0};
  // The unfragmentable part precedes the fragment header; the first
  // fragment's headers after it (if any) belong to the payload.
  const size_t unfrag = walk->fragmentHeaderOffset;
  auto done = frag6_.add(key, f.offset, f.more,
                         packet.subspan(unfrag + header::kIpv6FragmentHeader),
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
  view.protocol = rewalk->protocol;
  view.packet = whole;
  view.transport = std::span<const uint8_t>(whole).subspan(rewalk->offset);
  view.checksumVerified = false;
  deliverTransport_(nic, view);
}

Error Stack::sendIpv6_(Nic& nic, std::vector<uint8_t>&& packet, const Address& src,
                       const Address& dst, uint8_t protocol) {
  constexpr size_t hl = header::kIpv6Header;
  if (packet.size() < hl || packet.size() - hl > 65535) return Error::MessageTooLong;
  header::Ipv6Header h;
  h.hopLimit = 64;
  h.src = src;
  h.dst = dst;
  const size_t mtu = nic.link->mtu();
  // A link with segment offload takes TCP beyond the MTU.
  if (packet.size() <= mtu ||
      (protocol == header::kProtoTcp && packet.size() <= nic.link->tcpSegmentOffload())) {
    h.payloadLength = static_cast<uint16_t>(packet.size() - hl);
    h.nextHeader = protocol;
    header::writeIpv6(packet.data(), h);
    return queue_(nic, std::move(packet)) ? Error::None : Error::QueueFull;
  }
  if (protocol == header::kProtoTcp) return Error::MessageTooLong;
  const size_t fh = header::kIpv6FragmentHeader;
  const size_t chunk = (mtu - hl - fh) & ~size_t{7};
  const size_t payload = packet.size() - hl;
  header::Ipv6Fragment f;
  f.nextHeader = protocol;
  f.id = nextIpId();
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
    if (!queue_(nic, std::move(frag))) return Error::QueueFull;
  }
  return Error::None;
}

}  // namespace tolvan::netstack
