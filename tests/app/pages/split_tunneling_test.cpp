// The split tunnelling page against the testbed backend program: its list,
// the rule writes and their reloads, a preset over existing rules, and the
// connect's protocol plan. The connection manager's split-tunnel connect is
// scripted; the backend is real.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/localization/translations.h"
#include "app/pages/settings/split_tunneling_page.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/own_deployment.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
using services::MyAPI;

// A scripted answer for an asynchronous port; the flag is copied into the coroutine, so a later
// change of the member does not alter a call already made.
async::Task<bool> answered(bool value) {
  co_return value;
}

// Builds a routing rule in the backend's own form. The exit's key is added only when one is given,
// so a direct or relay rule lacks "destination_service_id" altogether instead of holding null. The
// rule belongs to service "101" unless another is named.
Json rule(const char* id, const char* target, const char* type, const char* destination,
          const char* exit = nullptr, const char* service = "101") {
  Json r{{"id", id},           {"service_id", service},
         {"target", target},   {"target_type", type},
         {"action", "direct"}, {"destination_type", destination}};
  if (exit) r["destination_service_id"] = exit;
  return r;
}

// Each case has a backend of its own, as it is a member of the fixture. Cases change the account
// on the backend, let the page read it through the real API, and then compare the page's rows with
// what the backend has stored.
class SplitTunnelingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override is set before the endpoint is reset, so the next address that is worked out is
    // the testbed's.
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    MyAPI::resetForTesting();
    // The session lives in memory and in the temporary folder, so the login stored on the machine
    // is neither read nor changed.
    MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    const Json session = backend.session();
    MyAPI::accessToken = QString::fromStdString(session["access_token"].get<std::string>());
    // The token is written directly, so the revision is raised by hand to announce the new account
    // to whatever is bound to it.
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  }
  void TearDown() override {
    // The page goes first, while the API it may still be talking to is in place; only then is the
    // address put back to the test program's own.
    page.reset();
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    MyAPI::setSessionStoreForTesting(nullptr);
    MyAPI::resetForTesting();
  }

  // Builds a page on the real API with three scripted ports and waits for its first load. A second
  // call destroys the earlier page, so a reference from before is then no longer valid.
  SplitTunnelingPageModel& open() {
    SplitTunnelApi api = SplitTunnelApi::real();
    // Records how many services and rules the connect was given, services first, and reads
    // `connectWorks` at the time of the call, so a case can change the answer while the page is
    // open.
    api.connectSplitTunnel = [this](std::vector<models::ActiveService> services,
                                    std::vector<models::RelayRoutingRule> rules) {
      connected.emplace_back(services.size(), rules.size());
      return answered(connectWorks);
    };
    api.currentProtocol = [this] { return current; };
    api.exclusionServiceId = [] { return std::optional<std::string>(); };
    page = std::make_unique<SplitTunnelingPageModel>(api);
    // An EXPECT, because an ASSERT can only be used in a function that returns nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 20'000));
    return *page;
  }
  // Writes each stored rule as "target>destination", followed by ":" and the exit if the rule has
  // one: "example.com>service:102" or "twitch.tv>relay". The order is the account's, so a newly
  // added rule is looked for at the back.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    // Kept in a local because the loop runs over a part of it; a range taken from inside a
    // temporary would dangle.
    const Json account = backend.account();
    for (const auto& r : account["routing_rules"])
      out.push_back(r["target"].get<std::string>() + ">" +
                    r.value("destination_type", std::string()) +
                    (r.contains("destination_service_id")
                         ? ":" + r["destination_service_id"].get<std::string>()
                         : std::string()));
    return out;
  }
  // Counts the logged requests on a routing-rules path other than GET. Additions, changes and
  // deletions count alike, and the reads that follow them do not.
  int writes() {
    int n = 0;
    const Json log = backend.log();
    for (const auto& e : log) {
      const std::string method = e.value("method", "");
      if (e.value("path", "").find("routing-rules") != std::string::npos && method != "GET") ++n;
    }
    return n;
  }

  QTemporaryDir dir;
  tolvan::testing::TestbedBackend backend;
  std::unique_ptr<SplitTunnelingPageModel> page;
  std::vector<std::pair<size_t, size_t>> connected;
  bool connectWorks = true;
  std::optional<vpn::VPNProtocolType> current;
};

