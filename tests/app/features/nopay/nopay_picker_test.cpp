// The server picker against the testbed backend's trial API: candidates are
// probed on a real loopback listener that greets like an SSH server, the
// connect, switch and confirm calls reach the backend, and the tunnel and
// the checks are scripted. The budget runs on a stopwatch the test moves.

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <stdexcept>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/best/nopay_bypass_probe.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/pick/nopay_pick_lifecycle.h"
#include "app/features/nopay/pick/nopay_picker.h"
#include "app/models/vpn_package_model.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/own_deployment_file.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using tolvan::testing::TestbedBackend;

// The events as logged, and a hook that hears each as it is logged.
struct HeardSink : fakes::RecordingSink {
  std::function<void(const QString&, const Json&)> heard;
  void log(const QString& name, const Json& props) override {
    RecordingSink::log(name, props);
    if (heard) heard(name, props);
  }
};

struct SshGreeter {
  QTcpServer server;
  explicit SshGreeter(QByteArray greeting = "SSH-2.0-greeter\r\n") {
    if (!server.listen(QHostAddress::LocalHost))
      throw std::runtime_error("greeter: " + server.errorString().toStdString());
    QObject::connect(&server, &QTcpServer::newConnection, [this, greeting] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        s->setParent(&server);
        s->write(greeting);
      }
    });
  }
  int port() const { return server.serverPort(); }
};

struct ScriptedStarter : NopayTunnelStarter {
  std::function<async::Task<NopayTunnelOutcome>(NopayMode)> behaviour;
  std::vector<NopayMode> starts;
  int stops = 0;
  async::Task<NopayTunnelOutcome> start(NopayEnvelope, NopayMode mode, milliseconds) override {
    starts.push_back(mode);
    if (behaviour) {
      auto run = behaviour(mode);
      co_return co_await std::move(run);
    }
    co_return NopayTunnelOutcome{true, 120, {}, {}, {}, {}, Micros(0)};
  }
  async::Task<> stop() override {
    ++stops;
    co_return;
  }
};

NopayCheckRun checksWith(bool foreign) {
  NopayCheckRun run;
  run.results = {{NopayCheckCategory::foreign,
                  {foreign, 40, foreign ? std::nullopt : std::optional<QString>("timeout")}},
                 {NopayCheckCategory::video, {true, 50, {}}},
                 {NopayCheckCategory::social, {true, 60, {}}},
                 {NopayCheckCategory::messenger, {true, 70, {}}}};
  return run;
}

struct ScriptedChecks : NopayCheckRunner {
  std::vector<bool> foreign;  // per run, in order; passing once used up
  std::vector<NopayCheckRunKind> kinds;
  async::Task<NopayCheckRun> run(NopayCheckRunKind kind, milliseconds, bool) override {
    const std::size_t n = kinds.size();
    kinds.push_back(kind);
    NopayCheckRun r = checksWith(n < foreign.size() ? foreign[n] : true);
    r.kind = kind;
    co_return r;
  }
};

struct Picker : ::testing::Test {
  static inline std::unique_ptr<TestbedBackend> backend;
  static void SetUpTestSuite() { backend = std::make_unique<TestbedBackend>(); }
  static void TearDownTestSuite() { backend.reset(); }

