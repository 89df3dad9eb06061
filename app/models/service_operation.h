// A server operation running on a service (restart, reinstall …).

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

enum class ServiceOperationKind { restart, redeploy, reinstall, changeLocation, changeIp, other };

ServiceOperationKind parseServiceOperationKind(const Json& value);
const char* serviceOperationKindWire(ServiceOperationKind kind);

struct ServiceOperation {
  ServiceOperationKind kind = ServiceOperationKind::other;
  std::optional<DateTime> since;
  std::string phase;  // trimmed, may be empty

  // None unless the value is an object with a non-empty kind.
  static std::optional<ServiceOperation> fromJson(const Json& value);
  Json toJson() const;
  // Translation key of the progress notice.
  std::string messageKey() const;

  bool operator==(const ServiceOperation&) const = default;
};

}  // namespace tolvan::models
