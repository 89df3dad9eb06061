#pragma once

// A free-tier error: a reason code ("free_no_seats", or whatever code the
// server sends), the server's message and, when the server said so, the
// seconds to wait.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/models/free_vpn_capabilities.h"

namespace tolvan::services {

struct FreeVpnError {
  FreeVpnError() = default;
  FreeVpnError(QString reason, QString message, std::optional<long long> retryAfterSeconds = {})
      : reason(std::move(reason)),
        message(std::move(message)),
        retryAfterSeconds(retryAfterSeconds) {}

  QString reason;
  QString message;
  std::optional<long long> retryAfterSeconds;

  // The reasons that have a text of their own, and those that suggest a paid plan.
  static const QStringList& knownFreeReasons();
  static const QStringList& upgradeReasons();

  // The error of a free-tier error body ({"error": {"code", "message",
  // "retry_after_s"}} or {"error_code"|"code", "message"}); none for any other body.
  static std::optional<FreeVpnError> fromBody(const nlohmann::json& body);
  // The one alias the server still sends: an active session elsewhere.
  static QString canonical(const QString& code);
  // The user text: a known reason's own text, else the server's message,
  // else the capabilities' message for the reason, else the generic text.
  QString describe(const models::FreeVpnCapabilities* capabilities = nullptr) const;
  // The user text for the capabilities' blocked reason.
  static QString describeBlocked(const models::FreeVpnCapabilities* capabilities);

  bool needsSignIn() const { return reason == QLatin1String("free_sign_in_required"); }
  bool otherDevice() const { return reason == QLatin1String("free_session_other_device"); }
  bool periodExpired() const { return reason == QLatin1String("free_period_expired"); }
  bool noSeats() const { return reason == QLatin1String("free_no_seats"); }
  bool suggestsUpgrade() const { return upgradeReasons().contains(reason); }

  // The form a failure carries in its details, and back.
  nlohmann::json toJson() const;
  static std::optional<FreeVpnError> fromDetails(const std::optional<nlohmann::json>& details);
  QString toString() const { return QStringLiteral("FreeVpnError(%1)").arg(reason); }

  bool operator==(const FreeVpnError&) const = default;
};

}  // namespace tolvan::services
