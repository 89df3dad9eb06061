#pragma once

// A free-tier error: a canonical reason ("free_unavailable", "free_network",
// or "free_" and the backend's code) and the backend's message.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvan::services {

struct FreeVpnError {
  QString reason;
  QString message;

  // The backend's message, else the translation of the reason.
  QString describe() const;
  // The error of a free-tier error body ({"status": "error", "error_code": ...}); none for any
  // other body.
  static std::optional<FreeVpnError> fromBody(const nlohmann::json& body);
  // The form a failure carries in its details, and back.
  nlohmann::json toJson() const;
  static std::optional<FreeVpnError> fromDetails(const std::optional<nlohmann::json>& details);

  bool operator==(const FreeVpnError&) const = default;
};

}  // namespace tolvan::services
