// The seat rule's reader against a stand-in for systemd-logind on a private
// bus of the test's own: which sessions let their user in, and a verdict
// that follows a session's end and its turn at the seat.

#include "service/daemon/logind_watch.h"

#include <gtest/gtest.h>

#include "service/daemon/access_rule.h"
#include "tests/service/daemon/private_logind.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

class LogindWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(logind_.start(why)) << why;
    previous_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", logind_.address());
  }
  void TearDown() override {
    if (previous_.isNull()) {
      qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      qputenv("DBUS_SYSTEM_BUS_ADDRESS", previous_);
    }
  }
  void tell(const std::string& command) { ASSERT_TRUE(logind_.tell(command)) << command; }

  test::PrivateLogind logind_;
  QByteArray previous_;
};

TEST_F(LogindWatchTest, OnlyAnActiveLocalSessionAtASeatLetsItsUserInAndOnlyWhileItLasts) {
  constexpr uid_t kSeated = 61301, kNoSeat = 61302, kInactive = 61303, kRemote = 61304,
                  kNone = 61305;
  tell("add 1 " + std::to_string(kSeated) + " seat0 1 0");
  tell("add 2 " + std::to_string(kNoSeat) + " - 1 0");
  tell("add 3 " + std::to_string(kInactive) + " seat0 0 0");
  tell("add 4 " + std::to_string(kRemote) + " seat0 1 1");
  // The service's own reader, as it is built into the rule.
  AccessRule rule("61990", LogindSeatSessions());
  const struct {
    uid_t uid;
    bool allowed;
  } cases[] = {
      {kSeated, true}, {kNoSeat, false}, {kInactive, false}, {kRemote, false}, {kNone, false}};
  for (const auto& c : cases) EXPECT_EQ(rule.allows({1, c.uid, c.uid, 1, {}}), c.allowed) << c.uid;

  // The seat changes hands, then the first session ends.
  tell("active 1 0");
  tell("active 3 1");
  EXPECT_TRUE(test::waitUntil([&] { return rule.allows({2, kInactive, kInactive, 1, {}}); }));
  EXPECT_TRUE(test::waitUntil([&] { return !rule.allows({3, kSeated, kSeated, 1, {}}); }));
  tell("active 1 1");
  ASSERT_TRUE(test::waitUntil([&] { return rule.allows({4, kSeated, kSeated, 1, {}}); }));
  tell("remove 1");
  EXPECT_TRUE(test::waitUntil([&] {
    return !rule.allows({5, kSeated, kSeated, 1, {}});
  })) << "a verdict outlived its session";
}

// Without logind on the bus nobody is at a seat, and asking never holds the caller up.
TEST_F(LogindWatchTest, WithoutLogindNobodyIsAtASeat) {
  logind_.stop();
  auto watch = LogindWatch::start();
  EXPECT_FALSE(watch->seated(61301));
  EXPECT_GE(watch->asked(), 1u);
}

}  // namespace
}  // namespace tolvan::service
