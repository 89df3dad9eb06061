#pragma once

// Thin wrappers over OpenSSL 3 for the primitives the client uses. Each
// throws `ssh::Error` of kind kCrypto when the library fails.

#include <array>
#include <memory>
#include <string_view>

#include "platform/ssh/buffer.h"

namespace tolvan::ssh::crypto {

enum class Hash { kSha256, kSha512 };
size_t hashSize(Hash h);
Bytes digest(Hash h, ByteView data);
Bytes hmac(Hash h, ByteView key, ByteView data);
void randomBytes(uint8_t* out, size_t n);
Bytes randomBytes(size_t n);
// Overwrites memory in a way the compiler keeps.
void wipe(void* p, size_t n);

// An incremental hash, for the exchange hash.
class Hasher {
 public:
  explicit Hasher(Hash h);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(ByteView data);
  Bytes finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// X25519 (RFC 7748).
struct X25519KeyPair {
  std::array<uint8_t, 32> privateKey;
  std::array<uint8_t, 32> publicKey;
};
X25519KeyPair x25519Generate();
// Throws on an all-zero result (a low-order peer point).
std::array<uint8_t, 32> x25519(const std::array<uint8_t, 32>& privateKey, ByteView peerPublic);

// ECDH on NIST P-256 with uncompressed points.
class P256KeyPair {
 public:
  P256KeyPair();
  ~P256KeyPair();
  P256KeyPair(const P256KeyPair&) = delete;
  P256KeyPair& operator=(const P256KeyPair&) = delete;
  const Bytes& publicPoint() const { return public_; }
  // The shared x coordinate, 32 bytes; the peer point is validated.
  Bytes derive(ByteView peerPoint) const;

 private:
  void* key_;
  Bytes public_;
};

// Ed25519 (RFC 8032).
std::array<uint8_t, 32> ed25519PublicFromSeed(ByteView seed32);
std::array<uint8_t, 64> ed25519Sign(ByteView seed32, ByteView message);
bool ed25519Verify(ByteView public32, ByteView message, ByteView signature64);

// ECDSA P-256 over SHA-256, with r and s as unsigned big-endian integers.
bool ecdsaP256Verify(ByteView point, ByteView message, ByteView r, ByteView s);
// RSASSA-PKCS1-v1_5; e and n are unsigned big-endian.
bool rsaVerify(Hash h, ByteView e, ByteView n, ByteView message, ByteView signature);

}  // namespace tolvan::ssh::crypto
