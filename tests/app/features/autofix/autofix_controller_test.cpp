// One repair against the testbed backend's scripted runs, on a hand-moved
// clock: the network facts decide where it stops, the run is polled until
// the server settles, the chosen option is applied by the server's number,
// and the reconnect's verdict (or its absence) ends it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <map>

#include "app/features/autofix/autofix_controller.h"
#include "app/services/autofix_trigger.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/completer.h"
#include "tests/app/support/hand_clock.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using models::AutofixKind;
using models::Json;
using std::chrono::milliseconds;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

using tolvan::testing::HandClock;
using tolvan::testing::waitUntil;

// Facts of a tunnel that came up but carries no traffic while the direct way out and the API both
// work. This is the combination that lets a repair get past the network check and on to the
// server; the fixture starts every test with it.
AutofixNetworkFacts upButDead() {
  AutofixNetworkFacts facts;
  facts.wasConnected = true;
  facts.tunnelInternet = false;
  facts.directInternet = true;
  facts.apiReachable = true;
  facts.link = true;
  return facts;
}

// The controller calls back into this fixture through the lambdas of inputs(), which capture this.
// Tests steer a run by changing fields such as facts, verdict or the two hold completers, before
// or after the controller is created, because the lambdas read them at call time.
class AutofixControllerTest : public ::testing::Test {
 protected:
  // The session and API base must stand before a controller is created, since runs go to the
  // backend under that sign-in. The log is cleared last, so requests made during setup never count
  // in a test's expectations.
  void SetUp() override {
    api.emplace(QStringList{backend.base()}, ApiBaseOverride::memorySessions(dir.path()));
    ApiBaseOverride::signIn(backend.session());
    services::AutofixTrigger::resetForTesting();
    tolvan::testing::clearRecordedEvents();
    backend.clearLog();
  }
  // The input lambdas point at this fixture, so the controller has to be ended while the fields
  // still exist. Tests that dispose inside a loop reach this with their last controller already
  // disposed, so dispose has to bear a second call.
  void TearDown() override {
    if (controller) controller->dispose();
  }

  // Builds a host whose answers come from the fixture's fields. The default service "101" is the
  // id whose trigger record the first test looks up.
  AutofixController::Inputs inputs(std::string service = "101") {
    AutofixController::Inputs in;
    in.serviceId = std::move(service);
    in.checkNetwork = [this]() -> async::Task<AutofixNetworkFacts> {
      ++measured;
      // The hold is looked at before the throw: the network test leaves networkThrows set when it
      // installs holdNetwork, and must get a check that hangs, not one that fails.
      if (holdNetwork) co_return co_await *holdNetwork;
      if (networkThrows) throw std::runtime_error("measurement broke");
      co_return facts;
    };
    in.collectDevice = []() -> async::Task<std::optional<models::AutofixDeviceReport>> {
      models::AutofixDeviceReport report;
      report.networkType = "wifi";
      // One failed attempt with reason "timeout". The first test expects "tunnel_dead" at index 0
      // of the sent list, which tells the entry for the dead tunnel apart from this one.
      report.protocols = {{"wireguard", false, std::nullopt, "timeout", "", 5s}};
      co_return report;
    };
    // Keeps the wanted callback so a test can ask later whether the controller still cares about
    // the outcome. With holdReconnect set the verdict waits for the test; otherwise it is the
    // verdict field.
    in.reconnect = [this](AutofixController::Wanted w,
                          AutofixController::Unknown) -> async::Task<AutofixController::Verdict> {
      ++reconnects;
      wanted = w;
      if (holdReconnect) co_return co_await *holdReconnect;
      co_return verdict;
    };
    // A copy of the same lambda, so both routes raise the same counter: reconnects tells that one
    // of them ran, not which.
    in.resyncReconnect = in.reconnect;
    // Records the protocol and leaves reconnects alone, so a test can tell a reconnect by protocol
    // from an ordinary one by which of the two fields changed.
    in.reconnectProtocol = [this](std::string protocol, AutofixController::Wanted w,
                                  AutofixController::Unknown u) {
      protocols.push_back(protocol);
      return inputsReconnect(std::move(w), std::move(u));
    };
    // Notes only the package id and returns at once, so the controller sees the checkout as
    // opened.
    in.openCheckout = [this](models::AutofixPurchase p) -> async::Task<> {
      checkouts.push_back(p.packageId);
      co_return;
    };
    return in;
  }
  // The verdict behind reconnectProtocol. It does not look at holdReconnect, so a reconnect by
  // protocol ends without the test's help.
  async::Task<AutofixController::Verdict> inputsReconnect(AutofixController::Wanted w,
                                                          AutofixController::Unknown) {
    wanted = w;
    co_return verdict;
  }

