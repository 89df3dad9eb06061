/*
 * Checks a signed profile envelope against a set of root keys and returns the profile as JSON
 * text. InspectProfile runs verify and then encodeProfile; verify gets its keys from parseRoots,
 * which builds on parseRootTexts, and passes them with the envelope and the current time to
 * protocol::VerifyProfile. Each step stops at the first error and hands it back as a failed
 * Result.
 */
#include "core/tunnel/inspect_profile.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"

namespace orvix::tunnel {
namespace {

using protocol::Json;

Json encodeFreePolicy(const protocol::FreeProfilePolicy& f) {
  Json j = Json::object();
  j["mandatory"] = f.mandatory;
  j["country_code"] = f.country_code;
  j["rules_version"] = f.rules_version;
  j["domains"] = f.domains;
  j["rate_kbps"] = f.rate_kbps;
  j["max_locations"] = f.max_locations;
  j["selected_city_ids"] = f.selected_city_ids;
  j["default_exit_city_id"] = f.default_exit_city_id;
  return j;
}

}  // namespace

const Error& ErrProfileTooLarge() {
  // Created on first use and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static const Error& error = *new Error(Error::New("ORVIX profile too large"));
  return error;
}

Result<std::map<std::string, std::string>> parseRootTexts(const std::string& roots) {
  using Texts = std::map<std::string, std::string>;
  const Error invalid = Error::New("ORVIX invalid roots");
  nlohmann::json value;
  try {
    // Decoding reports bad text by throwing; the catch turns that into the same error as a wrong
    // shape, so callers only deal with a Result.
    value = ::orvix::json::DecodeOrThrow<nlohmann::json>(roots);
  } catch (const nlohmann::json::exception&) {
    return Result<Texts>::Fail(invalid);
  }
  if (!value.is_object()) {
    return Result<Texts>::Fail(invalid);
  }
  Texts texts;
  for (const auto& [id, item] : value.items()) {
    if (!item.is_string()) {
      // One value that is not a string rejects the whole object, while an empty object passes and
      // gives an empty map.
      return Result<Texts>::Fail(invalid);
    }
    texts[id] = item.get<std::string>();
  }
  return Result<Texts>::Ok(std::move(texts));
}

Result<std::map<std::string, std::vector<uint8_t>>> parseRoots(const std::string& roots) {
  using Trust = std::map<std::string, std::vector<uint8_t>>;
  auto texts = parseRootTexts(roots);
  if (!texts) {
    return Result<Trust>::Fail(texts.error());
  }
  Trust trust;
  for (const auto& [id, text] : texts.value()) {
    auto key = protocol::DecodeBase64Strict(text);
    // An Ed25519 public key is 32 bytes, which is 44 characters of padded base64. A single bad key
    // fails the whole set instead of being skipped, so a caller never gets a partial one.
    if (!key || key.value().size() != 32) {
      return Result<Trust>::Fail(Error::New("ORVIX invalid signing key"));
    }
    trust[id] = key.value();
  }
  return Result<Trust>::Ok(std::move(trust));
}

Result<protocol::Profile> verify(const std::string& envelope, const std::string& roots) {
  // The limits are inclusive: roots of 16384 bytes pass, 16385 are refused. Testing them first
  // bounds the work done by the JSON, base64 and signature steps.
  if (roots.size() > kMaxRootsSize || envelope.size() > kMaxEnvelopeSize) {
    return Result<protocol::Profile>::Fail(ErrProfileTooLarge());
  }
  auto trust = parseRoots(roots);
  if (trust.error()) {
    return Result<protocol::Profile>::Fail(trust.error());
  }
  // Wall-clock time, because a profile's expiry is a calendar date; a steady clock could not be
  // compared with it.
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return protocol::VerifyProfile(envelope, trust.value(), protocol::Time(now));
}

std::string encodeProfile(const protocol::Profile& p) {
  Json j = Json::object();
  j["profile_type"] = p.profile_type;
  j["free_session_id"] = p.free_session_id;
  // The key is present either way: a profile without a free policy gets null here, so readers must
  // accept both null and an object.
  j["free_policy"] = p.free_policy ? encodeFreePolicy(*p.free_policy) : Json(nullptr);
  j["routing_sha256"] = p.routing_sha256;
  j["protocol"] = p.protocol;
  j["profile_schema_version"] = p.profile_schema_version;
  j["wire_major"] = p.wire_major;
  j["device_id"] = p.device_id;
  j["expires_at"] = protocol::FormatRFC3339(p.expires_at);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; an
  // element of another form would turn the whole list into an array.
  j["endpoint"] = Json{{"host", p.endpoint.host},
                       {"ipv6", p.endpoint.ipv6},
                       {"port", p.endpoint.port},
                       {"username", p.endpoint.username},
                       {"host_key", p.endpoint.host_key}};
  j["credential"] = Json{{"key_id", p.credential.key_id}, {"public_key", p.credential.public_key}};
  j["subsystem"] = p.subsystem;
  j["dns"] = p.dns;
  j["mtu"] = p.mtu;
  j["tunnel_ipv6"] = p.tunnel_ipv6;
  j["required_features"] = p.required_features;
  return j.dump();
}

// The profile is encoded only after verify has accepted it, so no field of a refused envelope
// reaches the caller.
Result<std::string> InspectProfile(const std::string& envelope, const std::string& roots) {
  auto profile = verify(envelope, roots);
  if (profile.error()) {
    return Result<std::string>::Fail(profile.error());
  }
  return Result<std::string>::Ok(encodeProfile(profile.value()));
}

}  // namespace orvix::tunnel