TEST_F(SplitTunnelingTest, RulesAreWrittenOnTheBackendAndTheListIsReadAgain) {
  backend.patchAccount(
      {{"routing_rules", Json::array({rule("a1", "lost.example", "domain", "service", "999"),
                                      rule("a2", "relayed.example", "domain", "relay"),
                                      rule("a3", "/usr/bin/chat", "app", "direct")})}});
  auto& p = open();
  ASSERT_EQ(p.block(), "rules");
  ASSERT_EQ(p.errorText(), "") << "the services and rules loaded";
  ASSERT_EQ(p.owned().size(), 3u);
  ASSERT_EQ(p.ruleRows().size(), 1) << "program and relay rules are not listed";
  const QVariantMap lost = p.ruleRows()[0].toMap();
  EXPECT_EQ(lost["destination"], app::tr("location_split_missing_vpn"))
      << "an exit that is not loaded is no direct rule";
  EXPECT_TRUE(lost["missing"].toBool());

  // Without an id the rule is new. The address is reduced to its host: scheme, port and slash go,
  // and the letters become small, which leaves "example.com".
  async::waitFor(p.saveRule(std::nullopt, "HTTPS://Example.COM:8443/", "102"));
  EXPECT_EQ(p.lastSnack(), app::tr("split_tunnel_rule_saved"));
  ASSERT_EQ(p.ruleRows().size(), 2) << "read again from the backend";
  ASSERT_EQ(targets().size(), 4u) << backend.account()["routing_rules"].dump();
  EXPECT_EQ(targets().back(), "example.com>service:102");
  // The id comes from the backend, so it is read from the reloaded row; the later change and
  // deletion need it.
  const QString added = p.ruleRows()[1].toMap()["id"].toString();
  EXPECT_EQ(p.ruleRows()[1].toMap()["destination"], "Amsterdam");

  // The same id changes the rule in place: it stays the last one and no third row appears. No exit
  // means direct, and the prefix test leaves room for an exit id that the stored rule may still
  // carry.
  async::waitFor(p.saveRule(added.toStdString(), "10.0.0.1/8", std::nullopt));
  EXPECT_EQ(targets().back().rfind("10.0.0.1/8>direct", 0), 0u) << targets().back();
  EXPECT_EQ(p.ruleRows()[1].toMap()["destination"], app::tr("split_tunnel_direct"));

  const int before = writes();
  async::waitFor(p.saveRule(std::nullopt, "  ", std::nullopt));
  EXPECT_EQ(writes(), before) << "the validator refuses first";
  EXPECT_EQ(p.checkTarget("  "), "relay_rule_error_empty");
  EXPECT_EQ(p.checkTarget("10.0.0.1/33"), "relay_rule_error_invalid");

  // The task is kept and not awaited yet: it goes on only after the answer below, so awaiting it
  // here would wait for ever.
  auto deleting = p.deleteRule(added.toStdString());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p.question().isEmpty(); }, 5000));
  p.answer(false);
  async::waitFor(std::move(deleting));
  EXPECT_EQ(p.ruleRows().size(), 2) << "declined: kept";
  deleting = p.deleteRule(added.toStdString());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p.question().isEmpty(); }, 5000));
  p.answer(true);
  async::waitFor(std::move(deleting));
  EXPECT_EQ(p.ruleRows().size(), 1);
  EXPECT_EQ(targets().size(), 3u);

  // The refusal reaches the user as a notice other than the success text, and the backend still
  // holds its three rules.
  backend.fault({{"route", "POST /services/{id}/relay-addon/routing-rules"},
                 {"status", 409},
                 {"body", {{"status", "error"}, {"message", "Rule limit reached"}}}});
  async::waitFor(p.saveRule(std::nullopt, "other.example", std::nullopt));
  EXPECT_FALSE(p.lastSnack().isEmpty());
  EXPECT_NE(p.lastSnack(), app::tr("split_tunnel_rule_saved"));
  EXPECT_EQ(targets().size(), 3u);
}

