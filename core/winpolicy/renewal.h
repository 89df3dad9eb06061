#pragma once

// Whether a renewed profile may replace the profile of a running tunnel.

#include <chrono>
#include <string>
#include <vector>

namespace orvix::winpolicy {

// The identity of a running tunnel's profile, as far as renewal is concerned.
struct Profile {
  std::string DeviceID;
  std::string PublicKey;
  std::string TunnelIPv6;
  std::vector<std::string> Carriers;  // node addresses
  std::chrono::system_clock::time_point ExpiresAt{};
};

// Whether `next` may replace `current` at `now`: same device, key and tunnel
// address, not expired and not expiring earlier, and the same node addresses
// in any order.
bool CanReplace(const Profile& current, const Profile& next,
                std::chrono::system_clock::time_point now);

}  // namespace orvix::winpolicy
