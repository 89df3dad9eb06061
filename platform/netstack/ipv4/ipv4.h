#pragma once

// IPv4: validation of inbound packets, reassembly of fragments, and
// outbound headers with fragmentation of what exceeds the link's MTU.

#include <chrono>

#include "platform/netstack/ipv4/fragment_reassembler.h"
#include "platform/netstack/stack/ip_id.h"
#include "platform/netstack/stack/network_protocol.h"

namespace tolvan::netstack {

class Ipv4Protocol final : public NetworkProtocol {
 public:
  static constexpr uint32_t kMinimumMtu = 68;  // RFC 791

  Ipv4Protocol(TransportDispatcher& dispatcher, size_t fragmentMemory,
               std::chrono::milliseconds fragmentTimeout, const HashKey& key);

  uint8_t version() const override { return 4; }
  uint32_t minimumMtu() const override { return kMinimumMtu; }
  void handlePacket(Nic& nic, std::span<const uint8_t> packet, bool checksumVerified) override;
  Error writePacket(Nic& nic, std::vector<uint8_t>&& packet, const Address& src, const Address& dst,
                    uint8_t protocol, uint16_t segment) override;
  FragmentReassembler& fragments() override { return fragments_; }

 private:
  TransportDispatcher& dispatcher_;
  FragmentReassembler fragments_;
  IpIdGenerator ids_;
};

}  // namespace tolvan::netstack
