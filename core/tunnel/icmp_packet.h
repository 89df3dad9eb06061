#pragma once

// Echo requests the relay takes from the adapter, and the reply packets it
// writes back.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

inline constexpr std::size_t kIcmpMaxPayload = 1232;

struct EchoRequest {
  tolvan::netstack::Address source, destination;
  std::uint16_t id = 0;
  std::span<const std::uint8_t> message;  // the ICMP message, header included
};

// An unfragmented echo request (IPv4 type 8, IPv6 type 128 right after the
// fixed header) to a global unicast address with a message of at most 1232
// bytes; anything else is left to the stack.
std::optional<EchoRequest> parseEchoRequest(std::span<const std::uint8_t> packet);

// The IP packet from `peer` to `local` carrying the echo reply `message`
// (IPv4 type 0, IPv6 type 129) with its checksums set; empty for any other
// message.
std::vector<std::uint8_t> buildEchoReply(const tolvan::netstack::Address& peer,
                                         const tolvan::netstack::Address& local,
                                         std::span<const std::uint8_t> message);

}  // namespace orvix::tunnel
