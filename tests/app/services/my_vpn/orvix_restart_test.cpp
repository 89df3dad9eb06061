// The owner's side of an in-place core restart: the intent hand-over, the
// receipts and leases it keeps in line, its refusals, and the resume of a
// running session's renewal.

#include "app/services/orvix/orvix_policy_recovery.h"
#include "app/services/orvix/orvix_session.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

using orvix::AdmissionPtr;
using orvix::StopAction;

// A named coroutine with a by-value parameter. Lambdas that call it are plain functions, so no
// suspended frame depends on a lambda's captures.
async::Task<bool> answer(bool value) {
  co_return value;
}

// The core driver's start: it publishes the restarted operation's stop, then
// tells whether the core came up.
async::Task<bool> coreRestart(AdmissionPtr admission, bool up, std::shared_ptr<int> calls) {
  // Counted on entry, so zero proves that the recovery was never begun, not merely that it failed.
  ++*calls;
  // The stop is published before the outcome is told, and whatever `up` is, so an unconfirmed
  // restart has issued a stop as well.
  if (admission->onStopAvailable) admission->onStopAvailable([] { return answer(true); });
  co_return up;
}

// Each test starts from a running session whose parts agree: `driver` is active for "svc-1", and
// both `intentRevision` and `owned` are 7. The refusal cases break one such agreement at a time.
class OrvixRestartTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    orvix::resetOrvixSessionForTesting();
    // Signing in has to precede the capture below, so that the scope belongs to the signed-in
    // account.
    signIn();
    scope = services::MyAPI::captureAccountRequestScope();
    driver = std::make_shared<ScriptedDriver>(T::tolvanOrvix, engine(T::tolvanOrvix));
    MyVPN::activeDriver = driver;
    MyVPN::activeServiceId = "svc-1";
    MyVPN::intentRevision = 7;
  }
  // The base settles and resets the manager first; the session's state is cleared only when no
  // posted work is left to use it.
  void TearDown() override {
    MyVPNTest::TearDown();
    orvix::resetOrvixSessionForTesting();
  }

  // What the core driver hands over for the running session.
  AdmissionPtr admission() {
    // Captures the session as it is at the time of the call. Whatever a test changes afterwards
    // makes this admission outdated.
    const auto capture = orvix::capturePolicyRecovery(QStringLiteral("svc-1"), {}, scope);
    return std::make_shared<orvix::OrvixPolicyRecoveryRestartAdmission>(
        orvix::readPolicyRecovery(capture));
  }
  // Builds the owner's restart callback over this fixture. `owned` is handed over as a getter, so
  // the callback sees the value that `adopt` has just stored and not the 7 from when it was built.
  OwnerRestart restart(OwnedRestartOptions options = {}) {
    const std::function<void(int, int)> adopt = [this](int from, int to) {
      // Thrown before anything is recorded, so a refusing owner leaves `adopted` and `owned`
      // unchanged.
      if (adoptThrows) throw services::StateError("ORVIX connect superseded");
      adopted.emplace_back(from, to);
      owned = to;
    };
    return MyVPN::ownedOrvixRestart_(
        scope, adopt, true, {}, driver, [this] { return owned; }, "svc-1", std::move(options));
  }
  // Runs a whole restart to its answer, with `up` as the core's verdict. An exception from the
  // restart comes out of `run` to the caller.
  bool restartWith(const AdmissionPtr& a, bool up, OwnedRestartOptions options = {}) {
    const auto calls = recoveries;
    const std::function<async::Task<bool>()> recovery = [a, up, calls] {
      return coreRestart(a, up, calls);
    };
    return run(restart(std::move(options))(a, recovery));
  }
  // Records what a registered reconnect hears of the restart.
  struct Heard {
    std::vector<std::pair<int, int>> adopts;
    int completes = 0;
    std::vector<PhysicalStop> issued;
  };
  // Registers under the address of the admission's original capture, so it must be given the same
  // admission that is later restarted. The callbacks share `heard`, which stays valid after this
  // returns.
  std::shared_ptr<Heard> registerReconnect(const AdmissionPtr& a) {
    auto heard = std::make_shared<Heard>();
    PolicyIntentContinuation c;
    c.adopt = [heard](int from, int to) { heard->adopts.emplace_back(from, to); };
    c.complete = [heard] { ++heard->completes; };
    c.issued = [heard](PhysicalStop stop) { heard->issued.push_back(std::move(stop)); };
    MyVPN::policyIntentContinuations_[a->observation->originalCapture.get()] = c;
    return heard;
  }

  ScopePtr scope;
  DriverPtr driver;
  // Equal to the `intentRevision` set in `SetUp`; a restart from 7 moves both to 8.
  int owned = 7;
  bool adoptThrows = false;
  std::vector<std::pair<int, int>> adopted;
  // Shared, because the recovery coroutine keeps its own reference to the counter.
  std::shared_ptr<int> recoveries = std::make_shared<int>(0);
};

