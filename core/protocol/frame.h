#pragma once

// Protocol v1 frames: a 16-byte big-endian header (payload length u32, type,
// flags, two reserved zero bytes, flow id u64) followed by the payload.
// Session frames (types 1 to 8) carry flow id 0; flow frames (16 to 25) an odd
// flow id. Any other type is an extension frame: accepted only after the
// handshake, with flags 1, flow id 0 and at most 4096 bytes, and ignored.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/error.h"

namespace orvix::protocol {

inline constexpr size_t HeaderSize = 16;
inline constexpr size_t HardMaxPayload = 65535;
// Limit of handshake frames, extension frames and Hello/Settings payloads.
inline constexpr size_t kControlPayloadMax = 4096;
inline constexpr size_t kMaxTCPData = 16384;
inline constexpr size_t kMaxDatagram = 65507;
inline constexpr uint32_t kMaxGoAwayDelayMs = 60000;
// The payload limit of OpenTCP, OpenUDP and OpenOK: shorter than the longest
// endpoint form, which only protocol v2 carries.
inline constexpr size_t kMaxV1EndpointSize = 257;

enum class Type : uint8_t {
  Hello = 1,
  Settings = 2,
  Ready = 3,
  Ping = 4,
  Pong = 5,
  GoAway = 6,
  SessionError = 7,
  ConnectionCredit = 8,
  OpenTCP = 16,
  OpenUDP = 17,
  OpenOK = 18,
  OpenErr = 19,
  Data = 20,
  Datagram = 21,
  FIN = 22,
  Reset = 23,
  FlowCredit = 24,
  Close = 25,
};

bool isKnownType(uint8_t type);
bool isSessionType(uint8_t type);

struct Frame {
  protocol::Type Type{};
  uint8_t Flags = 0;
  uint64_t FlowID = 0;
  std::vector<uint8_t> Payload;

  // The full acceptance check, used by both the reader and the writer.
  Error validate(size_t max, bool established) const;
};

struct FrameHeader {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint64_t flowID = 0;
};

FrameHeader decodeHeader(std::span<const uint8_t, HeaderSize> bytes);
void encodeHeader(const Frame& frame, uint8_t* out);
// The checks that run before any payload is read, so a bad length never
// allocates.
Error checkHeader(const FrameHeader& header, size_t max, bool established);

// The carrier as the frame codec sees it: a byte stream that reads some bytes
// or fails, and writes some bytes or fails.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes into buffer; 0 bytes comes with an error.
  virtual size_t Read(std::span<uint8_t> buffer, Error& err) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes from bytes and reports the count written.
  virtual int64_t Write(std::span<const uint8_t> bytes, Error& err) = 0;
};

// Reads exactly buffer.size() bytes: ErrEOF when none came, ErrUnexpectedEOF
// when the stream ended part way.
Error readFull(ByteReader& reader, std::span<uint8_t> buffer);
Error writeAll(ByteWriter& writer, std::span<const uint8_t> bytes);

Result<Frame> ReadFrame(ByteReader& reader, size_t max, bool established);
Error WriteFrame(ByteWriter& writer, const Frame& frame);

// The v1 flow opener's frame: OpenTCP or OpenUDP for `flowID` to
// `destination`. An endpoint that has no binary form fails with the
// encoder's error; one whose form is longer than a v1 open frame carries
// fails with ErrEndpointTooLongForV1, an error of that flow alone: nothing is
// sent and the session goes on.
Result<Frame> OpenFlowFrame(Type type, uint64_t flowID, const Endpoint& destination);
extern const Error ErrEndpointTooLongForV1;

// Payload helpers for the fixed-size frames.
std::vector<uint8_t> putU16(uint16_t value);
std::vector<uint8_t> putU64(uint64_t value);
uint16_t getU16(std::span<const uint8_t> bytes);
uint32_t getU32(std::span<const uint8_t> bytes);
uint64_t getU64(std::span<const uint8_t> bytes);

}  // namespace orvix::protocol
