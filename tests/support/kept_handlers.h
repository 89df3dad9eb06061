#pragma once

// A messenger that only keeps the handlers set on it, for a test or fuzz
// target that calls them as the socket's server would (under the owner
// check, the check's wrapped handlers). What it is asked to send is
// answered with no handler.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/channels/binary_messenger.h"

namespace tolvan::test {

struct KeptHandlers : channels::BinaryMessenger {
  std::map<std::string, channels::BinaryMessageHandler> handlers;
  void send(const std::string&, channels::ByteList, channels::BinaryReply reply) override {
    if (reply) reply(std::nullopt);
  }
  void setMessageHandler(const std::string& channel,
                         channels::BinaryMessageHandler handler) override {
    handlers[channel] = std::move(handler);
  }
};

}  // namespace tolvan::test
