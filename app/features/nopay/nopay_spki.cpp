/*
 * Computes a Base64 SHA-256 pin over a certificate's public key structure and compares two such
 * pins. The pin covers the key and not the whole certificate, so a renewed certificate with the
 * same key keeps its pin.
 */
#include "app/features/nopay/nopay_spki.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

namespace tolvan::nopay {

std::optional<QString> NopaySpki::sha256Base64(const QByteArray& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  // d2i_X509 advances the pointer it is given, hence the separate p; bytes that do not parse give
  // null and therefore no pin.
  X509* cert = d2i_X509(nullptr, &p, der.size());
  if (!cert) return std::nullopt;
  std::optional<QString> out;
  unsigned char* spki = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  if (len > 0 && spki) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, size_t(len), digest);
    out = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), sizeof digest).toBase64());
  }
  OPENSSL_free(spki);
  X509_free(cert);
  return out;
}

bool NopaySpki::samePin(const QString& a, const QString& b) {
  auto norm = [](const QString& s) {
    // Padding does not matter: "abc=" and "abc" both become "abc".
    QString t = s.trimmed();
    while (t.endsWith('=')) t.chop(1);
    return t.toLatin1();
  };
  const QByteArray x = norm(a), y = norm(b);
  if (x.size() != y.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

}  // namespace tolvan::nopay
