#pragma once

// TCP segment header and options: parsing with lengths checked once, and
// building with the checksum over the pseudo-header.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/netstack/stack/address.h"

namespace tolvan::netstack::header {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;
inline constexpr size_t kTcpMinHeader = 20;
inline constexpr size_t kTcpMaxHeader = 60;
inline constexpr size_t kTcpMaxSackBlocks = 4;

struct SackBlock {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> windowScale;
  bool sackPermitted = false;
  bool hasTimestamp = false;
  uint32_t tsVal = 0;
  uint32_t tsEcr = 0;
  size_t sackCount = 0;
  std::array<SackBlock, kTcpMaxSackBlocks> sack{};
};

struct TcpHeader {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  size_t headerLength = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions options;
  bool has(uint8_t f) const { return (flags & f) != 0; }
};

// Parses a segment (header and payload). Malformed options end the option
// walk; they never make the segment unreadable, as with common stacks.
std::optional<TcpHeader> parseTcp(std::span<const uint8_t> segment);
// Writes the options, padded to a multiple of 4; returns their length (<= 40).
size_t writeTcpOptions(uint8_t* out, const TcpOptions& o);
// Length the options will take.
size_t tcpOptionsLength(const TcpOptions& o);
// The SACK option of `blocks` blocks, with the two NOPs that align it.
constexpr uint32_t sackOptionLength(size_t blocks) {
  return blocks ? 4 + 8 * static_cast<uint32_t>(blocks) : 0;
}
// Writes the fixed header followed by the options; returns the header length.
// The checksum field is left zero: see finishTcpChecksum.
size_t writeTcp(uint8_t* out, const TcpHeader& h);
// Computes the checksum of a whole segment in place.
void finishTcpChecksum(std::span<uint8_t> segment, const Address& src, const Address& dst);
bool tcpChecksumValid(std::span<const uint8_t> segment, const Address& src, const Address& dst);

}  // namespace tolvan::netstack::header
