#pragma once

// IPv4 and IPv6 headers: parsing with every length checked once, and building.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/netstack/stack/address.h"

namespace tolvan::netstack::header {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;
inline constexpr size_t kIpv4MinHeader = 20;
inline constexpr size_t kIpv6Header = 40;

struct Ipv4Header {
  size_t headerLength = 0;  // bytes, options included
  uint8_t tos = 0;
  uint16_t totalLength = 0;
  uint16_t id = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  uint16_t fragmentOffset = 0;  // bytes
  uint8_t ttl = 0;
  uint8_t protocol = 0;
  Address src, dst;
  bool isFragment() const { return moreFragments || fragmentOffset != 0; }
};

// Checks version, header length and total length against `packet`; the
// header checksum is checked separately.
std::optional<Ipv4Header> parseIpv4(std::span<const uint8_t> packet);
bool ipv4ChecksumValid(std::span<const uint8_t> packet, size_t headerLength);
// Writes a 20-byte header with its checksum.
void writeIpv4(uint8_t* out, const Ipv4Header& h);

struct Ipv6Header {
  uint8_t trafficClass = 0;
  uint32_t flowLabel = 0;
  uint16_t payloadLength = 0;
  uint8_t nextHeader = 0;
  uint8_t hopLimit = 0;
  Address src, dst;
};

std::optional<Ipv6Header> parseIpv6(std::span<const uint8_t> packet);
void writeIpv6(uint8_t* out, const Ipv6Header& h);

inline constexpr uint8_t kIpv6HopByHop = 0;
inline constexpr uint8_t kIpv6Routing = 43;
inline constexpr uint8_t kIpv6Fragment = 44;
inline constexpr uint8_t kIpv6DestOptions = 60;
inline constexpr uint8_t kIpv6NoNext = 59;
inline constexpr size_t kIpv6FragmentHeader = 8;

struct Ipv6Fragment {
  uint8_t nextHeader = 0;
  uint16_t offset = 0;  // bytes
  bool more = false;
  uint32_t id = 0;
};

// The walk over IPv6 extension headers: where the upper-layer payload starts
// and which protocol it holds, and the fragment header if one was seen.
struct Ipv6Payload {
  uint8_t protocol = 0;
  size_t offset = 0;  // from the start of the packet
  std::optional<Ipv6Fragment> fragment;
  size_t fragmentHeaderOffset = 0;  // where the fragment header starts
  // Non-zero: the walk stopped at a routing header with segments left,
  // which names this host a hop to pass the packet on from (RFC 8200
  // 4.4); the offset of its routing type field.
  size_t routingTypeOffset = 0;
};
std::optional<Ipv6Payload> walkIpv6Extensions(std::span<const uint8_t> packet, uint8_t first);
void writeIpv6Fragment(uint8_t* out, const Ipv6Fragment& f);

}  // namespace tolvan::netstack::header
