#pragma once

// The failures a method call can end in, as exceptions for coroutine callers.

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::channels {

// The handler answered with an error.
class PlatformException : public std::runtime_error {
 public:
  PlatformException(std::string code, std::optional<std::string> message,
                    EncodableValue details = {})
      : std::runtime_error(code + (message ? ": " + *message : std::string())),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const EncodableValue& details() const { return details_; }

 private:
  std::string code_;
  std::optional<std::string> message_;
  EncodableValue details_;
};

// No handler serves the channel, or its handler does not serve the method.
class MissingPluginException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply's bytes were malformed.
class ChannelDecodeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws the exception that matches a failed response; returns on success.
inline void throwIfFailed(const MethodResponse& response, const std::string& channel,
                          const std::string& method) {
  using Kind = MethodResponse::Kind;
  switch (response.kind) {
    case Kind::success:
      return;
    case Kind::error:
      throw PlatformException(response.code, response.message, response.details);
    case Kind::notImplemented:
    case Kind::missingPlugin:
      throw MissingPluginException("No implementation found for method " + method + " on channel " +
                                   channel);
    case Kind::decodeError:
      throw ChannelDecodeException("Malformed reply to " + method + " on channel " + channel +
                                   ": " + response.message.value_or(""));
  }
}

}  // namespace tolvan::channels
