#pragma once

// Control messages: the bytes of stream 0, each an 8-byte header (type,
// zero, payload length u16, flow id u32) and its payload. Session-wide
// messages carry flow id 0, per-flow ones an odd flow id.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/protocol/orvix2/frame.h"

namespace orvix::orvix2 {

inline constexpr size_t ctrlHeader = 8;
inline constexpr uint32_t maxDrainMS = 60000;

enum ctrlType : uint8_t {
  cCapabilities = 1,
  cSession = 2,
  cAuthorized = 3,
  cGoAway = 6,
  cOpenTCP = 16,
  cOpenUDP = 17,
  cOpenOK = 18,
  cOpenErr = 19,
  cReset = 23,
  cFinal = 24,
};

struct ctrlMsg {
  ctrlType t{};
  uint32_t flow = 0;
  std::vector<uint8_t> payload;
  friend bool operator==(const ctrlMsg&, const ctrlMsg&) = default;
};

// The header's checks before the payload is read: the payload length, or
// ErrProtocol. Shared with the stream's asynchronous reader.
Result<uint16_t> checkCtrlHeader(std::span<const uint8_t, ctrlHeader> hdr);
// The checks on the complete payload of a message of type `t`.
Error checkCtrlPayload(uint8_t t, std::span<const uint8_t> payload);

// One message. A read error of the header passes through; any failure to
// read the payload is an unexpected end of stream.
Result<ctrlMsg> readCtrl(ByteReader& r);
std::vector<uint8_t> encodeCtrl(const ctrlMsg& m);

}  // namespace orvix::orvix2
