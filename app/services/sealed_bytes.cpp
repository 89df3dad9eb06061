/*
 * Encrypts and authenticates byte arrays through OpenSSL's EVP interface. Sealing writes all parts
 * into one buffer; opening finds them by their fixed sizes and hands out plaintext only after the
 * tag has been verified. Failure gives an empty array from sealing but no value from opening,
 * where an empty array is a valid result.
 */
#include "app/services/sealed_bytes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tolvan::services::sealed {

namespace {

constexpr char kMagic[] = "TSB1";
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const QByteArray& a) {
  return reinterpret_cast<const unsigned char*>(a.constData());
}

}  // namespace

QByteArray newKey() {
  QByteArray key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1) return {};
  return key;
}

QByteArray seal(const QByteArray& key, const QByteArray& plaintext, const QByteArray& purpose) {
  if (key.size() != kKeyBytes) return {};
  // Each call draws a fresh nonce, because GCM loses its protection when a nonce repeats under the
  // same key.
  QByteArray nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceBytes) != 1) return {};
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The length 4 leaves out the literal's terminating zero.
  QByteArray out = QByteArray(kMagic, 4) + nonce;
  // GCM does not pad, so the ciphertext is as long as the plaintext: 10 bytes give 4 + 12 + 10 +
  // 16 = 42.
  out.resize(4 + kNonceBytes + plaintext.size() + kTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + 4 + kNonceBytes;
  int length = 0;
  // The update without an output buffer feeds in the purpose as authenticated data, which must
  // come before the plaintext. The tag can be read only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(purpose),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &length, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plaintext.size()) !=
          1) {
    return {};
  }
  return out;
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& sealed,
                               const QByteArray& purpose) {
  // The size check keeps cipherBytes from going negative; exactly 32 bytes stand for an empty
  // plaintext.
  if (key.size() != kKeyBytes || sealed.size() < kOverheadBytes || !sealed.startsWith(kMagic))
    return std::nullopt;
  const auto* nonce = bytes(sealed) + 4;
  const auto* cipher = nonce + kNonceBytes;
  const int cipherBytes = static_cast<int>(sealed.size()) - kOverheadBytes;
  QByteArray tag = sealed.right(kTagBytes);
  QByteArray plain(cipherBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // The final step checks the tag, so the tag has to be set before it. Until that step succeeds,
  // the bytes in plain are unverified and must not leave this function.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(purpose),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &length, cipher, cipherBytes) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + length, &length) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace tolvan::services::sealed
