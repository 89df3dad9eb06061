// The company policy watch of a connected company service.

#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// Drives the company policy check with a scripted backend and a hand-moved clock. A connect of a
// corporate service fetches the policy, keeps its version in corporatePolicyTarget_ and starts a
// watch that fetches again as time passes. The tests edit the policy member between checks and
// then look at the engine state and the number of requests.
class PolicyWatchTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    // The policy is read when the request is made, so an edit in a test shows up in the next
    // check. It goes into the inner coroutine as a parameter because a coroutine keeps its
    // parameters, while a reference could change before it resumes.
    MyVPN::neighbours().businessGet = [this](std::string path) {
      requests.push_back(path);
      return [](Json p) -> async::Task<nlohmann::json> { co_return p; }(policy);
    };
  }
  static models::ActiveService company() {
    return vpn::fixtures::service(Json{
        {"id", "corp-1"},
        {"access", "corporate"},
        {"corporate_organization_id", "org-1"},
        {"protocols",
         Json::array(
             {entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})})}});
  }
  // Runs the timers that fall due up to and including the target time, among them those that a
  // fired timer adds on the way. Only then does the clock jump to the target.
  void advance(milliseconds by) {
    const milliseconds until = time.now + by;
    while (!time.timers.empty() && time.timers.begin()->first <= until) time.step();
    time.now = until;
    time.settle();
  }

  // Must agree with company() on organisation and service id, or the first connect would already
  // meet a mismatch.
  Json policy{
      {"version", 2}, {"organization_id", "org-1"}, {"config", {{"entry_service_id", "corp-1"}}}};
  std::vector<std::string> requests;
};

TEST_F(PolicyWatchTest, ServiceOfNoCompanyClearsTheWatchWithoutARequest) {
  MyVPN::corporatePolicyTarget_ = CorporatePolicyTarget{0, company(), 1};
  EXPECT_TRUE(run(MyVPN::watchCorporatePolicy_(wireGuardService(), 0, 0, 0, nullptr)));
  EXPECT_FALSE(MyVPN::corporatePolicyTarget_);
  EXPECT_FALSE(MyVPN::corporatePolicyWatch_().isRunning());
  EXPECT_TRUE(requests.empty());
}

TEST_F(PolicyWatchTest, AChangedPolicyStopsTheTunnelAtTheNextCheck) {
  ASSERT_TRUE(run(MyVPN::connectService(company())));
  ASSERT_TRUE(MyVPN::corporatePolicyTarget_);
  EXPECT_EQ(MyVPN::corporatePolicyTarget_->policyVersion, 2);
  advance(milliseconds(60'000));
  EXPECT_EQ(engine(T::tolvanOrvix)->state, ConnectionStatus::connected);
  // The version stays 2, so the stop comes from the organisation alone.
  policy["organization_id"] = "org-2";
  advance(milliseconds(60'000));
  EXPECT_EQ(requests.size(), 3u);  // the connect's own, then two checks
  EXPECT_EQ(engine(T::tolvanOrvix)->state, ConnectionStatus::disconnected);
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  EXPECT_FALSE(MyVPN::corporatePolicyWatch_().isRunning());
}

TEST_F(PolicyWatchTest, ACheckAfterAConnectElsewhereStopsNothing) {
  ASSERT_TRUE(run(MyVPN::connectService(company())));
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService())));
  // Would stop the company's tunnel, as the next test shows, but by now the active service is
  // another one.
  policy["version"] = 3;
  advance(milliseconds(120'000));
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::connected);
  EXPECT_EQ(MyVPN::activeServiceId, "svc-1");
}

TEST_F(PolicyWatchTest, AConnectThatNeverReachedItsEngineKeepsThePreviousWatchAlive) {
  ASSERT_TRUE(run(MyVPN::connectService(company())));
  // A connect of a service with nothing to connect ends before its engine start.
  EXPECT_FALSE(run(MyVPN::connectService(vpn::fixtures::service(Json{{"id", "bare"}}))));
  time.settle();
  EXPECT_EQ(requests.size(), 2u);  // the restarted watch checks at once
  policy["version"] = 3;
  advance(milliseconds(60'000));
  EXPECT_EQ(engine(T::tolvanOrvix)->state, ConnectionStatus::disconnected);
}

}  // namespace
}  // namespace tolvan::app::testing
