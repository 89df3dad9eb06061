/*
 * Turns frames into bytes and a byte stream back into frames, each a 4-byte little-endian size
 * followed by a list in the standard codec. readIntoFrames moves socket data into
 * FrameReader::append, and the caller then calls next until it yields nothing. next parses with
 * BodyReader, which knows just the four frame forms and can judge a frame from its first bytes.
 * The first error is final: from then on append ignores data and next returns nothing.
 */
#include "platform/channels/socket_frames.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text/utf8.h"

namespace tolvan::channels {

namespace {

// These numbers travel as the first item of each frame's list, so both ends must agree on them.
enum FrameKind : int32_t { kCall = 1, kReply = 2, kEvent = 3, kPing = 4 };
// The codec's tags that frames use.
enum FrameTag : uint8_t {
  kNullTag = 0,
  kInt32Tag = 3,
  kInt64Tag = 4,
  kStringTag = 6,
  kBytesTag = 7,
  kListTag = 11
};

// Builds the lists BodyReader::read expects: [1, id, channel, bytes], [2, id, bytes or null], [3,
// channel, bytes] and [4]. A change to one form has to be made in both places.
EncodableValue frameValue(const Frame& frame) {
  if (const auto* call = std::get_if<CallFrame>(&frame)) {
    return EncodableList{int32_t{kCall}, call->id, call->channel, call->message};
  }
  if (const auto* reply = std::get_if<ReplyFrame>(&frame)) {
    // Stays null when there is no reply, which the reader keeps apart from a reply of zero bytes.
    EncodableValue bytes;
    if (reply->reply) bytes = *reply->reply;
    return EncodableList{int32_t{kReply}, reply->id, std::move(bytes)};
  }
  if (std::holds_alternative<PingFrame>(frame)) return EncodableList{int32_t{kPing}};
  const auto& event = std::get<EventFrame>(frame);
  return EncodableList{int32_t{kEvent}, event.channel, event.message};
}

// `bad` is final, as no further bytes could mend the frame; `more` asks for another try once more
// has arrived.
enum class Shape { sound, more, bad };

// Reads a body of `size` bytes by the frames' fixed shape from what of it
// has arrived (`bytes`, a prefix while the frame is not whole). The head is
// everything before the message's bytes: `sound` once it checks out, with
// the frame in `out` when the body is whole; `more` when the prefix ends
// before the head does.
class BodyReader {
 public:
  BodyReader(ByteSpan bytes, size_t size) : bytes_(bytes), size_(size) {}

  Shape read(std::optional<Frame>* out) {
    uint8_t count = 0;
    int32_t kind = 0;
    // A ping's whole body is 11, 1, 3, 4, 0, 0, 0: list tag, count, int32 tag and the kind in four
    // bytes. The count is read as one byte, enough since no form has over four items.
    if (auto s = tag(kListTag); s != Shape::sound) return s;
    if (auto s = byte(count); s != Shape::sound) return s;
    if (auto s = tag(kInt32Tag); s != Shape::sound) return s;
    if (auto s = raw(kind); s != Shape::sound) return s;
    int64_t id = 0;
    std::string channel;
    switch (kind) {
      case kPing:
        if (count != 1 || pos_ != size_) return Shape::bad;
        if (out) *out = PingFrame{};
        return Shape::sound;
      case kCall:
        if (count != 4) return Shape::bad;
        if (auto s = idField(id); s != Shape::sound) return s;
        if (auto s = channelField(channel); s != Shape::sound) return s;
        return bytesTail(
            [&](ByteList message) {
              *out = CallFrame{id, std::move(channel), std::move(message)};
            },
            out != nullptr);
      case kEvent:
        if (count != 3) return Shape::bad;
        if (auto s = channelField(channel); s != Shape::sound) return s;
        return bytesTail(
            [&](ByteList message) {
              *out = EventFrame{std::move(channel), std::move(message)};
            },
            out != nullptr);
      case kReply: {
        if (count != 3) return Shape::bad;
        if (auto s = idField(id); s != Shape::sound) return s;
        if (!has(1)) return Shape::more;
        // Null must be the last byte of the body; anything else here has to be a byte list.
        if (bytes_[pos_] == kNullTag) {
          if (++pos_ != size_) return Shape::bad;
          if (out) *out = ReplyFrame{id, std::nullopt};
          return Shape::sound;
        }
        return bytesTail(
            [&](ByteList reply) {
              *out = ReplyFrame{id, std::move(reply)};
            },
            out != nullptr);
      }
      default:
        return Shape::bad;
    }
  }

 private:
  // pos_ never passes the end of bytes_, so the subtraction cannot wrap.
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }

