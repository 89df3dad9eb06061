#include "platform/netstack/tcp/tcp_protocol.h"

#include "platform/netstack/header/ip.h"
#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

uint8_t TcpProtocol::number() const {
  return header::kProtoTcp;
}

void TcpProtocol::handlePacket(Nic&, const NetworkView& view) {
  deliverSegment(stack_, view, stack_.tcpHandler());
}

}  // namespace tolvan::netstack::tcp
