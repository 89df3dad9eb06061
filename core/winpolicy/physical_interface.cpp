/*
 * Filters the routes down to usable defaults, sorts those by total metric and returns the first,
 * or a result with ok false when none is left.
 */
#include "core/winpolicy/physical_interface.h"

#include <algorithm>

namespace orvix::winpolicy {

PhysicalChoice PhysicalInterface(const std::vector<Route>& routes, std::uint64_t adapterLUID) {
  std::vector<Route> usable;
  for (const auto& r : routes) {
    if (r.PrefixLength != 0 || !r.Connected || r.InterfaceIndex == 0) continue;
    if (adapterLUID != 0 && r.InterfaceLUID == adapterLUID) continue;
    usable.push_back(r);
  }
  if (usable.empty()) return {};
  // Widened before adding: 4294967295 + 1 would wrap to 0 in 32 bits and win the sort.
  const auto sum = [](const Route& r) {
    return static_cast<std::uint64_t>(r.RouteMetric) + static_cast<std::uint64_t>(r.IfaceMetric);
  };
  std::stable_sort(usable.begin(), usable.end(), [&](const Route& a, const Route& b) {
    if (sum(a) != sum(b)) return sum(a) < sum(b);
    return a.InterfaceIndex < b.InterfaceIndex;
  });
  return {usable.front().InterfaceIndex, true};
}

}  // namespace orvix::winpolicy
