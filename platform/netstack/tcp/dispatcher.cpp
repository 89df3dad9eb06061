// Inbound TCP demultiplexing.

#include "platform/netstack/header/ip.h"
#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

void deliverSegment(Stack& stack, const NetworkView& view, const Stack::TcpHandler& handler) {
  auto& counters = stack.tcpCountersMut();
  auto* nicCounters = stack.nicCountersMut(view.nic);
  auto seg = header::parseTcp(view.transport);
  if (!seg) {
    bump(counters.invalidSegments);
    return;
  }
  if (!view.checksumVerified && !header::tcpChecksumValid(view.transport, view.src, view.dst)) {
    bump(counters.checksumErrors);
    if (nicCounters) bump(nicCounters->tcp.checksumErrors);
    return;
  }
  bump(counters.segmentsReceived);
  const auto payload = view.transport.subspan(seg->headerLength);
  const TransportEndpointId id{seg->dstPort, view.dst, seg->srcPort, view.src};
  if (auto ep = stack.findTcp(id))
    if (ep->handleSegment(view, *seg, payload)) return;
  if (seg->has(header::kTcpRst)) return;
  // SYN with FIN asks to open and close at once: no real stack sends it,
  // scanners do. It gets no answer at all.
  if (seg->has(header::kTcpSyn) && seg->has(header::kTcpFin)) return;
  if (seg->has(header::kTcpSyn) && !seg->has(header::kTcpAck)) {
    // A connection request: only the default handler (the forwarder) may
    // take it. Broadcast and multicast sources never get an answer.
    if (handler && handler(id, TcpSegmentInfo{view, *seg, payload})) return;
  } else if (seg->has(header::kTcpAck) && !seg->has(header::kTcpSyn)) {
    // Perhaps the handshake's ACK to a SYN cookie.
    if (handler && handler(id, TcpSegmentInfo{view, *seg, payload})) return;
  }
  stack.sendResetFor(view, *seg, payload.size());
}

}  // namespace tolvan::netstack::tcp
