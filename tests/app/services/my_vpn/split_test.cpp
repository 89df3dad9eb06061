// The split-tunnel connect over a scripted Xray engine: exits fetched when
// only summarised, the program-only fallback, failures and supersession.

#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

using models::RelayRoutingRule;
using models::RelayRuleDestinationType;
using models::RelayRuleTargetType;

// An exit that the Xray engine can use. Its host x.example.net is what the tests search for in the
// generated config to see that the exit got in.
const std::string kExitLink =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@x.example.net:443"
    "?security=tls&sni=x.example.net&type=ws&path=%2Fws&host=x.example.net#X";

// Builds a service with one VLESS entry. The summary form names only the kind of artefact and
// carries no link, so it cannot be connected until its configuration is fetched. Its protocol id
// has spaces around it, which must be gone in the request: the fetch is expected as
// "exit:vless-main".
models::ActiveService exitService(const std::string& id, bool summary = false) {
  Json entryJson = summary ? Json{{"name", "vless"},
                                  {"id", " vless-main "},
                                  {"artefact_kinds", Json::array({"client_url_txt"})}}
                           : entry("vless", {{"client_url_txt", b64(kExitLink)}});
  return vpn::fixtures::service(Json{
      {"id", id}, {"configuration_summary", summary}, {"protocols", Json::array({entryJson})}});
}

using vpn::fixtures::rule;

// Runs connectSplitTunnel with a scripted configuration download and a scripted engine. Rules and
// services go in, exits that are only summarised are completed through getServiceConfiguration,
// and the finished config reaches the Xray engine. Each way out leaves a trace in one of the
// lists: a failure with its reason, a fetch, or the dropped wish to reconnect.
class SplitTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    auto& n = MyVPN::neighbours();
    // Joined as reason, number of rules and, when there is one, the detail, for example
    // "bridge_timeout/1/no socks".
    n.splitConnectFailed = [this](std::optional<std::string> detail, std::string reason,
                                  int rules) {
      failures.push_back(reason + "/" + std::to_string(rules) + (detail ? "/" + *detail : ""));
    };
    n.getServiceConfiguration =
        [this](models::ActiveService service, std::string protocol, ScopePtr,
               Check) -> async::Task<services::DataOrFailure<models::ActiveService>> {
      fetched.push_back(service.id + ":" + protocol);
      // Taken out before it is called, so the hook runs during the first fetch only. It runs while
      // the connect is waiting, which is how a test changes the account in mid-download.
      if (onFetch) std::exchange(onFetch, {})();
      if (!fetchWorks)
        co_return services::DataOrFailure<models::ActiveService>::expected("offline");
      // Answers with the full form of the same service id, so the link can only come from this
      // download.
      co_return services::DataOrFailure<models::ActiveService>::success(exitService(service.id));
    };
    n.desiredForget = [this](std::string reason) { forgotten.push_back(reason); };
  }
  std::vector<std::string> failures;
  std::vector<std::string> fetched;
  std::vector<std::string> forgotten;
  std::function<void()> onFetch;
  bool fetchWorks = true;
};

TEST_F(SplitTest, SummarisedExitIsFetchedAndTheEngineRunsTheRules) {
  // A single service was active before. The split tunnel belongs to no one service, so a
  // successful start has to clear this id.
  MyVPN::activeServiceId = "old";
  const std::vector<models::ActiveService> services = {wireGuardService("home"),
                                                       exitService("exit", true)};
  // Only the first rule names a service, so only "exit" is downloaded, and "home" needs no usable
  // configuration for this connect.
  const std::vector<RelayRoutingRule> rules = {
      rule(RelayRuleTargetType::domain, RelayRuleDestinationType::service, "exit", "b.example"),
      rule(RelayRuleTargetType::ip, RelayRuleDestinationType::direct, {}, "10.0.0.0/8"),
      rule(RelayRuleTargetType::app, RelayRuleDestinationType::direct, {}, "C:/a/game.exe")};
  EXPECT_TRUE(run(MyVPN::connectSplitTunnel(services, rules)));
  EXPECT_EQ(fetched, std::vector<std::string>{"exit:vless-main"});
  auto& e = engine(T::xray);
  ASSERT_EQ(e->configs.size(), 1u);
  const Json config = Json::parse(e->configs[0]);
  // The summarised service had no link, so finding the host proves that the downloaded
  // configuration was used.
  EXPECT_NE(config.dump().find("x.example.net"), std::string::npos);
  EXPECT_NE(config.dump().find("b.example"), std::string::npos);
  EXPECT_TRUE(MyVPN::splitTunnelActive);
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  EXPECT_EQ(MyVPN::selectedProtocol_, T::xray);
  EXPECT_EQ(MyVPN::activeDriver->type(), T::xray);
  EXPECT_EQ(forgotten, std::vector<std::string>{"split_tunnel"});
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(MyVPN::connectionRevision().value(), 1);
  // With no active service there is no id to give until the hook names the selected service.
  EXPECT_EQ(MyVPN::orvixExclusionServiceId(), std::nullopt);
  MyVPN::selectedServiceIdHook = [] { return std::optional<std::string>("home"); };
  EXPECT_EQ(MyVPN::orvixExclusionServiceId(), "home");
}

