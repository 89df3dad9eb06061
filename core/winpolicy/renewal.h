#pragma once

// Whether a renewed profile may replace the profile of a running tunnel: the
// same device, key and tunnel address, the same node, and an expiry that is
// later than now and not earlier than the current one.

#include <string>
#include <vector>

#include "core/protocol/profile.h"

namespace orvix::winpolicy {

// The identity of a running tunnel's profile as far as renewal is concerned.
struct Profile {
  std::string DeviceID;
  std::string PublicKey;
  std::string TunnelIPv6;
  std::vector<std::string> Carriers;  // node addresses, as in the engine's settings
  protocol::Time ExpiresAt{};
};

bool CanReplace(const Profile& current, const Profile& next, protocol::Time now);

}  // namespace orvix::winpolicy
