/*
 * Reads a service's port records from JSON into a PortPlan and turns an edited plan back into a
 * change request. ProtocolPortsState::fromJson calls protocolPortsFromJson for each protocol,
 * which builds its slots with readSlot, and then sorts the records by kind. protocolPortsBody
 * compares the edited plan with its defaults and with the server's plan to decide what to send. A
 * refused change is read by ProtocolPortsRejection::fromBody, and protocolPortsErrorKey picks the
 * message for its code.
 */
#include "app/models/protocol_ports.h"

#include <algorithm>
#include <array>

namespace tolvan::models {

namespace {

// Indexed by the value of ProtocolKind, so the order must be the enum's. A new kind needs its key
// at the same position here, or the lookups in both directions name the wrong protocol.
constexpr std::array<const char*, 11> kKindKeys{"orvix",    "tolvan",    "vless",   "vlessXhttp",
                                                "hysteria", "wireguard", "openvpn", "shadowsocks",
                                                "vmess",    "lightway",  "ikev2"};

// An integer as it is, another number truncated, anything else from its text.
std::optional<std::int64_t> portNumber(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return json::truncatedIntegerOf(*value);
}

// Takes a list of names or one text split at '+', ',' and white space. "UDP + TCP" splits into
// "UDP", "", "" and "TCP"; the empty parts match no transport and drop out, which leaves udp, tcp.
// Unknown names drop out the same way, so the result may be empty.
std::vector<PortProto> readProtos(const Json* value) {
  std::vector<std::string> parts;
  if (value != nullptr && value->is_array()) {
    for (const Json& item : *value) {
      if (item.is_string()) parts.push_back(item.get<std::string>());
    }
  } else if (value != nullptr && value->is_string()) {
    std::string part;
    for (char c : value->get<std::string>()) {
      if (c == '+' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    parts.push_back(part);
  }
  std::vector<PortProto> out;
  for (const std::string& raw : parts) {
    const std::string p = json::toLower(json::trim(raw));
    const std::optional<PortProto> proto = p == "tcp"   ? std::optional(PortProto::tcp)
                                           : p == "udp" ? std::optional(PortProto::udp)
                                                        : std::nullopt;
    if (proto && std::find(out.begin(), out.end(), *proto) == out.end()) out.push_back(*proto);
  }
  return out;
}

// A slot needs a readable port and at least one known transport; otherwise the element is dropped.
// A given `fixed` overrides the element's own field.
std::optional<PortSlot> readSlot(const Json& element, std::optional<bool> fixed = std::nullopt) {
  if (!element.is_object()) return std::nullopt;
  const auto port = portNumber(json::field(element, "port"));
  std::vector<PortProto> protos = readProtos(json::field(element, "protos"));
  if (!port || protos.empty()) return std::nullopt;
  PortSlot slot;
  slot.port = *port;
  const auto end = portNumber(json::field(element, "end"));
  // An end below the port counts as missing: port 20000 with end 19990 becomes the single port
  // 20000, so `end` is never less than `port` here.
  slot.end = end && *end >= *port ? *end : *port;
  slot.protos = std::move(protos);
  slot.fixed = fixed.value_or(json::isTrue(element, "fixed"));
  return slot;
}

std::string slotKey(ProtocolKind kind, size_t index) {
  return protocolKindKey(kind) + ":" + std::to_string(index);
}

// "vless:2" gives vless; a key without a colon is looked up whole, because substr takes everything
// when find returns npos.
std::optional<ProtocolKind> kindOfKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return protocolKindFromKey(key->substr(0, key->find(':')));
}

}  // namespace

bool PortSlot::operator==(const PortSlot& other) const {
  auto sorted = [](std::vector<PortProto> p) {
    std::sort(p.begin(), p.end());
    return p;
  };
  return port == other.port && end == other.end && sorted(protos) == sorted(other.protos);
}

std::string protocolKindKey(ProtocolKind kind) {
  return kKindKeys[static_cast<size_t>(kind)];
}

std::optional<ProtocolKind> protocolKindFromKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  for (size_t i = 0; i < kKindKeys.size(); ++i) {
    if (*key == kKindKeys[i]) return static_cast<ProtocolKind>(i);
  }
  return std::nullopt;
}

bool ProtocolPorts::locked() const {
  return std::all_of(slots.begin(), slots.end(), [](const PortSlot& s) { return s.fixed; });
}

// The size test comes first because it keeps defaults[i] in range in the loop below.
bool ProtocolPorts::isCustom() const {
  if (slots.size() > defaults.size()) return true;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!(slots[i] == defaults[i])) return true;
  }
  return false;
}

