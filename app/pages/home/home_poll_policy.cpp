#include "app/pages/home/home_poll_policy.h"

namespace tolvan::app {

bool HomePollPolicy::provisioningFast(const std::set<std::string>& ids, Time now) {
  if (ids.empty()) {
    unconfiguredIds_.clear();
    windowStart_.reset();
    return false;
  }
  if (ids != unconfiguredIds_ || !windowStart_) {
    unconfiguredIds_ = ids;
    windowStart_ = now;
  }
  return now - *windowStart_ < provisioningWindow;
}

bool HomePollPolicy::suspendedDue(Time now) {
  if (lastSuspendedCheck_ && now - *lastSuspendedCheck_ < suspendedSpacing) return false;
  lastSuspendedCheck_ = now;
  return true;
}

}  // namespace tolvan::app
