#include "core/protocol/limits.h"

#include "common/json/json_text.h"

#include <algorithm>
#include <set>

namespace orvix::protocol {
namespace {

Error code(Code c) {
  return Error::FromCode(c);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void appendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  json::AppendString(out, key);
  out += ':';
}

void appendList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, list[i]);
  }
  out += ']';
}

}  // namespace

bool isLowerHex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validFeatureList(const std::vector<std::string>& names) {
  if (names.size() > 16) return false;
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (!seen.insert(name).second) return false;
  }
  return true;
}

bool Limits::hasFeature(std::string_view name) const {
  return contains(features, name);
}

Error Limits::Validate(bool settings) const {
  if (!resume_id.empty() && (!isLowerHex32(resume_id) || !hasFeature(feature::CarrierResume))) {
    return code(Code::ProtocolError);
  }
  if (protocol != kProtocolName) return code(Code::ProtocolError);
  if (major != 1) return code(Code::VersionUnsupported);
  if (!validFeatureList(features) || !validFeatureList(required_features)) {
    return code(Code::FeatureUnsupported);
  }
  if (!hasFeature(feature::TCP)) return code(Code::FeatureUnsupported);
  for (const auto& f : required_features) {
    if (!hasFeature(f)) return code(Code::FeatureUnsupported);
  }
  if (max_payload < 4096 || max_payload > 65535) return code(Code::ProtocolError);
  if (max_tcp_data < 1024 || max_tcp_data > 16384 || max_tcp_data > max_payload) {
    return code(Code::ProtocolError);
  }
  if (max_flows < 1 || max_flows > 4096) return code(Code::ProtocolError);
  if (connection_window < 65536 || connection_window > 67108864) return code(Code::ProtocolError);
  if (stream_window < 65536 || stream_window > connection_window) return code(Code::ProtocolError);
  if (max_stream_window < stream_window || max_stream_window > connection_window) {
    return code(Code::ProtocolError);
  }
  if (hasFeature(feature::UDP) &&
      (max_datagram < 1200 || max_datagram > 65507 || max_datagram > max_payload ||
       uint64_t{max_datagram} + 16 > stream_window)) {
    return code(Code::ProtocolError);
  }
  if (settings && (!isLowerHex32(session_id) || udp_idle_ms < 10000 || udp_idle_ms > 300000 ||
                   idle_ping_ms < 10000 || idle_ping_ms > 120000 || !required_features.empty())) {
    return code(Code::ProtocolError);
  }
  return {};
}

std::string Limits::MarshalJSON() const {
  std::string out = "{";
  auto number = [&](std::string_view key, uint64_t value) {
    appendKey(out, key);
    out += std::to_string(value);
  };
  if (!resume_id.empty()) {
    appendKey(out, "resume_id");
    json::AppendString(out, resume_id);
  }
  if (routing_revision != 0) {
    appendKey(out, "routing_revision");
    out += std::to_string(routing_revision);
  }
  appendKey(out, "protocol");
  json::AppendString(out, protocol);
  number("major", major);
  number("minor", minor);
  appendKey(out, "features");
  appendList(out, features);
  if (!required_features.empty()) {
    appendKey(out, "required_features");
    appendList(out, required_features);
  }
  number("max_payload", max_payload);
  number("max_tcp_data", max_tcp_data);
  number("max_datagram", max_datagram);
  number("max_flows", max_flows);
  number("connection_window", connection_window);
  number("stream_window", stream_window);
  number("max_stream_window", max_stream_window);
  if (!session_id.empty()) {
    appendKey(out, "session_id");
    json::AppendString(out, session_id);
  }
  if (udp_idle_ms != 0) number("udp_idle_ms", udp_idle_ms);
  if (idle_ping_ms != 0) number("idle_ping_ms", idle_ping_ms);
  out += '}';
  return out;
}

Error decodeValue(const Json& j, Limits& l) {
  return decodeObject(j, "Limits",
                      {
                          field("resume_id", l.resume_id),
                          field("routing_revision", l.routing_revision),
                          field("protocol", l.protocol),
                          field("major", l.major),
                          field("minor", l.minor),
                          field("features", l.features),
                          field("required_features", l.required_features),
                          field("max_payload", l.max_payload),
                          field("max_tcp_data", l.max_tcp_data),
                          field("max_datagram", l.max_datagram),
                          field("max_flows", l.max_flows),
                          field("connection_window", l.connection_window),
                          field("stream_window", l.stream_window),
                          field("max_stream_window", l.max_stream_window),
                          field("session_id", l.session_id),
                          field("udp_idle_ms", l.udp_idle_ms),
                          field("idle_ping_ms", l.idle_ping_ms),
                      });
}

Limits defaultLimits() {
  Limits l;
  l.protocol = std::string(kProtocolName);
  l.major = 1;
  l.minor = 0;
  l.features = {"tcp", "udp", "ipv6", "routed-icmp", "exit-hint-v1"};
  l.required_features = {"tcp", "udp", "ipv6"};
  l.max_payload = 65535;
  l.max_tcp_data = 16384;
  l.max_datagram = 65507;
  l.max_flows = 1024;
  l.connection_window = 8388608;
  l.stream_window = 4194304;
  l.max_stream_window = 8388608;
  l.udp_idle_ms = 60000;
  l.idle_ping_ms = 30000;
  return l;
}

Result<Limits> parseLimits(std::string_view data, bool settings) {
  auto doc = StrictParse(data);
  if (!doc) return doc.error();
  Limits limits;
  if (Error err = decodeValue(doc.value(), limits)) return err;
  // Presence is checked on the exact keys: a field the record may leave empty
  // must still be sent.
  static constexpr std::string_view kAlways[] = {
      "protocol",         "major",        "minor",     "features",          "max_payload",
      "max_tcp_data",     "max_datagram", "max_flows", "connection_window", "stream_window",
      "max_stream_window"};
  static constexpr std::string_view kSettings[] = {"session_id", "udp_idle_ms", "idle_ping_ms"};
  static constexpr std::string_view kHello[] = {"required_features"};
  const Json& object = doc.value();
  auto present = [&](std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(std::string(key));
    return it != object.end() && !it->is_null();
  };
  for (auto key : kAlways) {
    if (!present(key)) return ErrProtocol;
  }
  for (auto key : settings ? std::span<const std::string_view>(kSettings)
                           : std::span<const std::string_view>(kHello)) {
    if (!present(key)) return ErrProtocol;
  }
  if (Error err = limits.Validate(settings)) return err;
  return limits;
}

Error validateSelected(const Limits& proposal, const Limits& selected) {
  if (proposal.routing_revision != selected.routing_revision) return code(Code::PolicyDenied);
  if (Error err = selected.Validate(true)) return err;
  for (const auto& f : selected.features) {
    if (!proposal.hasFeature(f)) return code(Code::FeatureUnsupported);
  }
  for (const auto& f : proposal.required_features) {
    if (!selected.hasFeature(f)) return code(Code::FeatureUnsupported);
  }
  if (selected.max_payload > proposal.max_payload ||
      selected.max_tcp_data > proposal.max_tcp_data ||
      selected.max_datagram > proposal.max_datagram || selected.max_flows > proposal.max_flows ||
      selected.connection_window > proposal.connection_window ||
      selected.stream_window > proposal.stream_window ||
      selected.max_stream_window > proposal.max_stream_window) {
    return code(Code::ProtocolError);
  }
  return {};
}

}  // namespace orvix::protocol