  fakes::FakeTime time;
  NopayClock clock{time.stopwatch(), time.wallClock()};
  NopayClock probeClock;
  NopayDoorList doorList{NopayDoorNames{"tolvanvpn.net", "tolvanvpn.com", {}}};
  NopayClientHttp transport{std::make_shared<NopayDoorPins>()};
  std::optional<NopayTrialCredentials> creds;
  std::unique_ptr<NopayApi> api;
  HeardSink outbox;
  NopayFeed feed{outbox};
  std::unique_ptr<NopayObservedApi> observed;
  SshBannerProbeRunner probes{probeClock};
  ScriptedStarter starter;
  ScriptedChecks checks;
  std::unique_ptr<NopayPicker> picker;
  SshGreeter greeter;

  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    backend->clearFaults();
    backend->clearLog();
    const QString base = "https://127.0.0.1:" + QString::number(backend->port());
    api = std::make_unique<NopayApi>(
        transport, NopayEndpoints::over(doorList, {base, {}, {}, {}}),
        NopayClientInfo::make("2.3.1+417", "direct", "de", "Linux 6.1"), clock,
        [this] { return creds; }, [] { return std::optional<QString>(); });
    observed = std::make_unique<NopayObservedApi>(*api, feed);
    picker = std::make_unique<NopayPicker>(*observed, checks, clock, feed, probes, starter);
  }

  Json single(const char* cid, const char* country) {
    return {{"cid", cid},          {"label", std::string("L-") + cid},
            {"host", "127.0.0.1"}, {"port", greeter.port()},
            {"country", country},  {"region", "eu"}};
  }
  Json entry(const char* cid, int exits) {
    Json e = single(cid, "ru");
    e["exits"] = Json::array();
    for (int r = 1; r <= exits; ++r)
      e["exits"].push_back(
          {{"xid", "x" + std::to_string(r)}, {"rank", r}, {"country", r == 1 ? "de" : "nl"}});
    return e;
  }
  // A granted trial with these candidates and budgets.
  NopayStart startTrial(Json singles, Json entries, Json extra = Json::object()) {
    Json account{{"nopay_need_key", false},  {"nopay_contract", "nopay-1"},
                 {"nopay_singles", singles}, {"nopay_prepare", false},
                 {"nopay_pick", nullptr},    {"nopay_switch_reconnect", true},
                 {"nopay_clock_offset_s", 0}};
    account["nopay_entries"] = entries.empty() ? Json(nullptr) : entries;
    for (auto it = extra.begin(); it != extra.end(); ++it) account[it.key()] = it.value();
    backend->patchAccount(account);
    NopayStartRequest r;
    r.attemptId = "att-1";
    r.analyticsDeviceId = "dev-1";
    r.lang = "de";
    NopayStart s = async::waitFor(api->start(r, std::nullopt));
    creds = NopayTrialCredentials{s.trialId, s.trialSecret};
    return s;
  }
  NopayPickResult pick(NopayStart start) {
    NopayPickInput in;
    in.start = std::move(start);
    in.keyId = "key-1";
    in.publicKey = "cHVibGlj";
    in.startedAt = clock.monotonic();
    return async::waitFor(picker->run(std::move(in)));
  }
  // The POSTs to a route, each as {"body": parsed, "headers"} (names in lower case).
  std::vector<TestbedBackend::Json> requests(const std::string& route) {
    std::vector<TestbedBackend::Json> out;
    for (const auto& r : backend->log()) {
      const std::string path = r["path"];
      if (r["method"] != "POST" || path.size() < route.size() ||
          path.compare(path.size() - route.size(), route.size(), route) != 0)
        continue;
      out.push_back({{"body", TestbedBackend::Json::parse(r["body"].get<std::string>())},
                     {"headers", r["headers"]}});
    }
    return out;
  }
};

TEST(PickBudgets, DefaultsAndServerValues) {
  const NopayPickBudgets d = NopayPickBudgets::fromJson(std::nullopt);
  EXPECT_EQ(d.budget, 45s);
  EXPECT_EQ(d.singleBudget, 15s);
  EXPECT_EQ(d.pairBudget, 25s);
  EXPECT_EQ(d.probe.tries, 2);
  EXPECT_EQ(d.probe.timeout, 2000ms);
  EXPECT_EQ(d.probe.enough, 3);
  EXPECT_EQ(d.probe.grace, 650ms);
  EXPECT_EQ(d.connectTimeout(NopayMode::single), 2000ms);
  EXPECT_EQ(d.connectTimeout(NopayMode::pair), 4000ms);
  EXPECT_EQ(d.tunnelTimeout(NopayMode::single), 6000ms);
  EXPECT_EQ(d.tunnelTimeout(NopayMode::pair), 8000ms);
  EXPECT_EQ(d.checkTimeoutFor(NopayMode::single), 3000ms);
  EXPECT_EQ(d.checkTimeoutFor(NopayMode::pair), 5000ms);
  EXPECT_EQ(d.switchTimeout, 2000ms);
  struct Row {
    const char* pick;
    milliseconds pairChecks;
  };
  for (const Row& r : {Row{R"({"check_timeout_ms":8000})", 8000ms},
                       Row{R"({"check_timeout_pair_ms":2000})", 2000ms},
                       Row{R"({"check_timeout_ms":"8000","budget_s":"9"})", 5000ms}}) {
    const NopayPickBudgets b = NopayPickBudgets::fromJson(Json::parse(r.pick));
    EXPECT_EQ(b.checkTimeoutFor(NopayMode::pair), r.pairChecks) << r.pick;
  }
  EXPECT_EQ(NopayPickBudgets::fromJson(Json::parse(R"({"budget_s":"9"})")).budget, 45s);
  // A server's tries are held to a bound a probe can afford.
  for (const auto& [tries, held] : {std::pair{1000000, 4}, {4, 4}, {1, 1}, {0, 1}, {-3, 1}}) {
    const Json pick{{"probe", {{"tries", tries}}}};
    EXPECT_EQ(NopayPickBudgets::fromJson(pick).probe.tries, held) << tries;
  }
}

