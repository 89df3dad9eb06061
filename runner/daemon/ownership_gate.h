#pragma once

// Binds the service's owned work to the user who started it. The first
// local user who starts something (an engine, the core's tunnel, the
// reconnect hold) owns the service until nothing of it runs any more; while
// they do, every other user's call on its channels is refused, so that no
// one stops, reads or replaces another user's tunnel. Root may do anything.
//
// The daemon registers its handlers on the gate, which registers them,
// wrapped, on the socket's server.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/channels/binary_messenger.h"

namespace tolvan::runner {

inline constexpr const char* kNotOwnerCode = "NOT_OWNER";
inline constexpr const char* kNotOwnerMessage =
    "Another user's VPN connection is running; only that user or an administrator can read or stop "
    "it.";

class OwnershipGate final : public channels::BinaryMessenger {
 public:
  // `running` tells whether anything owned still runs; `served` carries the calls.
  OwnershipGate(channels::BinaryMessenger& served, std::function<bool()> running);

  // Nullopt to allow; else the error code and message to answer with.
  struct Refusal {
    std::string code;
    std::string message;
  };
  std::optional<Refusal> admit(const std::string& channel, const std::string& method, uid_t caller);
  std::optional<uid_t> owner() const;

  void send(const std::string& channel, channels::ByteList message,
            channels::BinaryReply reply) override;
  void setMessageHandler(const std::string& channel,
                         channels::BinaryMessageHandler handler) override;

 private:
  channels::BinaryMessenger& served_;
  std::function<bool()> running_;
  mutable std::mutex mutex_;
  std::optional<uid_t> owner_;
};

}  // namespace tolvan::runner
