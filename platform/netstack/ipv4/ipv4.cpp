#include "platform/netstack/ipv4/ipv4.h"

#include <cstring>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"

namespace tolvan::netstack {

Ipv4Protocol::Ipv4Protocol(TransportDispatcher& dispatcher, size_t fragmentMemory,
                           std::chrono::milliseconds fragmentTimeout, const HashKey& key)
    : dispatcher_(dispatcher), fragments_(fragmentMemory, fragmentTimeout, key) {}

void Ipv4Protocol::handlePacket(Nic& nic, std::span<const uint8_t> packet, bool verified) {
  auto h = header::parseIpv4(packet);
  if (!h || !header::ipv4ChecksumValid(packet, h->headerLength)) {
    bump(nic.counters.malformed);
    return;
  }
  packet = packet.first(h->totalLength);  // drop link padding
  NetworkView view;
  view.nic = nic.id;
  view.src = h->src;
  view.dst = h->dst;
  view.protocol = h->protocol;
  view.checksumVerified = verified;
  if (!h->isFragment()) {
    view.packet = packet;
    view.transport = packet.subspan(h->headerLength);
    dispatcher_.deliverTransportPacket(nic, view);
    return;
  }
  FragmentReassembler::Key key{h->src, h->dst, h->id, h->protocol};
  auto done = fragments_.add(key, h->fragmentOffset, h->moreFragments,
                             packet.subspan(h->headerLength), packet.first(h->headerLength));
  if (!done) return;
  std::vector<uint8_t> whole = std::move(done->header);
  const size_t hl = whole.size();
  whole.insert(whole.end(), done->payload.begin(), done->payload.end());
  if (whole.size() > 65535) {
    bump(nic.counters.fragmentsDropped);
    return;
  }
  // The header now describes the whole datagram; handlers that keep the
  // packet see a valid one.
  header::store16(&whole[2], static_cast<uint16_t>(whole.size()));
  header::store16(&whole[6], 0);
  header::store16(&whole[10], 0);
  header::store16(&whole[10], header::checksum({whole.data(), hl}));
  view.packet = whole;
  view.transport = std::span<const uint8_t>(whole).subspan(hl);
  view.checksumVerified = false;
  dispatcher_.deliverTransportPacket(nic, view);
}

Error Ipv4Protocol::writePacket(Nic& nic, std::vector<uint8_t>&& packet, const Address& src,
                                const Address& dst, uint8_t protocol, uint16_t segment) {
  constexpr size_t hl = header::kIpv4MinHeader;
  if (packet.size() < hl || packet.size() > 65535) return Error::MessageTooLong;
  header::Ipv4Header h;
  h.ttl = 64;
  h.protocol = protocol;
  h.src = src;
  h.dst = dst;
  h.id = static_cast<uint16_t>(ids_.next(src, dst, protocol));
  const size_t mtu = nic.link->mtu();
  // A link with segment offload takes TCP beyond the MTU.
  if (packet.size() <= mtu ||
      (protocol == header::kProtoTcp && packet.size() <= nic.link->tcpSegmentOffload())) {
    h.totalLength = static_cast<uint16_t>(packet.size());
    // TCP sizes its segments to the MTU and wants path MTU discovery.
    h.dontFragment = protocol == header::kProtoTcp;
    header::writeIpv4(packet.data(), h);
    const uint16_t cut = packet.size() > mtu ? segment : 0;
    return nic.queue(std::move(packet), cut) ? Error::None : Error::QueueFull;
  }
  if (protocol == header::kProtoTcp) return Error::MessageTooLong;
  // The stack refuses links below the minimum MTU, so each fragment carries data.
  const size_t chunk = (mtu - hl) & ~size_t{7};
  const size_t payload = packet.size() - hl;
  for (size_t off = 0; off < payload; off += chunk) {
    const size_t len = std::min(chunk, payload - off);
    std::vector<uint8_t> frag(hl + len);
    std::memcpy(frag.data() + hl, packet.data() + hl + off, len);
    h.totalLength = static_cast<uint16_t>(frag.size());
    h.fragmentOffset = static_cast<uint16_t>(off);
    h.moreFragments = off + len < payload;
    header::writeIpv4(frag.data(), h);
    if (!nic.queue(std::move(frag))) return Error::QueueFull;
  }
  return Error::None;
}

}  // namespace tolvan::netstack