TEST(PickPlan, OrdersSinglesAndPutsTheEntrysCountryFirst) {
  auto c = [](const char* cid, const char* country) {
    Candidate x;
    x.cid = cid;
    x.country = country;
    return x;
  };
  NopayPickPlan plan;
  plan.orderCids = {"c3", "c1"};
  std::vector<QString> got;
  for (const auto& x : plan.order({c("c1", "de"), c("c2", "de"), c("c3", "de")}))
    got.push_back(x.cid);
  EXPECT_EQ(got, (std::vector<QString>{"c3", "c1", "c2"}));
  EntryCandidate e;
  e.cid = "e";
  e.country = "RU";
  const std::map<QString, std::int64_t> ms{{"a", 50}, {"b", 300}, {"c", 90}, {"e", 100}};
  got.clear();
  for (const auto& x : singlesBeforePair({c("a", "de"), c("b", "ru"), c("c", "nl")}, e,
                                         [&](const QString& cid) { return ms.at(cid); }))
    got.push_back(x.cid);
  EXPECT_EQ(got, (std::vector<QString>{"b", "a", "c"}));
}

TEST_F(Picker, FailingSinglesFallBackToThePair) {
  // The server's clock is an hour off: its answers re-anchor the trial
  // clock mid-pick, which must not move the budget.
  const NopayStart start =
      startTrial(Json::array({single("s1", "de"), single("s2", "nl")}),
                 Json::array({entry("e1", 1)}), {{"nopay_clock_offset_s", 3600}});
  starter.behaviour = [this](NopayMode mode) -> async::Task<NopayTunnelOutcome> {
    time.mono += 1s;
    if (mode == NopayMode::single)
      co_return NopayTunnelOutcome{false, 900, "tunnel_start", "tunnel_failed", {}, {}, Micros(0)};
    co_return NopayTunnelOutcome{true, 300, {}, {}, {}, {}, Micros(0)};
  };
  const NopayPickResult r = pick(start);
  ASSERT_EQ(r.decision, NopayPickDecision::pair)
      << (r.failure ? r.failure->toString().toStdString() : "");
  EXPECT_EQ(r.pairReason, "singles_connect_failed");
  EXPECT_EQ(r.used, 3s);  // three tunnel starts of 1 s each, whatever the server's clock says
  const auto fallback = outbox.named("nopay_pair_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["reason"], "singles_connect_failed");
  EXPECT_EQ(fallback[0]["singles_tried"], 2);
  EXPECT_EQ(fallback[0]["singles"].size(), 2u);
  EXPECT_EQ(fallback[0]["singles"][0]["err"], "tunnel_failed");
  const auto connects = requests("/nopay/connect");
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_EQ(connects[2]["body"]["mode"], "pair");
  EXPECT_EQ(connects[2]["body"]["pair_reason"], "singles_connect_failed");
  EXPECT_EQ(requests("/nopay/confirm").size(), 1u);
  EXPECT_EQ(outbox.named("nopay_pick_finished").back()["decision"], "pair");
}

TEST_F(Picker, FailedPairChecksSwitchTheExitOverTheRunningTunnel) {
  const NopayStart start =
      startTrial(Json::array(), Json::array({entry("e1", 2)}), {{"nopay_switch_reconnect", false}});
  checks.foreign = {false, true};
  const NopayPickResult r = pick(start);
  ASSERT_EQ(r.decision, NopayPickDecision::pair)
      << (r.failure ? r.failure->toString().toStdString() : "");
  EXPECT_EQ(r.pairReason, "no_single_reachable");
  const auto switches = requests("/nopay/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0]["body"]["exit_rank"], 2);
  EXPECT_EQ(switches[0]["body"]["reason"], "check_failed");
  // No second tunnel: the running one reaches the new exit and is confirmed
  // under the pair connect's request id.
  EXPECT_EQ(starter.starts.size(), 1u);
  EXPECT_EQ(checks.kinds, (std::vector<NopayCheckRunKind>{NopayCheckRunKind::initial,
                                                          NopayCheckRunKind::afterSwitch}));
  const auto connects = requests("/nopay/connect");
  const auto confirms = requests("/nopay/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0]["body"]["request_id"], connects.back()["body"]["request_id"]);
  EXPECT_FALSE(confirms[0]["body"].contains("tunnel_ms"));
}

TEST_F(Picker, APreparedPairConnectIsUsedWhileItsLeaseLasts) {
  struct Case {
    std::chrono::seconds age;
    bool used;
  };
  // Measuring waits for both candidates: after the grace (on the real clock)
  // a loaded machine's late entry would be left out, and no pair prepared.
  const Json pickSpec{
      {"budget_s", 400}, {"single_budget_s", 300}, {"probe", {{"enough", 0}, {"grace_ms", 0}}}};
  for (const Case c : {Case{80s, true}, Case{86s, false}}) {
    SCOPED_TRACE(c.age.count());
    backend->clearLog();
    outbox.events.clear();
    starter.starts.clear();
    const NopayStart start =
        startTrial(Json::array({single("s1", "de")}), Json::array({entry("e1", 1)}),
                   {{"nopay_prepare", true}, {"nopay_pick", pickSpec}});
    // This case's prepared connect: the feed still holds the previous case's.
    const QString earlier = feed.lastConnect() ? feed.lastConnect()->requestId : QString();
    // Settled when it has come, or when the pick gave it up.
    auto prepared = async::Completer<bool>::create();
    const auto watch = QObject::connect(&feed, &NopayFeed::changed, [&] {
      if (feed.lastConnect() && feed.lastConnect()->prepared &&
          feed.lastConnect()->requestId != earlier)
        prepared->complete(true);
    });
    outbox.heard = [&](const QString& name, const Json& props) {
      if (name == u"nopay_pair_prepared" && props.value("ok", true) == false)
        prepared->complete(false);
    };
    const auto unwatch = qScopeGuard([&] {
      QObject::disconnect(watch);
      outbox.heard = nullptr;
    });
    starter.behaviour = [this, c, prepared](NopayMode mode) -> async::Task<NopayTunnelOutcome> {
      if (mode == NopayMode::pair)
        co_return NopayTunnelOutcome{true, 300, {}, {}, {}, {}, Micros(0)};
      // The single's try takes as long as the case says, once the prepared
      // connect has come.
      bool asked = false;
      for (const auto& a : outbox.named("nopay_connect_attempt"))
        asked = asked || a.value("prepared", false);
      if (!asked) {
        ADD_FAILURE() << "the pick asked for no prepared pair connect";
      } else {
        const bool came = co_await *prepared;
        if (!came) ADD_FAILURE() << "the prepared pair connect failed";
      }
      time.mono += c.age;
      co_return NopayTunnelOutcome{false, 900, "tunnel_start", "tunnel_failed", {}, {}, Micros(0)};
    };
    const NopayPickResult r = pick(start);
    ASSERT_EQ(r.decision, NopayPickDecision::pair)
        << (r.failure ? r.failure->toString().toStdString() : "");
    EXPECT_TRUE(r.prepared);
    EXPECT_EQ(r.preparedUsed, c.used);
    std::vector<bool> preparedFlags;
    for (const auto& a : outbox.named("nopay_connect_attempt"))
      preparedFlags.push_back(a["prepared"]);
    // The prepared pair, the single, and a fresh pair connect only when stale.
    const std::vector<bool> expected =
        c.used ? std::vector<bool>{true, false} : std::vector<bool>{true, false, false};
    EXPECT_EQ(preparedFlags, expected);
    EXPECT_EQ(requests("/nopay/connect").size(), c.used ? 2u : 3u);
    const auto preparedNotes = outbox.named("nopay_pair_prepared");
    ASSERT_FALSE(preparedNotes.empty());
    EXPECT_EQ(preparedNotes.back()["used"], c.used);
  }
}

TEST_F(Picker, TheFinalPassAsksForAnyCorePortAndWaitsLonger) {
  // A server that takes TCP but sends no banner is still tried, on its own
  // port (no core port is asked for) until the final pass.
  SshGreeter http("HTTP/1.1 400 Bad Request\r\n\r\n");
  Json silent = single("s1", "de");
  silent["port"] = http.port();
  const NopayStart start = startTrial(Json::array({silent}), Json::array());
  // The first connect outlasts its 2 s limit; the final pass allows 12 s.
  backend->fault({{"route", "POST /nopay/connect"}, {"mode", "stall"}, {"delay_ms", 2600}});
  backend->fault({{"route", "POST /nopay/connect"}, {"mode", "stall"}, {"delay_ms", 5000}});
  const NopayPickResult r = pick(start);
  ASSERT_EQ(r.decision, NopayPickDecision::single)
      << (r.failure ? r.failure->toString().toStdString() : "");
  const auto results = outbox.named("nopay_connect_result");
  ASSERT_GE(results.size(), 1u);
  ASSERT_TRUE(results[0].contains("err_stage")) << results[0].dump();
  EXPECT_EQ(results[0]["err_stage"], "api");
  EXPECT_EQ(results[0]["err_code"], "timeout");
  const auto connects = requests("/nopay/connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_FALSE(connects[0]["headers"].contains("x-tolvan-orvix-port"));
  EXPECT_EQ(connects[1]["headers"]["x-tolvan-orvix-port"], "auto");
}

// The server's refusals of a connect or a confirm: which the pick gets
// past, and how.
TEST_F(Picker, ConnectAndConfirmFaults) {
  struct Case {
    const char* route;
    Json body;
    bool won;
    const char* firstErr;  // what the first attempt ended with
    std::size_t connects;  // connect requests in all
    const char* failure;   // the failure's kind when nothing was won
  };
  const Json unavailable{
      {"status", "error"}, {"error_code", "candidate_unavailable"}, {"detail", "ssh_timeout"}};
  const Json busy{{"status", "error"}, {"error_code", "busy"}, {"retry_after_seconds", 1}};
  const Json budget{{"status", "error"}, {"error_code", "budget"}};
  const Json lapsed{{"status", "error"}, {"error_code", "lease_lapsed"}};
  const Case cases[] = {
      // The next candidate is tried; the refused one never again.
      {"POST /nopay/connect", unavailable, true, "node_timeout", 2, ""},
      // The same candidate again after the server's wait.
      {"POST /nopay/connect", busy, true, "busy", 2, ""},
      {"POST /nopay/connect", budget, false, "budget", 1, "budget"},
      // A lapsed lease is connected again, within the budget.
      {"POST /nopay/confirm", lapsed, true, "lease_lapsed", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const NopayStart start =
        startTrial(Json::array({single("s1", "de"), single("s2", "nl")}), Json::array());
    backend->clearLog();
    backend->fault({{"route", c.route}, {"status", 409}, {"body", c.body}, {"times", 1}});
    starter.starts.clear();
    const NopayPickResult r = pick(start);
    EXPECT_EQ(r.decision != NopayPickDecision::none, c.won)
        << (r.failure ? r.failure->toString().toStdString() : "");
    ASSERT_FALSE(r.attempts.empty());
    EXPECT_EQ(r.attempts.front().err.value_or(""), c.firstErr);
    const auto connects = requests("/nopay/connect");
    EXPECT_EQ(connects.size(), c.connects);
    if (c.won) {
      EXPECT_FALSE(r.attempts.back().err);
      EXPECT_EQ(requests("/nopay/confirm").size(),
                std::string(c.route).ends_with("confirm") ? 2u : 1u);
    } else {
      ASSERT_TRUE(r.failure);
      EXPECT_EQ(r.failure->kind, c.failure);
      EXPECT_TRUE(starter.starts.empty());
    }
    const std::string code = c.body["error_code"];
    if (code == "candidate_unavailable") {
      EXPECT_NE(connects[1]["body"]["cid"], connects[0]["body"]["cid"]);
    }
    if (code == "busy") {
      EXPECT_EQ(connects[1]["body"]["cid"], connects[0]["body"]["cid"]);
    }
    backend->clearFaults();
  }
}

TEST_F(Picker, ACancelDuringTheTunnelStartStopsIt) {
  const NopayStart start = startTrial(Json::array({single("s1", "de")}), Json::array());
  auto never = async::Completer<NopayTunnelOutcome>::create();
  starter.behaviour = [this, never](NopayMode) -> async::Task<NopayTunnelOutcome> {
    picker->cancel();
    co_return co_await *never;
  };
  const NopayPickResult r = pick(start);
  EXPECT_EQ(r.decision, NopayPickDecision::none);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, "cancelled");
  EXPECT_GE(starter.stops, 1);
  EXPECT_TRUE(requests("/nopay/confirm").empty());
  never->complete(NopayTunnelOutcome{});
}

TEST_F(Picker, NoAnsweringCandidateEndsWithoutAConnect) {
  Json refused = single("s1", "de");
  refused["port"] = 1;  // nothing listens there
  const NopayStart start = startTrial(Json::array({refused}), Json::array());
  const NopayPickResult r = pick(start);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, "noCandidates");
  EXPECT_TRUE(requests("/nopay/connect").empty());
  EXPECT_EQ(outbox.named("nopay_probe_result")[0]["err_code"], "refused");
  EXPECT_EQ(outbox.named("nopay_pick_finished").back()["decision"], "none");
}

TEST_F(Picker, AnOverlongCandidateListIsCutBeforeAnyProbe) {
  Json singles = Json::array();
  for (int i = 0; i < 40; ++i) singles.push_back(single(("s" + std::to_string(i)).c_str(), "de"));
  // Measuring waits for every target, so each one probed is logged.
  const Json pickAll{{"probe", {{"enough", 0}, {"grace_ms", 0}}}};
  const NopayPickResult r = pick(startTrial(singles, Json::array(), {{"nopay_pick", pickAll}}));
  EXPECT_EQ(r.decision, NopayPickDecision::single);
  EXPECT_EQ(outbox.named("nopay_probe_result").size(), NopayProbeSpec::kMaxCandidates);
  EXPECT_EQ(r.singlesOk, std::int64_t(NopayProbeSpec::kMaxCandidates));
}

TEST_F(Picker, TimeInTheBackgroundDoesNotCountAgainstTheBudget) {
  tolvan::ValueNotifier<std::string> state;
  NopayPickLifecycle lifecycle(*picker, &state);
  lifecycle.attach();
  lifecycle.attach();  // once only
  const Micros before = picker->excludedNow();
  // Minimised for 30 s: paused, then resumed.
  state.setValue("hidden");
  time.mono += 30s;
  state.setValue("resumed");
  EXPECT_EQ(picker->excludedNow() - before, Micros(30s));
  // Focus elsewhere only: the budget runs on.
  state.setValue("inactive");
  time.mono += 10s;
  state.setValue("resumed");
  EXPECT_EQ(picker->excludedNow() - before, Micros(30s));
  state.setValue("paused");
  EXPECT_TRUE(picker->paused());
  state.setValue("resumed");
  EXPECT_FALSE(picker->paused());
}

TEST(BypassProbe, AsksTheBypassPathFirstAndFallsBackOnce) {
  models::VpnPackage plain, pkg;
  plain.probeUrl = "http://probe.test/";
  pkg.probeUrl = "https://probe.test/ping";
  int asked = 0;
  std::vector<std::vector<Json>> answers = {
      {{{"url", "https://probe.test/ping"}, {"status", 200}, {"ms", 120}}},
      {{{"url", "https://probe.test/ping"}, {"status", 200}, {"ms", 95}}},
      {{{"url", "https://probe.test/ping"}, {"status", 200}, {"ms", 0}}},
      {{{"url", "https://probe.test/ping"}, {"status", 0}, {"ms", 30}}}};
  NopayBypassProbe bypass(
      2, 4s,
      [&](QStringList, std::chrono::milliseconds) -> async::Task<std::optional<std::vector<Json>>> {
        co_return answers.at(std::size_t(asked++));
      });
  EXPECT_FALSE(async::waitFor(bypass.measure(plain)));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(async::waitFor(bypass.measure(pkg)), std::chrono::microseconds(95ms));
  EXPECT_FALSE(async::waitFor(bypass.measure(pkg)));
  EXPECT_FALSE(bypass.measuredThroughTunnel());
  // This platform's own path answers none: the first measure turns to the
  // HTTPS probe for good (here at a refusing loopback port, not a name the
  // system's resolver would be asked for).
  models::VpnPackage refused;
  refused.probeUrl = (test::refusingBase() + "/ping").toStdString();
  NopayBypassProbe here(1, 4s);
  async::waitFor(here.measure(refused));
  EXPECT_FALSE(here.bypassOpen());
  EXPECT_TRUE(here.measuredThroughTunnel());
  here.close();
  NopayBypassProbe unused(1, 4s);
  unused.close();
  EXPECT_FALSE(unused.measuredThroughTunnel());
}

}  // namespace
}  // namespace tolvan::nopay