TEST_F(SplitTest, OnlyProgramExclusionsSendEverythingElseThroughTheFirstService) {
  const std::vector<models::ActiveService> services = {exitService("first"), exitService("other")};
  // Neither rule names a service. The program rule asks for the rest of the traffic to go through
  // a tunnel, so the first service is taken as the exit, and the direct domain rule remains an
  // exception to it.
  const std::vector<RelayRoutingRule> rules = {
      rule(RelayRuleTargetType::domain, RelayRuleDestinationType::direct, {}, "c.example"),
      rule(RelayRuleTargetType::app, RelayRuleDestinationType::direct, {}, "C:/a/game.exe")};
  EXPECT_TRUE(run(MyVPN::connectSplitTunnel(services, rules)));
  EXPECT_TRUE(fetched.empty()) << "the exits carry their configuration already";
  const Json config = Json::parse(engine(T::xray)->configs.at(0));
  EXPECT_NE(config.dump().find("x.example.net"), std::string::npos);
}

TEST_F(SplitTest, FailuresAreReportedWithTheirReason) {
  const auto direct = rule(RelayRuleTargetType::domain, RelayRuleDestinationType::direct);
  const auto program =
      rule(RelayRuleTargetType::app, RelayRuleDestinationType::direct, {}, "x.exe");
  const auto viaExit = rule(RelayRuleTargetType::domain, RelayRuleDestinationType::service, "exit");
  // A direct rule for a domain alone would leave nothing to tunnel, which gives no_usable_rule.
  EXPECT_FALSE(run(MyVPN::connectSplitTunnel({exitService("a")}, {direct})));
  // The program rule calls for a fallback exit, but the first service has only WireGuard, which
  // gives no_fallback_exit. Both rules are counted.
  EXPECT_FALSE(run(MyVPN::connectSplitTunnel({wireGuardService("a")}, {direct, program})));
  // Only the summarised exit needs the download, so the next connect fails before the engine. The
  // one after it carries its own link, gets past this step and fails in the engine, whose detail
  // is passed on.
  fetchWorks = false;
  EXPECT_FALSE(run(MyVPN::connectSplitTunnel({exitService("exit", true)}, {viaExit})));
  engine(T::xray)->results = {ConnectResult(ConnectResultReason::timeout, "no socks")};
  EXPECT_FALSE(run(MyVPN::connectSplitTunnel({exitService("exit")}, {viaExit})));
  EXPECT_EQ(failures,
            (std::vector<std::string>{"no_usable_rule/1", "no_fallback_exit/2",
                                      "exit_config_unavailable/1", "bridge_timeout/1/no socks"}));
  EXPECT_FALSE(MyVPN::splitTunnelActive);
  // A failed split connect must leave the wish to reconnect alone, since it is forgotten only
  // after a success.
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(SplitTest, SignInDuringTheDownloadSupersedesWithoutAReport) {
  // The sign-in comes while the exit is being fetched. The download still succeeds, but it belongs
  // to the earlier account, so the connect ends silently before the engine is touched.
  onFetch = [] { signIn("owner-2"); };
  const auto viaExit = rule(RelayRuleTargetType::domain, RelayRuleDestinationType::service, "exit");
  EXPECT_FALSE(run(MyVPN::connectSplitTunnel({exitService("exit", true)}, {viaExit})));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(engine(T::xray)->connectCalls, 0);

  // A newer intent during the engine start: nothing is touched.
  signIn("owner-2");
  MyVPN::activeServiceId = "kept";
  // This exit needs no fetch, so the intent changes at the latest point, inside the engine's own
  // connect. The engine may answer with success, yet the connect returns false and leaves the
  // active service id as it was.
  engine(T::xray)->onConnect = [] { ++MyVPN::intentRevision; };
  EXPECT_FALSE(run(MyVPN::connectSplitTunnel({exitService("exit")}, {viaExit})));
  EXPECT_EQ(MyVPN::activeServiceId, "kept");
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace tolvan::app::testing