  // Starts and polls until the controller leaves the running phases. Time
  // moves on only once the controller waits for its next poll.
  void runToSettle(int maxPolls = 200) {
    // Timers left from an earlier run on the same clock may already fall due one interval ahead.
    // They are counted before start(), so that only a timer added by this run counts as its first
    // poll.
    const size_t before = clock.timers.count(clock.now + AutofixController::pollInterval);
    async::detach(controller->start());
    // The run has settled when it is in none of the three working phases. Failures and noInternet
    // count as settled too, so callers check the phase themselves.
    const auto settled = [&] {
      const AutofixPhase p = controller->phase();
      return p != AutofixPhase::preparing && p != AutofixPhase::starting &&
             p != AutofixPhase::checking;
    };
    // Other limits may fall due at the same instant: only a new timer there
    // is the next poll's.
    const auto dueNext = [&] { return clock.timers.count(clock.now + AutofixController::pollInterval); };
    size_t stale = before;
    for (int i = 0; i < maxPolls; ++i) {
      // A failed ASSERT here leaves only this helper, not the calling test, and running out of
      // maxPolls returns without a word. The phase check after the call is what catches both.
      ASSERT_TRUE(waitUntil([&] { return settled() || dueNext() > stale; })) << i;
      if (settled()) return;
      clock.advance(AutofixController::pollInterval);
      // The look-ahead point moved with the clock, so the count is taken afresh. With a limit due
      // at 90 s and a poll interval of 1.5 s, at 88.5 s the count starts at 1, and only a second
      // timer there means the next poll is waiting.
      stale = dueNext();
    }
  }
  // Bodies of the logged autofix requests with this method, in log order. The tail must end the
  // path: "/autofix" finds the start request but not one ending in "/apply". Without a tail, GET
  // gives the polls.
  std::vector<Json> requests(const std::string& method, const std::string& tail = "") {
    std::vector<Json> out;
    for (const Json& r : backend.log()) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") != method || path.find("/autofix") == std::string::npos) continue;
      // The length check comes first because the sizes are unsigned: for a path shorter than the
      // tail the subtraction would wrap round to a huge start position.
      if (!tail.empty() && (path.size() < tail.size() ||
                            path.compare(path.size() - tail.size(), tail.size(), tail) != 0))
        continue;
      const std::string body = r.value("body", "");
      // Parsing is told not to throw, and an empty body becomes null. Each matching request
      // therefore yields one entry, and the size of the result is the number of requests.
      out.push_back(body.empty() ? Json() : Json::parse(body, nullptr, false));
    }
    return out;
  }
  // Properties of the recorded events with this name, oldest first. The record outlives a single
  // run, so tests that count per case clear it between cases.
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(e.properties);
    return out;
  }

  // Members are destroyed in reverse order: the controller goes first, then the API override, and
  // the directory and backend the override was built on go last. Keep that order when adding
  // fields.
  TestbedBackend backend;
  QTemporaryDir dir;
  // Optional because it can only be built in SetUp, once the backend's address and the session
  // directory are known.
  std::optional<ApiBaseOverride> api;
  HandClock clock;
  std::shared_ptr<AutofixController> controller;
  AutofixNetworkFacts facts = upButDead();
  bool networkThrows = false;
  // Null means the lambda answers at once. A test that sets one of these two completers decides
  // itself when, or whether, the answer comes.
  std::shared_ptr<async::Completer<AutofixNetworkFacts>> holdNetwork;
  std::shared_ptr<async::Completer<AutofixController::Verdict>> holdReconnect;
  AutofixController::Verdict verdict = true;
  AutofixController::Wanted wanted;
  int measured = 0;
  int reconnects = 0;
  std::vector<std::string> protocols;
  std::vector<std::string> checkouts;
};

