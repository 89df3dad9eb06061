#include "service/daemon/ownership_gate.h"

#include <set>

#include "platform/channels/socket_channel_server.h"
#include "platform/channels/standard_codec.h"
#include "service/daemon/access_rule.h"
#include "service/driver/orvix_driver.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/reconnect_hold.h"

namespace tolvan::service {

struct OwnershipGate::State {
  std::mutex mutex;
  std::optional<uid_t> owner;
  size_t inFlight = 0;
};

struct OwnershipGate::Ticket {
  explicit Ticket(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Ticket() {
    std::lock_guard lock(state->mutex);
    --state->inFlight;
  }
  std::shared_ptr<State> state;
};

namespace {

using channels::ByteList;

// Questions that tell nothing of anyone's tunnel.
bool harmless(const std::string& channel, const std::string& method) {
  // An install's outcome is answered only to whoever asked for the install.
  return (channel == VpnBridge::kVpnChannel && (method == "missingRights" || method == "installerStatus")) ||
         (channel == OrvixDriver::kChannel && method == "capabilities");
}

// Calls that start owned work: the caller becomes its owner.
bool starts(const std::string& channel, const std::string& method) {
  if (channel == VpnBridge::kVpnChannel) {
    static const std::set<std::string> kStarts = {
        "connect",       "openvpnConnect",  "wireguardConnect", "wireguardSetupRoutes",
        "tolvanConnect", "hysteriaConnect", "wstunnelConnect"};
    return kStarts.count(method) != 0;
  }
  if (channel == OrvixDriver::kChannel) return method == "connect" || method == "renew";
  if (channel == ReconnectHold::kChannel) return method == "arm";
  return false;
}

// Calls that change owned work without starting it: stops, route clean-ups.
bool changes(const std::string& channel, const std::string& method) {
  if (channel == VpnBridge::kVpnChannel) {
    static const std::set<std::string> kChanges = {
        "disconnect",         "openvpnDisconnect",  "wireguardDisconnect",   "tolvanDisconnect",
        "hysteriaDisconnect", "wstunnelDisconnect", "wireguardCleanupRoutes"};
    return kChanges.count(method) != 0;
  }
  if (channel == OrvixDriver::kChannel) return method == "disconnect" || method == "blockNotice";
  if (channel == ReconnectHold::kChannel) return method == "release";
  return false;
}

}  // namespace

OwnershipGate::OwnershipGate(channels::BinaryMessenger& served, Hooks hooks)
    : served_(served), hooks_(std::move(hooks)), state_(std::make_shared<State>()) {}

OwnershipGate::Admission OwnershipGate::admit(const std::string& channel, const std::string& method,
                                              uid_t caller) {
  if (caller != 0 && harmless(channel, method)) return {};
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (caller != 0 && s.owner && *s.owner != caller) {
    if (s.inFlight > 0 || (hooks_.running && hooks_.running())) {
      return {Refusal{kNotOwnerCode, kNotOwnerMessage}, nullptr};
    }
    // The owner's work has ended: what it left goes before anyone else reads.
    if (hooks_.clearTraces) hooks_.clearTraces();
    s.owner.reset();
  }
  const bool starting = starts(channel, method);
  if (!starting && !changes(channel, method)) return {};
  // A stop, route clean-up or release with no owner is its caller's too:
  // otherwise another user's start admitted beside it could be stopped by it.
  if (starting || !s.owner) s.owner = caller;
  ++s.inFlight;
  return {std::nullopt, std::make_shared<Ticket>(state_)};
}

std::optional<uid_t> OwnershipGate::owner() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner;
}

channels::BinaryReply OwnershipGate::ending(channels::BinaryReply reply,
                                            std::shared_ptr<Ticket> ticket) {
  if (!ticket) return reply;
  // Held by the reply, which ends it when answered (or dropped unanswered).
  auto held = std::make_shared<std::shared_ptr<Ticket>>(std::move(ticket));
  return [reply = std::move(reply), held](std::optional<ByteList> bytes) {
    reply(std::move(bytes));
    held->reset();
  };
}

std::optional<ByteList> OwnershipGate::refuseStranger(
    const std::optional<channels::SocketPeer>& caller) {
  if (!caller || !hooks_.allowed || hooks_.allowed(*caller)) return std::nullopt;
  return channels::StandardMethodCodec::encodeErrorEnvelope(kNotAllowedCode, kNotAllowedMessage);
}

void OwnershipGate::send(const std::string& channel, ByteList message,
                         channels::BinaryReply reply) {
  served_.send(channel, std::move(message), std::move(reply));
}

void OwnershipGate::setMessageHandler(const std::string& channel,
                                      channels::BinaryMessageHandler handler) {
  if (!handler) return served_.setMessageHandler(channel, {});
  served_.setMessageHandler(channel, [this, channel, handler = std::move(handler)](
                                         ByteList message, channels::BinaryReply reply) {
    const auto caller = channels::SocketChannelServer::currentCaller();
    if (auto refused = refuseStranger(caller)) return reply(std::move(*refused));
    const auto call =
        channels::StandardMethodCodec::decodeMethodCall(message, channels::kCallLimits);
    // Undecodable calls go on: the handler answers them with its decode error.
    std::shared_ptr<Ticket> ticket;
    if (caller && call) {
      auto admission = admit(channel, call.value().method, caller->uid);
      if (admission.refusal) {
        return reply(channels::StandardMethodCodec::encodeErrorEnvelope(
            admission.refusal->code, admission.refusal->message));
      }
      ticket = std::move(admission.ticket);
    }
    handler(std::move(message), ending(std::move(reply), std::move(ticket)));
  });
}

bool OwnershipGate::setDecodedCallHandler(const std::string& channel,
                                          channels::DecodedCallHandler handler) {
  if (!handler) {
    served_.setMessageHandler(channel, {});
    return true;
  }
  served_.setMessageHandler(channel, [this, channel, handler = std::move(handler)](
                                         ByteList message, channels::BinaryReply reply) {
    const auto caller = channels::SocketChannelServer::currentCaller();
    if (auto refused = refuseStranger(caller)) return reply(std::move(*refused));
    auto call = channels::StandardMethodCodec::decodeMethodCall(message, channels::kCallLimits);
    ByteList().swap(message);
    if (!call) {
      return reply(
          channels::StandardMethodCodec::encodeErrorEnvelope("DECODE_ERROR", call.error()));
    }
    std::shared_ptr<Ticket> ticket;
    if (caller) {
      auto admission = admit(channel, call.value().method, caller->uid);
      if (admission.refusal) {
        return reply(channels::StandardMethodCodec::encodeErrorEnvelope(
            admission.refusal->code, admission.refusal->message));
      }
      ticket = std::move(admission.ticket);
    }
    handler(std::move(call).value(), ending(std::move(reply), std::move(ticket)));
  });
  return true;
}

}  // namespace tolvan::service
