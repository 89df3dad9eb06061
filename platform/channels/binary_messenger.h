#pragma once

// The transport under method channels: named channels carrying byte messages,
// each answered by at most one reply.

#include <functional>
#include <optional>
#include <string>

#include "platform/channels/encodable_value.h"

namespace tolvan::channels {

// The reply to one message; std::nullopt when no handler serves the channel.
using BinaryReply = std::function<void(std::optional<ByteList> reply)>;

// Serves one channel. `reply` may be called from any thread, once.
using BinaryMessageHandler = std::function<void(ByteList message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message; `reply` (optional) runs later on the sender's thread,
  // never from inside this call.
  virtual void send(const std::string& channel, ByteList message, BinaryReply reply) = 0;

  // Installs or, with an empty handler, removes the handler of a channel.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace tolvan::channels