// The full path of a repair: check, start, poll, apply, reconnect, feedback. Each stage is checked
// by what the controller shows and by what the server received.
TEST_F(AutofixControllerTest, DeadTunnelIsDiagnosedAppliedAndBack) {
  backend.patchAccount({{"autofix_script", {{"polls", 2}, {"next", "local_protocol"}}}});
  controller = AutofixController::create(inputs());
  runToSettle();
  ASSERT_EQ(controller->phase(), AutofixPhase::ready) << controller->error.value_or("");
  EXPECT_EQ(requests("GET").size(), 3u) << "two running answers, then ready";
  ASSERT_TRUE(controller->state && controller->state->solution);
  EXPECT_EQ(controller->state->solution->kind, AutofixKind::protocol);
  EXPECT_EQ(controller->state->alternatives.size(), 6u);
  // The same place is asked for in two languages: the name follows the locale, and a regional tag
  // such as de-AT gets the German form.
  EXPECT_EQ(controller->placeName(*controller->state->alternatives[1].target, "de-AT"),
            "Frankfurt am Main");
  EXPECT_EQ(controller->placeName(*controller->state->alternatives[1].target, "fr"), "Frankfurt");

  const auto starts = requests("POST", "/autofix");
  ASSERT_EQ(starts.size(), 1u);
  const Json& start = starts[0];
  EXPECT_EQ(start["source"], "app");
  // The id sent to the server must be the one the controller keeps, or the two sides could not be
  // matched to the same attempt.
  EXPECT_EQ(start["attempt_id"], *controller->attemptId);
  EXPECT_EQ(start["device"]["platform"], "windows");
  EXPECT_EQ(start["device"]["tunnel_internet"], false);
  EXPECT_EQ(start["device"]["protocols"][0]["reason"], "tunnel_dead")
      << "the dead tunnel is reported first";
  EXPECT_EQ(start["device"]["protocols"][0]["protocol"], "wireguard");
  ASSERT_EQ(events("autofix_network_checked").size(), 1u);
  EXPECT_EQ(events("autofix_network_checked")[0]["tunnel_internet"], false);
  EXPECT_TRUE(services::AutofixTrigger::of("101").deadAt) << "the dead tunnel is recorded";

  // Option 0 is the main solution; the alternatives follow from 1. The task is detached because
  // the reconnect and the feedback finish through the event loop that waitUntil runs.
  async::detach(controller->apply(0));
  ASSERT_TRUE(waitUntil([&] { return controller->phase() == AutofixPhase::done; }));
  EXPECT_TRUE(controller->touched);
  EXPECT_EQ(reconnects, 0) << "the protocol fix reconnects with its protocol";
  EXPECT_EQ(protocols, std::vector<std::string>{"wireguard"});
  ASSERT_EQ(requests("POST", "/apply").size(), 1u);
  EXPECT_EQ(requests("POST", "/apply")[0]["choice"], 0);
  // The feedback is waited for separately, because the phase can already be done while that
  // request is still on its way.
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/feedback").size() == 1; }));
  EXPECT_EQ(requests("POST", "/feedback")[0]["outcome"], "alive");
  ASSERT_EQ(events("autofix_traffic_ok").size(), 1u);
  EXPECT_EQ(events("autofix_traffic_ok")[0]["kind"], "protocol");
  EXPECT_FALSE(services::AutofixTrigger::of("101").deadAt) << "traffic back resolves the record";
}

