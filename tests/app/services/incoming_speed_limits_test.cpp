// The speed limits of shares given to this account: one load at a time, at
// most every 300 s, and nothing of one account left for the next.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class IncomingLimits : public ::testing::Test {
 protected:
  // One backend serves the whole suite, so what a test changes in it stays for the next one. SetUp
  // therefore sets the answer again and clears the log and the faults.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    // The clock is replaced before the first load, so the 300 s interval runs on the fixture's
    // time.
    IncomingSpeedLimits::now = [this] { return at; };
    // Share 77 has one limit that names no service, 78 has none, and 79 has a list whose single
    // entry is bound to service 205.
    backend_->patchAccount(
        {{"answers",
          {{"shares/incoming",
            Json::array({{{"id", 77}, {"speed_limit", {{"download_kbps", 20000}}}},
                         {{"id", 78}},
                         {{"id", 79},
                          {"speed_limits",
                           Json::array({{{"service_id", "205"}, {"upload_kbps", 512}}})}}})}}}});
    signIn();
    IncomingSpeedLimits::instance().clear();
    // Cleared after the sign-in, so loads() counts only what the test itself causes.
    backend_->clearLog();
    backend_->clearFaults();
  }
  void TearDown() override {
    IncomingSpeedLimits::instance().clear();
    // The limits object outlives the fixture, and the clock set in SetUp captures the fixture, so
    // it must be replaced here.
    IncomingSpeedLimits::now = [] { return std::chrono::steady_clock::now(); };
    api.reset();
  }
  void signIn() { tolvan::testing::ApiBaseOverride::signIn(backend_->session()); }
  // Counts requests that reached the backend, including those answered with an error.
  size_t loads() {
    size_t n = 0;
    for (const auto& e : backend_->log())
      if (e["path"] == "/shares/incoming") ++n;
    return n;
  }
  static IncomingSpeedLimits& limits() { return IncomingSpeedLimits::instance(); }

  std::chrono::steady_clock::time_point at{std::chrono::hours(1000)};
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(IncomingLimits, OverlappingCallersShareOneLoadAndTheNextWaitsItsTime) {
  // Both calls start before either is waited for, so the second finds the first still under way.
  auto first = limits().refresh();
  auto second = limits().refresh();
  waitFor(std::move(first));
  waitFor(std::move(second));
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(limits().of(77, "205")->downloadKbps, 20000);
  EXPECT_FALSE(limits().of(78, "205")) << "a share without a limit is not kept";
  EXPECT_EQ(limits().of(79, "205")->uploadKbps, 512);
  EXPECT_FALSE(limits().of(79, "206"));
  EXPECT_FALSE(limits().of(0, "205"));

  at += 299s;
  waitFor(limits().refresh());
  EXPECT_EQ(loads(), 1u);
  // 299 s after the load was too early; this makes exactly 300 s, which is enough.
  at += 1s;
  waitFor(limits().refresh());
  EXPECT_EQ(loads(), 2u);
}

TEST_F(IncomingLimits, AnAccountChangeForgetsTheLimitsAndTheirLoadTime) {
  waitFor(limits().refresh());
  ASSERT_TRUE(limits().of(77, "205"));
  signIn();
  // The raised revision is what tells the limits of the change. The clock stands still, so the
  // second load also shows that the old load time was dropped.
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  EXPECT_FALSE(limits().of(77, "205")) << "the next account never sees them";
  waitFor(limits().refresh());
  EXPECT_EQ(loads(), 2u) << "the new account loads at once";
}

TEST_F(IncomingLimits, AFailedLoadKeepsWhatIsKnownAndTriesAgainAtOnce) {
  waitFor(limits().refresh());
  // Past the interval, so that the refresh really goes out and meets the 500.
  at += 301s;
  backend_->fault({{"route", "GET /shares/incoming"}, {"status", 500}});
  waitFor(limits().refresh());
  EXPECT_TRUE(limits().of(77, "205"));
  // No time has passed since the failure: a failed load does not start a new 300 s wait.
  waitFor(limits().refresh());
  EXPECT_EQ(loads(), 3u);
  IncomingSpeedLimits::enabled = false;
  // The interval is over again, so only the switch can hold this load back.
  at += 301s;
  waitFor(limits().refresh());
  IncomingSpeedLimits::enabled = true;
  EXPECT_EQ(loads(), 3u);
}

}  // namespace
}  // namespace tolvan::services