TEST_F(OrvixRestartTest, AConfirmedRestartMovesEveryOwnerOneIntentOnAndKeepsTheBooks) {
  const AdmissionPtr a = admission();
  const auto heard = registerReconnect(a);
  const int revision = MyVPN::connectionRevision().value();
  const int applies = MyVPN::openConfigurationApplies;
  int finished = 0;
  std::vector<PhysicalStop> physical;
  OwnedRestartOptions options;
  options.onFinished = [&finished] { ++finished; };
  options.onPhysicalIssued = [&physical](PhysicalStop stop) { physical.push_back(stop); };

  ASSERT_TRUE(restartWith(a, true, options));

  EXPECT_EQ(*recoveries, 1);
  EXPECT_EQ(MyVPN::intentRevision, 8);
  EXPECT_EQ(adopted, (std::vector<std::pair<int, int>>{{7, 8}}));
  // The registered reconnect has to hear the same single step as the owner, from 7 to 8.
  EXPECT_EQ(heard->adopts, adopted);
  EXPECT_EQ(heard->completes, 1);
  EXPECT_EQ(finished, 1);
  // The restarted operation's stop is the session's receipt under the new intent.
  const auto receipt = MyVPN::physicalReceipts_.find(driver.get());
  ASSERT_NE(receipt, MyVPN::physicalReceipts_.end());
  EXPECT_EQ(receipt->second.intent, 8);
  ASSERT_EQ(heard->issued.size(), 1u);
  // One stop has to reach all parties: the reconnect, the options' callback and the lookup by
  // driver, intent and scope all yield the one stored in the receipt.
  EXPECT_EQ(heard->issued[0], receipt->second.stop);
  EXPECT_EQ(physical, heard->issued);
  EXPECT_EQ(MyVPN::physicalStopFor_(driver, 8, scope), receipt->second.stop);
  EXPECT_EQ(MyVPN::connectionRevision().value(), revision + 1);
  // The restart may hold a lease while it runs, but the count has to be back where it began.
  EXPECT_EQ(MyVPN::openConfigurationApplies, applies);
  // The continuation keeps this callback, so a later change can restart again.
  EXPECT_TRUE(a->restartHandler);
  EXPECT_TRUE(a->continuationCapture && a->continuationCapture->isCurrent());
}

TEST_F(OrvixRestartTest, AnUnconfirmedRestartStillFinishesWhatItIssued) {
  const AdmissionPtr a = admission();
  const auto heard = registerReconnect(a);
  const int revision = MyVPN::connectionRevision().value();
  const int applies = MyVPN::openConfigurationApplies;
  int finished = 0;
  OwnedRestartOptions options;
  options.onFinished = [&finished] { ++finished; };

  EXPECT_FALSE(restartWith(a, false, options));

  // The intent moves before the core answers, so it stays at 8 even though the restart failed.
  EXPECT_EQ(MyVPN::intentRevision, 8);
  EXPECT_EQ(owned, 8);
  EXPECT_EQ(heard->completes, 1);
  EXPECT_EQ(finished, 1);
  // Only a confirmed restart raises the connection revision; here it stays, against the growth of
  // 1 in the confirmed case.
  EXPECT_EQ(MyVPN::connectionRevision().value(), revision);
  EXPECT_EQ(MyVPN::openConfigurationApplies, applies);
}

