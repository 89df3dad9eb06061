/*
 * Encodes and decodes frames and rejects malformed ones. On reading, checkHeader holds the length
 * against frameBounds for the current state, then the payload is allocated and read, and
 * checkPayload parses it if it is an acknowledgement. Nothing here remembers the state, so the
 * reader passes in the established flag each time. The frame encoders do not consult those bounds;
 * keeping a payload within them is up to the caller.
 */
#include "core/protocol/orvix2/frame.h"

#include <algorithm>
#include <cstring>

namespace orvix::orvix2 {

void putU16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void putU64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint16_t getU16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint32_t getU32(const uint8_t* in) {
  // Each byte is widened before the shift; as a plain int, a top byte of 128 or more would be
  // shifted into the sign bit.
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}

uint64_t getU64(const uint8_t* in) {
  return uint64_t(getU32(in)) << 32 | getU32(in + 4);
}

payloadBounds frameBounds(uint8_t type, bool established) {
  // Tested before the states part, so a session error is accepted in both.
  if (type == fSessionError) return {2, 2, true};
  if (!established) {
    switch (type) {
      case fHello:
      case fSettings:
        return {2, maxHandshake, true};
      case fReady:
        return {16, 16, true};
      default:
        // ok stays false, so a type of the other state, such as fChunk before establishment, is
        // refused whatever its length.
        return {};
    }
  }
  switch (type) {
    case fChunk:
      // At least one data byte, so an empty chunk is refused: 13 to 16396 bytes.
      return {chunkFields + 1, chunkFields + MaxChunk, true};
    case fAck:
      // Three 32-bit fields and the count byte make 13, and each range adds 8, so sixteen ranges
      // give 141 bytes.
      return {13, 13 + 8 * maxSACK, true};
    case fDgram:
      return {dgramFields, dgramFields + MaxDatagram, true};
    case fProbe:
    case fProbeAck:
      return {12, 12, true};
    case fFin:
      return {8, 8, true};
    case fResume:
      return {16, 16, true};
    case fBye:
      return {2, 2, true};
    case fAck2:
      // One 32-bit field more than fAck: both edges take the place of the window.
      return {17, 17 + 8 * maxSACK, true};
    case fCreditProbe:
      return {4, 4, true};
    default:
      return {};
  }
}

Result<uint32_t> checkHeader(std::span<const uint8_t, headerSize> hdr, bool established) {
  if (std::any_of(hdr.begin() + 5, hdr.end(), [](uint8_t b) { return b != 0; })) return ErrProtocol;
  const uint32_t length = getU32(hdr.data());
  const payloadBounds b = frameBounds(hdr[4], established);
  if (!b.ok || length < b.min || length > b.max) return ErrProtocol;
  return length;
}

Error checkPayload(uint8_t type, std::span<const uint8_t> payload) {
  if (type != fAck && type != fAck2) return {};
  // The parsed form is dropped; the caller parses the payload again when it needs the fields.
  auto parsed = parseAckFrame(type, payload);
  return parsed ? Error() : parsed.error();
}

Result<frame> readFrame(ByteReader& r, std::span<uint8_t, headerSize> hdr, bool established) {
  if (Error err = protocol::readFull(r, hdr)) return err;
  auto length = checkHeader(hdr, established);
  if (!length) return length.error();
  frame f{hdr[4], std::vector<uint8_t>(length.value())};
  // The header is already consumed, so an end of stream here is inside a frame even if no payload
  // byte arrived.
  if (Error err = protocol::readFull(r, f.payload))
    return err.Is(protocol::ErrEOF) ? protocol::ErrUnexpectedEOF : err;
  if (Error err = checkPayload(f.type, f.payload)) return err;
  return f;
}

void putHeader(std::span<uint8_t> buf, uint8_t type, uint32_t length) {
  // Clears the whole header first, since checkHeader refuses a nonzero byte after the type. buf
  // must hold at least 16 bytes.
  std::fill_n(buf.begin(), headerSize, uint8_t{0});
  putU32(buf.data(), length);
  buf[4] = type;
}

std::vector<uint8_t> encodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(headerSize + payload.size());
  // Through the pointer: g++'s -O3 bounds checks cannot see that the
  // vector holds the header and took a span of it for empty.
  uint8_t* p = out.data();
  putU32(p, static_cast<uint32_t>(payload.size()));
  p[4] = type;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(p + headerSize, payload.data(), payload.size());
  return out;
}

namespace {

std::vector<uint8_t> encodeWith(const ackFrame& a, std::initializer_list<uint32_t> fixed) {
  // The cut keeps the first sixteen ranges and a count that parseAckFrame accepts.
  const size_t n = std::min(a.sack.size(), maxSACK);
  std::vector<uint8_t> out(4 * fixed.size() + 1 + 8 * n);
  uint8_t* p = out.data();
  for (uint32_t v : fixed) {
    putU32(p, v);
    p += 4;
  }
  *p++ = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    putU32(p, a.sack[i].start);
    putU32(p + 4, a.sack[i].end);
    p += 8;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encodeAck(const ackFrame& a) {
  return encodeWith(a, {a.stream, a.cum, a.window});
}

std::vector<uint8_t> encodeAck2(const ackFrame& a) {
  return encodeWith(a, {a.stream, a.cum, a.edge, a.sedge});
}

Result<ackFrame> parseAckFrame(uint8_t type, std::span<const uint8_t> p) {
  const size_t fixed = type == fAck2 ? 17 : 13;
  // Covers the fixed fields and the count byte, all read before the full length is known.
  if (p.size() < fixed) return ErrProtocol;
  ackFrame a;
  a.stream = getU32(&p[0]);
  a.cum = getU32(&p[4]);
  if (type == fAck2) {
    a.credit = true;
    a.edge = getU32(&p[8]);
    a.sedge = getU32(&p[12]);
  } else {
    a.window = getU32(&p[8]);
  }
  const size_t count = p[fixed - 1];
  // The count must account for every remaining byte, which keeps the reads below inside the
  // payload: an fAck2 with two ranges is exactly 33 bytes.
  if (count > maxSACK || p.size() != fixed + 8 * count) return ErrProtocol;
  a.sack.reserve(count);
  uint32_t prev = a.cum;
  for (size_t i = 0; i < count; ++i) {
    const sackRange r{getU32(&p[fixed + 8 * i]), getU32(&p[fixed + 8 * i + 4])};
    // With cum 10, a range from 10 to 12 is refused, and so is 13 to 15 right after 11 to 13. The
    // comparison is plain unsigned, so a range cannot run across the wrap.
    if (!(prev < r.start && r.start < r.end)) return ErrProtocol;
    prev = r.end;
    a.sack.push_back(r);
  }
  return a;
}

bool validHexID(std::string_view s) {
  if (s.size() != 32) return false;
  // Refusing capitals leaves each id a single spelling, so ids can be compared as text.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace orvix::orvix2
