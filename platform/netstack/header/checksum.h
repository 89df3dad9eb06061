#pragma once

// The Internet checksum (one's-complement sum of 16-bit words), shared by the
// IPv4 header, TCP, UDP and ICMP. Sums are kept unfolded in 64 bits so that
// pieces (pseudo-header, header, payload) can be added before folding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/netstack/stack/address.h"

namespace tolvan::netstack::header {

// Adds `data` to a running sum. `data` is treated as if it started at an even
// offset of the checksummed whole.
uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> data);
// Folds a sum to 16 bits (not complemented).
uint16_t checksumFold(uint64_t sum);
// The complemented 16-bit checksum of `data`.
inline uint16_t checksum(std::span<const uint8_t> data) {
  return static_cast<uint16_t>(~checksumFold(checksumAdd(0, data)));
}
// The sum of the TCP/UDP/ICMPv6 pseudo-header.
uint64_t pseudoHeaderSum(const Address& src, const Address& dst, uint8_t protocol, uint32_t length);

}  // namespace tolvan::netstack::header
