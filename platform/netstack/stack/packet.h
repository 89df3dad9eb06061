#pragma once

// An inbound packet as the transport layer sees it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/netstack/stack/address.h"

namespace tolvan::netstack {

// A view of one inbound network packet, valid during its delivery.
struct NetworkView {
  uint32_t nic = 0;
  Address src, dst;
  uint8_t protocol = 0;
  std::span<const uint8_t> packet;     // the whole IP packet
  std::span<const uint8_t> transport;  // transport header and payload
  bool checksumVerified = false;
};

// An owned copy of one inbound packet, shared by reference: what the UDP
// default handler receives and may keep.
struct Packet {
  uint32_t nic = 0;
  Address src, dst;
  uint8_t protocol = 0;
  std::vector<uint8_t> bytes;  // the whole IP packet
  size_t transportOffset = 0;
  size_t transportLength = 0;
  std::span<const uint8_t> transport() const { return {bytes.data() + transportOffset, transportLength}; }
  static std::shared_ptr<const Packet> copyOf(const NetworkView& v);
};
using PacketPtr = std::shared_ptr<const Packet>;

}  // namespace tolvan::netstack
