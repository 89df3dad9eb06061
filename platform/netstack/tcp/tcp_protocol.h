#pragma once

// TCP as the stack's transport protocol: a thin adapter over the
// segment dispatcher, which finds the connection or hands a connection
// request to the stack's TCP handler.

#include "platform/netstack/stack/network_protocol.h"

namespace tolvan::netstack {
class Stack;
}

namespace tolvan::netstack::tcp {

class TcpProtocol final : public TransportProtocol {
 public:
  explicit TcpProtocol(Stack& stack) : stack_(stack) {}
  uint8_t number() const override;
  bool unicastOnly() const override { return true; }
  void handlePacket(Nic& nic, const NetworkView& view) override;

 private:
  Stack& stack_;
};

}  // namespace tolvan::netstack::tcp
