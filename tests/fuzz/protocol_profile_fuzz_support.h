/*
 * Signs payloads and supplies the matching trusted key and clock for checking them. Signatures
 * come from the private half of one Ed25519 key and the trusted map holds its public half, so the
 * two agree in every process. The clock is constant as well, so time-dependent checks do not vary
 * between runs.
 */
#pragma once

// A fixed signing key for the profile fuzz target, so that its seeds pass the
// signature check and mutations reach the profile rules.

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "core/protocol/profile.h"

namespace orvix::protocol::fuzzing {

// Built on first use and kept for the life of the process; callers borrow the pointer and must not
// free it.
inline EVP_PKEY* fuzzRootKey() {
  static EVP_PKEY* key = [] {
    std::vector<uint8_t> seed(32);
    // Gives 1, 8, 15 and so on up to 218, the same seed and so the same key in each run.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  }();
  return key;
}

inline const std::map<std::string, std::vector<uint8_t>>& fuzzTrustedKeys() {
  static const auto keys = [] {
    std::vector<uint8_t> pub(32);
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(fuzzRootKey(), pub.data(), &len);
    return std::map<std::string, std::vector<uint8_t>>{{"fuzz-root", pub}};
  }();
  return keys;
}

// The context goes in front of the payload, so a signature over the payload alone would not match.
inline std::string fuzzSignature(std::string_view payload) {
  std::string message(kProfileSignatureContext);
  message.append(payload);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, hence the null digest and the single signing call with no update
  // step.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, fuzzRootKey());
  EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()),
                 message.size());
  return EncodeBase64(sig);
}

inline Time fuzzNow() {
  return ParseRFC3339("2026-12-15T04:00:00Z").value();
}

}  // namespace orvix::protocol::fuzzing
