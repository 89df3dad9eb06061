#pragma once

// The device key inside a running tunnel: the only copy of the Ed25519 private
// key, used to sign the carriers' SSH logins. Closing zeroes the key; every
// later signature fails, so no key material outlives the tunnel.

#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "platform/ssh/signer.h"

namespace orvix::tunnel {

namespace ssh = tolvan::ssh;

class tunnelSigner final : public ssh::Signer {
 public:
  // Use newTunnelSigner.
  tunnelSigner(std::vector<uint8_t> key, ssh::Bytes publicKey);
  ~tunnelSigner() override;

  // The device's SSH public key ("ssh-ed25519"); still answers after close.
  ssh::Bytes PublicKey() const override;
  // Safe to call from several threads at once; fails with "ORVIX signer
  // closed" once closed. Ed25519 needs no randomness.
  ssh::Bytes Sign(ssh::ByteView data) override;
  // Waits for signatures in progress, then zeroes and drops the key.
  // Closing twice is harmless.
  void close();

  // The key buffer, for tests that check it was zeroed; its storage lives as
  // long as the signer.
  const uint8_t* keyStorage() const { return key_.data(); }

 private:
  mutable std::shared_mutex mu_;
  // RFC 8032 layout: the 32-byte seed, then the 32-byte public key. Signing
  // reads the seed from here, so zeroing it destroys the key for both.
  std::vector<uint8_t> key_;
  const ssh::Bytes publicKey_;
};

// Fails with ErrLocalKeyUnavailable() unless the seed is 32 bytes; a key
// that cannot be derived fails with its own error. Never throws.
Result<std::shared_ptr<tunnelSigner>> newTunnelSigner(ssh::ByteView seed);

}  // namespace orvix::tunnel
