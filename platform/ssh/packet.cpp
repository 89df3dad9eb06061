/*
 * Frames payloads into sealed packets and opens received ones. Outgoing, framing() fixes the sizes
 * and encodeInto() lays out header and padding before the cipher seals the whole; incoming, bytes
 * arrive through feed() or space() and commit(), and next() yields a payload once its packet is
 * complete. Each direction starts with the none cipher and passes its sequence number to the
 * cipher, so both ends must count the same packets.
 */
#include "platform/ssh/packet.h"

#include <cstring>

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"

namespace tolvan::ssh {

PacketEncoder::PacketEncoder() : cipher_(makeNoneCipher()) {}

void PacketEncoder::encode(ByteView payload, Bytes& out) {
  const ByteView one[] = {payload};
  encode(std::span<const ByteView>(one), out);
}

// Padding fills the last block and is at least 4 bytes. With 16-byte blocks, an aligned length
// field and a 10-byte payload, `aligned` is 15 and padding 1, raised to 17; packetLength is 28,
// and with the 4 length bytes that makes 32.
PacketEncoder::Framing PacketEncoder::framing(size_t size) const {
  const size_t block = cipher_->blockSize();
  const size_t aligned = 1 + size + (cipher_->alignsLength() ? 4 : 0);
  size_t padding = block - aligned % block;
  if (padding < 4) padding += block;
  const size_t packetLength = 1 + size + padding;
  if (packetLength > kMaxPacketLength)
    throw Error(ErrorKind::kPacketTooLarge, "ssh: outgoing packet too large");
  return {padding, packetLength, 4 + packetLength + cipher_->tagSize()};
}

void PacketEncoder::encodeInto(std::span<const ByteView> parts, const Framing& f, uint8_t* p) {
  p[0] = uint8_t(f.packetLength >> 24);
  p[1] = uint8_t(f.packetLength >> 16);
  p[2] = uint8_t(f.packetLength >> 8);
  p[3] = uint8_t(f.packetLength);
  p[4] = uint8_t(f.padding);
  // Padding is written before seal() because it is part of what gets sealed. The gap between p[4]
  // and the padding is left for the payload, which the cipher takes from `parts`.
  randomPadding(p + 4 + f.packetLength - f.padding, f.padding);
  cipher_->seal(seq_, p, 4 + f.packetLength, parts, p + 4 + f.packetLength);
  ++seq_;
  ++packets_;
  bytes_ += f.total;
}

void PacketEncoder::randomPadding(uint8_t* out, size_t n) {
  // randomUsed_ starts at the full size, so the first call fills the pool. A remainder shorter
  // than n is discarded.
  if (randomUsed_ + n > random_.size()) {
    crypto::randomBytes(random_.data(), random_.size());
    randomUsed_ = 0;
  }
  // Each byte goes out once.
  std::memcpy(out, random_.data() + randomUsed_, n);
  randomUsed_ += n;
}

PacketDecoder::PacketDecoder() : cipher_(makeNoneCipher()) {}

void PacketDecoder::feed(ByteView data) {
  const std::span<uint8_t> room = space(data.size());
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  commit(data.size());
}

// The span holds until the next space() or feed(), which may move or reallocate the buffer.
std::span<uint8_t> PacketDecoder::space(size_t want) {
  if (start_ == end_) start_ = end_ = 0;
  if (in_.size() - end_ < want) {
    // Only the part of a packet not yet whole moves to the front.
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Twice the read, so that the part left over from one read seldom moves.
    if (in_.size() - end_ < want) in_.resize(end_ + 2 * want);
  }
  return {in_.data() + end_, in_.size() - end_};
}

std::optional<Payload> PacketDecoder::next() {
  if (!length_) {
    if (buffered() < 4) return std::nullopt;
    uint32_t len = cipher_->packetLength(seq_, in_.data() + start_);
    const size_t block = cipher_->blockSize();
    if (len > kMaxPacketLength)
      throw Error(ErrorKind::kPacketTooLarge, "ssh: packet length exceeds the limit");
    // Five is the least possible: the padding length byte and 4 bytes of padding.
    if (len < 5 || (len + (cipher_->alignsLength() ? 4 : 0)) % block != 0)
      throw Error(ErrorKind::kProtocol, "ssh: bad packet length");
    length_ = len;
  }
  const size_t total = 4 + *length_ + cipher_->tagSize();
  if (buffered() < total) return std::nullopt;
  const uint8_t* p = in_.data() + start_;
  // Decrypted straight into the payload's own buffer: the decryption is
  // the only pass over its bytes.
  auto plain = std::make_shared_for_overwrite<uint8_t[]>(*length_);
  if (!cipher_->open(seq_, p, 4 + *length_, p + 4 + *length_, plain.get()))
    throw Error(ErrorKind::kMac, "ssh: packet integrity check failed");
  const uint8_t padding = plain[0];
  // With length 12, padding 11 leaves an empty payload and padding 12 is refused; without this
  // check the size below would wrap around.
  if (padding < 4 || size_t(padding) + 1 > *length_)
    throw Error(ErrorKind::kProtocol, "ssh: bad packet padding");
  Payload payload{plain, ByteView(plain.get() + 1, *length_ - 1 - padding)};
  start_ += total;
  length_.reset();
  ++seq_;
  ++packets_;
  bytes_ += total;
  return payload;
}

}  // namespace tolvan::ssh