ProtocolPorts ProtocolPorts::withSlot(size_t index, const PortSlot& slot) const {
  ProtocolPorts copy = *this;
  if (index < copy.slots.size()) {
    copy.slots[index] = slot;
  } else {
    copy.slots.push_back(slot);
  }
  return copy;
}

ProtocolPorts ProtocolPorts::withoutExtraSlot() const {
  ProtocolPorts copy = *this;
  copy.slots = defaults;
  return copy;
}

// The parameter shares its name with the json namespace; lookup of a name before :: skips
// variables, so json::field still finds the namespace.
std::optional<ProtocolPorts> protocolPortsFromJson(const Json& json) {
  const Json* protocol = json::field(json, "protocol");
  const auto kind = protocolKindFromKey(protocol ? json::textOf(*protocol) : std::nullopt);
  if (!kind) return std::nullopt;
  std::vector<PortSlot> current;
  if (const Json* list = json::field(json, "slots"); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      if (auto slot = readSlot(element)) current.push_back(std::move(*slot));
    }
  }
  std::vector<PortSlot> defaults;
  if (const Json* list = json::field(json, "defaults"); list != nullptr && list->is_array()) {
    for (size_t i = 0; i < list->size(); ++i) {
      // The server's current slot at the same index says whether it is fixed.
      const std::optional<bool> fixed =
          i < current.size() ? std::optional(current[i].fixed) : std::nullopt;
      if (auto slot = readSlot((*list)[i], fixed)) defaults.push_back(std::move(*slot));
    }
  }
  if (current.empty() && defaults.empty()) return std::nullopt;
  ProtocolPorts ports;
  ports.kind = *kind;
  if (const Json* list = json::field(json, "fallback"); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      if (auto port = json::truncatedIntegerOf(element)) ports.fallback.push_back(*port);
    }
  }
  ports.primary =
      *kind == ProtocolKind::orvix || *kind == ProtocolKind::tolvan || *kind == ProtocolKind::vless;
  const Json* offered = json::field(json, "offered");
  // Only an explicit false withdraws the protocol; a missing field leaves it offered.
  ports.offered = !(offered != nullptr && *offered == false);
  // Each list stands in for the other when that one is empty, so a returned record has both
  // filled. The lists are copied, not moved, since one of them may be read twice.
  ports.defaults = defaults.empty() ? current : defaults;
  ports.slots = current.empty() ? defaults : current;
  return ports;
}

ProtocolPortsState ProtocolPortsState::fromJson(const Json& data) {
  ProtocolPortsState state;
  if (const Json* list = json::field(data, "protocols"); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      if (!element.is_object()) continue;
      if (auto ports = protocolPortsFromJson(element))
        state.plan.protocols.push_back(std::move(*ports));
    }
  }
  // Stable, so two entries of one kind keep the order they were received in, which decides the one
  // PortPlan::of returns.
  std::stable_sort(state.plan.protocols.begin(), state.plan.protocols.end(),
                   [](const ProtocolPorts& a, const ProtocolPorts& b) { return a.kind < b.kind; });
  state.orvixExtraSupported = json::isTrue(data, "orvix_extra_supported");
  state.applying = json::isTrue(data, "applying");
  if (const Json* active = json::field(data, "active"); active != nullptr && active->is_boolean()) {
    state.active = active->get<bool>();
  }
  return state;
}

