/*
 * Wraps OpenSSL's EVP interface for hashing, random bytes, key agreement and signatures, with
 * smart pointers freeing most library objects on every path. Two helpers serve several operations:
 * fromData() turns raw parameters into a key, and verifyWith() checks a signature under any key
 * type. Errors are split by who caused them: a library failure throws kCrypto through fail(), a
 * bad key agreement value from the peer throws kProtocol, and the verify functions return false
 * for a bad key or signature.
 */
#include "platform/ssh/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "platform/ssh/error.h"

namespace tolvan::ssh::crypto {

namespace {

[[noreturn]] void fail(const char* what) {
  throw Error(ErrorKind::kCrypto, std::string("ssh: crypto failure in ") + what);
}

const EVP_MD* md(Hash h) {
  return h == Hash::kSha256 ? EVP_sha256() : EVP_sha512();
}

// The three deleters let unique_ptr own OpenSSL objects. unique_ptr does not call a deleter on
// null, so a failed allocation can be wrapped first and tested afterwards.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns null instead of throwing, so the caller decides whether a bad key means a protocol error
// or a failed verification. `selection` says which parts `params` holds; the callers here pass
// public keys only.
Pkey fromData(const char* type, OSSL_PARAM* params, int selection) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params) <= 0)
    return nullptr;
  return Pkey(key);
}

Pkey p256Public(ByteView point) {
  // The const_casts are needed because the construct functions take non-const pointers. They only
  // record the pointer and size, so building the array before the size check reads nothing from
  // the point.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  // An uncompressed point is the byte 4 followed by x and y of 32 bytes each: 1 + 32 + 32 = 65.
  if (point.size() != 65 || point[0] != 4) return nullptr;
  Pkey key = fromData("EC", params, EVP_PKEY_PUBLIC_KEY);
  if (!key) return nullptr;
  PkeyCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The explicit check refuses points that are not on the curve. Using one in key agreement could
  // leak bits of the private key.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// Ed25519 passes a null digest because the scheme does its own hashing; ECDSA and RSA pass theirs.
// A library error and a wrong signature both give false, since only a result of 1 counts as
// verified.
bool verifyWith(EVP_PKEY* key, const EVP_MD* digestMd, ByteView message, ByteView sig) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digestMd, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

size_t hashSize(Hash h) {
  return h == Hash::kSha256 ? 32 : 64;
}

Bytes digest(Hash h, ByteView data) {
  Bytes out(hashSize(h));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr) != 1) fail("digest");
  return out;
}

Bytes hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(hashSize(h));
  unsigned int n = 0;
  if (!HMAC(md(h), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n))
    fail("hmac");
  return out;
}

// RAND_bytes takes an int, so n must fit in one. On failure this throws, so a caller never goes on
// with a buffer that was not filled.
void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) fail("random");
}

Bytes randomBytes(size_t n) {
  Bytes out(n);
  randomBytes(out.data(), n);
  return out;
}

void wipe(void* p, size_t n) {
  OPENSSL_cleanse(p, n);
}

// Defined here so that the header needs no OpenSSL types. The hash is remembered because finish()
// sizes its output by it.
struct Hasher::State {
  MdCtx ctx{EVP_MD_CTX_new()};
  Hash hash;
};

Hasher::Hasher(Hash h) : s_(std::make_unique<State>()) {
  s_->hash = h;
  // The context is allocated by the member initialiser in State, and this is the first place a
  // failed allocation is noticed.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx.get(), md(h), nullptr) != 1) fail("hash init");
}
Hasher::~Hasher() = default;

void Hasher::update(ByteView data) {
  if (EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()) != 1) fail("hash");
}

// Finalising ends the computation: the context is not initialised again, so neither update() nor a
// second finish() may follow.
Bytes Hasher::finish() {
  Bytes out(hashSize(s_->hash));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(s_->ctx.get(), out.data(), &n) != 1) fail("hash final");
  return out;
}

X25519KeyPair x25519Generate() {
  X25519KeyPair kp;
  // Any 32 random bytes will do as a private key, because X25519 fixes the required bits itself
  // when the key is used.
  randomBytes(kp.privateKey.data(), 32);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.privateKey.data(), 32));
  size_t n = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.publicKey.data(), &n) != 1 || n != 32)
    fail("x25519 keygen");
  return kp;
}

