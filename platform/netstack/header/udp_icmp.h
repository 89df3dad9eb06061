#pragma once

// UDP header, and the ICMP errors the stack itself sends.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/netstack/stack/address.h"

namespace tolvan::netstack::header {

inline constexpr size_t kUdpHeader = 8;

struct UdpHeader {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint16_t length = 0;
  uint16_t checksum = 0;
};

// Checks that the length field fits in `datagram` and covers the header.
std::optional<UdpHeader> parseUdp(std::span<const uint8_t> datagram);
// A zero checksum means none was sent (IPv4 only).
bool udpChecksumValid(std::span<const uint8_t> datagram, const Address& src, const Address& dst);
// Writes the 8-byte header over `datagram` (header + payload) with its checksum.
void writeUdp(std::span<uint8_t> datagram, uint16_t srcPort, uint16_t dstPort, const Address& src,
              const Address& dst);

// Builds a whole IP packet: ICMPv4 destination unreachable / port unreachable
// (type 3 code 3) or ICMPv6 destination unreachable / port unreachable (type
// 1 code 4), quoting as much of `offending` as the minimum MTU allows.
std::vector<uint8_t> buildPortUnreachable(std::span<const uint8_t> offending, const Address& from,
                                          const Address& to);
// ICMPv6 parameter problem, erroneous header field (type 4 code 0), whose
// pointer names the offending byte of `offending`.
std::vector<uint8_t> buildParameterProblem(std::span<const uint8_t> offending, const Address& from,
                                           const Address& to, uint32_t pointer);

}  // namespace tolvan::netstack::header
