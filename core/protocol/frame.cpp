/*
 * Encodes, checks, reads and writes v1 frames over blocking byte streams. ReadFrame takes the
 * fixed header, checks it before allocating the payload, and then validates the whole frame;
 * WriteFrame validates first and sends header and payload from one scratch buffer. Both directions
 * meet in checkShape, so the size, flag and flow id rules are the same for each. The scratch
 * buffers come from a process-wide pool guarded by its own mutex.
 */
#include "core/protocol/frame.h"

#include <cstring>
#include <mutex>

namespace orvix::protocol {
namespace {

// Payload bounds of a known type: [min, max].
struct Bounds {
  size_t min;
  size_t max;
};

// Callers rule out unknown types first, as the fallback of {0, 0} would pass one with an empty
// payload.
Bounds boundsOf(Type type) {
  switch (type) {
    case Type::Hello:
    case Type::Settings:
      return {0, kControlPayloadMax};
    case Type::Ready:
      return {16, 16};
    case Type::Ping:
    case Type::Pong:
    case Type::ConnectionCredit:
    case Type::FlowCredit:
      return {8, 8};
    case Type::GoAway:
      return {6, 6};
    case Type::SessionError:
    case Type::OpenErr:
    case Type::Reset:
      return {2, 2};
    case Type::OpenTCP:
    case Type::OpenUDP:
    case Type::OpenOK:
      return {kMinEndpointSize, kMaxV1EndpointSize};
    case Type::Data:
      return {1, kMaxTCPData};
    case Type::Datagram:
      return {0, kMaxDatagram};
    case Type::FIN:
    case Type::Close:
      return {0, 0};
  }
  return {0, 0};
}

// The shared scratch buffers of the writer: one full Data frame each.
class FrameBufferPool {
 public:
  static constexpr size_t kBufferSize = HeaderSize + kMaxTCPData;
  // Caps the idle memory at about 1 MiB: 64 buffers of 16400 bytes.
  static constexpr size_t kMaxPooled = 64;

  // Returns an empty buffer with room for a full Data frame. Allocation happens outside the lock,
  // so it does not hold up other writers.
  std::vector<uint8_t> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    std::vector<uint8_t> b;
    b.reserve(kBufferSize);
    return b;
  }

