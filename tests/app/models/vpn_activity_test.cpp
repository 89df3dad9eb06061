#include "app/models/vpn_activity.h"

#include <gtest/gtest.h>

namespace tolvan::models {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const DateTime kNow = DateTime::fromUtc(2026, 3, 1, 12, 0, 0);

ActiveService withOperation(ServiceOperationKind kind, std::optional<seconds> ago) {
  ActiveServiceFields f;
  f.id = "svc-1";
  ServiceOperation op;
  op.kind = kind;
  if (ago) op.since = kNow.toUtc() + std::chrono::duration_cast<DateTime::Micros>(-*ago);
  f.operation = op;
  return ActiveService(std::move(f));
}

TEST(VpnActivity, OperationTimingByKind) {
  using K = ServiceOperationKind;
  struct Case {
    K kind;
    seconds ago;
    bool late, overdue;
    std::optional<minutes> remaining;
  };
  const Case cases[] = {
      {K::restart, seconds(130), true, false, std::nullopt},
      {K::restart, seconds(359), true, false, std::nullopt},
      {K::restart, seconds(360), true, true, std::nullopt},
      {K::restart, seconds(30), false, false, minutes(2)},
      {K::reinstall, seconds(3599), false, false, std::nullopt},
      {K::reinstall, seconds(3600), true, true, std::nullopt},
      {K::changeIp, seconds(1), false, false, minutes(1)},
      {K::changeIp, seconds(59), false, false, minutes(1)},
      {K::changeIp, seconds(60), true, false, std::nullopt},
      {K::redeploy, seconds(0), false, false, minutes(5)},
      {K::changeLocation, seconds(61), false, false, minutes(1)},
      {K::other, seconds(900), true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(serviceOperationKindWire(c.kind)) + " after " +
                 std::to_string(c.ago.count()) + " s");
    const auto a = VpnActivity::of(withOperation(c.kind, c.ago), true, kNow);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->provisioning);
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->elapsed, std::chrono::duration_cast<DateTime::Micros>(c.ago));
    EXPECT_EQ(a->late(), c.late);
    EXPECT_EQ(a->overdue, c.overdue);
    EXPECT_EQ(a->remaining(), c.remaining);
  }
}

TEST(VpnActivity, UnknownOrFutureStartShowsNoTime) {
  for (const auto ago : {std::optional<seconds>(seconds(-30)), std::optional<seconds>()}) {
    const auto a = VpnActivity::of(withOperation(ServiceOperationKind::restart, ago), true, kNow);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->elapsed);
    EXPECT_FALSE(a->late());
    EXPECT_FALSE(a->overdue);
    EXPECT_FALSE(a->remaining());
  }
}

TEST(VpnActivity, ProvisioningCountsOnlyWhileNothingIsConfigured) {
  ActiveServiceFields f;
  f.id = "svc-1";
  ServiceProvisioning p;
  p.receivedAt = kNow;
  p.elapsed = seconds(100);
  p.eta = seconds(600);
  f.provisioning = p;
  const ActiveService plain{f};
  EXPECT_FALSE(VpnActivity::of(plain, true, kNow));  // configured, no operation

  const auto setup = VpnActivity::of(plain, false, kNow + std::chrono::seconds(20));
  ASSERT_TRUE(setup);
  EXPECT_TRUE(setup->provisioning);
  EXPECT_EQ(setup->kind, ServiceOperationKind::other);
  EXPECT_EQ(setup->expected, seconds(600));
  EXPECT_EQ(setup->elapsed, seconds(120));
  EXPECT_EQ(setup->remaining(), minutes(8));
  EXPECT_FALSE(setup->overdue);

  f.operation = withOperation(ServiceOperationKind::reinstall, seconds(10)).operation;
  f.provisioning->overdue = true;
  const auto reinstall = VpnActivity::of(ActiveService{f}, false, kNow);
  ASSERT_TRUE(reinstall);
  EXPECT_EQ(reinstall->kind, ServiceOperationKind::reinstall);
  EXPECT_TRUE(reinstall->overdue);
  EXPECT_TRUE(reinstall->late());
}

}  // namespace
}  // namespace tolvan::models
