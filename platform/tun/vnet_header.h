#pragma once

// The offload header in front of each packet of a TUN device opened with
// IFF_VNET_HDR (the kernel's virtio_net_hdr, in host byte order; its C
// header does not compile as C++), and the checks a received packet
// passes before the stack sees it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvan::tun {

struct VnetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t headerLength;
  uint16_t gsoSize;
  uint16_t checksumStart;
  uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr uint8_t kVnetNeedsChecksum = 1;
inline constexpr uint8_t kVnetDataValid = 2;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcpV4 = 1;
inline constexpr uint8_t kVnetGsoTcpV6 = 4;
inline constexpr uint8_t kVnetGsoEcn = 0x80;

// Checks one received packet against its offload header. A packet the
// kernel segmented (a TCP gso type) gets the IP lengths of what was read,
// which its header may not carry; any other packet must already say its
// own length, since a TUN device adds no padding. With
// `completeChecksum`, a checksum left to us is filled in. Returns false
// for a packet to skip; `checksumVerified` tells whether the transport
// checksum needs no check.
bool acceptOffloaded(const VnetHeader& h, std::span<uint8_t> packet, bool completeChecksum,
                     bool& checksumVerified);

// The offload header that has the computer's stack cut `packet` (a whole
// IPv4 or IPv6 TCP packet without IPv6 extension headers) into
// `segment`-byte segments and checksum them. `headerLength` receives the
// IP and TCP headers' length and `tcpChecksum` what the packet's TCP
// checksum field must hold instead (the pseudo-header sum over the whole
// length, which the kernel completes per segment). False for a packet it
// does not apply to: send it as it is.
bool segmentationHeader(std::span<const uint8_t> packet, uint16_t segment, VnetHeader& h,
                        uint16_t& tcpChecksum);

// For a packet as segmentationHeader takes it, with more than `segment`
// bytes of payload, sent whole instead: `at` receives where its TCP
// checksum lies and `tcpChecksum` the checksum, whatever the field holds.
// False for any other packet: it goes as it is.
bool wholeTcpChecksum(std::span<const uint8_t> packet, uint16_t segment, size_t& at,
                      uint16_t& tcpChecksum);

}  // namespace tolvan::tun