TEST_F(SplitTunnelingTest, APresetWritesOnlyWhatDiffersAndCountsDeclinedOverwrites) {
  // One rule already is what the preset would write, and two differ from it. Only those two are
  // asked about.
  backend.patchAccount(
      {{"routing_rules", Json::array({rule("b1", "netflix.com", "domain", "direct"),
                                      rule("b2", "youtube.com", "domain", "relay"),
                                      rule("b3", "twitch.tv", "domain", "relay")})}});
  auto& p = open();
  backend.clearLog();
  auto applying = p.applyPreset("streaming", std::nullopt);
  // The serial tells the second question from the first. Waiting for just any question could
  // answer the old one twice.
  for (int serial : {1, 2}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.question()["serial"].toInt() == serial; }, 10'000));
    p.answer(false);
  }
  async::waitFor(std::move(applying));
  EXPECT_EQ(writes(), 2) << "hulu.com and disneyplus.com are new; netflix.com is already direct";
  EXPECT_EQ(p.lastSnack(), app::tr("split_tunnel_preset_applied_with_skips", {{"count", "2"}}));
  EXPECT_EQ(p.rules().size(), 5u) << "read again";

  // Everything in place: nothing is written.
  backend.clearLog();
  // The two rules written before now match, but the two declined ones still differ and are asked
  // about again. The page's serials go on counting, hence 3 and 4.
  auto again = p.applyPreset("streaming", std::nullopt);
  for (int serial : {3, 4}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.question()["serial"].toInt() == serial; }, 10'000));
    p.answer(false);
  }
  async::waitFor(std::move(again));
  EXPECT_EQ(writes(), 0);
}

TEST_F(SplitTunnelingTest, ConnectFollowsTheProtocolPlan) {
  // 101 can run the engine of the split tunnel; 102 cannot.
  Json services = backend.account()["services"];
  for (auto& s : services) {
    if (s["id"] == "101")
      s["protocols"].push_back(
          {{"id", "vless"},
           {"name", "vless"},
           {"artefacts", {{"config_json", "dmxlc3M6Ly94QGguZXhhbXBsZTo0NDM="}}}});
  }
  backend.patchAccount({{"services", services}, {"routing_rules", Json::array()}});
  current = vpn::VPNProtocolType::wireguard;
  auto& p = open();
  async::waitFor(p.connectNow());
  EXPECT_TRUE(connected.empty()) << "no rule: nothing to connect";

  backend.patchAccount(
      {{"routing_rules", Json::array({rule("c1", "/usr/bin/a", "app", "direct")})}});
  // The rules were changed on the backend behind the page's back, so the page has to be told to
  // read them again.
  async::waitFor(p.load());
  EXPECT_TRUE(p.ruleRows().isEmpty()) << "only a program rule: the empty state";
  ASSERT_EQ(p.protocolPlan().outcome, vpn::SplitTunnelProtocolOutcome::switchesProtocol);
  // The first pass declines the switch and must leave no connect behind; the second accepts it and
  // makes the single one expected below.
  for (const bool yes : {false, true}) {
    auto connecting = p.connectNow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.question().isEmpty(); }, 5000));
    EXPECT_EQ(p.question()["kind"], "switch");
    p.answer(yes);
    async::waitFor(std::move(connecting));
  }
  ASSERT_EQ(connected.size(), 1u) << "declined once, connected once";
  EXPECT_EQ(connected[0].second, 1u) << "program rules go to the connect too";
  EXPECT_EQ(p.statusText(), app::tr("split_tunnel_connected"));

  connectWorks = false;
  current.reset();  // the split tunnel runs: no switch to ask about
  async::waitFor(p.connectNow());
  EXPECT_EQ(p.statusText(), app::tr("split_tunnel_connect_failed"));

  // The rule leaves through 102, which was given no added protocol. The count stays at 2, the
  // accepted connect and the failed one.
  backend.patchAccount(
      {{"routing_rules", Json::array({rule("c2", "a.example", "domain", "service", "102")})}});
  async::waitFor(p.load());
  async::waitFor(p.connectNow());
  EXPECT_EQ(connected.size(), 2u) << "no engine for the exit: no connect";
  EXPECT_EQ(p.statusText(), splitTunnelUnavailableText());
  EXPECT_EQ(splitTunnelUnavailableText(),
            app::tr("split_tunnel_exclusions_unavailable",
                    {{"protocols", "VLESS, Xray, V2Ray, Shadowsocks, Outline"}}));
}

}  // namespace
}  // namespace tolvan::app
