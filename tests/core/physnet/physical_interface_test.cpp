/*
 * Checks the choice of the physical interface from a table of routes: among connected default
 * routes that do not belong to the given adapter, the lowest sum of route and interface metric
 * wins. Each case feeds a list to one pure function, so nothing of the system is touched.
 */
#include "core/winpolicy/physical_interface.h"

#include <gtest/gtest.h>

namespace orvix::winpolicy {
namespace {

// The index fills the first two fields of Route, so one number identifies the route both for the
// adapter's exclusion and in the result.
Route route(uint32_t index, uint32_t routeMetric, uint32_t ifaceMetric, bool connected = true,
            uint8_t prefix = 0) {
  return Route{index, index, prefix, routeMetric, ifaceMetric, connected};
}

TEST(PhysicalInterfaceTest, ChoosesTheBestUsableDefaultRoute) {
  struct Case {
    const char* name;
    std::vector<Route> routes;
    uint64_t adapter;
    PhysicalChoice want;
  };
  const std::vector<Case> cases = {
      {"lowest sum wins", {route(3, 10, 25), route(4, 5, 20)}, 0, {4, true}},
      {"sums 25 and 35", {route(5, 20, 15), route(6, 20, 5)}, 0, {6, true}},
      {"equal sums: lower index", {route(12, 10, 10), route(7, 15, 5)}, 0, {7, true}},
      {"only route on the adapter", {route(9, 0, 0)}, 9, {0, false}},
      {"adapter excluded, next one chosen", {route(9, 0, 0), route(2, 100, 0)}, 9, {2, true}},
      {"adapter 0 excludes nothing", {route(9, 0, 0)}, 0, {9, true}},
      {"disconnected never chosen", {route(2, 0, 0, false), route(3, 500, 0)}, 0, {3, true}},
      {"only disconnected", {route(2, 0, 0, false)}, 0, {0, false}},
      {"not a default route", {route(2, 0, 0, true, 24)}, 0, {0, false}},
      {"index 0 skipped", {route(0, 0, 0), route(8, 1, 1)}, 0, {8, true}},
      {"no routes", {}, 0, {0, false}},
      {"sum does not overflow 32 bits",
       {route(2, 0xffffffffu, 2), route(3, 0xfffffffeu, 0)},
       0,
       {3, true}},
  };
  // In the last case 0xffffffff + 2 would wrap to 1 in 32 bits and win wrongly; summed wider it
  // exceeds 0xfffffffe, so index 3 is chosen.
  for (const auto& c : cases) {
    const auto got = PhysicalInterface(c.routes, c.adapter);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    EXPECT_EQ(got.index, c.want.index) << c.name;
  }
}

}  // namespace
}  // namespace orvix::winpolicy
