// The ports a service's protocols listen on: the per-protocol record, the
// state of a service, the body of a change request and a refused change.
// PortProto, PortSlot and PortPlan are the protocols-and-ports pages' edit
// model; they live here with the records that build them.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

enum class PortProto { tcp, udp };

struct PortSlot {
  std::int64_t port = 0;
  std::int64_t end = 0;           // the last port of a range; equal to `port` for one port
  std::vector<PortProto> protos;  // ordered, each once
  bool fixed = false;

  // Port, end and the set of transports; `fixed` does not count.
  bool operator==(const PortSlot& other) const;

  bool carries(PortProto proto) const;
  // The same width and transports, starting at `p`.
  PortSlot moveTo(std::int64_t p) const;
  // They share a transport and their ranges meet.
  bool overlaps(const PortSlot& other) const;
  std::string portLabel() const;   // "443" or "20000–20010"
  std::string protoLabel() const;  // "UDP", "TCP" or "UDP + TCP"
};

// In wire order; the wire key of each is its name.
enum class ProtocolKind {
  orvix,
  tolvan,
  vless,
  vlessXhttp,
  hysteria,
  wireguard,
  openvpn,
  shadowsocks,
  vmess,
  lightway,
  ikev2,
};

std::string protocolKindKey(ProtocolKind kind);
// What every ports screen calls the protocol.
std::string protocolKindDisplayName(ProtocolKind kind);
// The service named when a move collides with a protocol the service does not offer.
std::string notOfferedServiceName(ProtocolKind kind);
// The kind whose wire key equals the text exactly.
std::optional<ProtocolKind> protocolKindFromKey(const std::optional<std::string>& key);

struct ProtocolPorts {
  ProtocolKind kind = ProtocolKind::orvix;
  std::vector<PortSlot> defaults;
  std::vector<PortSlot> slots;
  std::vector<std::int64_t> fallback;
  bool primary = false;  // the own protocol, tolvan and vless, shown in their own group
  bool offered = true;

  // Every current slot is fixed; no slots count as locked.
  bool locked() const;
  // Some current slot differs from its default, or there are extra slots.
  bool isCustom() const;
  // A copy whose slot at `index` is `slot`; an index at or past the end appends.
  ProtocolPorts withSlot(size_t index, const PortSlot& slot) const;
  // A copy whose current slots are the defaults.
  ProtocolPorts withoutExtraSlot() const;

  bool operator==(const ProtocolPorts&) const = default;
};

// None without a known "protocol" or without any slot.
std::optional<ProtocolPorts> protocolPortsFromJson(const Json& json);

// One slot of a plan that differs from a base plan: `from` is none for an
// added slot, `to` none for a removed one.
struct PortChange {
  ProtocolKind kind = ProtocolKind::orvix;
  std::optional<PortSlot> from;
  std::optional<PortSlot> to;

  bool operator==(const PortChange&) const = default;
};

enum class PortRefusal { outOfRange, ssh, dns, system };
enum class ConflictFix { swap, moveOther, manual };

// The outcomes of checking a move.
struct PortUnchanged {
  bool operator==(const PortUnchanged&) const = default;
};
struct PortFree {
  bool operator==(const PortFree&) const = default;
};
// The moved slot meets slot `index` of `other`, or with `fallback` one of
// `other`'s fallback ports (then no swap or suggestion).
struct PortConflict {
  bool fallback = false;
  ProtocolKind other = ProtocolKind::orvix;
  size_t index = 0;
  std::optional<std::int64_t> swapPort;
  std::optional<std::int64_t> suggestion;

  bool operator==(const PortConflict&) const = default;
};
struct PortRefused {
  PortRefusal reason = PortRefusal::system;
  std::optional<std::string> service;  // who holds the port, when someone does

  bool operator==(const PortRefused&) const = default;
};
using PortCheck = std::variant<PortUnchanged, PortFree, PortConflict, PortRefused>;

