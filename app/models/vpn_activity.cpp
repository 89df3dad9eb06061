#include "app/models/vpn_activity.h"

namespace tolvan::models {

using std::chrono::hours;
using std::chrono::seconds;

seconds VpnActivity::expectedFor(ServiceOperationKind kind) {
  switch (kind) {
    case ServiceOperationKind::restart:
      return seconds(120);
    case ServiceOperationKind::redeploy:
      return seconds(300);
    case ServiceOperationKind::reinstall:
      return seconds(0);
    case ServiceOperationKind::changeLocation:
      return seconds(120);
    case ServiceOperationKind::changeIp:
      return seconds(60);
    case ServiceOperationKind::other:
      break;
  }
  return seconds(300);
}

std::optional<VpnActivity> VpnActivity::of(const ActiveService& service, bool configured,
                                           const DateTime& now) {
  VpnActivity a;
  a.operation = service.operation;
  if (!configured && service.provisioning) {
    const ServiceProvisioning& p = *service.provisioning;
    a.kind = service.operation && service.operation->kind == ServiceOperationKind::reinstall
                 ? ServiceOperationKind::reinstall
                 : ServiceOperationKind::other;
    a.expected = p.eta;
    a.elapsed = p.elapsedAt(now);
    a.overdue = p.isOverdueAt(now);
    a.provisioning = true;
    return a;
  }
  if (!service.operation) return std::nullopt;
  a.kind = service.operation->kind;
  a.expected = expectedFor(a.kind);
  if (const auto& since = service.operation->since) {
    const Micros raw = now.toUtc() - since->toUtc();
    // A start in the future shows no time, and a negative time is never overdue.
    if (raw >= Micros(0)) a.elapsed = raw;
    a.overdue = a.expected > seconds(0) ? raw >= 3 * a.expected : raw >= hours(1);
  }
  return a;
}

bool VpnActivity::late() const {
  return overdue || (expected > seconds(0) && elapsed && *elapsed >= expected);
}

std::optional<std::chrono::minutes> VpnActivity::remaining() const {
  if (expected == seconds(0) || !elapsed || *elapsed >= expected) return std::nullopt;
  const auto left = std::chrono::duration_cast<seconds>(expected - *elapsed).count();
  return std::chrono::minutes(std::max<long long>(1, (left + 59) / 60));
}

}  // namespace tolvan::models
