#pragma once

// The frames that carry method channels over a stream socket between the
// window and the privileged service. Each frame is a 4-byte little-endian
// body size (at most kMaxFrameBytes) and a body that is one standard-codec
// list, so that the codec's own checks guard every field:
//
//   [1, id, channel, message]   a call, answered by the reply of the same id
//   [2, id, reply]              a reply: bytes, or null when no handler serves the channel
//   [3, channel, message]       an event from the service, unanswered
//   [4]                         a ping: the window's sign of life, unanswered
//
// The reader never trusts its peer: a size over the cap or a body that is not
// one of these is an error after which the stream is unusable. A body is read
// by its fixed shape, never by the codec's general decoder, and its head is
// checked as soon as it arrives, so a frame of the wrong shape is refused
// before its bulk is taken in; the message inside stays bytes for the
// handler's own (bounded) decode.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/channels/standard_codec.h"

namespace tolvan::channels {

// Far above any configuration or reply the channels carry.
inline constexpr uint32_t kMaxFrameBytes = 16u << 20;
// Longer channel names are refused: every channel's name is far shorter.
inline constexpr size_t kMaxChannelNameBytes = 256;
// The event a refused peer is sent before its connection closes: an error
// envelope with the refusal's code and words.
inline constexpr const char* kRefusalChannel = "tolvan.service/refused";
// What one wake-up of an event loop reads from one socket at most.
inline constexpr size_t kReadBudgetBytes = 1u << 20;

struct CallFrame {
  int64_t id = 0;
  std::string channel;
  ByteList message;
};
struct ReplyFrame {
  int64_t id = 0;
  std::optional<ByteList> reply;
};
struct EventFrame {
  std::string channel;
  ByteList message;
};
struct PingFrame {};
using Frame = std::variant<CallFrame, ReplyFrame, EventFrame, PingFrame>;

// Appends the frame, size prefix included, to `out`.
void appendFrame(const Frame& frame, ByteList& out);

// Cuts frames out of the bytes of one stream as they arrive.
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrameBytes = kMaxFrameBytes) : max_(maxFrameBytes) {}

  void append(const uint8_t* data, size_t size);
  // The next whole frame, nullopt when more bytes are needed or after an error.
  std::optional<Frame> next();
  // Why the stream was refused; empty while it is sound.
  const std::string& error() const { return error_; }
  // Bytes of a frame begun but not yet whole.
  bool midFrame() const { return pos_ < buffer_.size(); }
  // The bytes held and not yet cut into frames.
  size_t buffered() const { return buffer_.size() - pos_; }

 private:
  uint32_t max_;
  // Whether the head of the frame at pos_ passed its check.
  bool headChecked_ = false;
  ByteList buffer_;
  size_t pos_ = 0;
  std::string error_;
};

// Reads what the non-blocking stream socket `fd` holds into `reader`, at most
// `budget` bytes: a peer that never pauses leaves the loop to the others, and
// the socket's level-triggered notifier calls again for the rest. True when
// the peer ended the stream or it failed; the frames read before that stay in
// `reader`.
bool readIntoFrames(int fd, FrameReader& reader, size_t budget = kReadBudgetBytes);

}  // namespace tolvan::channels
