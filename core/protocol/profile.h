#pragma once

// The signed profile: the envelope the service signs for one device, the
// verification that turns it into a `Profile`, and what the tunnel start takes
// from a verified profile (session limits, IPv6 egress, carrier settings).
//
// Envelope: {"routing": plan text, "schema_version": 1, "key_id": ...,
// "payload": Base64 profile JSON, "signature": Base64 Ed25519 signature over
// kProfileSignatureContext followed by the payload bytes}. The routing plan
// rides outside the signature and is bound to it by "routing_sha256".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/profile/signed_profile.h"
#include "core/protocol/error.h"
#include "core/protocol/limits.h"
#include "core/protocol/split/plan.h"
#include "core/protocol/ssh_config.h"

namespace orvix::protocol {

// An RFC 3339 text into a time; null leaves it as it was.
Error decodeTime(const Json& j, Time& out);

struct ProfileEnvelope {
  std::string routing;
  uint32_t schema_version = 0;
  std::string key_id;
  std::string payload;
  std::string signature;
};

struct ProfileEndpoint {
  std::string host;
  std::string ipv6;
  uint16_t port = 0;
  std::string username;
  std::string host_key;
};

struct Credential {
  std::string key_id;
  std::string public_key;
};

struct FreeProfilePolicy {
  bool mandatory = false;
  std::string country_code;
  std::string rules_version;
  std::vector<std::string> domains;
  uint32_t rate_kbps = 0;
  uint32_t max_locations = 0;
  std::vector<uint64_t> selected_city_ids;
  uint64_t default_exit_city_id = 0;
};

class Profile {
 public:
  std::string profile_type;
  std::string free_session_id;
  std::optional<FreeProfilePolicy> free_policy;
  std::string routing_sha256;
  std::string protocol;
  uint32_t profile_schema_version = 0;
  uint32_t wire_major = 0;
  std::string device_id;
  Time expires_at{};
  ProfileEndpoint endpoint;
  Credential credential;
  std::string subsystem;
  std::vector<std::string> dns;
  uint32_t mtu = 0;
  std::string tunnel_ipv6;
  std::vector<std::string> required_features;

  // The verified split-routing plan, when the profile carries one.
  std::optional<split::Plan> Routing;

  // The session limits this client offers, shaped by the profile.
  protocol::Limits Limits() const;
  bool IPv6Egress() const;
  // The carrier settings for this profile's node, re-checking the expiry
  // against the wall clock.
  Result<protocol::SSHConfig> SSHConfig(std::shared_ptr<SSHSigner> signer) const;
  Result<protocol::SSHConfig> SSHConfigAt(std::shared_ptr<SSHSigner> signer, Time now) const;

  bool verified() const { return verified_; }

 private:
  friend Result<Profile> VerifyProfile(std::string_view envelope,
                                       const std::map<std::string, std::vector<uint8_t>>& trusted,
                                       Time now);
  bool verified_ = false;
};

Error decodeValue(const Json& j, ProfileEnvelope& out);
Error decodeValue(const Json& j, ProfileEndpoint& out);
Error decodeValue(const Json& j, Credential& out);
Error decodeValue(const Json& j, FreeProfilePolicy& out);
Error decodeValue(const Json& j, Profile& out);

// Trusted keys map a key id to a 32-byte Ed25519 public key. Every failure is
// PolicyDenied, except a bad feature list, which is FeatureUnsupported.
Result<Profile> VerifyProfile(std::string_view envelope,
                              const std::map<std::string, std::vector<uint8_t>>& trusted, Time now);

// The text of a device key that differs from the profile's.
inline constexpr std::string_view kDeviceKeyMismatch =
    "local device key does not match signed profile";

}  // namespace orvix::protocol
