/*
 * Checks a renewed profile against the running one, one condition after another, and refuses at
 * the first that fails.
 */
#include "core/winpolicy/renewal.h"

#include <algorithm>

namespace orvix::winpolicy {

bool CanReplace(const Profile& current, const Profile& next,
                std::chrono::system_clock::time_point now) {
  if (next.DeviceID.empty() || next.DeviceID != current.DeviceID) return false;
  if (next.PublicKey != current.PublicKey) return false;
  if (next.TunnelIPv6 != current.TunnelIPv6) return false;
  // Expiry exactly at now is refused, while an expiry equal to the current one passes the next
  // check.
  if (!(next.ExpiresAt > now)) return false;
  if (next.ExpiresAt < current.ExpiresAt) return false;
  if (next.Carriers.size() != current.Carriers.size()) return false;
  for (const auto& c : next.Carriers) {
    if (std::find(current.Carriers.begin(), current.Carriers.end(), c) == current.Carriers.end())
      return false;
  }
  return true;
}

}  // namespace orvix::winpolicy
