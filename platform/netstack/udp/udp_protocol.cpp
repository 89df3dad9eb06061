#include "platform/netstack/udp/udp_protocol.h"

#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/udp/udp_endpoint.h"

namespace tolvan::netstack::udp {

uint8_t UdpProtocol::number() const {
  return header::kProtoUdp;
}

void UdpProtocol::handlePacket(Nic& nic, const NetworkView& view) {
  auto h = header::parseUdp(view.transport);
  if (!h) {
    bump(nic.counters.malformed);
    return;
  }
  const auto datagram = view.transport.first(h->length);
  if (!view.checksumVerified && !header::udpChecksumValid(datagram, view.src, view.dst)) {
    bump(nic.counters.malformed);
    return;
  }
  TransportEndpointId id{h->dstPort, view.dst, h->srcPort, view.src};
  if (auto ep = stack_.findUdp(id)) {
    ep->deliver(datagram.subspan(header::kUdpHeader));
    return;
  }
  if (const auto& handler = stack_.udpHandler()) {
    NetworkView trimmed = view;
    trimmed.transport = datagram;
    if (handler(id, Packet::copyOf(trimmed))) return;
  }
  bump(nic.counters.udpNoPort);
  sendPortUnreachable_(nic, view);
}

void UdpProtocol::sendPortUnreachable_(Nic& nic, const NetworkView& view) {
  // Never answer a broadcast or multicast datagram.
  if (view.dst.isV4() && (view.dst.data()[0] >= 224 || view.dst.data()[3] == 255)) return;
  if (view.dst.isV6() && view.dst.data()[0] == 0xff) return;
  if (!stack_.icmpLimiter().allow()) {
    bump(nic.counters.icmpRateLimited);
    return;
  }
  nic.queue(header::buildPortUnreachable(view.packet, view.dst, view.src));
}

}  // namespace tolvan::netstack::udp
