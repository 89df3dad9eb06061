#include "core/tunnel/features.h"

#include <algorithm>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"
#include "core/log/logger.h"
#include "core/protocol/orvix2/errors.h"
#include "core/protocol/ssh_carrier.h"
#include "core/protocol/strict_json.h"
#include "core/tunnel/carrier_ports.h"
#include "core/tunnel/inspect_profile.h"
#include "core/tunnel/start_operation.h"
#include "core/tunnel/start_state.h"

namespace orvix::tunnel {
namespace {

using protocol::Json;
using protocol::Time;

struct featureEnvelope {
  std::int64_t schema_version = 0;
  std::string key_id, payload, signature;
};

struct featureGrant {
  std::string kind;
  std::int64_t schema_version = 0;
  std::int64_t service_id = 0;
  std::string device_id;
  bool canary = false;
  std::vector<std::string> features;
  Time issued_at{}, expires_at{};
};

protocol::JsonField timeField(std::string_view name, Time& target) {
  return {name,
          [](const Json& v, void* t) { return protocol::decodeTime(v, *static_cast<Time*>(t)); },
          &target};
}

Error decodeValue(const Json& j, featureEnvelope& e) {
  using protocol::field;
  return protocol::decodeObject(
      j, "featureEnvelope",
      {field("schema_version", e.schema_version), field("key_id", e.key_id),
       field("payload", e.payload), field("signature", e.signature)});
}

Error decodeValue(const Json& j, featureGrant& g) {
  using protocol::field;
  return protocol::decodeObject(
      j, "featureGrant",
      {field("kind", g.kind), field("schema_version", g.schema_version),
       field("service_id", g.service_id), field("device_id", g.device_id),
       field("canary", g.canary), field("features", g.features),
       timeField("issued_at", g.issued_at), timeField("expires_at", g.expires_at)});
}

// Ordinary (not strict) reading of an object into a record: the grant's
// numbers are 64-bit and signed.
template <typename T>
bool readObject(std::string_view text, T& out) {
  Json doc;
  try {
    doc = ::orvix::json::DecodeOrThrow<Json>(text);
  } catch (const Json::exception&) {
    return false;
  }
  return doc.is_object() && !decodeValue(doc, out);
}

// A local option's text value; empty when the text or the value is not one.
std::string option(const std::string& features, const char* key) {
  if (features.empty()) return {};
  try {
    const Json doc = ::orvix::json::DecodeOrThrow<Json>(features);
    if (!doc.is_object()) return {};
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  } catch (const Json::exception&) {
    return {};
  }
}

bool featureToken(const std::string& token) {
  const auto lowerDigitOr_ = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  return !token.empty() && token.size() <= 32 && token[0] >= 'a' && token[0] <= 'z' &&
         std::all_of(token.begin() + 1, token.end(), lowerDigitOr_);
}

// RFC 3339 in UTC to the second, with the letter Z.
std::string utcSeconds(Time t) {
  return protocol::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)).substr(0, 19) + "Z";
}

Result<featureCheck> fail(const char* message) {
  return Result<featureCheck>::Fail(Error::New(message));
}

}  // namespace

startState& startState::Process() {
  static startState& state = *new startState;
  return state;
}

