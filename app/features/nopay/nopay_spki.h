#pragma once

// Public-key pins: the Base64 SHA-256 of a certificate's SubjectPublicKeyInfo.

#include <QByteArray>
#include <QString>
#include <optional>

namespace tolvan::nopay {

class NopaySpki {
 public:
  static std::optional<QString> sha256Base64(const QByteArray& der);
  // Trimmed, trailing "=" removed, compared in full without an early exit.
  static bool samePin(const QString& a, const QString& b);
};

}  // namespace tolvan::nopay
