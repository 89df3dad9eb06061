#include "core/winpolicy/renewal.h"

#include <algorithm>

namespace orvix::winpolicy {

bool CanReplace(const Profile& current, const Profile& next, protocol::Time now) {
  if (next.DeviceID.empty() || next.DeviceID != current.DeviceID) {
    return false;
  }
  if (next.PublicKey != current.PublicKey || next.TunnelIPv6 != current.TunnelIPv6) {
    return false;
  }
  if (!(next.ExpiresAt > now) || next.ExpiresAt < current.ExpiresAt) {
    return false;
  }
  if (next.Carriers.size() != current.Carriers.size()) {
    return false;
  }
  return std::all_of(next.Carriers.begin(), next.Carriers.end(), [&](const std::string& c) {
    return std::find(current.Carriers.begin(), current.Carriers.end(), c) != current.Carriers.end();
  });
}

}  // namespace orvix::winpolicy
