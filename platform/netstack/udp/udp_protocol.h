#pragma once

// UDP as the stack's transport protocol: checks each datagram, hands it to
// its association's endpoint or else to the stack's UDP handler, and
// answers a datagram nobody takes with ICMP port unreachable.

#include "platform/netstack/stack/network_protocol.h"

namespace tolvan::netstack {
class Stack;
}

namespace tolvan::netstack::udp {

class UdpProtocol final : public TransportProtocol {
 public:
  explicit UdpProtocol(Stack& stack) : stack_(stack) {}
  uint8_t number() const override;
  bool unicastOnly() const override { return false; }
  void handlePacket(Nic& nic, const NetworkView& view) override;

 private:
  void sendPortUnreachable_(Nic& nic, const NetworkView& view);
  Stack& stack_;
};

}  // namespace tolvan::netstack::udp
