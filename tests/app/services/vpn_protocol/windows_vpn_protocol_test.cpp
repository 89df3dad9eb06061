// The engine driver against a scripted service on the engine channel: the real
// messenger and codec, replies scripted per method, time scaled down.

#include <gtest/gtest.h>

#include <deque>

#include "app/services/app_host.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using async::waitFor;
using channels::EncodableMap;
using channels::EncodableValue;

// Answers the engine channel as the service would, from a script.
class ScriptedEngine {
 public:
  ScriptedEngine() {
    app::AppHost::instance().set({}, &messenger_);
    channel_.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          calls.push_back(call.method);
          if (const auto* map = call.arguments.getIf<EncodableMap>()) lastArguments = *map;
          const std::string action = scriptFor(call.method);
          if (action == "hang") {
            hung_.push_back(std::move(result));
          } else if (action == "error") {
            result->error("ENGINE_FAILED", "scripted failure");
          } else if (call.method.find("tatus") != std::string::npos) {
            result->success(action);
          } else {
            result->success(true);
          }
        });
  }
  ~ScriptedEngine() {
    hung_.clear();
    channel_.setMethodCallHandler({});
    // The host outlives this engine and its messenger.
    app::AppHost::instance().set({}, nullptr);
  }

  // Status replies in order; the last one repeats. "error" and "hang" script failures.
  std::deque<std::string> statuses{"disconnected"};
  // Per-method actions for everything but status: "hang", "error", else success.
  std::map<std::string, std::string> actions;
  std::vector<std::string> calls;
  EncodableMap lastArguments;

  size_t count(const std::string& method) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), method));
  }
  std::string argument(const char* key) const {
    auto it = lastArguments.find(EncodableValue(key));
    return it == lastArguments.end() ? "" : *it->second.getIf<std::string>();
  }

 private:
  std::string scriptFor(const std::string& method) {
    if (auto it = actions.find(method); it != actions.end()) return it->second;
    if (method.find("tatus") == std::string::npos) return "ok";
    std::string reply = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return reply;
  }

  channels::EventLoopMessenger messenger_;
  channels::MethodChannel channel_{messenger_, WindowsVPNProtocol::kEngineChannel};
  std::vector<std::unique_ptr<channels::MethodResult>> hung_;
};

// Pauses run a thousand times faster. The bounds are raised so that a slow
// machine never hits them by accident; the tests of the bounds set them back.
class WindowsVPNProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowsVPNProtocol::timeDivisor = 1000;
    WindowsVPNProtocol::channelCallBudget = std::chrono::hours(1);
    WindowsVPNProtocol::failedStartCleanupBudget = std::chrono::hours(1);
    // The engine is set up once per process: only the case of the set-up starts before it.
    WindowsVPNProtocol::setSetupDoneForTesting(true);
  }
  void TearDown() override {
    WindowsVPNProtocol::timeDivisor = 1;
    WindowsVPNProtocol::channelCallBudget = kBudget;
    WindowsVPNProtocol::failedStartCleanupBudget = kBudget;
  }
  static constexpr std::chrono::seconds kBudget{25};
  // The set-up flag and the core's mark last for the process.
  tolvan::testing::ScopedEngineMarks marks;
  ScriptedEngine engine;
};

const std::string kConfig = "[Interface]\nPrivateKey = x\n";

TEST_F(WindowsVPNProtocolTest, FailedSetupIsRetriedByTheNextConnectAndUndoesNothing) {
  WindowsVPNProtocol::setSetupDoneForTesting(false);
  engine.actions["setupVPN"] = "error";
  WindowsVPNProtocol driver(VPNProtocolType::wireguard);
  const ConnectResult failed = waitFor(driver.connect(kConfig));
  EXPECT_EQ(failed.reason(), ConnectResultReason::unknown);
  EXPECT_NE(failed.detail()->find("ENGINE_FAILED"), std::string::npos);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"setupVPN"});

  engine.actions.clear();
  engine.calls.clear();
  engine.statuses = {"disconnected", "connected"};
  EXPECT_EQ(waitFor(driver.connect(kConfig)), ConnectResult::success);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"setupVPN", "wireguardStatus",
                                                    "wireguardConnect", "wireguardStatus"}));
  EXPECT_EQ(engine.argument("config"), kConfig);

  engine.calls.clear();
  engine.statuses = {"disconnected", "connected"};
  waitFor(driver.connect(kConfig));
  EXPECT_EQ(engine.count("setupVPN"), 0u) << "set up once per process";
}

