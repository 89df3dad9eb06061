/*
 * Lets one user at a time hold the service's work. setMessageHandler() wraps a handler so that a
 * decodable call from a known socket caller first passes admit(); a refusal is answered at once
 * and the handler never sees the call. The owner is released lazily: nothing clears owner_ when
 * the work ends, but the next checked call from another user asks running_ and drops the owner if
 * nothing runs.
 */
#include "runner/daemon/ownership_gate.h"

#include <set>

#include "platform/channels/socket_channel_server.h"
#include "platform/channels/standard_codec.h"
#include "runner/bridge/orvix_driver.h"
#include "runner/bridge/vpn_bridge.h"
#include "runner/netctl/reconnect_hold.h"

namespace tolvan::runner {

namespace {

using channels::ByteList;

// Questions that tell nothing of anyone's tunnel.
bool harmless(const std::string& channel, const std::string& method) {
  return (channel == VpnBridge::kVpnChannel && method == "missingRights") ||
         (channel == OrvixDriver::kChannel && method == "capabilities");
}

// Calls that start owned work: the caller becomes its owner.
bool starts(const std::string& channel, const std::string& method) {
  if (channel == VpnBridge::kVpnChannel) {
    static const std::set<std::string> kStarts = {
        "connect",         "openvpnConnect",  "wireguardConnect", "wireguardSetupRoutes",
        "tolvanConnect",   "hysteriaConnect", "wstunnelConnect"};
    return kStarts.count(method) != 0;
  }
  if (channel == OrvixDriver::kChannel) return method == "connect" || method == "renew";
  if (channel == ReconnectHold::kChannel) return method == "arm";
  return false;
}

}  // namespace

OwnershipGate::OwnershipGate(channels::BinaryMessenger& served, std::function<bool()> running)
    : served_(served), running_(std::move(running)) {}

std::optional<OwnershipGate::Refusal> OwnershipGate::admit(const std::string& channel,
                                                           const std::string& method,
                                                           uid_t caller) {
  if (caller == 0) return std::nullopt;
  if (harmless(channel, method)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // With uid 1000 as owner, a call from 1001 asks running_: true refuses it, false clears owner_
  // and 1001 may claim the service. This happens under mutex_, so running_ must not call admit()
  // or owner().
  if (owner_ && *owner_ != caller && !running_()) owner_.reset();
  if (owner_ && *owner_ != caller) return Refusal{kNotOwnerCode, kNotOwnerMessage};
  // Claimed before the handler runs. If the start then fails, the claim lapses at another user's
  // next call, once running_ says no.
  if (starts(channel, method)) owner_ = caller;
  return std::nullopt;
}

std::optional<uid_t> OwnershipGate::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

void OwnershipGate::send(const std::string& channel, ByteList message,
                         channels::BinaryReply reply) {
  served_.send(channel, std::move(message), std::move(reply));
}

void OwnershipGate::setMessageHandler(const std::string& channel,
                                      channels::BinaryMessageHandler handler) {
  // An empty handler is passed on unwrapped: inside the wrapper it would look like a real one to
  // served_.
  if (!handler) return served_.setMessageHandler(channel, {});
  // The wrapper keeps this, so the gate must outlive its handlers on served_.
  served_.setMessageHandler(
      channel, [this, channel, handler = std::move(handler)](ByteList message,
                                                            channels::BinaryReply reply) {
        const auto caller = channels::SocketChannelServer::currentCaller();
        const auto call = channels::StandardMethodCodec::decodeMethodCall(message);
        // Undecodable calls go on: the handler answers them with its decode error.
        if (caller && call) {
          if (auto refused = admit(channel, call.value().method, caller->uid)) {
            return reply(channels::StandardMethodCodec::encodeErrorEnvelope(
                refused->code, refused->message));
          }
        }
        handler(std::move(message), std::move(reply));
      });
}

}  // namespace tolvan::runner