// On a shared service the options the user may not take disappear, and the
// one shown first is applied by the server's own number for it.
TEST_F(AutofixControllerTest, SharedServiceAppliesTheServersIndex) {
  // The server numbers the solution first and then the alternatives: change_ip 0, redeploy 1,
  // protocol 2, split_buy 3.
  backend.patchAccount(
      {{"autofix_script",
        {{"polls", 0},
         {"solution", {{"kind", "change_ip"}}},
         {"alternatives",
          Json::array({{{"kind", "redeploy"}}, {{"kind", "protocol"}}, {{"kind", "split_buy"}}})}}}});
  auto in = inputs();
  // Takes away change_ip and redeploy, which act on the shared service itself. What is left is
  // shown as 0 and 1 but keeps the server's numbers 2 and 3.
  in.serverActions = false;
  controller = AutofixController::create(std::move(in));
  runToSettle();
  ASSERT_EQ(controller->phase(), AutofixPhase::ready);
  EXPECT_EQ(controller->option(0)->kind, AutofixKind::protocol);
  EXPECT_EQ(controller->option(1)->kind, AutofixKind::splitBuy);
  EXPECT_EQ(controller->option(2), nullptr);
  // Only two options are left, so 5 is past the end. Events are processed before the check so that
  // a wrongly started request would have its chance to move the phase.
  async::detach(controller->apply(5));
  QCoreApplication::processEvents();
  EXPECT_EQ(controller->phase(), AutofixPhase::ready) << "an option past the end does nothing";
  async::detach(controller->apply(0));
  ASSERT_TRUE(waitUntil([&] { return controller->phase() == AutofixPhase::done; }));
  ASSERT_EQ(requests("POST", "/apply").size(), 1u);
  // Shown position 0 is sent as 2. Sending the position itself would make the server change the
  // IP.
  EXPECT_EQ(requests("POST", "/apply")[0]["choice"], 2);
}

