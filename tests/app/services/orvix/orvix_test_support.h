/*
 * Lets tests produce envelopes that pass the signature check: while a Signer lives its public key
 * is the trust root, sign() wraps a payload such as the one from payloadExpiring(), and the
 * destructor withdraws the key.
 */
#pragma once

// Signed profiles for the core-protocol tests: a throw-away signing key set
// as the only trust root, and envelopes built from a payload.

#include <nlohmann/json.hpp>
#include <string>

#include "app/services/orvix/orvix_vpn_protocol.h"
#include "common/crypto/crypto.h"
#include "core/protocol/profile.h"
#include "platform/ssh/crypto.h"

namespace tolvan::orvix::testing {

// The trust roots are static, so keep one Signer at a time; the first to be destroyed would take
// the key away from the other.
struct Signer {
  std::array<uint8_t, 32> seed{};
  Signer() {
    seed.fill(9);
    const auto pub = ssh::crypto::ed25519PublicFromSeed(seed);
    // This key id must equal the one that sign() writes, since it links a signature to its public
    // key.
    OrvixVPNProtocol::setTrustRootsForTesting(
        nlohmann::json{{"orvix-prod-20260913", ::orvix::protocol::EncodeBase64(pub)}}.dump());
  }
  ~Signer() { OrvixVPNProtocol::setTrustRootsForTesting(std::nullopt); }

  std::string sign(const std::string& payload, const std::string& routing = {}) const {
    // The signature covers the context followed by the raw payload, not its base64 form.
    std::vector<uint8_t> message(::orvix::protocol::kProfileSignatureContext.begin(),
                                 ::orvix::protocol::kProfileSignatureContext.end());
    message.insert(message.end(), payload.begin(), payload.end());
    const auto signature = ssh::crypto::ed25519Sign(seed, message);
    const std::vector<uint8_t> bytes(payload.begin(), payload.end());
    nlohmann::json e{{"schema_version", 1},
                     {"key_id", "orvix-prod-20260913"},
                     {"payload", ::orvix::protocol::EncodeBase64(bytes)},
                     {"signature", ::orvix::protocol::EncodeBase64(signature)}};
    // Routing is added outside the signed bytes, so changing it leaves the signature valid.
    if (!routing.empty()) e["routing"] = routing;
    return e.dump();
  }
};

// A payload that passes every check, expiring at `expiresAt` (RFC 3339).
inline nlohmann::json payloadExpiring(const std::string& expiresAt) {
  return {{"protocol", "tolvan-orvix"},
          {"profile_schema_version", 1},
          {"wire_major", 1},
          {"subsystem", "tolvan-orvix"},
          {"device_id", std::string(32, 'a')},
          {"expires_at", expiresAt},
          {"credential", {{"key_id", "k1"}, {"public_key", "ssh-ed25519 AAAA"}}},
          {"endpoint", {{"host", "192.0.2.7"}, {"port", 22}, {"host_key", "ssh-ed25519 BBBB c"}}}};
}

}  // namespace tolvan::orvix::testing
