/*
 * Builds the signer from a device seed, signs with it, and zeroes the key on close. Signing holds
 * the lock shared and closing holds it exclusively, so a key is not wiped in the middle of a
 * signature.
 */
#include "core/tunnel/tunnel_signer.h"

#include <mutex>

#include "core/tunnel/device_seed.h"
#include "platform/ssh/crypto.h"

namespace orvix::tunnel {

namespace crypto = tolvan::ssh::crypto;

Result<std::shared_ptr<tunnelSigner>> newTunnelSigner(ssh::ByteView seed) {
  // Checked before the copy below, which would overrun the 64-byte buffer with a longer seed.
  if (seed.size() != kDeviceSeedSize) return ErrLocalKeyUnavailable();
  try {
    std::vector<uint8_t> key(64);
    std::copy(seed.begin(), seed.end(), key.begin());
    try {
      auto pub = crypto::ed25519PublicFromSeed(seed);
      std::copy(pub.begin(), pub.end(), key.begin() + 32);
      return std::make_shared<tunnelSigner>(std::move(key), ssh::ed25519PublicKeyBlob(pub));
    } catch (...) {
      // The buffer already holds the seed, so it is zeroed before the outer handler turns the
      // exception into an Error.
      crypto::wipe(key.data(), key.size());
      throw;
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("ORVIX device key: ") + e.what());
  }
}

tunnelSigner::tunnelSigner(std::vector<uint8_t> key, ssh::Bytes publicKey)
    : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

tunnelSigner::~tunnelSigner() {
  close();
}

ssh::Bytes tunnelSigner::PublicKey() const {
  return publicKey_;
}

ssh::Bytes tunnelSigner::Sign(ssh::ByteView data) {
  std::shared_lock lock(mu_);
  // An empty key means closed; the test is made under the lock.
  if (key_.empty()) throw std::runtime_error("ORVIX signer closed");
  auto sig = crypto::ed25519Sign(ssh::ByteView(key_.data(), 32), data);
  return ssh::ed25519SignatureBlob(sig);
}

void tunnelSigner::close() {
  std::unique_lock lock(mu_);
  // clear() keeps the storage, so the zeroed bytes stay where the key was.
  crypto::wipe(key_.data(), key_.capacity());
  key_.clear();
}

}  // namespace orvix::tunnel
