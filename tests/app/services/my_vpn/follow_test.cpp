// Node changes, a changed core start setting, the service-list hook of the
// server watches and the app routes of a core session.

#include "app/services/orvix/orvix_vpn_protocol.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// A core driver whose engine is down, without the service's channel.
class IdleCore : public orvix::OrvixVPNProtocol {
 public:
  // A connect through this driver ends in platformRejected, so it cannot bring up a tunnel by
  // itself.
  async::Task<ConnectResult> connect(std::string, std::vector<std::string>) override {
    co_return ConnectResult(ConnectResultReason::platformRejected);
  }
  async::Task<bool> disconnect() override { co_return true; }
  // Reads disconnected at all times. The in-place switch in the first test is still expected to go
  // through, so that path does not depend on a connected reading.
  async::Task<ConnectionStatus> status() override { co_return ConnectionStatus::disconnected; }
};

// Replaces the in-place switch with a recorder: switched collects the ids it was asked for, and
// switchWorks decides its answer.
class FollowTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    // Installed after the base set-up, so nothing assigned there can replace it. The closure stays
    // stored in neighbours() while its coroutine runs; a coroutine lambda reads its captures
    // through the closure object.
    MyVPN::neighbours().switchNodeInPlace = [this](std::string id) -> async::Task<bool> {
      switched.push_back(id);
      co_return switchWorks;
    };
  }
  // The value is a by-value parameter and so lives in the coroutine frame. The lambdas that call
  // answer() and state() may be gone by the time the task runs.
  static async::Task<bool> answer(bool value) { co_return value; }
  static async::Task<ConnectionStatus> state(ConnectionStatus value) { co_return value; }
  std::vector<std::string> switched;
  bool switchWorks = true;
};

TEST_F(FollowTest, NodeChangeSwitchesTheActiveCoreInPlaceElseReconnects) {
  MyVPN::activeDriver = std::make_shared<IdleCore>();
  MyVPN::activeServiceId = "svc-1";
  EXPECT_TRUE(run(MyVPN::followNodeChange("svc-1")));
  EXPECT_EQ(switched, std::vector<std::string>{"svc-1"});
  EXPECT_EQ(MyVPN::connectionRevision().value(), 1);
  EXPECT_TRUE(traced("server node change on svc-1: switching in place"));

  // Told the core is not active, or another service: the reconnect path (which finds nothing).
  EXPECT_FALSE(run(MyVPN::followNodeChange("svc-1", false)));
  // Both refusals come without asking the switch: the call before is turned away by its second
  // argument, this one by an id that is not the active service. That is why switched still holds
  // one entry.
  EXPECT_FALSE(run(MyVPN::followNodeChange("svc-9")));
  EXPECT_EQ(switched.size(), 1u);
  EXPECT_TRUE(traced("server node change on svc-9: reconnecting"));

  // A refused switch is followed by a reconnect.
  switchWorks = false;
  // The switch is asked again, hence two entries, and says no. The false returned here is the
  // result of the reconnect that follows.
  EXPECT_FALSE(run(MyVPN::followNodeChange("svc-1")));
  EXPECT_EQ(switched.size(), 2u);
  EXPECT_TRUE(traced("server node change on svc-1: reconnecting"));
}

// The watch counts as live when the id is the active service, its tunnel runs and split mode is
// off. The test breaks the first and the last condition in turn.
TEST_F(FollowTest, NodeWatchLiveOnlyForTheActiveServicesRunningTunnel) {
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService("svc-1"))));
  EXPECT_TRUE(run(MyVPN::nodeWatchLive_("svc-1")));
  EXPECT_FALSE(run(MyVPN::nodeWatchLive_("svc-2")));
  // Taken after the two checks above, so an unchanged count below proves that split mode answers
  // before the driver is asked for its status.
  const int probes = engine(T::wireguard)->statusCalls;
  MyVPN::splitTunnelActive = true;
  EXPECT_FALSE(run(MyVPN::nodeWatchLive_("svc-1")));
  EXPECT_EQ(engine(T::wireguard)->statusCalls, probes) << "no status read in split mode";
}

