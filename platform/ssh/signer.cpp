/*
 * Signs with an Ed25519 key held as its seed, and wraps key and signature in SSH wire form, each
 * behind the algorithm name.
 */
#include "platform/ssh/signer.h"

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"

namespace tolvan::ssh {

Bytes ed25519PublicKeyBlob(ByteView public32) {
  return Writer().string("ssh-ed25519").string(public32).bytes();
}

Bytes ed25519SignatureBlob(ByteView signature64) {
  return Writer().string("ssh-ed25519").string(signature64).bytes();
}

// The size is checked before the copy into the fixed array; the public key is derived once and
// kept.
Ed25519Signer::Ed25519Signer(ByteView seed) {
  if (seed.size() != 32) throw Error(ErrorKind::kSigner, "ssh: Ed25519 seed must be 32 bytes");
  std::copy(seed.begin(), seed.end(), seed_.begin());
  public_ = crypto::ed25519PublicFromSeed(seed_);
}

Ed25519Signer::~Ed25519Signer() {
  crypto::wipe(seed_.data(), seed_.size());
}

Bytes Ed25519Signer::PublicKey() const {
  return ed25519PublicKeyBlob(public_);
}

Bytes Ed25519Signer::Sign(ByteView data) {
  auto sig = crypto::ed25519Sign(seed_, data);
  return ed25519SignatureBlob(sig);
}

}  // namespace tolvan::ssh
