#pragma once

// A key that can sign SSH user authentication: its public key blob and a sign
// operation returning the SSH signature blob (string algorithm, string bytes).
// Implementations must allow concurrent calls: one signer serves every
// connection set up at the same time.

#include <array>
#include <memory>

#include "platform/ssh/buffer.h"

namespace tolvan::ssh {

class Signer {
 public:
  virtual ~Signer() = default;
  // The public key in SSH wire form (string type, then the key fields).
  virtual Bytes PublicKey() const = 0;
  // The SSH signature blob over `data`. Throws on failure.
  virtual Bytes Sign(ByteView data) = 0;
};

// The wire form of an Ed25519 public key.
Bytes ed25519PublicKeyBlob(ByteView public32);
// The SSH signature blob of an Ed25519 signature.
Bytes ed25519SignatureBlob(ByteView signature64);

// An Ed25519 key from its 32-byte seed; the seed is wiped on destruction.
class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(ByteView seed);
  ~Ed25519Signer() override;
  Bytes PublicKey() const override;
  Bytes Sign(ByteView data) override;

 private:
  std::array<uint8_t, 32> seed_;
  std::array<uint8_t, 32> public_;
};

}  // namespace tolvan::ssh