TEST_F(OrvixRestartTest, ARestartTheOwnerCannotTakeTouchesNothing) {
  const std::vector<std::pair<const char*, std::function<void(OrvixRestartTest&, AdmissionPtr&)>>>
      cases = {
          {"admission used already",
           [](OrvixRestartTest&, AdmissionPtr& a) {
             // Spends the admission's one continuation, so the restart that follows finds it
             // taken.
             ASSERT_TRUE(a->admitOwnerContinuation({}, {}, {}, {}, {}));
           }},
          {"another driver active",
           [](OrvixRestartTest&, AdmissionPtr&) {
             // Same type but a different object: the owner is matched by driver identity, not by
             // protocol type.
             MyVPN::activeDriver =
                 std::make_shared<ScriptedDriver>(T::tolvanOrvix, std::make_shared<Engine>());
           }},
          {"another service active",
           [](OrvixRestartTest&, AdmissionPtr&) { MyVPN::activeServiceId = "svc-9"; }},
          {"a newer intent", [](OrvixRestartTest&, AdmissionPtr&) { MyVPN::intentRevision = 9; }},
          {"a newer policy observation",
           [](OrvixRestartTest&, AdmissionPtr&) { ++orvix::orvixSession().policyGeneration; }},
      };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Undoes the previous case, so that each refusal is due to its own change alone.
    MyVPN::activeDriver = driver;
    MyVPN::activeServiceId = "svc-1";
    MyVPN::intentRevision = 7;
    AdmissionPtr a = admission();
    const auto heard = registerReconnect(a);
    // Comes after the admission is captured, since the point is a session that changed between
    // capture and restart.
    change(*this, a);
    // Read after the change: 9 in the newer intent case, 7 in the others. The refused restart must
    // add nothing to it.
    const int intent = MyVPN::intentRevision;
    const int applies = MyVPN::openConfigurationApplies;
    *recoveries = 0;
    adopted.clear();

    EXPECT_FALSE(restartWith(a, true));

    EXPECT_EQ(*recoveries, 0);
    EXPECT_EQ(MyVPN::intentRevision, intent);
    EXPECT_TRUE(adopted.empty());
    EXPECT_TRUE(heard->adopts.empty());
    EXPECT_EQ(heard->completes, 0);
    EXPECT_EQ(MyVPN::openConfigurationApplies, applies);
    EXPECT_EQ(MyVPN::physicalReceipts_.count(driver.get()), 0u);
  }
}

TEST_F(OrvixRestartTest, AnOwnerRefusingTheHandOverFailsTheRestartAndReleasesItsLease) {
  const int applies = MyVPN::openConfigurationApplies;
  adoptThrows = true;
  EXPECT_THROW(restartWith(admission(), true), services::StateError);
  // The hand-over comes before the recovery, so a refusal there means the core was never asked to
  // restart.
  EXPECT_EQ(*recoveries, 0);
  EXPECT_EQ(MyVPN::openConfigurationApplies, applies);
}

TEST_F(OrvixRestartTest, AnApplyAttemptOwnerCountsTheRestartOnItsOwnLease) {
  const ApplyPtr apply = MyVPN::beginOwnedConfigurationApply();
  // Read with the attempt's own lease already open, so the baseline includes it.
  const int applies = MyVPN::openConfigurationApplies;
  int during = 0;
  const AdmissionPtr a = admission();
  const std::function<async::Task<bool>()> recovery = [&during] {
    during = MyVPN::openConfigurationApplies;
    return answer(true);
  };
  OwnedRestartOptions options;
  options.configurationApply = apply;
  EXPECT_TRUE(run(restart(options)(a, recovery)));
  // The restart counts as one more open apply while the recovery runs, and is gone again once it
  // has answered.
  EXPECT_EQ(during, applies + 1);
  EXPECT_EQ(MyVPN::openConfigurationApplies, applies);
  // The restart closed only what it had added; the attempt's own lease is still the test's to
  // finish.
  apply->finish();
}

TEST_F(OrvixRestartTest, ResumeNeedsAnActiveCoreSessionOfNoSplitTunnel) {
  // The real protocol class, since the scripted driver only reports the core's type. Its
  // `restartHandler` shows whether a refused resume left a callback behind.
  auto core = std::make_shared<orvix::OrvixVPNProtocol>();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no active service", [] { MyVPN::activeServiceId.clear(); }},
      {"split tunnel", [] { MyVPN::splitTunnelActive = true; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    MyVPN::activeDriver = core;
    MyVPN::activeServiceId = "svc-1";
    MyVPN::splitTunnelActive = false;
    // Applied to an otherwise eligible session, so the refusal comes from this one condition.
    change();
    EXPECT_FALSE(run(MyVPN::resumeOrvixRenewal()));
    EXPECT_FALSE(core->restartHandler);
  }
  MyVPN::splitTunnelActive = false;
  MyVPN::activeServiceId = "svc-1";
  // Its `type()` answers `tolvanOrvix`, yet it is no `OrvixVPNProtocol`, so matching by type alone
  // would not be enough to refuse it.
  MyVPN::activeDriver = driver;  // an engine of its own, not the core
  EXPECT_FALSE(run(MyVPN::resumeOrvixRenewal()));
}

}  // namespace
}  // namespace tolvan::app::testing