// A protocol switch is offered only to a protocol the service has and not
// to the one in use; the options left keep the server's own numbers.
TEST_F(AutofixControllerTest, OnlyProtocolsTheServiceHasAreOffered) {
  // Server numbers here: wireguard 0, Tolvan-Orvix 1, change_ip 2, openvpn 3. The third name
  // differs in case from the protocol in use, "tolvan-orvix", and must still be recognised as the
  // same one.
  backend.patchAccount(
      {{"autofix_script",
        {{"polls", 0},
         {"solution", {{"kind", "protocol"}, {"protocol", "wireguard"}}},
         {"alternatives", Json::array({{{"kind", "protocol"}, {"protocol", "Tolvan-Orvix"}},
                                       {{"kind", "change_ip"}},
                                       {{"kind", "protocol"}, {"protocol", "openvpn"}}})}}}});
  // In the first case wireguard and openvpn are not offered and Tolvan-Orvix is in use, which
  // leaves change_ip, number 2. In the second wireguard stays in front, so the first choice is 0.
  // In the third openvpn survives, but behind change_ip.
  const struct {
    std::vector<std::string> offered;
    std::vector<std::string> kept;  // "kind:protocol" in order
    int firstChoice;
  } cases[] = {
      {{"tolvan-orvix"}, {"change_ip:"}, 2},
      {{"tolvan-orvix", "wireguard"}, {"protocol:wireguard", "change_ip:"}, 0},
      {{"tolvan-orvix", "openvpn"}, {"change_ip:", "protocol:openvpn"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.size());
    // The wait below looks for exactly one apply request, so those of the previous case must be
    // gone.
    backend.clearLog();
    auto in = inputs();
    in.offeredProtocols = c.offered;
    in.currentProtocol = [] { return std::string("tolvan-orvix"); };
    controller = AutofixController::create(std::move(in));
    runToSettle();
    ASSERT_EQ(controller->phase(), AutofixPhase::ready) << controller->error.value_or("");
    std::vector<std::string> kept;
    // option() returns null past the last shown option, which ends the loop without a separate
    // count.
    for (int i = 0; controller->option(i); ++i)
      kept.push_back(std::string(models::autofixKindWire(controller->option(i)->kind)) + ":" +
                     controller->option(i)->protocol);
    EXPECT_EQ(kept, c.kept);
    async::detach(controller->apply(0));
    ASSERT_TRUE(waitUntil([&] { return requests("POST", "/apply").size() == 1; }));
    EXPECT_EQ(requests("POST", "/apply")[0]["choice"], c.firstChoice);
    ASSERT_TRUE(waitUntil([&] { return controller->phase() == AutofixPhase::done; }));
    // The next round replaces the pointer and TearDown only reaches the last controller, so each
    // one is ended here.
    controller->dispose();
  }
}

TEST_F(AutofixControllerTest, PollingGivesUpAfterThreeMissesOrTheServersLimit) {
  // Two misses are forgiven.
  backend.patchAccount({{"autofix_script", {{"polls", 0}, {"outcome", "no_solution"}}}});
  // The first two polls get a 404 and the third is answered, so the run still reaches its outcome.
  backend.fault({{"route", "GET /services/{id}/autofix/{fix}"}, {"status", 404}, {"times", 2}});
  controller = AutofixController::create(inputs());
  runToSettle();
  EXPECT_EQ(controller->phase(), AutofixPhase::noSolution);
  EXPECT_TRUE(controller->state->allOk);

  // The same controller is started again. The misses of the first run must not carry over: the
  // three GETs expected below show that the count began at zero, since with two already counted
  // the first miss would have ended the run.
  backend.clearLog();
  backend.fault({{"route", "GET /services/{id}/autofix/{fix}"}, {"status", 404}, {"times", 3}});
  runToSettle();
  EXPECT_EQ(controller->phase(), AutofixPhase::failed);
  EXPECT_EQ(controller->error, std::optional<std::string>("autofix_unavailable"));
  EXPECT_EQ(requests("GET").size(), 3u);

  // Running for ever: the first answer later than 150 s after polling began ends it.
  backend.clearLog();
  // More running answers than the test will ever ask for, so only the time limit can end the run.
  backend.patchAccount({{"autofix_script", {{"polls", 100000}}}});
  const milliseconds began = clock.now;
  runToSettle(200);
  EXPECT_EQ(controller->phase(), AutofixPhase::failed);
  EXPECT_EQ(controller->error, std::optional<std::string>("timeout"));
  // The limit is judged when an answer arrives, not by a timer at 150 s, so the run ends a little
  // after it. The upper bound allows two poll intervals for that.
  EXPECT_GT(clock.now - began, AutofixController::serverLimit);
  EXPECT_LE(clock.now - began, AutofixController::serverLimit + 2 * AutofixController::pollInterval);
  // With polls 1.5 s apart the hundredth falls at 150 s, which is not yet later than the limit;
  // the one at 151.5 s ends the run.
  EXPECT_EQ(requests("GET").size(), 101u);
}

// A refused start ends the run with the code for its status and keeps the error details, from
// which the waiting time is worked out. One controller goes through all cases, so each start must
// also clear what the last refusal left.
TEST_F(AutofixControllerTest, StartRefusalsNameTheirCodeAndWait) {
  controller = AutofixController::create(inputs());
  // Seconds are rounded up to whole minutes and kept between 1 and 60: 61 s gives 2, 0 gives 1,
  // and 7200 s, which is 120 minutes, gives 60. A missing value or one as absurd as 1e300 gives
  // 10.
  const struct {
    int status;
    Json retry;
    std::optional<std::string> error;
    int minutes;
  } cases[] = {{404, nullptr, "autofix_unavailable", 10},
               {429, 61, "autofix_too_often", 2},
               {429, 0, "autofix_too_often", 1},
               {429, 7200, "autofix_too_often", 60},
               {429, 1e300, "autofix_too_often", 10},
               {429, nullptr, "autofix_too_often", 10}};
  for (const auto& c : cases) {
    backend.clearLog();
    Json body{{"status", "error"}, {"message", "no"}};
    // A null in the table leaves the field out of the body altogether, which is the case of a
    // server that names no waiting time.
    if (!c.retry.is_null()) body["retry_after_sec"] = c.retry;
    backend.fault({{"route", "POST /services/{id}/autofix"}, {"status", c.status}, {"body", body}});
    runToSettle();
    EXPECT_EQ(controller->phase(), AutofixPhase::failed) << c.status;
    EXPECT_EQ(controller->error, c.error) << c.retry;
    EXPECT_EQ(models::autofixWaitMinutes(controller->errorDetails), c.minutes) << c.retry;
    EXPECT_EQ(requests("POST", "/autofix").size(), 1u) << "no retry of a refusal";
  }
}

TEST_F(AutofixControllerTest, NetworkFactsDecideWhereTheRepairStops) {
  controller = AutofixController::create(inputs());
  // Default facts know of no way out at all, so the repair stops before it talks to the server.
  facts = AutofixNetworkFacts{};
  runToSettle();
  EXPECT_EQ(controller->phase(), AutofixPhase::noInternet);

  // The internet now answers directly but apiReachable is still false: a different ending, because
  // here the user's connection is not what stops the repair.
  facts.directInternet = true;
  runToSettle();
  EXPECT_EQ(controller->phase(), AutofixPhase::failed);
  EXPECT_EQ(controller->error, std::optional<std::string>("api_unreachable"));

  // A check that throws is neither a verdict nor a crash: it ends in an error of its own, and the
  // event says the measurement is unknown instead of reporting facts.
  networkThrows = true;
  runToSettle();
  EXPECT_EQ(controller->error, std::optional<std::string>("network_check_failed"));
  EXPECT_EQ(events("autofix_network_checked").back()["measurement"], "unknown");

  // A check that never ends is a stuck tunnel after 90 s.
  holdNetwork = async::Completer<AutofixNetworkFacts>::create();
  // Started without runToSettle, because a hanging check never leaves the preparing phase and
  // never sets a poll timer.
  async::detach(controller->start());
  QCoreApplication::processEvents();
  // One millisecond short of the limit and then exactly on it, so that both an early and a late
  // limit would show.
  clock.advance(AutofixController::networkLimit - 1ms);
  EXPECT_EQ(controller->phase(), AutofixPhase::preparing);
  clock.advance(1ms);
  EXPECT_EQ(controller->phase(), AutofixPhase::tunnelStuck);
  // The check gave no facts, so the controller fills in its own: stuck, and counted as having been
  // connected.
  EXPECT_TRUE(controller->facts->stuck);
  EXPECT_TRUE(controller->facts->wasConnected);
  // The log was not cleared during this test, so this covers all four runs: none of them reached
  // the server.
  EXPECT_TRUE(requests("POST", "/autofix").empty());

  // The stuck tunnel is stopped by force; one that will not stop stays stuck.
  auto stop = async::Completer<bool>::create();
  // The controller reads its inputs when it needs them, so the force stop can be put in after
  // creation. The completer is never completed, which leaves the limit as the only way out.
  controller->inputs.forceStop = [stop]() -> async::Task<bool> { co_return co_await *stop; };
  async::detach(controller->stopAndReconnect());
  QCoreApplication::processEvents();
  EXPECT_EQ(controller->phase(), AutofixPhase::forceStopping);
  clock.advance(AutofixController::forceStopLimit);
  EXPECT_EQ(controller->phase(), AutofixPhase::tunnelStuck);
  EXPECT_TRUE(controller->stopFailed);
}

// A device report that never comes holds the start 4 s, then the run starts
// without it.
TEST_F(AutofixControllerTest, ADeviceReportThatHangsIsLeftOutAfterFourSeconds) {
  auto in = inputs();
  auto report = async::Completer<std::optional<models::AutofixDeviceReport>>::create();
  in.collectDevice = [report]() -> async::Task<std::optional<models::AutofixDeviceReport>> {
    co_return co_await *report;
  };
  controller = AutofixController::create(std::move(in));
  async::detach(controller->start());
  // The report is collected in the starting phase, after the network check. Moving the clock
  // before this point would count against the network limit instead.
  ASSERT_TRUE(waitUntil([&] { return controller->phase() == AutofixPhase::starting; }));
  clock.advance(AutofixController::reportLimit - 1ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(requests("POST", "/autofix").empty());
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/autofix").size() == 1; }));
  // The key is left out, not sent as null, and the controller keeps no report either.
  EXPECT_FALSE(requests("POST", "/autofix")[0].contains("device"));
  EXPECT_FALSE(controller->deviceReport);
}

TEST_F(AutofixControllerTest, ReconnectWithoutVerdictIsAbandonedAfterFiveMinutes) {
  backend.patchAccount({{"autofix_script",
                         {{"polls", 0},
                          {"solution", {{"kind", "redeploy"}}},
                          {"alternatives", Json::array()}}}});
  controller = AutofixController::create(inputs());
  runToSettle();
  ASSERT_EQ(controller->phase(), AutofixPhase::ready);
  // Set only now, since the run up to ready does not reconnect. From here the verdict stays open
  // until the test completes it.
  holdReconnect = async::Completer<AutofixController::Verdict>::create();
  async::detach(controller->apply(0));
  ASSERT_TRUE(waitUntil([&] { return reconnects == 1; }));
  EXPECT_EQ(controller->phase(), AutofixPhase::reconnecting);
  // The first half checks that a callback was handed over, the second that the attempt still
  // counts.
  ASSERT_TRUE(wanted && wanted());
  clock.advance(AutofixController::reconnectLimit);
  EXPECT_EQ(controller->phase(), AutofixPhase::notHelped);
  EXPECT_EQ(controller->error, std::optional<std::string>("reconnect_timeout"));
  EXPECT_FALSE(wanted()) << "the host learns the reconnect is no longer wanted";
  ASSERT_EQ(events("autofix_traffic_still_dead").size(), 1u);
  // The event gives the waiting time in seconds: the five-minute limit is 300.
  EXPECT_EQ(events("autofix_traffic_still_dead")[0]["waited_sec"], 300);
  EXPECT_EQ(events("autofix_traffic_still_dead")[0]["reason"], "reconnect_timeout");
  ASSERT_TRUE(waitUntil([&] { return requests("POST", "/feedback").size() == 1; }));
  EXPECT_EQ(requests("POST", "/feedback")[0]["outcome"], "dead");
  // The abandoned reconnect still reports success in the end. The attempt is already closed and
  // its feedback sent, so the verdict must fall away.
  holdReconnect->complete(true);
  QCoreApplication::processEvents();
  EXPECT_EQ(controller->phase(), AutofixPhase::notHelped) << "a late verdict changes nothing";
}

// One and the same option, the split purchase, ends in three ways depending on the next step in
// the server's answer to apply.
TEST_F(AutofixControllerTest, TheServersNextStepDecidesTheLocalOne) {
  struct Case {
    const char* next;
    AutofixPhase phase;
    std::vector<std::string> checkouts;
  };
  for (const Case& c : {Case{"local_device", AutofixPhase::unconfirmed, {}},
                        Case{"checkout", AutofixPhase::checkout, {"pkg-ru"}},
                        Case{"local_protocol", AutofixPhase::done, {}}}) {
    // The checks below count requests, events, checkouts and reconnects per case, so all of these
    // start from nothing in each round.
    backend.clearLog();
    checkouts.clear();
    reconnects = 0;
    tolvan::testing::clearRecordedEvents();
    backend.patchAccount({{"autofix_script", {{"polls", 0}, {"next", c.next}}}});
    controller = AutofixController::create(inputs());
    runToSettle();
    ASSERT_EQ(controller->phase(), AutofixPhase::ready);
    // The split purchase is the sixth option (fifth alternative).
    async::detach(controller->apply(5));
    ASSERT_TRUE(waitUntil([&] { return controller->phase() == c.phase; })) << c.next;
    EXPECT_EQ(checkouts, c.checkouts);
    if (c.phase == AutofixPhase::unconfirmed) {
      // The app cannot see whether a step on another device helped, so it neither reconnects nor
      // claims an outcome: feedback and event both say unknown.
      EXPECT_EQ(reconnects, 0);
      ASSERT_TRUE(waitUntil([&] { return requests("POST", "/feedback").size() == 1; }));
      EXPECT_EQ(requests("POST", "/feedback")[0]["outcome"], "unknown");
      EXPECT_EQ(events("autofix_traffic_unknown").size(), 1u);
    }
    if (std::string(c.next) == "local_protocol") {
      EXPECT_EQ(reconnects, 1) << "no protocol on the solution: an ordinary reconnect";
    }
    controller->dispose();
  }
}

TEST_F(AutofixControllerTest, AliveTunnelAndLateRepliesAfterTheEnd) {
  controller = AutofixController::create(inputs());
  // Already alive: done at once.
  controller->inputs.aliveNow = []() -> async::Task<bool> { co_return true; };
  async::detach(controller->connectWhenReady());
  ASSERT_TRUE(waitUntil([&] { return controller->phase() == AutofixPhase::done; }));
  EXPECT_EQ(reconnects, 0);
  // An alive check that never answers is given 20 s.
  auto never = async::Completer<bool>::create();
  // Completing never does not happen here, so the answer is missing for good. After the limit the
  // tunnel counts as not alive and the reconnect goes ahead.
  controller->inputs.aliveNow = [never]() -> async::Task<bool> { co_return co_await *never; };
  async::detach(controller->connectWhenReady());
  QCoreApplication::processEvents();
  clock.advance(AutofixController::aliveLimit - 1ms);
  EXPECT_EQ(reconnects, 0);
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return reconnects == 1; }));

  // Disposed while polling: the late answer changes nothing.
  backend.patchAccount({{"autofix_script", {{"polls", 0}}}});
  // Held in a local variable, which TearDown does not know, so the test must dispose it itself.
  auto fresh = AutofixController::create(inputs());
  async::detach(fresh->start());
  // In this phase the start has been accepted and the first poll is still waiting for its timer,
  // since time has not moved.
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() == AutofixPhase::checking; }));
  fresh->dispose();
  tolvan::testing::clearRecordedEvents();
  clock.advance(AutofixController::pollInterval);
  // The condition is never true, so this runs the event loop for its full time and gives a late
  // request or answer the chance to show itself.
  waitUntil([] { return false; }, 200);
  // The phase stays where dispose caught it: a disposed controller does not move on to an end
  // phase either.
  EXPECT_EQ(fresh->phase(), AutofixPhase::checking);
  EXPECT_TRUE(events("ui_action").empty());
  EXPECT_TRUE(requests("GET").empty());
}

