#pragma once

// IPv6: extension headers, reassembly of fragments, and outbound headers
// with fragmentation of what exceeds the link's MTU. Links below the IPv6
// minimum MTU carry no IPv6.

#include <chrono>

#include "platform/netstack/ipv4/fragment_reassembler.h"
#include "platform/netstack/stack/ip_id.h"
#include "platform/netstack/stack/network_protocol.h"
#include "platform/netstack/stack/rate_limiter.h"

namespace tolvan::netstack {

class Ipv6Protocol final : public NetworkProtocol {
 public:
  static constexpr uint32_t kMinimumMtu = 1280;  // RFC 8200 5

  // `icmpLimiter` paces the errors it sends; it must outlive the protocol.
  Ipv6Protocol(TransportDispatcher& dispatcher, size_t fragmentMemory,
               std::chrono::milliseconds fragmentTimeout, const HashKey& key,
               RateLimiter& icmpLimiter);

  uint8_t version() const override { return 6; }
  uint32_t minimumMtu() const override { return kMinimumMtu; }
  void handlePacket(Nic& nic, std::span<const uint8_t> packet, bool checksumVerified) override;
  Error writePacket(Nic& nic, std::vector<uint8_t>&& packet, const Address& src, const Address& dst,
                    uint8_t protocol, uint16_t segment) override;
  FragmentReassembler& fragments() override { return fragments_; }

 private:
  // Answers a routing header this host would have to act on.
  void refuseRouting_(Nic& nic, std::span<const uint8_t> packet, const Address& src,
                      const Address& dst, size_t routingTypeOffset);

  TransportDispatcher& dispatcher_;
  FragmentReassembler fragments_;
  IpIdGenerator ids_;
  RateLimiter& icmpLimiter_;
};

}  // namespace tolvan::netstack
