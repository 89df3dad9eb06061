/*
 * Generates throwaway Ed25519 key pairs in memory and signs with them, both for profile envelopes
 * and for SSH logins. TestKey owns the pair, and its sign() is the one place where signatures are
 * made. signEnvelope wraps such a signature and its payload into JSON text, while TestSigner
 * presents the same key through the SSH signer interface. Keys differ on each run, so a test must
 * take the public half from the key object.
 */
#pragma once

// Test trust roots and device keys: Ed25519 keys made in the test, envelopes
// signed with them.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "core/protocol/profile.h"
#include "core/protocol/ssh_config.h"
#include "core/protocol/ssh_key.h"

namespace orvix::protocol::testing {

class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      throw std::runtime_error("ed25519 keygen failed");
    }
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), publicKey_.data(), &len);
  }

  std::vector<uint8_t> publicKey() const { return {publicKey_.begin(), publicKey_.end()}; }
  // The 32-byte private seed, for tests that hand it to the tunnel start.
  std::vector<uint8_t> seed() const {
    std::vector<uint8_t> out(32);
    size_t len = out.size();
    EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len);
    return out;
  }
  SSHPublicKey sshKey() const { return Ed25519PublicKey(publicKey_); }

  std::vector<uint8_t> sign(std::span<const uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    // Ed25519 hashes internally, so the digest argument stays null and the message goes through in
    // one call; the signature fills all 64 bytes.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
      throw std::runtime_error("ed25519 sign failed");
    }
    return sig;
  }

 private:
  // Sole owner of the OpenSSL key, which makes TestKey movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<uint8_t, 32> publicKey_{};
};

class TestSigner : public SSHSigner {
 public:
  explicit TestSigner(const TestKey& key) : key_(key) {}
  tolvan::ssh::Bytes PublicKey() const override { return key_.sshKey().wire; }
  tolvan::ssh::Bytes Sign(tolvan::ssh::ByteView data) override {
    return tolvan::ssh::ed25519SignatureBlob(key_.sign(data));
  }

 private:
  // Borrowed: the TestKey must outlive this signer.
  const TestKey& key_;
};

// A view without a copy, valid only while the characters behind `s` live.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The envelope for `payload`, signed by `root` under `keyId`.
inline std::string signEnvelope(const TestKey& root, const std::string& keyId,
                                const std::string& payload, const std::string& routing = "") {
  // The signature covers the context followed by the raw payload, not its base64 text: a payload
  // of {} adds two bytes. Routing, schema version and key id stay outside it.
  std::vector<uint8_t> message(kProfileSignatureContext.begin(), kProfileSignatureContext.end());
  message.insert(message.end(), payload.begin(), payload.end());
  Json envelope = Json::object();
  // Empty routing leaves the field out altogether.
  if (!routing.empty()) envelope["routing"] = routing;
  envelope["schema_version"] = 1;
  envelope["key_id"] = keyId;
  envelope["payload"] = EncodeBase64(bytesOf(payload));
  envelope["signature"] = EncodeBase64(root.sign(message));
  return envelope.dump();
}

}  // namespace orvix::protocol::testing
