// The ports a service's protocols listen on: the per-protocol record, the
// state of a service, the body of a change request and a refused change.
// PortProto, PortSlot and PortPlan are the protocols-and-ports pages' edit
// model; they live here with the records that build them.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

struct PortPlan {
  std::vector<ProtocolPorts> protocols;

  bool operator==(const PortPlan&) const = default;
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