// A wrong size or a failed agreement is blamed on the peer's value and thrown as kProtocol, while
// a key object that cannot be built is thrown as kCrypto.
std::array<uint8_t, 32> x25519(const std::array<uint8_t, 32>& privateKey, ByteView peerPublic) {
  if (peerPublic.size() != 32) throw Error(ErrorKind::kProtocol, "ssh: bad X25519 public key size");
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!mine || !peer) fail("x25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::array<uint8_t, 32> out{};
  // On input n is the room in the buffer, on output the length written, hence the check
  // afterwards.
  size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    throw Error(ErrorKind::kProtocol, "ssh: X25519 key agreement failed");
  // ORs all the bytes together instead of stopping at the first non-zero one, so the time taken
  // does not depend on the secret.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) throw Error(ErrorKind::kProtocol, "ssh: X25519 shared secret is zero");
  return out;
}

P256KeyPair::P256KeyPair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) fail("p256 keygen");
  key_ = key;
  uint8_t buf[65];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                      &n) != 1 ||
      n != 65)
    fail("p256 public");
  // Kept in encoded form, so publicPoint() can hand out a reference without calling the library
  // again.
  public_.assign(buf, buf + n);
}

P256KeyPair::~P256KeyPair() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// p256Public() validates the peer's point before the private key touches it. The result is the x
// coordinate at full width, with leading zeros kept, so it is 32 bytes for every secret.
Bytes P256KeyPair::derive(ByteView peerPoint) const {
  Pkey peer = p256Public(peerPoint);
  if (!peer) throw Error(ErrorKind::kProtocol, "ssh: invalid P-256 public point");
  PkeyCtx ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr));
  Bytes out(32);
  size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    throw Error(ErrorKind::kProtocol, "ssh: P-256 key agreement failed");
  return out;
}

std::array<uint8_t, 32> ed25519PublicFromSeed(ByteView seed) {
  if (seed.size() != 32) fail("ed25519 seed size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  std::array<uint8_t, 32> out{};
  size_t n = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &n) != 1) fail("ed25519 public");
  return out;
}

// The private key object is rebuilt from the seed on each call. Signing takes the whole message at
// once, as Ed25519 cannot be fed in pieces through this interface.
std::array<uint8_t, 64> ed25519Sign(ByteView seed, ByteView message) {
  if (seed.size() != 32) fail("ed25519 seed size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t n = 64;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    fail("ed25519 sign");
  return sig;
}

bool ed25519Verify(ByteView pub, ByteView message, ByteView sig) {
  // The sizes are checked first because the key constructor below is told to read 32 bytes,
  // whatever `pub` really holds.
  if (pub.size() != 32 || sig.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
  return key && verifyWith(key.get(), nullptr, message, sig);
}

bool ecdsaP256Verify(ByteView point, ByteView message, ByteView r, ByteView s) {
  Pkey key = p256Public(point);
  // 33 bytes leave room for a 32-byte value with a zero byte in front, which an mpint needs when
  // the top bit is set.
  if (!key || r.size() > 33 || s.size() > 33) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(r.data(), int(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), int(s.size()), nullptr);
  // On success ECDSA_SIG_set0 takes over both numbers, and freeing sig frees them too. They are
  // freed separately only on this path, where ownership has not passed.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return false;
  }
  // OpenSSL verifies ECDSA signatures in DER form, so r and s are re-encoded. With a null pointer
  // i2d_ECDSA_SIG allocates the buffer itself, which is why it is released with OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;
  bool ok = verifyWith(key.get(), EVP_sha256(), message, ByteView(der, size_t(derLen)));
  OPENSSL_free(der);
  return ok;
}

bool rsaVerify(Hash h, ByteView e, ByteView n, ByteView message, ByteView signature) {
  // Smaller moduli are refused as OpenSSH refuses them.
  size_t nBits = 0;
  // Leading zeros do not count towards the size: a 257-byte modulus starting with one zero byte
  // gives 256 * 8 = 2048. An empty or all-zero modulus leaves nBits at 0 and is refused.
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i < n.size()) nBits = (n.size() - i) * 8;
  if (nBits < 1024 || nBits > 16384 || e.size() > 8) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
  OSSL_PARAM* params = nullptr;
  // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so
  // bn and be must outlive that call.
  if (bld && bn && be && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  bool ok = false;
  if (params) {
    Pkey key = fromData("RSA", params, EVP_PKEY_PUBLIC_KEY);
    ok = key && verifyWith(key.get(), md(h), message, signature);
  }
  // Every path after the allocations ends here. These free functions accept null, so a step that
  // failed halfway needs no cleanup of its own.
  OSSL_PARAM_free(params);
  BN_free(bn);
  BN_free(be);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

}  // namespace tolvan::ssh::crypto
