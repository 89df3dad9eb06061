// What the backend is doing to a service and whether it is late: the home
// screen's and the server settings page's progress notice.

#pragma once

#include <chrono>
#include <optional>

#include "app/models/active_services.h"
#include "app/models/service_operation.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct VpnActivity {
  using Micros = std::chrono::microseconds;

  ServiceOperationKind kind = ServiceOperationKind::other;
  std::chrono::seconds expected{0};  // zero: unknown
  std::optional<Micros> elapsed;
  bool overdue = false;
  // From the service's provisioning progress, not from an operation.
  bool provisioning = false;
  std::optional<ServiceOperation> operation;

  // `configured`: the service has a configured protocol. None when nothing runs.
  static std::optional<VpnActivity> of(const ActiveService& service, bool configured,
                                       const DateTime& now);
  static std::chrono::seconds expectedFor(ServiceOperationKind kind);

  bool late() const;
  // Whole minutes left, at least 1; none when unknown or already past.
  std::optional<std::chrono::minutes> remaining() const;
};

}  // namespace tolvan::models
