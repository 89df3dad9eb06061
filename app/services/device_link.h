#pragma once

// The new device's side of a device link: the server's answer to a start and
// the secret that only this device knows, sent with the start and every poll.

#include <QString>
#include <chrono>
#include <optional>

namespace tolvan::services {

struct DeviceLinkStart {
  QString linkId;
  QString userCode;
  QString verifyUrl;
  std::chrono::seconds expiresIn{300};
  std::chrono::seconds interval{2};
  QString matchCode;  // a device link never has one
};

enum class LoginMatchOutcome { approved, mismatch, failed };
struct LoginMatchResult {
  LoginMatchOutcome outcome = LoginMatchOutcome::failed;
  std::optional<QString> message;  // only with `failed`
};

// 32 bytes from the system's secure random generator as base64url without
// padding (43 characters). Never shown, logged or stored.
QString newDeviceSecret();

}  // namespace tolvan::services
