#include "core/tunnel/flow_health.h"

#include "core/tunnel/transport_diagnostics.h"

namespace orvix::tunnel {

void flowHealth::carried() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  firstDestination_.clear();
  manyDestinations_ = false;
  last_.clear();
}

void flowHealth::failed(std::size_t reason, const std::string& destination,
                        const std::string& message) {
  if (reason != DialCarrier && reason != DialTimeout && reason != DialProtocol) return;
  std::lock_guard lock(mu_);
  if (failures_ == 0) {
    firstDestination_ = destination;
  } else if (destination != firstDestination_) {
    manyDestinations_ = true;
  }
  ++failures_;
  last_ = std::string(dialReasonName(reason)) + ": " + message;
}

std::string flowHealth::degraded() const {
  std::lock_guard lock(mu_);
  if (failures_ < kFailuresBeforeDegraded || !manyDestinations_) return {};
  return "no flow carried, " + std::to_string(failures_) + " failed since the last (" + last_ + ")";
}

}  // namespace orvix::tunnel
