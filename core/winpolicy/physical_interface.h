#pragma once

// Which default route is the physical one: the route the engine binds its
// carrier sockets to while the computer's default route is the tunnel's.

#include <cstdint>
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

struct PhysicalChoice {
  std::uint32_t index = 0;
  bool ok = false;  // an interface was found
};

// The connected default route with the lowest route + interface metric that
// is not on the tunnel adapter (`adapterLUID`, 0 while unknown); ties go to
// the lower interface index.
PhysicalChoice PhysicalInterface(const std::vector<Route>& routes, std::uint64_t adapterLUID);

}  // namespace orvix::winpolicy