TEST_F(WindowsVPNProtocolTest, PollsToleratePollsZeroToThreeDisconnected) {
  struct Case {
    std::deque<std::string> statuses;  // the pre-start check, then the polls
    ConnectResult expected;
    size_t statusChecks;
    bool undone;
  };
  const ConnectResult dropped(ConnectResultReason::timeout, "dropped back to disconnected");
  const ConnectResult never(ConnectResultReason::timeout, "status never reached connected");
  const Case cases[] = {
      {{"disconnected", "disconnected", "disconnected", "disconnected", "disconnected",
        "connected"},
       ConnectResult::success,
       6,
       false},
      {{"disconnected", "disconnected", "disconnected", "disconnected", "disconnected",
        "disconnected"},
       dropped,
       6,
       true},
      {{"disconnected", "connecting", "error", "disconnected", "connecting", "connecting",
        "disconnected"},
       dropped,
       7,
       true},
      {{"disconnected", "connecting"}, never, 12, true},
      {{"disconnected", "Connected"}, never, 12, true},
  };
  for (const Case& c : cases) {
    engine.calls.clear();
    engine.statuses = c.statuses;
    WindowsVPNProtocol driver(VPNProtocolType::tolvan);
    const ConnectResult result = waitFor(driver.connect(kConfig));
    EXPECT_EQ(result, c.expected) << result.toString();
    // Status checks of the connect itself, before any undo.
    const auto undo = std::find(engine.calls.begin(), engine.calls.end(), "tolvanDisconnect");
    EXPECT_EQ(static_cast<size_t>(std::count(engine.calls.begin(), undo, "tolvanStatus")),
              c.statusChecks);
    EXPECT_EQ(undo != engine.calls.end(), c.undone);
  }
}

TEST_F(WindowsVPNProtocolTest, RunningEngineIsStoppedFirst) {
  for (const char* before : {"connected", "error"}) {
    engine.calls.clear();
    engine.statuses = {before, "disconnected", "connected"};
    WindowsVPNProtocol driver(VPNProtocolType::openvpn);
    EXPECT_EQ(waitFor(driver.connect("client\n")), ConnectResult::success) << before;
    ASSERT_GE(engine.calls.size(), 3u);
    EXPECT_EQ(engine.calls[0], "status");
    EXPECT_EQ(engine.calls[1], "openvpnDisconnect");
    EXPECT_EQ(engine.count("openvpnConnect"), 1u);
  }
}

TEST_F(WindowsVPNProtocolTest, XrayFamilySendsTheEngineNameAndPreparedConfig) {
  engine.statuses = {"disconnected", "connected"};
  WindowsVPNProtocol driver(VPNProtocolType::vlessXhttp);
  const std::string config =
      R"({"outbounds":[{"streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}}]})";
  EXPECT_EQ(waitFor(driver.connect("  " + config + "\n")), ConnectResult::success);
  EXPECT_EQ(engine.count("connect"), 1u);
  EXPECT_EQ(engine.argument("protocol"), "vless");
  // Prepared (an inbound and resolvers added), and certificate checks left on.
  EXPECT_EQ(engine.argument("config"),
            R"({"outbounds":[{"streamSettings":{"security":"tls","tlsSettings":{}}}],)"
            R"("inbounds":[{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
            R"("settings":{"auth":"noauth","udp":true}}],)"
            R"("dns":{"servers":["8.8.8.8","9.9.9.9","77.88.8.8","1.1.1.1"]}})");
}

TEST_F(WindowsVPNProtocolTest, UnansweredStartIsAFailedStartWithItsUndo) {
  WindowsVPNProtocol::channelCallBudget = kBudget;
  engine.actions["hysteriaConnect"] = "hang";
  engine.statuses = {"disconnected"};
  WindowsVPNProtocol driver(VPNProtocolType::hysteria);
  const ConnectResult result = waitFor(driver.connect("server: a"));
  EXPECT_EQ(result.reason(), ConnectResultReason::unknown);
  EXPECT_EQ(*result.detail(), "hysteriaConnect on com.tolvanvpn.vpn not answered within 25000 ms");
  EXPECT_EQ(engine.count("hysteriaDisconnect"), 1u);
}

TEST_F(WindowsVPNProtocolTest, UndoIsBoundedByItsBudget) {
  TearDown();
  EXPECT_EQ(WindowsVPNProtocol::failedStartCleanupBudget, std::chrono::seconds(25));
  EXPECT_EQ(WindowsVPNProtocol::channelCallBudget, std::chrono::seconds(25));
  SetUp();
  // A stop that never answers: the undo gives up at its budget and the
  // result still comes back.
  WindowsVPNProtocol::failedStartCleanupBudget = kBudget;
  engine.actions["wireguardDisconnect"] = "hang";
  engine.statuses = {"disconnected", "connecting", "connecting", "disconnected"};
  WindowsVPNProtocol driver(VPNProtocolType::wireguard);
  const ConnectResult result = waitFor(driver.connect(kConfig));
  EXPECT_EQ(result, ConnectResult(ConnectResultReason::timeout, "dropped back to disconnected"));
  EXPECT_EQ(engine.count("wireguardDisconnect"), 1u);
}