// A code in the body comes before the status; 409 and 503 have a code of their own, and any other
// status without one gives no rejection.
std::optional<ProtocolPortsRejection> ProtocolPortsRejection::fromBody(const Json& rawBody,
                                                                       int status) {
  // A body that is no object reads as an empty one, so the status alone can still name the error.
  const Json body = rawBody.is_object() ? rawBody : Json::object();
  ProtocolPortsRejection rejection;
  if (const Json* code = json::present(body, "error_code")) {
    rejection.errorCode = *json::textOf(*code);
  } else if (status == 409) {
    rejection.errorCode = "operation_running";
  } else if (status == 503) {
    rejection.errorCode = "protocol_ports_unavailable";
  } else {
    return std::nullopt;
  }
  const Json* detailsField = json::field(body, "details");
  const Json details =
      detailsField != nullptr && detailsField->is_object() ? *detailsField : Json::object();
  rejection.key = json::optionalText(details, "key");
  rejection.other = json::optionalText(details, "other");
  rejection.service = json::optionalText(details, "service");
  rejection.fallback = json::isTrue(details, "fallback");
  return rejection;
}

std::optional<ProtocolKind> ProtocolPortsRejection::kind() const {
  return kindOfKey(key);
}
std::optional<ProtocolKind> ProtocolPortsRejection::otherKind() const {
  return kindOfKey(other);
}

// With vless defaults 443 and 8443, slots 443, 9443 and 2053 give {"vless:1": 9443, "vless:2":
// 2053}, since a slot at its default port is left out. Only the port is compared and sent, not the
// end or the transports.
std::map<std::string, std::int64_t> protocolPortsBody(const PortPlan& edited,
                                                      const PortPlan& server) {
  std::map<std::string, std::int64_t> body;
  for (const ProtocolPorts& protocol : edited.protocols) {
    if (!protocol.offered) continue;
    for (size_t i = 0; i < protocol.slots.size(); ++i) {
      const PortSlot& slot = protocol.slots[i];
      if (slot.fixed) continue;
      if (i < protocol.defaults.size() && protocol.defaults[i].port == slot.port) continue;
      body[slotKey(protocol.kind, i)] = slot.port;
    }
    const auto onServer =
        std::find_if(server.protocols.begin(), server.protocols.end(),
                     [&](const ProtocolPorts& p) { return p.kind == protocol.kind; });
    if (onServer == server.protocols.end()) continue;
    // Slots the edited plan has dropped from the end: with one slot left of the server's three,
    // indexes 1 and 2 are sent as 0.
    for (size_t i = protocol.slots.size(); i < onServer->slots.size(); ++i)
      body[slotKey(protocol.kind, i)] = 0;
  }
  return body;
}

// The two codes with variants look into the rejection's details; without a rejection they take the
// general text. An unlisted code gives none, so a new code must be added here to get its own
// message.
std::optional<std::string> protocolPortsErrorKey(
    const std::optional<std::string>& errorCode,
    const std::optional<ProtocolPortsRejection>& rejection) {
  if (!errorCode) return std::nullopt;
  const std::string& code = *errorCode;
  if (code == "port_conflict") {
    return rejection && rejection->fallback ? "ports_err_fallback" : "ports_err_conflict";
  }
  if (code == "port_reserved") {
    return rejection && rejection->service ? "ports_err_reserved_service" : "ports_err_reserved";
  }
  if (code == "port_range") return "ports_err_range";
  if (code == "port_fixed") return "ports_err_fixed";
  if (code == "invalid_port_key") return "ports_err_invalid_key";
  if (code == "operation_running") return "ports_err_operation_running";
  if (code == "protocol_ports_unavailable") return "ports_unavailable";
  return std::nullopt;
}

}  // namespace tolvan::models
