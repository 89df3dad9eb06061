#pragma once

// The v2 wire format: frames with a fixed 16-byte header (payload length
// u32, type byte, eleven zero bytes) and their payload bounds, the two
// acknowledgement encodings, and the session id's text form. All integers
// are big-endian. Pure code: the carrier readers and the node share it.
//
//   std::array<uint8_t, headerSize> hdr;  // one per reader, reused
//   auto f = readFrame(reader, hdr, true);

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/orvix2/errors.h"

namespace orvix::orvix2 {

using protocol::ByteReader;
using protocol::ByteWriter;

inline constexpr size_t headerSize = 16;
inline constexpr size_t chunkFields = 12;
inline constexpr size_t dgramFields = 12;
inline constexpr size_t MaxChunk = 16384;
inline constexpr size_t MaxDatagram = 65507;
inline constexpr size_t maxHandshake = 4096;
inline constexpr size_t maxSACK = 16;

enum frameType : uint8_t {
  fHello = 1,
  fSettings = 2,
  fReady = 3,
  fSessionError = 7,
  fChunk = 32,
  fAck = 33,
  fDgram = 34,
  fProbe = 35,
  fProbeAck = 36,
  fFin = 37,
  fResume = 38,
  fBye = 39,
  fParity = 40,  // reserved: refused in both states
  fAck2 = 41,
  fCreditProbe = 42,
};

struct payloadBounds {
  uint32_t min = 0;
  uint32_t max = 0;
  bool ok = false;  // the type exists in that state
};

payloadBounds frameBounds(uint8_t type, bool established);

struct frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// The checks made on a header before its payload is read, so that a bad
// length never allocates: the payload length, or ErrProtocol. Shared by the
// synchronous reader below and the carriers' asynchronous ones.
Result<uint32_t> checkHeader(std::span<const uint8_t, headerSize> hdr, bool established);
// The checks made on a complete payload (the ack types are parsed).
Error checkPayload(uint8_t type, std::span<const uint8_t> payload);

// One frame. End of stream at a frame boundary gives ErrEOF, inside one
// ErrUnexpectedEOF; other read errors pass through. After an error the
// reader's position is unknown: read no further.
Result<frame> readFrame(ByteReader& r, std::span<uint8_t, headerSize> hdr, bool established);

// Writes the header for a payload of `length` bytes into buf[0..16).
void putHeader(std::span<uint8_t> buf, uint8_t type, uint32_t length);
// Header and payload as one buffer.
std::vector<uint8_t> encodeFrame(uint8_t type, std::span<const uint8_t> payload);

struct sackRange {
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
  friend bool operator==(const sackRange&, const sackRange&) = default;
};

struct ackFrame {
  uint32_t stream = 0;
  uint32_t cum = 0;
  uint32_t window = 0;  // fAck only
  std::vector<sackRange> sack;
  bool credit = false;  // decoded from fAck2
  uint32_t edge = 0;
  uint32_t sedge = 0;
  friend bool operator==(const ackFrame&, const ackFrame&) = default;
};

// Payloads of fAck and fAck2; ranges past the sixteenth are not sent.
std::vector<uint8_t> encodeAck(const ackFrame& a);
std::vector<uint8_t> encodeAck2(const ackFrame& a);
// Ranges must ascend strictly above cum, never touch and never be empty.
Result<ackFrame> parseAckFrame(uint8_t type, std::span<const uint8_t> payload);

// Exactly 32 lower-case hexadecimal digits.
bool validHexID(std::string_view s);

// Big-endian helpers for the fixed fields.
void putU32(uint8_t* out, uint32_t v);
void putU16(uint8_t* out, uint16_t v);
void putU64(uint8_t* out, uint64_t v);
uint32_t getU32(const uint8_t* in);
uint16_t getU16(const uint8_t* in);
uint64_t getU64(const uint8_t* in);

}  // namespace orvix::orvix2
