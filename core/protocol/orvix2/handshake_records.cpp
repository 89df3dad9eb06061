#include "core/protocol/orvix2/handshake_records.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/protocol/orvix2/frame.h"

namespace orvix::orvix2 {
namespace {

using protocol::Json;

bool within(uint32_t v, uint32_t lo, uint32_t hi) {
  return v >= lo && v <= hi;
}

// The limits both records share.
bool limitsValid(uint32_t chunk, uint32_t dgram, uint32_t stream, uint32_t conn) {
  return within(chunk, 1024, MaxChunk) && within(dgram, 1200, MaxDatagram) &&
         within(stream, 65536, 67108864) && within(conn, stream, 67108864);
}

Json features(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& f : list) out.push_back(f);
  return out;
}

// "features" decoded so that an absent key and null are told apart from an
// empty list.
Error decodeFeatures(const Json& j, std::vector<std::string>& list, bool& missing) {
  std::optional<std::vector<std::string>> got;
  if (Error err = protocol::decodeValue(j, got)) return err;
  missing = !got;
  list = got ? std::move(*got) : std::vector<std::string>{};
  return {};
}

}  // namespace

bool validFeatureList(const std::vector<std::string>& list) {
  if (list.size() > maxFeatures) return false;
  std::set<std::string_view> seen;
  for (const auto& f : list) {
    if (f.empty() || f.size() > maxFeatureLength) return false;
    const bool charset = std::all_of(f.begin(), f.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!charset || !seen.insert(f).second) return false;
  }
  return true;
}

uint32_t flowsWanted(uint32_t field, const std::vector<std::string>& features) {
  uint32_t want = field;
  constexpr std::string_view prefix = "flows-";
  for (const auto& f : features) {
    if (!std::string_view(f).starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(f).substr(prefix.size());
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) continue;
    if (n < legacyMaxFlows + 1 || n > maxWireFlows || std::to_string(n) != rest) continue;
    want = std::max(want, n);
  }
  return want;
}

std::string flowsToken(uint32_t flows) {
  return "flows-" + std::to_string(std::min(flows, maxWireFlows));
}

Error hello::validate() const {
  const bool ok = Protocol == kProtocolName && Major == 2 && validHexID(SessionID) &&
                  Generation != 0 && !featuresMissing && validFeatureList(Features) &&
                  limitsValid(MaxChunk, MaxDatagram, StreamWindow, ConnectionWindow) &&
                  within(MaxFlows, 1, legacyMaxFlows) && CarrierSeq <= maxCarrierSeq &&
                  (CarrierRole.empty() || (CarrierRole == "standby" && Join));
  return ok ? Error() : ErrProtocol;
}

Error settings::validate() const {
  const bool ok = Protocol == kProtocolName && Major == 2 &&
                  (SessionState == "new" || SessionState == "joined") && validHexID(SessionID) &&
                  Generation != 0 && !featuresMissing && validFeatureList(Features) &&
                  limitsValid(MaxChunk, MaxDatagram, StreamWindow, ConnectionWindow) &&
                  within(MaxFlows, 1, maxWireFlows) && within(UDPIdleMS, 10000, 300000) &&
                  within(IdleProbeMS, 1000, 120000) && SessionGraceMS <= 300000;
  return ok ? Error() : ErrProtocol;
}

std::string hello::toJSON() const {
  Json j;
  j["protocol"] = Protocol;
  j["major"] = Major;
  j["minor"] = Minor;
  j["session_id"] = SessionID;
  j["generation"] = Generation;
  j["carrier_seq"] = CarrierSeq;
  j["join"] = Join;
  j["features"] = features(Features);
  j["max_chunk"] = MaxChunk;
  j["max_datagram"] = MaxDatagram;
  j["stream_window"] = StreamWindow;
  j["connection_window"] = ConnectionWindow;
  j["max_flows"] = MaxFlows;
  j["routing_revision"] = RoutingRevision;
  if (!CarrierRole.empty()) j["carrier_role"] = CarrierRole;
  return j.dump();
}

