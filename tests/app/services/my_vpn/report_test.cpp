// The report of each engine try, the last-attempt record the connection
// check reuses, and the assistant's failure context.

#include "app/services/orvix/orvix_vpn_protocol.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// Follows one engine try from its result to those who hear of it: the attempt event, the attempt
// journal, the autofix record and, on success, the speed test. Some tests go through
// connectService, others call reportConnectAttempt_ directly with a chosen result. The report also
// leaves a last-attempt record in MyVPN, which connectionCheckResultFor and qelLocalFailureContext
// read later. That record ages with the scripted clock, so the tests move time.now to find its
// limits.
class ReportTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    auto& n = MyVPN::neighbours();
    // Puts the real report function in place of the scripted one, so a connect through
    // connectService reaches the collectors below.
    n.reportConnectAttempt = &MyVPN::reportConnectAttempt_;
    n.connectAttemptEvent = [this](ConnectAttemptEvent e) { events.push_back(std::move(e)); };
    n.reportAttemptJournal = [this](AttemptJournalEntry e) { journal.push_back(std::move(e)); };
    // Flattens each record to "protocol reason id", for example "tolvan timeout svc-2".
    n.autofixRecordConnect = [this](std::string protocol, ConnectResult r, std::string id) {
      autofix.push_back(protocol + " " + vpn::valueName(r.reason()) + " " + id);
    };
    n.speedTestOnConnected = [this](std::string id, std::string protocol) {
      speedTests.push_back(id + " " + protocol);
    };
  }
  // Reports a result as if a try had just ended at the scripted time. Without a driver there is no
  // company binding to check. isCurrent says whether the attempt still counts, while the second
  // check always holds.
  void report(
      ConnectResult result, DriverPtr driver = nullptr, VPNProtocolType protocol = T::wireguard,
      const std::string& serviceId = "svc-1", Check isCurrent = [] { return true; }) {
    MyVPN::reportConnectAttempt_(
        services::MyAPI::captureAccountRequestScope(), "owner", 0, std::move(driver), isCurrent,
        [] { return true; }, protocol, result, serviceId, time.now);
  }
  std::vector<ConnectAttemptEvent> events;
  std::vector<AttemptJournalEntry> journal;
  std::vector<std::string> autofix;
  std::vector<std::string> speedTests;
  const ConnectResult timeout{ConnectResultReason::timeout, "no handshake"};
  // The leading space and the text after the colon are there on purpose: the stored failure code
  // must come out as the bare ORVIX_START_DECLINED.
  const ConnectResult declined{ConnectResultReason::platformRejected,
                               " ORVIX_START_DECLINED: policy"};
};

TEST_F(ReportTest, EveryRungOfTheLadderIsReportedWithItsOwnAttemptId) {
  engine(T::tolvan)->results = {timeout, timeout, timeout};
  EXPECT_FALSE(run(MyVPN::connectService(tolvanService("svc-2"))));
  ASSERT_EQ(journal.size(), 3u);
  std::set<std::string> ids;
  for (const auto& e : journal) {
    ids.insert(e.attemptId);
    EXPECT_EQ(e.outcome, VpnBridgeOutcome::timedOut);
    // The journal gets a stillConnected callback only after a success, so it is empty here.
    EXPECT_FALSE(e.stillConnected);
  }
  EXPECT_EQ(ids.size(), 3u);
  // The rungs share one record, and the last one to report leaves its id there.
  EXPECT_EQ(MyVPN::lastAttemptId_, journal.back().attemptId);
  EXPECT_EQ(events.back().port, journal.back().port);
  EXPECT_EQ(events.back().reason, "timeout");
  EXPECT_EQ(autofix.back(), "tolvan timeout svc-2");
  EXPECT_TRUE(speedTests.empty());
  EXPECT_EQ(MyVPN::lastAttemptId_.size(), 36u);
}

TEST_F(ReportTest, SuccessIsToldToTheSpeedTestAndTheJournalCanAskIfItStillHolds) {
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService("svc-1"))));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].outcome, VpnBridgeOutcome::started);
  ASSERT_TRUE(journal[0].stillConnected);
  EXPECT_TRUE(journal[0].stillConnected());
  EXPECT_EQ(speedTests, std::vector<std::string>{"svc-1 wireguard"});
  EXPECT_TRUE(events[0].success);
  EXPECT_TRUE(MyVPN::lastFailureCode_.empty());
  // The callback looks at the present state and not at a value saved with the entry, so the same
  // journal entry changes its answer after the disconnect.
  run(MyVPN::disconnect());
  EXPECT_FALSE(journal[0].stillConnected());
}

