// The service under exactly the rights its systemd unit gives it (setpriv
// with the unit's bounding, ambient and inheritable sets and its no-new-
// privileges flag, and the unit's environment: systemd is not PID 1 here),
// in the split road's bed: a connect through its socket with an app route,
// and a program of another user whose flow the route sends to its exit. The
// app is named from the socket-creation hook (CAP_BPF) and the program's
// file (/proc/<pid>/exe of another user's process, CAP_SYS_PTRACE).

#include <gtest/gtest.h>

#include "tests/e2e/service_route_bed.h"

namespace orvix {
namespace {

class UnitRightsRoad : public e2e::ServiceRouteBed {};

TEST_F(UnitRightsRoad, UnderTheUnitsRightsAnotherUsersProgramFollowsItsAppRoute) {
  const auto unit = tolvan::test::UnitFile::read(TOLVAN_UNIT);
  ASSERT_FALSE(unit.get("CapabilityBoundingSet").empty()) << TOLVAN_UNIT;
  ASSERT_TRUE(unit.get("User").empty()) << "the service runs as root";
  ASSERT_TRUE(service_.start(unit, client_->name(), TOLVAN_DAEMON)) << service_.log();
  // setpriv gave it the unit's sets and nothing more.
  const auto caps = tolvan::test::capabilitiesOf(service_.pid());
  EXPECT_EQ(caps.at("CapAmb"), "0000000000000000");
  EXPECT_EQ(caps.at("CapEff"), caps.at("CapBnd"));
  ASSERT_NO_FATAL_FAILURE(routeAnotherUsersProgram());
}

}  // namespace
}  // namespace orvix