std::string settings::toJSON() const {
  Json j;
  j["protocol"] = Protocol;
  j["major"] = Major;
  j["minor"] = Minor;
  j["session_state"] = SessionState;
  j["session_id"] = SessionID;
  j["generation"] = Generation;
  j["carrier_id"] = CarrierID;
  j["features"] = features(Features);
  j["max_chunk"] = MaxChunk;
  j["max_datagram"] = MaxDatagram;
  j["stream_window"] = StreamWindow;
  j["connection_window"] = ConnectionWindow;
  j["max_flows"] = MaxFlows;
  j["udp_idle_ms"] = UDPIdleMS;
  j["idle_probe_ms"] = IdleProbeMS;
  j["session_grace_ms"] = SessionGraceMS;
  return j.dump();
}

namespace {

Error decodeHelloInto(const Json& j, hello& h) {
  return protocol::decodeObject(j, "hello",
                                {protocol::field("protocol", h.Protocol),
                                 protocol::field("major", h.Major),
                                 protocol::field("minor", h.Minor),
                                 protocol::field("session_id", h.SessionID),
                                 protocol::field("generation", h.Generation),
                                 protocol::field("carrier_seq", h.CarrierSeq),
                                 protocol::field("join", h.Join),
                                 {"features",
                                  [](const Json& v, void* t) {
                                    auto* rec = static_cast<hello*>(t);
                                    return decodeFeatures(v, rec->Features, rec->featuresMissing);
                                  },
                                  &h},
                                 protocol::field("max_chunk", h.MaxChunk),
                                 protocol::field("max_datagram", h.MaxDatagram),
                                 protocol::field("stream_window", h.StreamWindow),
                                 protocol::field("connection_window", h.ConnectionWindow),
                                 protocol::field("max_flows", h.MaxFlows),
                                 protocol::field("routing_revision", h.RoutingRevision),
                                 protocol::field("carrier_role", h.CarrierRole)});
}

Error decodeSettingsInto(const Json& j, settings& s) {
  return protocol::decodeObject(j, "settings",
                                {protocol::field("protocol", s.Protocol),
                                 protocol::field("major", s.Major),
                                 protocol::field("minor", s.Minor),
                                 protocol::field("session_state", s.SessionState),
                                 protocol::field("session_id", s.SessionID),
                                 protocol::field("generation", s.Generation),
                                 protocol::field("carrier_id", s.CarrierID),
                                 {"features",
                                  [](const Json& v, void* t) {
                                    auto* rec = static_cast<settings*>(t);
                                    return decodeFeatures(v, rec->Features, rec->featuresMissing);
                                  },
                                  &s},
                                 protocol::field("max_chunk", s.MaxChunk),
                                 protocol::field("max_datagram", s.MaxDatagram),
                                 protocol::field("stream_window", s.StreamWindow),
                                 protocol::field("connection_window", s.ConnectionWindow),
                                 protocol::field("max_flows", s.MaxFlows),
                                 protocol::field("udp_idle_ms", s.UDPIdleMS),
                                 protocol::field("idle_probe_ms", s.IdleProbeMS),
                                 protocol::field("session_grace_ms", s.SessionGraceMS)});
}

}  // namespace

Result<hello> decodeHello(std::string_view json) {
  auto doc = protocol::StrictParse(json);
  if (!doc) return ErrProtocol;
  // Absent until the key is seen.
  hello h;
  h.Protocol.clear();
  h.Major = 0;
  h.Generation = 0;
  h.featuresMissing = true;
  if (decodeHelloInto(doc.value(), h)) return ErrProtocol;
  return h;
}

Result<settings> decodeSettings(std::string_view json) {
  auto doc = protocol::StrictParse(json);
  if (!doc) return ErrProtocol;
  settings s;
  s.featuresMissing = true;
  if (decodeSettingsInto(doc.value(), s)) return ErrProtocol;
  return s;
}

Error checkAnswer(const hello& h, const settings& s) {
  if (s.SessionID != h.SessionID || s.Generation != h.Generation ||
      (s.SessionState == "joined") != h.Join) {
    return SessionError(CodeSessionMismatch);
  }
  for (const auto& f : s.Features)
    if (std::find(h.Features.begin(), h.Features.end(), f) == h.Features.end()) return ErrProtocol;
  const bool within = s.MaxChunk <= h.MaxChunk && s.MaxDatagram <= h.MaxDatagram &&
                      s.StreamWindow <= h.StreamWindow &&
                      s.ConnectionWindow <= std::max(h.ConnectionWindow, s.StreamWindow) &&
                      s.MaxFlows <= flowsWanted(h.MaxFlows, h.Features);
  return within ? Error() : ErrProtocol;
}

}  // namespace orvix::orvix2
