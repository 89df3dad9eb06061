#pragma once

// Binds the service's owned work to the user who started it. The first
// local user who starts something (an engine, the core's tunnel, a route,
// the reconnect hold), or stops something while nobody owns it, owns the
// service; while they do, every other user's
// call on its channels is refused, so that no one stops, reads or replaces
// another user's tunnel. Root may do anything, and what root starts is
// root's. The owner stays the owner while any of its start, stop, route or
// hold calls is in flight (from the check until its engine answers) and
// while anything of it runs; only then may another user's call end the
// ownership, and before that call is served the previous owner's traces
// (diagnostics, blocked-site events) are cleared.
//
// The daemon registers its handlers on the gate, which registers them,
// wrapped, on the socket's server.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/service_calls.h"
#include "platform/channels/socket_channel_server.h"

namespace tolvan::service {

inline constexpr const char* kNotOwnerCode = channels::refusal::kNotOwner;
inline constexpr const char* kNotOwnerMessage =
    "Another user's VPN connection is running; only that user or an administrator can read or stop "
    "it.";

// How the gate treats a call of the privileged channels: a question that
// tells nothing of anyone's tunnel, a start of owned work, a change of it
// (stops, route clean-ups), or, for every call the table does not name, a
// read of owned work.
struct GatedCall {
  enum class Kind { ownerFree, starts, changes, reads };
  const char* channel;
  const char* method;
  Kind kind;
};
// The calls that are not reads.
std::span<const GatedCall> GatedCalls();

class OwnershipGate final : public channels::BinaryMessenger {
 public:
  struct Hooks {
    // Whether anything owned still runs.
    std::function<bool()> running;
    // Clears what the ended work left for its owner to read.
    std::function<void()> clearTraces;
    // Whether the caller may use the service at all; none: everyone may.
    std::function<bool(const channels::SocketPeer&)> allowed;
  };
  OwnershipGate(channels::BinaryMessenger& served, Hooks hooks);

  struct Refusal {
    std::string code;
    std::string message;
  };
  // A call of owned work keeps its owner while its ticket lives.
  struct Ticket;
  struct Admission {
    std::optional<Refusal> refusal;
    std::shared_ptr<Ticket> ticket;
  };
  Admission admit(const std::string& channel, const std::string& method, uid_t caller);
  std::optional<uid_t> owner() const;

  void send(const std::string& channel, channels::ByteList message,
            channels::BinaryReply reply) override;
  void setMessageHandler(const std::string& channel,
                         channels::BinaryMessageHandler handler) override;
  // Each call is decoded once, within the bounds of what calls carry, and
  // that decode serves both the check and the handler.
  bool setDecodedCallHandler(const std::string& channel,
                             channels::DecodedCallHandler handler) override;

  struct State;

 private:
  // The refusal of a caller outside the access rule, before any decode.
  std::optional<channels::ByteList> refuseStranger(
      const std::optional<channels::SocketPeer>& caller);

  // The reply that ends the call's ticket once answered.
  static channels::BinaryReply ending(channels::BinaryReply reply, std::shared_ptr<Ticket> ticket);

  channels::BinaryMessenger& served_;
  Hooks hooks_;
  // Shared with the tickets, which may end after the gate.
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::service
