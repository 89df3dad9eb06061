#include "platform/channels/socket_frames.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tolvan::channels {

namespace {

enum FrameKind : int32_t { kCall = 1, kReply = 2, kEvent = 3 };

EncodableValue frameValue(const Frame& frame) {
  if (const auto* call = std::get_if<CallFrame>(&frame)) {
    return EncodableList{int32_t{kCall}, call->id, call->channel, call->message};
  }
  if (const auto* reply = std::get_if<ReplyFrame>(&frame)) {
    EncodableValue bytes;
    if (reply->reply) bytes = *reply->reply;
    return EncodableList{int32_t{kReply}, reply->id, std::move(bytes)};
  }
  const auto& event = std::get<EventFrame>(frame);
  return EncodableList{int32_t{kEvent}, event.channel, event.message};
}

std::optional<Frame> frameFrom(const EncodableValue& value) {
  const auto* list = value.getIf<EncodableList>();
  if (list == nullptr || list->empty() || !(*list)[0].is<int32_t>()) return std::nullopt;
  const auto& f = *list;
  switch (std::get<int32_t>(f[0])) {
    case kCall:
      if (f.size() != 4 || !f[1].is<int64_t>() || !f[2].is<std::string>() || !f[3].is<ByteList>()) {
        return std::nullopt;
      }
      return CallFrame{std::get<int64_t>(f[1]), std::get<std::string>(f[2]),
                       std::get<ByteList>(f[3])};
    case kReply:
      if (f.size() != 3 || !f[1].is<int64_t>() || !(f[2].isNull() || f[2].is<ByteList>())) {
        return std::nullopt;
      }
      return ReplyFrame{std::get<int64_t>(f[1]),
                        f[2].isNull() ? std::nullopt
                                      : std::optional<ByteList>(std::get<ByteList>(f[2]))};
    case kEvent:
      if (f.size() != 3 || !f[1].is<std::string>() || !f[2].is<ByteList>()) return std::nullopt;
      return EventFrame{std::get<std::string>(f[1]), std::get<ByteList>(f[2])};
    default:
      return std::nullopt;
  }
}

}  // namespace

void appendFrame(const Frame& frame, ByteList& out) {
  const size_t start = out.size();
  out.resize(start + 4);
  StandardCodec::encodeTo(frameValue(frame), out);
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
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Frame> FrameReader::next() {
  if (!error_.empty()) return std::nullopt;
  const size_t available = buffer_.size() - pos_;
  if (available < 4) return std::nullopt;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= uint32_t{buffer_[pos_ + i]} << (8 * i);
  if (size > max_) {
    error_ = "a frame of " + std::to_string(size) + " bytes is over the limit of " +
             std::to_string(max_);
    return std::nullopt;
  }
  if (available - 4 < size) return std::nullopt;
  const ByteSpan body(buffer_.data() + pos_ + 4, size);
  pos_ += 4 + size;
  auto value = StandardCodec::decode(body);
  if (!value) {
    error_ = "a malformed frame: " + value.error();
    return std::nullopt;
  }
  auto frame = frameFrom(value.value());
  if (!frame) error_ = "a frame of no known form";
  return frame;
}

bool readIntoFrames(int fd, FrameReader& reader, size_t budget) {
  uint8_t buffer[64 * 1024];
  while (budget > 0) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, budget), 0);
    if (n > 0) {
      reader.append(buffer, static_cast<size_t>(n));
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return false;
}

}  // namespace tolvan::channels
