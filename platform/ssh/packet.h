#pragma once

// The binary packet protocol (RFC 4253 section 6) without I/O: the encoder
// frames payloads into the outgoing byte stream, the decoder takes received
// bytes and yields whole payloads. Both keep their own sequence number and
// switch ciphers at NEWKEYS.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/ssh/buffer.h"
#include "platform/ssh/cipher.h"

namespace tolvan::ssh {

// The largest packet_length accepted, as OpenSSH's own limit: far above the
// 35000 bytes every implementation must take, far below a memory risk.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

class PacketEncoder {
 public:
  PacketEncoder();
  // Appends one framed packet to `out`.
  void encode(ByteView payload, Bytes& out);
  // The same for a payload made of `parts` back to back, into any byte
  // vector: the packet's bytes are written once, each encrypted from where
  // its part lies, so a vector that grows without zeroing (the transport's)
  // is written once per byte.
  template <typename Buffer>
  void encode(std::span<const ByteView> parts, Buffer& out) {
    size_t size = 0;
    for (const auto& part : parts) size += part.size();
    const Framing f = framing(size);
    const size_t start = out.size();
    out.resize(start + f.total);
    encodeInto(parts, f, out.data() + start);
  }
  void setCipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  // Strict key exchange restarts the count at every NEWKEYS.
  void resetSequence() { seq_ = 0; }
  uint32_t sequence() const { return seq_; }
  uint64_t bytesSinceKex() const { return bytes_; }
  uint64_t packetsSinceKex() const { return packets_; }
  void resetCounts() { bytes_ = packets_ = 0; }

 private:
  struct Framing {
    size_t padding, packetLength, total;
  };
  Framing framing(size_t payloadSize) const;
  void encodeInto(std::span<const ByteView> parts, const Framing& f, uint8_t* out);
  // Random padding drawn in bulk: one generator call per many packets.
  void randomPadding(uint8_t* out, size_t n);

  std::unique_ptr<PacketCipher> cipher_;
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0;
  uint64_t packets_ = 0;
  std::array<uint8_t, 4096> random_{};
  size_t randomUsed_ = sizeof random_;
};

// A decrypted payload in a buffer of its own, which `owner` keeps alive for
// as long as a view of it lives, so that handing channel data on copies
// nothing.
struct Payload {
  std::shared_ptr<const void> owner;
  ByteView bytes;
  uint8_t type() const { return bytes[0]; }
  Bytes copy() const { return {bytes.begin(), bytes.end()}; }
};

class PacketDecoder {
 public:
  PacketDecoder();
  // Takes received bytes.
  void feed(ByteView data);
  // Room for at least `want` bytes after those held, for a read straight
  // into the decoder (the socket's bytes are then copied once, by the
  // kernel); commit(n) takes the first n bytes written there.
  std::span<uint8_t> space(size_t want);
  void commit(size_t n) { end_ += n; }
  // The next whole payload, or nothing until more bytes arrive. Throws on a
  // bad length, bad padding or a failed integrity check; after a throw the
  // decoder is unusable.
  std::optional<Payload> next();
  void setCipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  void resetSequence() { seq_ = 0; }
  uint32_t sequence() const { return seq_; }
  uint64_t bytesSinceKex() const { return bytes_; }
  uint64_t packetsSinceKex() const { return packets_; }
  void resetCounts() { bytes_ = packets_ = 0; }
  size_t buffered() const { return end_ - start_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  // Bytes [start_, end_) are held; the rest of in_ is room for reads.
  Bytes in_;
  size_t start_ = 0;
  size_t end_ = 0;
  // The decoded packet_length of the packet at start_, once read (chacha
  // decrypts the length, so it is read only once).
  std::optional<uint32_t> length_;
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0;
  uint64_t packets_ = 0;
};

}  // namespace tolvan::ssh