  void put(std::vector<uint8_t> b) {
    // Clearing keeps the capacity, which is what makes the buffer worth pooling.
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

FrameBufferPool& frameBuffers() {
  // Never destroyed, so a frame written while other statics are being torn down still finds a live
  // pool.
  static FrameBufferPool& pool = *new FrameBufferPool;
  return pool;
}

}  // namespace

bool isSessionType(uint8_t type) {
  return type >= 1 && type <= 8;
}

bool isKnownType(uint8_t type) {
  return isSessionType(type) || (type >= 16 && type <= 25);
}

FrameHeader decodeHeader(std::span<const uint8_t, HeaderSize> b) {
  FrameHeader h;
  h.length = getU32(b.subspan(0, 4));
  h.type = b[4];
  h.flags = b[5];
  h.reserved = getU16(b.subspan(6, 2));
  h.flowID = getU64(b.subspan(8, 8));
  return h;
}

// The caller provides HeaderSize bytes at out and a payload whose length fits 32 bits. Lengths go
// out high byte first: 16384 becomes 00 00 40 00.
void encodeHeader(const Frame& frame, uint8_t* out) {
  const uint32_t length = static_cast<uint32_t>(frame.Payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  out[4] = static_cast<uint8_t>(frame.Type);
  out[5] = frame.Flags;
  out[6] = 0;
  out[7] = 0;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(frame.FlowID >> (56 - 8 * i));
}

// The rules that depend only on the header fields and the length.
static Error checkShape(uint8_t type, uint8_t flags, uint64_t flowID, size_t length, size_t max,
                        bool established) {
  if (length > HardMaxPayload || length > max) return ErrProtocol;
  if (!isKnownType(type)) {
    // An unknown type is tolerated only in the extension form; it has no entry in boundsOf, so its
    // length is limited here.
    if (!established || flags != 1 || flowID != 0 || length > kControlPayloadMax) {
      return ErrProtocol;
    }
    return {};
  }
  if (flags != 0) return ErrProtocol;
  // Both sides must agree: a Ping on flow 3 fails, and so does Data on flow 0.
  if ((flowID == 0) != isSessionType(type)) return ErrProtocol;
  if (flowID != 0 && flowID % 2 == 0) return ErrProtocol;
  const Bounds bounds = boundsOf(static_cast<Type>(type));
  if (length < bounds.min || length > bounds.max) return ErrProtocol;
  return {};
}

Error checkHeader(const FrameHeader& h, size_t max, bool established) {
  if (h.length > HardMaxPayload) return ErrProtocol;
  // Before the handshake ends the control limit holds even when the caller's max is larger.
  if (!established && h.length > kControlPayloadMax) return ErrProtocol;
  if (h.reserved != 0) return ErrProtocol;
  return checkShape(h.type, h.flags, h.flowID, h.length, max, established);
}

Error Frame::validate(size_t max, bool established) const {
  const uint8_t type = static_cast<uint8_t>(Type);
  // Runs first because the payload checks below rely on the lengths it has established.
  if (Error err = checkShape(type, Flags, FlowID, Payload.size(), max, established)) return err;
  if (!isKnownType(type)) return {};
  switch (Type) {
    case protocol::Type::OpenTCP:
    case protocol::Type::OpenUDP:
    case protocol::Type::OpenOK:
      // The decoder's own error, not ErrProtocol.
      if (auto ep = DecodeEndpoint(Payload); !ep) return ep.error();
      break;
    case protocol::Type::GoAway:
      // The shape check fixed the payload at 6 bytes, so the four bytes from offset 2 exist.
      if (getU32(std::span(Payload).subspan(2, 4)) > kMaxGoAwayDelayMs) return ErrProtocol;
      break;
    default:
      break;
  }
  return {};
}

Error readFull(ByteReader& reader, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    Error err;
    const size_t n = reader.Read(buffer.subspan(done), err);
    done += std::min(n, buffer.size() - done);
    // Tested before err, so an error that arrives together with the last needed bytes does not
    // spoil a complete read.
    if (done == buffer.size()) return {};
    if (err) {
      // A stream that ends after 10 of 16 bytes was cut off; one that ends before the first keeps
      // ErrEOF, which callers can take as an end between frames.
      if (err.Is(ErrEOF) && done > 0) return ErrUnexpectedEOF;
      return err;
    }
    if (n == 0) return ErrUnexpectedEOF;  // a reader that makes no progress
  }
  return {};
}

Error writeAll(ByteWriter& writer, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    Error err;
    const int64_t n = writer.Write(bytes, err);
    if (err) return err;
    // Zero would loop forever, and a count above what was offered would take subspan out of range.
    // The sign is tested before the cast to unsigned.
    if (n <= 0 || static_cast<uint64_t>(n) > bytes.size()) return ErrShortWrite;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<Frame> ReadFrame(ByteReader& reader, size_t max, bool established) {
  std::array<uint8_t, HeaderSize> header;
  if (Error err = readFull(reader, header)) return err;
  const FrameHeader h = decodeHeader(header);
  if (Error err = checkHeader(h, max, established)) return err;
  Frame frame;
  frame.Type = static_cast<Type>(h.type);
  frame.Flags = h.flags;
  frame.FlowID = h.flowID;
  // checkHeader has limited the length to at most 65535, so the peer cannot force a larger
  // allocation.
  frame.Payload.resize(h.length);
  if (Error err = readFull(reader, frame.Payload)) {
    // The stream ended inside the frame.
    return err.Is(ErrEOF) ? ErrUnexpectedEOF : err;
  }
  // The header rules passed already; this adds the checks that need the payload, such as decoding
  // an endpoint.
  if (Error err = frame.validate(max, established)) return err;
  return frame;
}

Error WriteFrame(ByteWriter& writer, const Frame& frame) {
  // Validated as established, so extension frames may be written and the peer's handshake state is
  // not considered.
  if (Error err = frame.validate(HardMaxPayload, true)) return err;
  const size_t total = HeaderSize + frame.Payload.size();
  std::vector<uint8_t> buffer = frameBuffers().get();
  // A frame above 16400 bytes, such as a full datagram, gives up the pooled buffer and allocates
  // its own.
  if (buffer.capacity() < total) buffer = std::vector<uint8_t>();
  buffer.reserve(total);
  // Appending rather than resizing: no zero fill of bytes about to be copied.
  uint8_t header[HeaderSize];
  encodeHeader(frame, header);
  buffer.insert(buffer.end(), header, header + HeaderSize);
  buffer.insert(buffer.end(), frame.Payload.begin(), frame.Payload.end());
  Error err = writeAll(writer, buffer);
  // Oversized buffers are freed instead, or the pool would come to hold datagram-sized memory. A
  // failed write returns its buffer too.
  if (buffer.capacity() <= FrameBufferPool::kBufferSize) frameBuffers().put(std::move(buffer));
  return err;
}

const Error ErrEndpointTooLongForV1 = Error::New("ORVIX endpoint too long for protocol v1");

Result<Frame> OpenFlowFrame(Type type, uint64_t flowID, const Endpoint& destination) {
  if (type != Type::OpenTCP && type != Type::OpenUDP) return ErrProtocol;
  auto encoded = destination.MarshalBinary();
  if (!encoded) return encoded.error();
  // Checked here because WriteFrame would report the same excess as ErrProtocol, which does not
  // tell the caller that only this endpoint is at fault. The flow id is not checked until the
  // frame is validated.
  if (encoded.value().size() > kMaxV1EndpointSize) return ErrEndpointTooLongForV1;
  return Frame{type, 0, flowID, std::move(encoded).value()};
}

std::vector<uint8_t> putU16(uint16_t value) {
  return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::vector<uint8_t> putU64(uint64_t value) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i)
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return out;
}

// Like the other getters, reads without a length check: the span must hold at least the bytes of
// the value.
uint16_t getU16(std::span<const uint8_t> b) {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t getU32(std::span<const uint8_t> b) {
  // Widening to unsigned first matters for b[0]: as an int, a byte of 128 or more shifted by 24
  // would reach the sign bit. 00 00 EA 60 gives 60000.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint64_t getU64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

}  // namespace orvix::protocol
