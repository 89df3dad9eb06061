/*
 * Stands between the served messenger and the channel handlers, so that one user at a time owns
 * the service's work. Each handler is registered inside a wrapper that checks the caller's access,
 * decodes the call, has admit() judge it by its kind, and runs the handler with a reply that
 * carries the ticket, if one was given. The owner and the count of live tickets share one mutex. A
 * user other than root gets past another owner only once no ticket is left and the running hook
 * reports no work.
 */
#include "service/daemon/ownership_gate.h"

#include "platform/channels/socket_channel_server.h"
#include "platform/channels/standard_codec.h"
#include "service/daemon/access_rule.h"

namespace tolvan::service {

// Shared with the tickets, so that a reply answered late can still count itself down after the
// gate is gone.
struct OwnershipGate::State {
  std::mutex mutex;
  std::optional<uid_t> owner;
  // Tickets alive now: calls admitted as starts or changes whose reply is neither answered nor
  // dropped.
  size_t inFlight = 0;
};

struct OwnershipGate::Ticket {
  explicit Ticket(std::shared_ptr<State> s) : state(std::move(s)) {}
  // Takes the state's mutex, which is not recursive: the last reference to a ticket must not be
  // dropped while that mutex is held.
  ~Ticket() {
    std::lock_guard lock(state->mutex);
    --state->inFlight;
  }
  std::shared_ptr<State> state;
};

namespace {

using channels::ByteList;

constexpr GatedCall kGated[] = {
    // An install's outcome is answered only to whoever asked for the install.
    {channels::engine_calls::kChannel, channels::engine_calls::kMissingRights, GatedCall::Kind::ownerFree},
    {channels::engine_calls::kChannel, channels::engine_calls::kInstallerStatus, GatedCall::Kind::ownerFree},
    {channels::core_calls::kChannel, channels::core_calls::kCapabilities, GatedCall::Kind::ownerFree},

    {channels::engine_calls::kChannel, channels::engine_calls::kConnect, GatedCall::Kind::starts},
    {channels::engine_calls::kChannel, channels::engine_calls::kOpenvpnConnect, GatedCall::Kind::starts},
    {channels::engine_calls::kChannel, channels::engine_calls::kWireguardConnect, GatedCall::Kind::starts},
    {channels::engine_calls::kChannel, channels::engine_calls::kWireguardSetupRoutes, GatedCall::Kind::starts},
    {channels::engine_calls::kChannel, channels::engine_calls::kTolvanConnect, GatedCall::Kind::starts},
    {channels::engine_calls::kChannel, channels::engine_calls::kHysteriaConnect, GatedCall::Kind::starts},
    {channels::engine_calls::kChannel, channels::engine_calls::kWstunnelConnect, GatedCall::Kind::starts},
    {channels::core_calls::kChannel, channels::core_calls::kConnect, GatedCall::Kind::starts},
    {channels::core_calls::kChannel, channels::core_calls::kRenew, GatedCall::Kind::starts},
    {channels::hold_calls::kChannel, channels::hold_calls::kArm, GatedCall::Kind::starts},

    {channels::engine_calls::kChannel, channels::engine_calls::kDisconnect, GatedCall::Kind::changes},
    {channels::engine_calls::kChannel, channels::engine_calls::kOpenvpnDisconnect, GatedCall::Kind::changes},
    {channels::engine_calls::kChannel, channels::engine_calls::kWireguardDisconnect, GatedCall::Kind::changes},
    {channels::engine_calls::kChannel, channels::engine_calls::kTolvanDisconnect, GatedCall::Kind::changes},
    {channels::engine_calls::kChannel, channels::engine_calls::kHysteriaDisconnect, GatedCall::Kind::changes},
    {channels::engine_calls::kChannel, channels::engine_calls::kWstunnelDisconnect, GatedCall::Kind::changes},
    {channels::engine_calls::kChannel, channels::engine_calls::kWireguardCleanupRoutes, GatedCall::Kind::changes},
    {channels::core_calls::kChannel, channels::core_calls::kDisconnect, GatedCall::Kind::changes},
    {channels::core_calls::kChannel, channels::core_calls::kBlockNotice, GatedCall::Kind::changes},
    {channels::hold_calls::kChannel, channels::hold_calls::kRelease, GatedCall::Kind::changes},
};

// Calls the table does not name read owned work: only its owner may.
GatedCall::Kind kindOf(const std::string& channel, const std::string& method) {
  // The first match wins, so of two entries for the same channel and method the later has no
  // effect.
  for (const GatedCall& call : kGated)
    if (channel == call.channel && method == call.method) return call.kind;
  return GatedCall::Kind::reads;
}

}  // namespace

OwnershipGate::OwnershipGate(channels::BinaryMessenger& served, Hooks hooks)
    : served_(served), hooks_(std::move(hooks)), state_(std::make_shared<State>()) {}

// Gives a refusal, a ticket for a start or change, or neither for a call that passes uncounted.
OwnershipGate::Admission OwnershipGate::admit(const std::string& channel, const std::string& method,
                                              uid_t caller) {
  const GatedCall::Kind kind = kindOf(channel, method);
  // Leaves before the lock, so such a call asks no hook and does not clear a former owner. Root's
  // gets the same empty admission further down.
  if (caller != 0 && kind == GatedCall::Kind::ownerFree) return {};
  // Held to the end, so two users' starts cannot both find the work unowned. The hooks run under
  // it as well and must not call owner() or end a ticket, or they would deadlock.
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (caller != 0 && s.owner && *s.owner != caller) {
    // The count covers the gap before started work shows in the running hook. If uid 1000's start
    // is unanswered, inFlight is 1 and uid 1001 is refused even though running() is still false;
    // once it is answered and nothing runs, 1001 passes.
    if (s.inFlight > 0 || (hooks_.running && hooks_.running())) {
      return {Refusal{kNotOwnerCode, kNotOwnerMessage}, nullptr};
    }
    // The owner's work has ended: what it left goes before anyone else reads.
    if (hooks_.clearTraces) hooks_.clearTraces();
    s.owner.reset();
  }
  // Root skips the check above, so its start takes ownership from whoever had it, while its change
  // leaves an existing owner in place.
  const bool starting = kind == GatedCall::Kind::starts;
  if (!starting && kind != GatedCall::Kind::changes) return {};
  // A stop, route clean-up or release with no owner is its caller's too:
  // otherwise another user's start admitted beside it could be stopped by it.
  if (starting || !s.owner) s.owner = caller;
  ++s.inFlight;
  return {std::nullopt, std::make_shared<Ticket>(state_)};
}

std::span<const GatedCall> GatedCalls() {
  return kGated;
}

// May still name a user whose work has ended: the owner is cleared only when another user's call
// finds the work over, not when the work stops.
std::optional<uid_t> OwnershipGate::owner() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner;
}

