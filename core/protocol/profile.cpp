/*
 * Decodes a signed profile, checks it and turns it into connection settings. VerifyProfile opens
 * the envelope, checks the signature over the payload bytes and then reads those same bytes
 * through the decodeValue overloads. The routing plan travels outside the payload and is tied to
 * it by a hash inside it. The verified mark is set after the last check, and SSHConfigAt refuses a
 * profile without it. Limits and IPv6Egress derive the session's features from the profile's
 * required list.
 */
#include "core/protocol/profile.h"

#include <algorithm>
#include <set>

#include "common/crypto/crypto.h"
#include "core/protocol/endpoint.h"
#include "core/protocol/ip_addr.h"
#include "core/protocol/split/matcher.h"

namespace orvix::protocol {
namespace {

using namespace std::chrono;

Error denied() {
  return Error::FromCode(Code::PolicyDenied);
}

bool profileContains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Accepts the 36-character form with dashes at positions 8, 13, 18 and 23 and lowercase hex digits
// elsewhere; the version digit is not looked at.
bool lowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A second IPv6 address of the node, or the tunnel's own: a true IPv6
// address, global unicast and not private.
bool validExtraIPv6(std::string_view text) {
  auto addr = IPAddr::Parse(text);
  return addr && addr->is6() && !addr->is4In6() && addr->zone().empty() &&
         addr->isGlobalUnicast() && !addr->isPrivate();
}

Error checkFeatures(const std::vector<std::string>& required) {
  const Error unsupported = Error::FromCode(Code::FeatureUnsupported);
  if (!validFeatureList(required)) return unsupported;
  // The size limits and the lookups work together: two entries must be TCP and UDP, and a third
  // can only be IPv6.
  if (required.size() < 2 || required.size() > 3) return unsupported;
  if (!profileContains(required, feature::TCP) || !profileContains(required, feature::UDP))
    return unsupported;
  if (required.size() == 3 && !profileContains(required, feature::IPv6)) return unsupported;
  return {};
}

// Must run after the routing plan has been decoded into p, because it compares the policy with the
// plan's first rule. A profile with no type passes only when the other two free fields are empty
// as well.
Error checkFreeTier(const Profile& p) {
  if (p.profile_type.empty()) {
    if (!p.free_session_id.empty() || p.free_policy) return denied();
    return {};
  }
  if (p.profile_type != "free" || !lowerUUID(p.free_session_id)) return denied();
  if (!p.free_policy) return denied();
  const FreeProfilePolicy& f = *p.free_policy;
  const bool country =
      f.country_code.size() == 2 && std::all_of(f.country_code.begin(), f.country_code.end(),
                                                [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!f.mandatory || f.rate_kbps != 10000 || f.max_locations != 2 || !country) return denied();
  if (f.rules_version.empty() || f.rules_version.size() > 128) return denied();
  if (f.domains.empty() || f.domains.size() > 2000) return denied();
  const auto& cities = f.selected_city_ids;
  if (cities.empty() || cities.size() > 2) return denied();
  if (std::any_of(cities.begin(), cities.end(), [](uint64_t id) { return id < 1; })) {
    return denied();
  }
  if (cities.size() == 2 && cities[0] == cities[1]) return denied();
  // The exit must be the last city selected: with 7 and 12 it is 12, and with one city it is that
  // city.
  if (f.default_exit_city_id != cities.back()) return denied();
  if (!p.Routing || p.Routing->others == "direct" || p.Routing->rules.empty()) return denied();
  const split::Route& first = p.Routing->rules.front();
  // The first rule must send exactly the policy's domains direct and name no networks, so the plan
  // cannot disagree with the policy.
  if (first.destination != "direct" || !first.networks.empty() || first.domains != f.domains) {
    return denied();
  }
  return {};
}

}  // namespace

// A null is no error and leaves out as it was, so the caller's expiry check still has to judge the
// value.
Error decodeTime(const Json& j, Time& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return jsonTypeError(j, "time");
  auto t = ParseRFC3339(j.get<std::string>());
  if (!t) return t.error();
  out = t.value();
  return {};
}

Error decodeValue(const Json& j, ProfileEnvelope& e) {
  return decodeObject(
      j, "ProfileEnvelope",
      {field("routing", e.routing), field("schema_version", e.schema_version),
       field("key_id", e.key_id), field("payload", e.payload), field("signature", e.signature)});
}

Error decodeValue(const Json& j, ProfileEndpoint& e) {
  return decodeObject(j, "ProfileEndpoint",
                      {field("host", e.host), field("ipv6", e.ipv6), field("port", e.port),
                       field("username", e.username), field("host_key", e.host_key)});
}

Error decodeValue(const Json& j, Credential& c) {
  return decodeObject(j, "Credential",
                      {field("key_id", c.key_id), field("public_key", c.public_key)});
}

Error decodeValue(const Json& j, FreeProfilePolicy& f) {
  return decodeObject(j, "FreeProfilePolicy",
                      {field("mandatory", f.mandatory), field("country_code", f.country_code),
                       field("rules_version", f.rules_version), field("domains", f.domains),
                       field("rate_kbps", f.rate_kbps), field("max_locations", f.max_locations),
                       field("selected_city_ids", f.selected_city_ids),
                       field("default_exit_city_id", f.default_exit_city_id)});
}

Error decodeValue(const Json& j, Profile& p) {
  JsonField expires{"expires_at",
                    [](const Json& v, void* t) { return decodeTime(v, *static_cast<Time*>(t)); },
                    &p.expires_at};
  return decodeObject(
      j, "Profile",
      {field("profile_type", p.profile_type), field("free_session_id", p.free_session_id),
       field("free_policy", p.free_policy), field("routing_sha256", p.routing_sha256),
       field("protocol", p.protocol), field("profile_schema_version", p.profile_schema_version),
       field("wire_major", p.wire_major), field("device_id", p.device_id), expires,
       field("endpoint", p.endpoint), field("credential", p.credential),
       field("subsystem", p.subsystem), field("dns", p.dns), field("mtu", p.mtu),
       field("tunnel_ipv6", p.tunnel_ipv6), field("required_features", p.required_features)});
}

Result<Profile> VerifyProfile(std::string_view data,
                              const std::map<std::string, std::vector<uint8_t>>& trusted,
                              Time now) {
  // 1-2: the envelope.
  if (data.size() > kMaxEnvelopeSize) return denied();
  ProfileEnvelope envelope;
  // An Error tests true when it holds a failure and a Result when it holds a value, so the two are
  // read in opposite ways in these conditions.
  if (StrictJSON(data, envelope) || envelope.schema_version != 1) return denied();
  // 3-6: the signature, before the payload is read as JSON.
  auto key = trusted.find(envelope.key_id);
  if (key == trusted.end() || key->second.size() != 32) return denied();
  auto payload = DecodeBase64Strict(envelope.payload);
  if (!payload || payload.value().size() > kMaxPayloadSize) return denied();
  auto signature = DecodeBase64Strict(envelope.signature);
  if (!signature) return denied();
  // The signature covers the fixed context followed by the decoded payload, not its base64 text.
  // The envelope's key_id and routing are outside it.
  std::vector<uint8_t> message(kProfileSignatureContext.begin(), kProfileSignatureContext.end());
  message.insert(message.end(), payload.value().begin(), payload.value().end());
  if (!VerifyEd25519(key->second, message, signature.value())) return denied();
  // 7: the profile.
  Profile p;
  const std::string_view payloadText(reinterpret_cast<const char*>(payload.value().data()),
                                     payload.value().size());
  if (StrictJSON(payloadText, p)) return denied();
  // 8-10: fixed values, identity and expiry.
  const bool deviceId =
      p.device_id.size() == 32 && std::all_of(p.device_id.begin(), p.device_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (p.protocol != kProtocolName || p.profile_schema_version != 1 || p.wire_major != 1 ||
      !deviceId || p.subsystem != kProtocolName) {
    return denied();
  }
  // The time left must be above zero and at most 48 hours: exactly 48 hours passes, and an expiry
  // equal to now is denied.
  if (!(p.expires_at > now) || p.expires_at > now + hours(48)) return denied();
  if (p.endpoint.port == 0 || p.endpoint.username != "vq_" + p.device_id.substr(0, 24)) {
    return denied();
  }
  if (p.mtu != 1280 || p.credential.key_id.empty() || p.credential.key_id.size() > 128) {
    return denied();
  }
  // 11-12: the node's addresses.
  auto host = IPAddr::Parse(p.endpoint.host);
  if (!host || !host->zone().empty() || !host->isGlobalUnicast()) return denied();
  if (!p.endpoint.ipv6.empty() && !validExtraIPv6(p.endpoint.ipv6)) return denied();
  // 13: features.
  if (Error err = checkFeatures(p.required_features)) return err;
  // 14-16: DNS, the tunnel address and the keys.
  if (p.dns.size() != 1 || p.dns[0] != "10.203.0.1") return denied();
  if (!p.tunnel_ipv6.empty() && !validExtraIPv6(p.tunnel_ipv6)) return denied();
  if (!ParseSingleKey(p.endpoint.host_key)) return denied();
  auto device = ParseSingleKey(p.credential.public_key);
  // The device key has to be Ed25519, while the host key only has to parse here; SSHConfigAt later
  // limits its type.
  if (!device || device.value().type != "ssh-ed25519") return denied();
  // 17: the routing plan, bound to the payload by its hash.
  if (!p.routing_sha256.empty()) {
    // The hash is taken over the routing text as received, before decoding, so even a change of
    // spacing makes it fail.
    const auto digest = Sha256(std::span(reinterpret_cast<const uint8_t*>(envelope.routing.data()),
                                         envelope.routing.size()));
    if (LowerHex(digest) != p.routing_sha256) return denied();
    if (envelope.routing.size() > kMaxRoutingSize) return denied();
    auto plan = split::DecodePlan(envelope.routing);
    if (!plan || plan.value().revision < 1 || plan.value().entry_service_id.empty()) {
      return denied();
    }
    // The matcher is built only to prove that one can be made from the plan, and is then thrown
    // away.
    if (!split::NewMatcher(plan.value())) return denied();
    p.Routing = std::move(plan).value();
  } else if (!envelope.routing.empty()) {
    // Routing without a hash in the payload is not covered by the signature, so it is refused
    // rather than ignored.
    return denied();
  }
  // 18-19.
  if (Error err = checkFreeTier(p)) return err;
  p.verified_ = true;
  return p;
}

bool Profile::IPv6Egress() const {
  return profileContains(required_features, feature::IPv6);
}

// Starts from the defaults and takes IPv6 out of both lists when the profile does not require it,
// so the two lists stay in agreement.
protocol::Limits Profile::Limits() const {
  protocol::Limits l = defaultLimits();
  if (Routing) l.routing_revision = Routing->revision;
  if (!IPv6Egress()) {
    std::erase(l.features, feature::IPv6);
    std::erase(l.required_features, feature::IPv6);
  }
  return l;
}

Result<protocol::SSHConfig> Profile::SSHConfig(std::shared_ptr<SSHSigner> signer) const {
  return SSHConfigAt(std::move(signer), time_point_cast<nanoseconds>(system_clock::now()));
}

Result<protocol::SSHConfig> Profile::SSHConfigAt(std::shared_ptr<SSHSigner> signer,
                                                 Time now) const {
  // The expiry is tested again because a profile can lapse between VerifyProfile and this call.
  if (!verified_ || !(now < expires_at) || !signer) return denied();
  auto device = ParseSingleKey(credential.public_key);
  // The signer must hold the key that the profile names; a mismatch gets its own message, apart
  // from the general denial.
  if (!device || !ConstantTimeEqual(device.value().wire, signer->PublicKey())) {
    return Error::New(std::string(kDeviceKeyMismatch));
  }
  auto hostKey = ParseSingleKey(endpoint.host_key);
  if (!hostKey) return denied();
  std::vector<std::string> algorithms;
  // The name ssh-rsa stands for the key type and also for the old SHA-1 signature. Listing just
  // the SHA-2 names keeps the same key usable without that signature.
  if (hostKey.value().type == "ssh-rsa") {
    algorithms = {"rsa-sha2-512", "rsa-sha2-256"};
  } else if (profileContains(tolvan::ssh::supportedHostKeyAlgorithms(), hostKey.value().type)) {
    algorithms = {hostKey.value().type};
  } else {
    return denied();
  }
  protocol::SSHConfig cfg;
  const std::string port = std::to_string(endpoint.port);
  cfg.Address = JoinHostPort(endpoint.host, port);
  if (!endpoint.ipv6.empty()) cfg.AlternateAddress = JoinHostPort(endpoint.ipv6, port);
  cfg.User = endpoint.username;
  cfg.Signer = std::move(signer);
  // The callback ignores the address it is given, so the same host key must answer at the main and
  // the alternate address. It owns a copy of the key and can outlive the profile.
  cfg.HostKeyCallback = [pinned = hostKey.value()](std::string_view, tolvan::ssh::ByteView key) {
    return ConstantTimeEqual(key, pinned.wire);
  };
  cfg.HostKeyAlgorithms = std::move(algorithms);
  return cfg;
}

}  // namespace orvix::protocol