Result<featureCheck> checkFeatures(const std::string& features, const std::string& roots,
                                   const std::string& deviceId, Time now) {
  if (features.empty()) return featureCheck{};
  if (features.size() > kMaxFeatureText || roots.size() > kMaxFeatureText) {
    return fail("ORVIX feature grant too large");
  }
  featureEnvelope envelope;
  if (!readObject(features, envelope) || envelope.schema_version != 1) {
    return fail("ORVIX feature grant unreadable");
  }
  auto trust = parseRootTexts(roots);
  if (!trust) return Result<featureCheck>::Fail(trust.error());
  const auto root = trust.value().find(envelope.key_id);
  auto key = protocol::DecodeBase64Strict(root == trust.value().end() ? "" : root->second);
  if (!key || key.value().size() != 32) {
    return fail("ORVIX feature grant signed by an unknown key");
  }
  auto payload = protocol::DecodeBase64Strict(envelope.payload);
  if (!payload) return fail("ORVIX feature grant unreadable");
  auto signature = protocol::DecodeBase64Strict(envelope.signature);
  if (!signature) return fail("ORVIX feature grant signature invalid");
  std::vector<uint8_t> message(kFeatureSignatureContext.begin(), kFeatureSignatureContext.end());
  message.insert(message.end(), payload.value().begin(), payload.value().end());
  if (!protocol::VerifyEd25519(key.value(), message, signature.value())) {
    return fail("ORVIX feature grant signature invalid");
  }
  featureGrant grant;
  const std::string_view payloadText(reinterpret_cast<const char*>(payload.value().data()),
                                     payload.value().size());
  if (!readObject(payloadText, grant)) return fail("ORVIX feature grant unreadable");
  if (grant.kind != "tolvan-orvix-features" || grant.schema_version != 1 || grant.service_id < 1 ||
      grant.device_id != deviceId) {
    return fail("ORVIX feature grant is for another device");
  }
  // The bounds are compared in seconds so that far-off times cannot overflow.
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto expires = floor<seconds>(grant.expires_at);
  const auto at = floor<seconds>(now);
  if (!(expires + featureOfflineGrace > at)) return fail("ORVIX feature grant expired");
  if (expires > at + featureLatestExpiry) return fail("ORVIX feature grant expires too late");
  if (grant.features.size() > maxFeatures || (!grant.features.empty() && !grant.canary)) {
    return fail("ORVIX feature grant malformed");
  }
  featureCheck check;
  for (const auto& feature : grant.features) {
    if (!featureToken(feature)) return fail("ORVIX feature grant malformed");
    check.features.insert(feature);
  }
  if (!(grant.expires_at > now)) check.expiredAt = grant.expires_at;
  return check;
}

std::string startMode(const std::string& features) {
  if (ForceOrvix1()) return "u1";
  const std::string mode = option(features, "diagnostic_mode");
  return mode == "u1" || mode == "u2" ? mode : "auto";
}

bool bulkLearning(const FeatureSet& set, const std::string& features) {
  if (!set.contains("v2") || !set.contains("u2_hybrid") || !set.contains("u2_bulk_learn")) {
    return false;
  }
  return option(features, "diagnostic_bulk") != "fixed";
}

startEngine chooseEngine(const FeatureSet& set, const std::string& mode) {
  if (!set.contains("v2") || mode == "u1") return startEngine::U1;
  if (!set.contains("u2_hybrid") || mode == "u2") return startEngine::U2;
  return startEngine::Hybrid;
}

grantedStart applyFeatureGrant(const std::string& features, const std::string& roots,
                               const std::string& deviceId, Time now) {
  startState& state = startState::Process();
  grantedStart start;
  auto checked = checkFeatures(features, roots, deviceId, now);
  if (!checked) {
    state.setFeatureError(checked.error().message());
  } else {
    state.setFeatureError("");
    start.features = checked.value().features;
    if (checked.value().stale()) {
      const Time expired = checked.value().expiredAt;
      log::Print("ORVIX feature grant expired " + utcSeconds(expired) + ", kept offline until " +
                 utcSeconds(expired + featureOfflineGrace));
    }
  }
  start.mode = startMode(features);
  applyGrantCarrierPorts(features);
  start.engine = chooseEngine(start.features, start.mode);
  state.setHybridBulkLearn(start.engine == startEngine::Hybrid &&
                           bulkLearning(start.features, features));
  state.setCurrentMode("");
  if (start.features.contains("v2")) state.setCurrentMode(start.mode);
  return start;
}

std::string v1FeaturesReply(v1Behaviours on) {
  std::vector<std::string> words;
  if (on.stallSteering) words.emplace_back("stall_steering");
  if (on.udpRehome) words.emplace_back("udp_rehome");
  if (on.dnsHedge) words.emplace_back("dns_hedge");
  const startState& state = startState::Process();
  if (state.pipelinedAuthRequested()) {
    const bool refused = protocol::pipelinedAuthRefused() || orvix2::pipelinedRefused();
    words.emplace_back(refused ? "ssh_pipelined_auth_off" : "ssh_pipelined_auth");
  }
  std::string reply;
  for (const auto& word : words) {
    if (!reply.empty()) reply.push_back(',');
    reply += word;
  }
  if (reply.empty()) reply = "none";
  if (const std::string error = state.featureError(); !error.empty()) {
    reply += " (grant ignored: " + error + ")";
  }
  return reply;
}

}  // namespace orvix::tunnel