channels::BinaryReply OwnershipGate::ending(channels::BinaryReply reply,
                                            std::shared_ptr<Ticket> ticket) {
  if (!ticket) return reply;
  // Held by the reply, which ends it when answered (or dropped unanswered).
  auto held = std::make_shared<std::shared_ptr<Ticket>>(std::move(ticket));
  // Copies of this reply share the one held pointer, so answering through any of them ends the
  // ticket for all. The ticket goes after the answer is passed on, and a second answer would not
  // count down twice.
  return [reply = std::move(reply), held](std::optional<ByteList> bytes) {
    reply(std::move(bytes));
    held->reset();
  };
}

std::optional<ByteList> OwnershipGate::refuseStranger(
    const std::optional<channels::SocketPeer>& caller) {
  // A call with no socket caller passes, as does every call when no access hook is set.
  if (!caller || !hooks_.allowed || hooks_.allowed(*caller)) return std::nullopt;
  return channels::StandardMethodCodec::encodeErrorEnvelope(kNotAllowedCode, kNotAllowedMessage);
}

// Passed on unchecked: the gate judges only calls that come in to handlers.
void OwnershipGate::send(const std::string& channel, ByteList message,
                         channels::BinaryReply reply) {
  served_.send(channel, std::move(message), std::move(reply));
}

void OwnershipGate::setMessageHandler(const std::string& channel,
                                      channels::BinaryMessageHandler handler) {
  // An empty handler goes on as it is; wrapped, it would look like a set one and fail when called.
  if (!handler) return served_.setMessageHandler(channel, {});
  // The wrapper keeps a plain pointer to the gate, which must outlive the handlers it registers.
  served_.setMessageHandler(channel, [this, channel, handler = std::move(handler)](
                                         ByteList message, channels::BinaryReply reply) {
    const auto caller = channels::SocketChannelServer::currentCaller();
    if (auto refused = refuseStranger(caller)) return reply(std::move(*refused));
    // Decoded here only to learn the method's name; the handler still gets the original bytes.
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

// Makes the same checks as setMessageHandler, but hands the handler the call already decoded for
// them, so the message is decoded once.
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
    // Frees the raw bytes now, so that a large message is not held beside its decoded form while
    // the handler runs.
    ByteList().swap(message);
    // Answered here, because this handler takes only a decoded call and has no way to report the
    // failure itself.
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