// The ports of every protocol of one service, sorted by kind, and the rule
// book of moving them. Every operation returns a new plan.
struct PortPlan {
  std::vector<ProtocolPorts> protocols;

  bool has(ProtocolKind kind) const;
  // The first entry of `kind`; the plan must hold one.
  const ProtocolPorts& of(ProtocolKind kind) const;
  // Every entry of the entry's kind replaced by it; unchanged without one.
  PortPlan replace(const ProtocolPorts& entry) const;
  // Every entry back at its defaults.
  PortPlan resetAll() const;
  // This plan's slots that differ from `base`, in plan and slot order.
  std::vector<PortChange> diff(const PortPlan& base) const;
  // Whether slot `index` of `kind` (a new slot at or past the end) may start at `port`.
  PortCheck check(ProtocolKind kind, size_t index, std::int64_t port) const;
  // The conflict's other slot moved to `manualPort`, once the edited slot sits at `port`.
  PortCheck checkManual(ProtocolKind kind, size_t index, std::int64_t port,
                        const PortConflict& conflict, std::int64_t manualPort) const;
  // A free port for slot `index` of `kind`, clear of `plus` too.
  std::optional<std::int64_t> suggest(ProtocolKind kind, size_t index,
                                      const std::optional<PortSlot>& plus = std::nullopt) const;
  // The slot moved to `port` and, for a conflict with a fix, the other slot
  // moved to the fix's port. Refused moves are applied too: the caller decides.
  PortPlan apply(ProtocolKind kind, size_t index, std::int64_t port,
                 std::optional<ConflictFix> fix = std::nullopt,
                 std::optional<std::int64_t> manualPort = std::nullopt) const;

  bool operator==(const PortPlan&) const = default;

 private:
  using SlotRef = std::pair<ProtocolKind, size_t>;
  // Nothing of the plan but the ignored slots holds any of the slot's ports;
  // the first ignored slot's kind is the own one, whose fallback ports do not count.
  bool freeFor_(const PortSlot& slot, const std::vector<SlotRef>& ignore,
                const std::optional<PortSlot>& plus) const;
  PortSlot currentSlot_(ProtocolKind kind, size_t index) const;
  PortPlan moved_(ProtocolKind kind, size_t index, std::int64_t port) const;
};

struct ProtocolPortsState {
  PortPlan plan;  // sorted by kind
  bool orvixExtraSupported = false;
  bool applying = false;
  std::optional<bool> active;

  static ProtocolPortsState fromJson(const Json& data);

  bool operator==(const ProtocolPortsState&) const = default;
};

struct ProtocolPortsRejection {
  std::string errorCode;
  std::optional<std::string> key;
  std::optional<std::string> other;
  std::optional<std::string> service;
  bool fallback = false;

  // None when the body names no code and the status gives none.
  static std::optional<ProtocolPortsRejection> fromBody(const Json& body, int status);

  std::optional<ProtocolKind> kind() const;
  std::optional<ProtocolKind> otherKind() const;

  bool operator==(const ProtocolPortsRejection&) const = default;
};

// The "ports" object of a change request: slot key ("vless:2") → port, and
// 0 for a slot the edited plan no longer has.
std::map<std::string, std::int64_t> protocolPortsBody(const PortPlan& edited,
                                                      const PortPlan& server);

// The translation key of a refused change, or none.
std::optional<std::string> protocolPortsErrorKey(
    const std::optional<std::string>& errorCode,
    const std::optional<ProtocolPortsRejection>& rejection);

}  // namespace tolvan::models

// Slots that differ only in which single transport they carry share a hash.
template <>
struct std::hash<tolvan::models::PortSlot> {
  size_t operator()(const tolvan::models::PortSlot& s) const noexcept {
    size_t h = std::hash<std::int64_t>{}(s.port);
    h = h * 31 + std::hash<std::int64_t>{}(s.end);
    return h * 31 + s.protos.size();
  }
};