  Shape byte(uint8_t& value) {
    // The declared size is tested before what has arrived: a field that runs past the body is
    // wrong however long one waits. raw and channelField keep the same order.
    if (pos_ >= size_) return Shape::bad;
    if (!has(1)) return Shape::more;
    value = bytes_[pos_++];
    return Shape::sound;
  }
  Shape tag(uint8_t expected) {
    uint8_t value = 0;
    if (auto s = byte(value); s != Shape::sound) return s;
    return value == expected ? Shape::sound : Shape::bad;
  }
  template <typename T>
  Shape raw(T& value) {
    if (size_ - pos_ < sizeof(T)) return Shape::bad;
    if (!has(sizeof(T))) return Shape::more;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return Shape::sound;
  }
  // The codec's canonical LEB128 size, at most 2^32 - 1.
  Shape sizeField(uint32_t& value) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = 0;
      if (auto s = byte(b); s != Shape::sound) return s;
      // The fifth byte can supply only the top four of 32 bits. Refusing its upper half also
      // refuses a continuation bit, so the loop ends after five bytes at most.
      if (shift == 28 && (b & 0xf0) != 0) return Shape::bad;
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        // Only the shortest form is accepted: 0xac 0x02 gives 44 + 256 = 300, but 0x85 0x00, a
        // longer way to write 5, is refused.
        if (b == 0 && shift > 0) return Shape::bad;
        break;
      }
    }
    value = static_cast<uint32_t>(v);
    return Shape::sound;
  }
  Shape idField(int64_t& id) {
    if (auto s = tag(kInt64Tag); s != Shape::sound) return s;
    return raw(id);
  }
  Shape channelField(std::string& channel) {
    uint32_t length = 0;
    if (auto s = tag(kStringTag); s != Shape::sound) return s;
    if (auto s = sizeField(length); s != Shape::sound) return s;
    // Judged from the length alone, so an oversized name fails before its bytes are waited for.
    if (length > kMaxChannelNameBytes || length > size_ - pos_) return Shape::bad;
    if (!has(length)) return Shape::more;
    const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
    if (!text::isValidUtf8(text)) return Shape::bad;
    channel.assign(text);
    pos_ += length;
    return Shape::sound;
  }
  // The message's bytes, which end the body exactly.
  template <typename Take>
  Shape bytesTail(Take take, bool wanted) {
    uint32_t length = 0;
    if (auto s = tag(kBytesTag); s != Shape::sound) return s;
    if (auto s = sizeField(length); s != Shape::sound) return s;
    if (length != size_ - pos_) return Shape::bad;
    // When only the head is being checked, the message may still be incomplete and `out` is null,
    // so `take` must not run.
    if (!wanted) return Shape::sound;
    // Relies on the body being whole, which next ensures by passing `out` only then. The copy lets
    // the frame outlive the reader's buffer.
    take(ByteList(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end()));
    pos_ = size_;
    return Shape::sound;
  }

  ByteSpan bytes_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

void appendFrame(const Frame& frame, ByteList& out) {
  const size_t start = out.size();
  out.resize(start + 4);
  StandardCodec::encodeTo(frameValue(frame), out);
  // The size is known only after encoding, so it is filled into the four bytes reserved above. A
  // ping appended to an empty buffer makes 11 bytes, and 11 - 0 - 4 = 7 is written as 7, 0, 0, 0.
  const auto size = static_cast<uint32_t>(out.size() - start - 4);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<uint8_t>(size >> (8 * i));
}

void FrameReader::append(const uint8_t* data, size_t size) {
  if (!error_.empty()) return;
  // Drop what was consumed before growing, so a long stream does not pile up.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16)) {
    // Shifts the unread rest to the front, but only after more than 65536 consumed bytes, so that
    // small frames do not cause a move each time.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Frame> FrameReader::next() {
  // An empty result means either that more bytes are needed or that the stream is broken; the
  // caller tells them apart by error().
  if (!error_.empty()) return std::nullopt;
  const size_t available = buffer_.size() - pos_;
  if (available < 4) return std::nullopt;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= uint32_t{buffer_[pos_ + i]} << (8 * i);
  // Checked from the size field alone, so a frame over the limit fails before its body is
  // collected.
  if (size > max_) {
    error_ = "a frame of " + std::to_string(size) + " bytes is over the limit of " +
             std::to_string(max_);
    return std::nullopt;
  }
  const size_t arrived = std::min<size_t>(available - 4, size);
  const ByteSpan body(buffer_.data() + pos_ + 4, arrived);
  if (arrived < size) {
    // The head is judged as soon as it is here, not once the bulk came.
    if (!headChecked_) {
      const Shape shape = BodyReader(body, size).read(nullptr);
      if (shape == Shape::bad) error_ = "a frame of no known form";
      // Remembered so that later chunks of a large message do not parse the head again; reset
      // below when the frame is complete.
      headChecked_ = shape == Shape::sound;
    }
    return std::nullopt;
  }
  std::optional<Frame> frame;
  const Shape shape = BodyReader(body, size).read(&frame);
  pos_ += 4 + size;
  headChecked_ = false;
  if (shape != Shape::sound || !frame) {
    error_ = "a frame of no known form";
    return std::nullopt;
  }
  return frame;
}

bool readIntoFrames(int fd, FrameReader& reader, size_t budget) {
  uint8_t buffer[64 * 1024];
  while (budget > 0) {
    // No MSG_DONTWAIT is passed, so the descriptor must be non-blocking, or the loop would wait
    // here for the peer.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, budget), 0);
    if (n > 0) {
      reader.append(buffer, static_cast<size_t>(n));
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True means the stream has ended or failed. False means nothing more to read for now or,
    // after the loop, that the budget is used up and data may still be waiting.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return false;
}

}  // namespace tolvan::channels
