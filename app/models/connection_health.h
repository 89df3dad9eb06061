// The server's verdict on a service's connection, carried in the services list.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/date_time.h"
#include "app/models/json_read.h"

namespace tolvan::models {

// Apart from unknown, each value has a wire word in the table its parser searches. A value added
// here needs an entry there too, or its word is read as unknown and it is left out when written.
enum class ConnectionHealthReason {
  tunnelDead,
  connectFailed,
  closedFromRu,
  orvixRefused,
  unknown
};
// unknown stands for a missing or unrecognised status and is written out as "unknown".
enum class AutofixStatus { running, ready, applying, applied, failed, noSolution, unknown };
enum class AutofixKind {
  protocol,
  changeIp,
  changeLocation,
  redeploy,
  splitExisting,
  splitBuy,
  device,
  none
};

ConnectionHealthReason parseConnectionHealthReason(const Json* value);
AutofixStatus parseAutofixStatus(const Json* value);
AutofixKind parseAutofixKind(const Json* value);
const char* autofixStatusCode(AutofixStatus status);
const char* autofixKindWire(AutofixKind kind);

// The last automatic fix the server remembers for the service.
struct AutofixLastFix {
  // Not empty in a fix that came from fromJson, which refuses a blank id.
  std::string fixId;
  AutofixStatus status = AutofixStatus::unknown;
  AutofixKind kind = AutofixKind::none;
  std::optional<DateTime> at;

  static std::optional<AutofixLastFix> fromJson(const Json& value);
  Json toJson() const;
  bool operator==(const AutofixLastFix&) const = default;
};

struct ConnectionHealth {
  bool needsFix = false;
  ConnectionHealthReason reason = ConnectionHealthReason::unknown;
  // Also 0 when the server's count is missing or unreadable.
  std::int64_t failures = 0;
  std::optional<DateTime> lastFailureAt;
  // None when the server sent no fix or one without a usable id.
  std::optional<AutofixLastFix> lastFix;

  static std::optional<ConnectionHealth> fromJson(const Json& value);
  Json toJson() const;
  bool operator==(const ConnectionHealth&) const = default;
};

}  // namespace tolvan::models
