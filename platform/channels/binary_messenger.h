#pragma once

// The transport under method channels: named channels carrying byte messages,
// each answered by at most one reply.

#include <functional>
#include <optional>
#include <string>

#include "platform/channels/standard_codec.h"

namespace tolvan::channels {

// The reply to one message; std::nullopt when no handler serves the channel.
using BinaryReply = std::function<void(std::optional<ByteList> reply)>;

// Serves one channel. `reply` may be called from any thread, once.
using BinaryMessageHandler = std::function<void(ByteList message, BinaryReply reply)>;
// Serves one channel's method calls, decoded already.
using DecodedCallHandler = std::function<void(MethodCall call, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message; `reply` (optional) runs later on the sender's thread,
  // never from inside this call.
  virtual void send(const std::string& channel, ByteList message, BinaryReply reply) = 0;

  // Installs or, with an empty handler, removes the handler of a channel.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;

  // A messenger that decodes each call itself before any handler sees it
  // (the service's owner check reads the method) takes a method channel's
  // handler here, so that no call is decoded twice; it answers undecodable
  // calls itself. False when it does not, and a message handler is set instead.
  virtual bool setDecodedCallHandler(const std::string& channel, DecodedCallHandler handler) {
    (void)channel;
    (void)handler;
    return false;
  }
};

}  // namespace tolvan::channels