TEST_F(ReportTest, ConnectionCheckReusesTheLastResultForSixHundredSeconds) {
  report(timeout);
  // One millisecond before the limit the result is still reused, and at exactly 600,000 ms it is
  // gone. Service and protocol both have to match, and an empty service id matches nothing.
  time.now += milliseconds(599'999);
  EXPECT_EQ(MyVPN::connectionCheckResultFor("svc-1", T::wireguard), timeout);
  EXPECT_EQ(MyVPN::connectionCheckResultFor("svc-1", T::tolvan), std::nullopt);
  EXPECT_EQ(MyVPN::connectionCheckResultFor("svc-9", T::wireguard), std::nullopt);
  EXPECT_EQ(MyVPN::connectionCheckResultFor("", T::wireguard), std::nullopt);
  time.now += milliseconds(1);
  EXPECT_EQ(MyVPN::connectionCheckResultFor("svc-1", T::wireguard), std::nullopt);

  // A connect or stop since the attempt makes it stale.
  report(timeout);
  // No time has passed since the second report, so only the raised revision can make the result
  // stale.
  ++MyVPN::intentRevision;
  EXPECT_EQ(MyVPN::connectionCheckResultFor("svc-1", T::wireguard), std::nullopt);
}

TEST_F(ReportTest, SupersededAttemptsAndOtherAccountsBindingsReachNobody) {
  // An attempt that is no longer current leaves no last-attempt record either, so it cannot
  // overwrite that of a newer one.
  report(timeout, nullptr, T::wireguard, "svc-1", [] { return false; });
  EXPECT_TRUE(events.empty() && journal.empty() && autofix.empty());
  EXPECT_TRUE(MyVPN::lastAttemptId_.empty());

  auto core = std::make_shared<orvix::OrvixVPNProtocol>();
  // The binding holds the account revision at this moment. The report compares it with the
  // revision at the time of reporting, so it has to be built before the revision is raised below.
  core->companyBinding =
      orvix::OrvixVPNProtocol::CompanyBinding{"org-1", "owner", MyVPN::accountRevision()};
  core->companyNodeDeviceId = "node-1";
  // The driver's diagnostics arrive as the event's extras and its pending split summary as
  // splitSummary.
  core->startDiagnostics = {{"stage", "tls"}};
  core->pendingSplitSummary = nlohmann::json{{"rules", 2}};
  report(ConnectResult::success, core, T::tolvanOrvix);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].binding);
  EXPECT_EQ(events[0].binding->organisationId, "org-1");
  EXPECT_EQ(events[0].binding->nodeDeviceId, "node-1");
  EXPECT_EQ(events[0].extras, (nlohmann::json{{"stage", "tls"}}));
  EXPECT_EQ(events[0].splitSummary, (nlohmann::json{{"rules", 2}}));

  // After an account switch the old account's pending report is dropped.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  report(ConnectResult::success, core, T::tolvanOrvix);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(ReportTest, AssistantHearsOnlyARecentLocalFailureOfTheSelectedProtocol) {
  MyVPN::selectedProtocol_ = T::tolvanOrvix;
  report(declined, nullptr, T::tolvanOrvix, "svc-3");
  EXPECT_EQ(MyVPN::lastFailureCode_, "ORVIX_START_DECLINED");
  const nlohmann::json context = MyVPN::qelLocalFailureContext("disconnected");
  EXPECT_EQ(context["error_code"], "ORVIX_START_DECLINED");
  EXPECT_EQ(context["attempt_id"], MyVPN::lastAttemptId_);
  EXPECT_EQ(context["service_id"], "svc-3");
  // With the tunnel up, an earlier failure is of no use to the assistant, however recent it is.
  EXPECT_TRUE(MyVPN::qelLocalFailureContext("connected").empty());
  // Here the limit is inclusive, unlike in the connection check: an age of exactly 600 s still
  // counts and 601 s does not.
  time.now += milliseconds(600'000);
  EXPECT_FALSE(MyVPN::qelLocalFailureContext("").empty()) << "600 s still counts";
  time.now += milliseconds(1'000);
  EXPECT_TRUE(MyVPN::qelLocalFailureContext("").empty());

  // A fresh report restarts the age, so the empty context that follows is due to the changed
  // protocol and not to time.
  report(declined, nullptr, T::tolvanOrvix);
  MyVPN::selectedProtocol_ = T::wireguard;
  EXPECT_TRUE(MyVPN::qelLocalFailureContext("").empty()) << "the user changed the protocol";
  // The report just before had stored a code, so the empty value also shows that a failure without
  // a readable code clears the old one.
  report(ConnectResult(ConnectResultReason::timeout, "ORVIX_START_DECLINEDX"), nullptr,
         T::wireguard);
  EXPECT_TRUE(MyVPN::lastFailureCode_.empty()) << "a code followed by other text is no code";
}

}  // namespace
}  // namespace tolvan::app::testing
