#pragma once

// Public-key pins: the Base64 SHA-256 of a certificate's SubjectPublicKeyInfo.

#include <QByteArray>
#include <QString>
#include <optional>

namespace tolvan::nopay {

class NopaySpki {
 public:
  // The SubjectPublicKeyInfo element of a DER certificate, tag and length included.
  static std::optional<QByteArray> extract(const QByteArray& der);
  // Standard Base64 of the SHA-256 of the extracted SubjectPublicKeyInfo.
  static std::optional<QString> sha256Base64(const QByteArray& der);
  // Trimmed, trailing "=" removed, compared in full without an early exit.
  static bool samePin(const QString& a, const QString& b);
};

}  // namespace tolvan::nopay