TEST_F(FollowTest, StartSettingReconnectsOnlyAConnectedCoreSession) {
  std::vector<std::string> reconnected;
  const auto reconnect = [&reconnected](std::string id) {
    reconnected.push_back(id);
    return answer(true);
  };
  // Builds a status reader for one case. The inner lambda copies s because it outlives the call
  // that made it.
  const auto reading = [](ConnectionStatus s) { return [s] { return state(s); }; };
  MyVPN::activeServiceId = "svc-1";
  struct Case {
    std::optional<bool> orvixActive;
    ConnectionStatus status;
    OrvixSettingApply expected;
  };
  // A missing or false orvixActive gives noTunnel even when the status reads connected, so the
  // flag outweighs the status. With the flag true, disconnecting still counts as no tunnel, while
  // connecting and unknown leave the setting to the next connect.
  for (const Case c : {Case{std::nullopt, ConnectionStatus::connected, OrvixSettingApply::noTunnel},
                       Case{false, ConnectionStatus::connected, OrvixSettingApply::noTunnel},
                       Case{true, ConnectionStatus::disconnecting, OrvixSettingApply::noTunnel},
                       Case{true, ConnectionStatus::connecting, OrvixSettingApply::nextConnect},
                       Case{true, ConnectionStatus::unknown, OrvixSettingApply::nextConnect}})
    EXPECT_EQ(run(MyVPN::applyOrvixStartSetting(reconnect, reading(c.status), c.orvixActive)),
              c.expected);
  // None of the five cases may have reconnected; the next call, with flag true and status
  // connected, is the one that does.
  EXPECT_TRUE(reconnected.empty());
  EXPECT_EQ(
      run(MyVPN::applyOrvixStartSetting(reconnect, reading(ConnectionStatus::connected), true)),
      OrvixSettingApply::reconnected);
  EXPECT_EQ(reconnected, std::vector<std::string>{"svc-1"});
  // A reconnect that answers false must not be reported as reconnected; the setting then waits for
  // the next connect.
  const auto refusing = [](std::string) { return answer(false); };
  EXPECT_EQ(
      run(MyVPN::applyOrvixStartSetting(refusing, reading(ConnectionStatus::connected), true)),
      OrvixSettingApply::nextConnect);
}

TEST_F(FollowTest, ServiceListsReachTheWatchesExceptInSplitMode) {
  int installs = 0;
  std::vector<std::string> observed;
  auto& n = MyVPN::neighbours();
  n.installServerWatches = [&installs] { ++installs; };
  n.observeServerFamily = [&observed](const std::string& id, const auto& list) {
    // The list size is logged to show that the family watch receives the listing itself, whereas
    // the node watch gets just the active id.
    observed.push_back("family " + id + " " + std::to_string(list.size()));
  };
  n.observeServerNode = [&observed](const std::string& id) { observed.push_back("node " + id); };
  MyVPN::installServerFamilyWatch();
  // A second install must be harmless: the watches are still installed once.
  MyVPN::installServerFamilyWatch();
  EXPECT_EQ(installs, 1);
  MyVPN::activeServiceId = "svc-1";
  // Every fresh listing of the API layer reaches both watches.
  ASSERT_TRUE(services::MyAPI::freshServicesHook);
  // One listing yields two entries, family before node; the exact comparison below fixes that
  // order.
  services::MyAPI::freshServicesHook({wireGuardService("svc-1")});
  EXPECT_EQ(observed, (std::vector<std::string>{"family svc-1 1", "node svc-1"}));
  MyVPN::splitTunnelActive = true;
  services::MyAPI::freshServicesHook({wireGuardService("svc-1")});
  // Still the two entries from before: a listing that arrives in split mode reaches neither watch.
  EXPECT_EQ(observed.size(), 2u);
}

TEST_F(FollowTest, AppRoutesOfGuestAndCompanyServices) {
  auto guest = wireGuardService("svc-1");
  guest.access = "guest";
  guest.splitTunneling = true;
  models::AppRoutePreset shared;
  shared.id = "p1";
  shared.packages = {"/usr/bin/game"};
  shared.destination = "direct";
  guest.sharedAppPresets = {shared};
  // Each package of a shared preset becomes a key with the preset's destination as its value: one
  // package here gives one route, /usr/bin/game to direct.
  const models::AppRouteMap routes = run(MyVPN::appRouteExitsFor(guest));
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes.at("/usr/bin/game"), "direct");

  guest.sharedAppPresets.clear();
  EXPECT_TRUE(run(MyVPN::appRouteExitsFor(guest)).empty()) << "a guest without shared presets";

  auto company = guest;
  company.access = "corporate";
  // The presets were cleared before the copy, so they are put back. Access is then the one
  // difference from the first case, and it alone empties the routes.
  company.sharedAppPresets = {shared};
  EXPECT_TRUE(run(MyVPN::appRouteExitsFor(company)).empty());
}

}  // namespace
}  // namespace tolvan::app::testing
