#pragma once

// Small policy rules of the engine: which default route is the physical
// one, and whether a renewed profile may replace the running one.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvix::winpolicy {

// One IPv4 default route with its interface. On Linux the LUID is the
// interface index, as it is for the tunnel adapter.
struct Route {
  std::uint64_t InterfaceLUID = 0;
  std::uint32_t InterfaceIndex = 0;
  std::uint8_t PrefixLength = 0;
  std::uint32_t RouteMetric = 0;
  std::uint32_t IfaceMetric = 0;
  bool Connected = false;
};

// The identity of a running tunnel's profile, as far as renewal is concerned.
struct Profile {
  std::string DeviceID;
  std::string PublicKey;
  std::string TunnelIPv6;
  std::vector<std::string> Carriers;
  std::chrono::system_clock::time_point ExpiresAt{};
};

// How long a running tunnel may be without carriers before the supervisor
// restarts it.
inline constexpr std::chrono::seconds StallRestart{60};

struct PhysicalChoice {
  std::uint32_t index = 0;
  bool ok = false;  // an interface was found
};

// The connected default route with the lowest route + interface metric that
// is not on the tunnel adapter (`adapterLUID`, 0 while unknown); ties go to
// the lower interface index.
PhysicalChoice PhysicalInterface(const std::vector<Route>& routes, std::uint64_t adapterLUID);

// Whether `next` may replace `current` at `now`: same device, key and tunnel
// address, not expired and not expiring earlier, and the same node addresses
// in any order.
bool CanReplace(const Profile& current, const Profile& next,
                std::chrono::system_clock::time_point now);

}  // namespace orvix::winpolicy