TEST_F(AutofixControllerTest, AccountSwitchStopsSilently) {
  backend.patchAccount({{"autofix_script", {{"polls", 5}}}});
  controller = AutofixController::create(inputs());
  async::detach(controller->start());
  ASSERT_TRUE(waitUntil([&] { return controller->phase() == AutofixPhase::checking; }));
  // Signing in again replaces the session the run was started under, so its next step no longer
  // belongs to the current account.
  ApiBaseOverride::signIn(backend.session());
  int notified = 0;
  // Added after the switch, so it counts only notifications that the stopped run would send from
  // now on.
  controller->addListener([&] { ++notified; });
  clock.advance(AutofixController::pollInterval);
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(controller->phase(), AutofixPhase::checking);
  EXPECT_EQ(notified, 0);
  // The due poll is dropped before it is sent; otherwise it would go out under the new session.
  EXPECT_TRUE(requests("GET").empty());
}

TEST(AutofixConnectionTarget, SplitFixesGoThroughTheEntryService) {
  // Builds a service from JSON as the server would send it. Access is set only when given, so a
  // plain service lacks the field.
  const auto service = [](std::string id, std::string access = "", bool split = false) {
    Json value{{"id", id}, {"location", "Frankfurt"}, {"split_tunneling", split}};
    if (!access.empty()) value["access"] = access;
    return *models::ActiveService::fromJson(value);
  };
  // One service that can split traffic, one ordinary one, and one the user only has as a guest.
  const std::vector<models::ActiveService> services{service("a", "", true), service("b"),
                                                    service("g", "guest")};
  models::LocationSplitConfig split;
  // The split in force: the device connects to "a", and the other traffic leaves through "b".
  split.entryServiceId = "a";
  split.others = "b";
  AutofixSolution buy;
  buy.kind = AutofixKind::splitBuy;
  buy.exit = models::AutofixPlace{"de-fra", "Frankfurt", "DE", std::nullopt, "b", {}};
  // The repaired service is "b", but the device reaches it through "a", so that is the one to
  // reconnect. This holds only while the solution's exit is the one the split uses: with exit "c"
  // below there is no target.
  EXPECT_EQ(autofixConnectionTarget(services, &buy, "b", split)->id, "a");
  buy.exit->serviceId = "c";
  EXPECT_FALSE(autofixConnectionTarget(services, &buy, "b", split));
  AutofixSolution protocol;
  protocol.kind = AutofixKind::protocol;
  EXPECT_EQ(autofixConnectionTarget(services, &protocol, "b", std::nullopt)->id, "b");
  // A guest service is no target, even though it is in the list under the id asked for.
  EXPECT_FALSE(autofixConnectionTarget(services, &protocol, "g", std::nullopt));
  AutofixSolution existing = buy;
  existing.kind = AutofixKind::splitExisting;
  // The copy was taken after the exit had been turned to "c", so it is set back to "b". The
  // missing entry place is then the only reason for the refusal.
  existing.exit->serviceId = "b";
  EXPECT_FALSE(autofixConnectionTarget(services, &existing, "b", split)) << "no entry place";
  existing.entry = models::AutofixPlace{"ru-msk", "Moscow", "RU", std::nullopt, "a", {}};
  EXPECT_EQ(autofixConnectionTarget(services, &existing, "b", split)->id, "a");
}

}  // namespace
}  // namespace tolvan::app