TEST_F(WindowsVPNProtocolTest, DisconnectAnswersFalseAfterElevenChecks) {
  engine.statuses = {"connected"};
  WindowsVPNProtocol driver(VPNProtocolType::wireguard);
  EXPECT_FALSE(waitFor(driver.disconnect()));
  EXPECT_EQ(engine.calls.front(), "wireguardDisconnect");
  EXPECT_EQ(engine.count("wireguardStatus"), 11u);

  engine.calls.clear();
  engine.statuses = {"disconnecting", "disconnected"};
  EXPECT_TRUE(waitFor(driver.disconnect()));
  EXPECT_EQ(engine.count("wireguardStatus"), 2u);

  engine.actions["wireguardDisconnect"] = "error";
  EXPECT_FALSE(waitFor(driver.disconnect()));
}

TEST_F(WindowsVPNProtocolTest, StatusMapsRepliesExactly) {
  const std::pair<const char*, ConnectionStatus> cases[] = {
      {"connected", ConnectionStatus::connected},
      {"connecting", ConnectionStatus::connecting},
      {"disconnecting", ConnectionStatus::disconnecting},
      {"disconnected", ConnectionStatus::disconnected},
      {"Connected", ConnectionStatus::unknown},
      {"error", ConnectionStatus::unknown},
  };
  WindowsVPNProtocol driver(VPNProtocolType::xray);
  for (const auto& [reply, expected] : cases) {
    engine.statuses = {reply};
    EXPECT_EQ(waitFor(driver.status()), expected) << reply;
  }
}

TEST_F(WindowsVPNProtocolTest, RefusalsWithoutAChannelCall) {
  EXPECT_EQ(waitFor(WindowsVPNProtocol(VPNProtocolType::wireguard).connect("")),
            ConnectResult(ConnectResultReason::invalidConfig, "empty config"));
  WindowsVPNProtocol noEngine(VPNProtocolType::lightway);
  EXPECT_EQ(waitFor(noEngine.connect(kConfig)),
            ConnectResult(ConnectResultReason::platformRejected,
                          "no native engine wired for this protocol in this build"));
  EXPECT_FALSE(waitFor(noEngine.disconnect()));
  EXPECT_EQ(waitFor(noEngine.status()), ConnectionStatus::unknown);
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(WindowsVPNProtocolTest, FactoryGivesTheDriverOfEachType) {
  orvix::OrvixVPNProtocol::setNativeUnavailableForTesting(false);
  EXPECT_EQ(VPNProtocolFactory::createByType(VPNProtocolType::lightway), nullptr);
  EXPECT_EQ(VPNProtocolFactory::createByType(VPNProtocolType::trustTunnel), nullptr);
  auto softether = VPNProtocolFactory::createByType(VPNProtocolType::softether);
  ASSERT_NE(dynamic_cast<WindowsVPNProtocol*>(softether.get()), nullptr);
  EXPECT_EQ(softether->type(), VPNProtocolType::softether);
  auto orvix = VPNProtocolFactory::createByType(VPNProtocolType::tolvanOrvix);
  ASSERT_NE(dynamic_cast<orvix::OrvixVPNProtocol*>(orvix.get()), nullptr);
  EXPECT_NE(VPNProtocolFactory::createByType(VPNProtocolType::wireguard),
            VPNProtocolFactory::createByType(VPNProtocolType::wireguard));
}

TEST_F(WindowsVPNProtocolTest, ACoreMarkedUnavailableHasNoDriver) {
  // No handler serves the core channel: the probe marks the runtime unavailable.
  EXPECT_FALSE(waitFor(orvix::OrvixVPNProtocol::nativeAvailable()));
  EXPECT_FALSE(
      VPNProtocolFactory::isProtocolSupportedOnCurrentPlatform(VPNProtocolType::tolvanOrvix));
  EXPECT_TRUE(VPNProtocolFactory::isProtocolSupportedOnPlatform(VPNProtocolType::tolvanOrvix));
  EXPECT_EQ(VPNProtocolFactory::createByType(VPNProtocolType::tolvanOrvix), nullptr);
  // The preference falls through the fallback list.
  const auto service = fixtures::service(fixtures::fullService());
  EXPECT_EQ(VPNProtocolFactory::resolvePreferredProtocol(service, VPNProtocolType::tolvanOrvix),
            VPNProtocolType::tolvan);
  const auto available = VPNProtocolFactory::availableProtocolsForService(service);
  EXPECT_EQ(std::count(available.begin(), available.end(), VPNProtocolType::tolvanOrvix), 0);
}

}  // namespace
}  // namespace tolvan::vpn
