// Linked into every test program that links the app's services (see
// tolvan_finish_test_programs), so that no test can forget it: the tests' own
// deployment is in force before the first test (once the program is in the
// network it runs in), and again at the end of every test suite, so that what
// a suite left in force (its servers, cleared bases that would bring back the
// shipped hosts, an analytics delivery still armed) cannot reach a later
// suite's background work.

#include <gtest/gtest.h>

#include "app/services/trial_offer_analytics.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::test {
namespace {

class OwnDeploymentListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override { restoreOwnDeployment(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    // A delivery the suite left armed would post its batch to a later
    // suite's server.
    services::TrialOfferAnalytics::resetForTesting();
    restoreOwnDeployment();
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnDeploymentListener);
  return true;
}();

}  // namespace
}  // namespace tolvan::test
