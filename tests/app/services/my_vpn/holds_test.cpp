// Switch and check holds over a scripted reconnect hold.

#include "app/services/orvix/orvix_canary.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// Stands in for the hold port with a single hold: current and orphaned are its state, plans keeps
// what was asked for, and log keeps the later calls in order, so a test can compare the whole
// sequence at once.
class HoldsTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    auto& p = MyVPN::neighbours().hold;
    p.arm = [this](HoldPlan plan) {
      // Recorded before the refusal below, so a test can also inspect a plan that was turned down.
      plans.push_back(plan);
      if (refuseArm) return []() -> async::Task<std::optional<int>> { co_return std::nullopt; }();
      current = ++lastToken;
      orphaned = false;
      // The token is passed as a parameter because parameters are copied into the coroutine frame.
      // A capture would sit in the temporary closure, which is destroyed at the end of this
      // statement.
      return [](int t) -> async::Task<std::optional<int>> { co_return t; }(*current);
    };
    p.release = [this](int token) {
      // The time is the test clock in milliseconds, so "release 1 at 5250" shows both which hold
      // ended and when. A release with an outdated token is logged too but leaves current alone.
      log.push_back("release " + std::to_string(token) + " at " + std::to_string(time.now.count()));
      if (current == token) current.reset();
      return []() -> async::Task<> { co_return; }();
    };
    // Orphaning sets a flag and keeps the token, so the hold stays in force and a later release
    // can still match it.
    p.orphan = [this](int token) {
      log.push_back("orphan " + std::to_string(token));
      if (current == token) orphaned = true;
    };
    p.openAppGate = [this] {
      log.push_back("gate open");
      // A negative gate is a valid one here: callers must hand -1 back to closeAppGate and not
      // take it for "no gate".
      return -1;
    };
    p.closeAppGate = [this](int gate) { log.push_back("gate close " + std::to_string(gate)); };
    p.currentToken = [this] { return current; };
    p.orphaned = [this] { return orphaned; };
    p.endpointHosts = [](const std::string&) {
      return std::vector<std::string>{"vpn.example.com", "gone.invalid"};
    };
    p.resolveNodes = [](std::vector<std::string>) {
      return []() -> async::Task<std::pair<std::vector<std::string>, bool>> {
        co_return std::pair<std::vector<std::string>, bool>{{"198.51.100.4", "192.0.2.1 "}, true};
      }();
    };
  }
  // Goes through JSON to give the service a node address of its own, which has to appear among the
  // plan's nodes.
  models::ActiveService target() {
    Json json = wireGuardService().toJson();
    json["ipv4"] = "192.0.2.1";
    return vpn::fixtures::service(json);
  }
  // Sets up a running tunnel by state alone. No connect runs, so the log and the engine's call
  // counts stay untouched.
  void connectedWireGuard() {
    engine(T::wireguard)->state = ConnectionStatus::connected;
    MyVPN::activeDriver = MyVPN::createDriver(T::wireguard);
  }

  std::vector<HoldPlan> plans;
  std::vector<std::string> log;
  // The token in force. It survives orphaning and is cleared by a release with the same token.
  std::optional<int> current;
  bool orphaned = false;
  bool refuseArm = false;
  // Counts up on each successful arm, so the first hold of a test is 1 and no token comes back.
  int lastToken = 0;
};

// Without a tunnel there is nothing to protect, yet the caller still gets a hold object and may
// finish it like any other; finishing it calls nothing on the port.
TEST_F(HoldsTest, NoTunnelNoHold) {
  auto hold = run(MyVPN::holdForSwitch(target(), T::wireguard));
  EXPECT_FALSE(hold->token);
  EXPECT_FALSE(hold->appGate);
  EXPECT_TRUE(plans.empty());
  run(hold->finish(true));
  EXPECT_TRUE(log.empty());
}

TEST_F(HoldsTest, ArmedHoldIsReleasedOnceTheNewTunnelIsUp) {
  connectedWireGuard();
  auto hold = run(MyVPN::holdForSwitch(target(), T::wireguard));
  ASSERT_EQ(hold->token, 1);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].engine, "wireguard");
  EXPECT_TRUE(plans[0].allowDns);  // one endpoint name did not resolve
  EXPECT_EQ(plans[0].nodes, (std::vector<std::string>{"192.0.2.1", "198.51.100.4"}));
  EXPECT_TRUE(plans[0].excludedApps.empty());
  EXPECT_TRUE(traced("switch to svc-1/wireguard: hold armed"));
  // A new engine took over.
  MyVPN::activeDriver = MyVPN::createDriver(T::wireguard);
  run(hold->finish(true));
  // Finishing again must not release again: the log below has a single entry.
  run(hold->finish(true));
  EXPECT_EQ(log, std::vector<std::string>{"release 1 at 0"});
}

TEST_F(HoldsTest, SwitchThatProducedNoTunnelOrphansTheHoldUntilIdle) {
  connectedWireGuard();
  auto hold = run(MyVPN::holdForSwitch(target(), T::wireguard));
  // The old engine is down and no new one came up, so finish(false) has to leave the hold in force
  // for the time being.
  engine(T::wireguard)->state = ConnectionStatus::disconnected;
  run(hold->finish(false));
  // Runs the clock until nothing is left to wait for. The watch on the orphaned hold first looks
  // at 250 ms, as the next test shows, and 5,000 ms of idleness on top give 5250.
  while (time.step()) {
  }
  // Released after 5 s of a tunnel that is neither connected nor connecting.
  EXPECT_EQ(log, (std::vector<std::string>{"orphan 1", "release 1 at 5250"}));
}

TEST_F(HoldsTest, OrphanedHoldIsReleasedAtOnceWhenTheTunnelReconnects) {
  connectedWireGuard();
  auto hold = run(MyVPN::holdForSwitch(target(), T::wireguard));
  // The engine still reads connected here, so the first look at 250 ms ends the hold without the
  // idle wait.
  run(hold->finish(false));
  while (time.step()) {
  }
  EXPECT_EQ(log, (std::vector<std::string>{"orphan 1", "release 1 at 250"}));
}

TEST_F(HoldsTest, ASuccessfulConnectReleasesAnOrphanedHold) {
  // A hold left over from an earlier switch, with no hold object around to finish it. The connect
  // has to find it through currentToken and orphaned.
  current = 7;
  orphaned = true;
  EXPECT_TRUE(run(MyVPN::connectService(wireGuardService())));
  // Lets any remaining timers run, which shows that no second release follows the one at 0.
  while (time.step()) {
  }
  EXPECT_EQ(log, std::vector<std::string>{"release 7 at 0"});
}

TEST_F(HoldsTest, RefusedArmOpensTheAppGateInstead) {
  connectedWireGuard();
  refuseArm = true;
  // The running tunnel is WireGuard, but the plan names the engine being switched to, hence
  // "orvix" below.
  auto hold = run(MyVPN::holdForSwitch(target(), T::tolvanOrvix));
  EXPECT_FALSE(hold->token);
  EXPECT_EQ(hold->appGate, -1);
  EXPECT_EQ(plans.at(0).engine, "orvix");
  // With no token there is nothing to release; ending the hold just closes the gate it opened.
  run(MyVPN::endCheckHold(hold));
  EXPECT_EQ(log, (std::vector<std::string>{"gate open", "gate close -1"}));
}

TEST_F(HoldsTest, TheAppsTrafficIsNeverInsideTheServicesHold) {
  // The service lets every socket of its process through, the app's too.
  connectedWireGuard();
  auto hold = run(MyVPN::holdForSwitch(target(), T::wireguard));
  ASSERT_EQ(hold->token, 1);
  // Holding a token does not mean that the app is cut off, so callers must ask appInsideHold() and
  // not infer it from the token.
  EXPECT_FALSE(hold->appInsideHold());
  MyVPN::activeDriver = MyVPN::createDriver(T::wireguard);
  run(hold->finish(true));
}

// --- The held connect.

class HeldConnectTest : public HoldsTest {
 protected:
  // Each call begins its own configuration apply, which connectServiceHeld takes as its second
  // argument.
  bool held(const models::ActiveService& service) {
    return run(MyVPN::connectServiceHeld(service, MyVPN::beginOwnedConfigurationApply()));
  }
  // Returns void because ASSERT_TRUE needs it. The log is cleared so that later checks see just
  // what the held connect did.
  void connectedFirst() {
    ASSERT_TRUE(run(MyVPN::connectService(wireGuardService())));
    log.clear();
  }
};

TEST_F(HeldConnectTest, AlreadyConnectedNeedsNothing) {
  connectedFirst();
  EXPECT_TRUE(held(wireGuardService()));
  EXPECT_TRUE(traced("connectServiceHeld: svc-1 is already connected"));
  EXPECT_TRUE(plans.empty());
  EXPECT_EQ(engine(T::wireguard)->disconnectCalls, 0);
  // The one connect is the one from connectedFirst(); the held call added neither a connect nor a
  // stop.
  EXPECT_EQ(engine(T::wireguard)->connectCalls, 1);
}

TEST_F(HeldConnectTest, TunnelDownConnectsWithoutHoldOrStop) {
  EXPECT_TRUE(held(tolvanService()));
  EXPECT_TRUE(plans.empty());
  EXPECT_EQ(engine(T::tolvan)->state, ConnectionStatus::connected);
  EXPECT_EQ(MyVPN::activeServiceId, "svc-2");
}

TEST_F(HeldConnectTest, SwitchStopsTheOldTunnelUnderTheHold) {
  connectedFirst();
  MyVPN::selectedProtocol_ = T::tolvan;
  EXPECT_TRUE(held(tolvanService()));
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::disconnected);
  EXPECT_EQ(engine(T::tolvan)->state, ConnectionStatus::connected);
  EXPECT_EQ(MyVPN::activeServiceId, "svc-2");
  // A single release and no orphan: the hold spans the stop and the new connect and ends normally.
  EXPECT_EQ(log, std::vector<std::string>{"release 1 at 0"});
}

TEST_F(HeldConnectTest, OldTunnelThatWillNotStopEndsTheSwitch) {
  connectedFirst();
  MyVPN::selectedProtocol_ = T::tolvan;
  // The engine now stays up when told to disconnect, so the switch has to give up by itself
  // instead of starting a second tunnel beside it.
  engine(T::wireguard)->stops = false;
  const auto started = time.now;
  EXPECT_FALSE(held(tolvanService()));
  EXPECT_EQ(MyVPN::lastConnectResult,
            ConnectResult(ConnectResultReason::unknown, "Previous tunnel did not stop"));
  EXPECT_EQ(engine(T::tolvan)->connectCalls, 0);
  // Measured on the test clock, so the wait of at least 15 seconds for the old tunnel costs no
  // real time.
  EXPECT_GE(time.now - started, milliseconds(15'000));
}

TEST_F(HeldConnectTest, MissingRoutesTwiceTurnTheVpnOff) {
  int checks = 0;
  // Reports missing routes on every check. The engine connects both times, so the two attempts and
  // the final shutdown come from the route check and not from a failed connect.
  MyVPN::neighbours().untilRouted = [&checks](bool, Check) {
    ++checks;
    return []() -> async::Task<std::string> { co_return "noDefaultRoute"; }();
  };
  EXPECT_FALSE(held(tolvanService()));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(engine(T::tolvan)->connectCalls, 2);
  EXPECT_EQ(engine(T::tolvan)->state, ConnectionStatus::disconnected);
  EXPECT_EQ(MyVPN::lastConnectResult,
            ConnectResult(ConnectResultReason::unknown, "vpn_routes_missing"));
  EXPECT_TRUE(traced("connectServiceHeld: no routes into the VPN, one more attempt"));
  EXPECT_TRUE(traced("connectServiceHeld: no routes twice -- VPN off"));
  EXPECT_TRUE(traced("connectServiceHeld: svc-2/tolvan routes: noDefaultRoute"));
}

// --- The reconnect after a settings change.

class ReconnectTest : public HoldsTest {
 protected:
  using List = services::DataOrFailure<std::vector<models::ActiveService>>;
  // Listings are answered from lists in order; once it is empty, each further one succeeds with
  // svc-1. A test therefore scripts just the answers that differ.
  ReconnectOptions options() {
    ReconnectOptions o;
    o.getActiveServices = [this]() -> async::Task<List> {
      ++listings;
      listingTimes.push_back(time.now);
      List answer = lists.empty() ? List::success({wireGuardService()}) : lists.front();
      if (!lists.empty()) lists.pop_front();
      return [](List l) -> async::Task<List> { co_return l; }(answer);
    };
    return o;
  }
  bool reconnect(ReconnectOptions o) {
    return run(MyVPN::reconnectIfActive("svc-1", std::move(o)));
  }

  std::deque<List> lists;
  int listings = 0;
  std::vector<milliseconds> listingTimes;
};

TEST_F(ReconnectTest, NothingToDoWhenTheTunnelIsDownOrAnotherServiceIsActive) {
  EXPECT_FALSE(reconnect(options()));
  EXPECT_EQ(listings, 0);
  MyVPN::activeServiceId = "svc-9";
  EXPECT_FALSE(reconnect(options()));
  // With another service active the id settles the matter, so the engine is never asked for its
  // status.
  EXPECT_EQ(engine(T::wireguard)->statusCalls, 0);
  auto none = options();
  // Zero attempts end the reconnect before a listing, even with the right service connected. The
  // count of open applies must be back at zero afterwards.
  none.maxAttempts = 0;
  MyVPN::activeServiceId = "svc-1";
  engine(T::wireguard)->state = ConnectionStatus::connected;
  EXPECT_FALSE(reconnect(none));
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(MyVPN::openConfigurationApplies, 0);
}

TEST_F(ReconnectTest, RunningTunnelIsReplacedUnderTheHold) {
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService())));
  const int revision = MyVPN::connectionRevision().value();
  EXPECT_TRUE(reconnect(options()));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(engine(T::wireguard)->disconnectCalls, 1);
  // One connect from the set-up and one for the replacement.
  EXPECT_EQ(engine(T::wireguard)->connectCalls, 2);
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::connected);
  EXPECT_EQ(MyVPN::activeServiceId, "svc-1");
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_EQ(log, std::vector<std::string>{"release 1 at 0"});
  EXPECT_EQ(MyVPN::connectionRevision().value(), revision + 2);  // the stop and the connect
  EXPECT_EQ(MyVPN::openConfigurationApplies, 0);
}

TEST_F(ReconnectTest, TheReplacementKeepsTheCoreModeChosenForIt) {
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService(), {.orvixMode = "u2"})));
  EXPECT_EQ(orvix::OrvixCanary::connectionModeFor("svc-1"), "u2");
  // These options name no mode, so "u2" can only have been carried over from the running session.
  EXPECT_TRUE(reconnect(options()));
  EXPECT_EQ(orvix::OrvixCanary::connectionModeFor("svc-1"), "u2");
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService(), {.orvixMode = "fast"})));
  // Choosing "fast" leaves no stored mode, and the earlier "u2" must not linger.
  EXPECT_EQ(orvix::OrvixCanary::connectionModeFor("svc-1"), std::nullopt);
}

TEST_F(ReconnectTest, FailedListingIsRetriedAfterThePause) {
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService())));
  // One failure is scripted; the second listing falls back to the default success. The two lie
  // exactly the 2,000 ms pause apart.
  lists = {List::expected(QStringLiteral("offline"))};
  EXPECT_TRUE(reconnect(options()));
  ASSERT_EQ(listingTimes.size(), 2u);
  EXPECT_EQ(listingTimes[1] - listingTimes[0], milliseconds(2'000));
}

TEST_F(ReconnectTest, VanishedServiceIsStoppedWithoutRetry) {
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService())));
  // The listing succeeds but lacks svc-1. Unlike a failed listing this is a definite answer, so
  // the tunnel is stopped and no second listing is made.
  lists = {List::success({tolvanService()})};
  EXPECT_FALSE(reconnect(options()));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::disconnected);
  EXPECT_TRUE(plans.empty());  // stopped without a hold
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
}

TEST_F(ReconnectTest, ANewerConnectDuringThePauseEndsItAndOrphansTheHold) {
  ASSERT_TRUE(run(MyVPN::connectService(wireGuardService())));
  // Set after the first connect, so the failure hits the connect made by the reconnect.
  engine(T::wireguard)->results = {
      ConnectResult(ConnectResultReason::platformRejected, "ENGINE_FAILED")};
  auto reconnecting = MyVPN::reconnectIfActive("svc-1", options());
  time.settle();
  // The first connect failed; the reconnect pauses before the next one.
  ASSERT_FALSE(reconnecting.isReady());
  EXPECT_TRUE(run(MyVPN::connectService(tolvanService())));
  // The paused reconnect notices the newer connect and returns false without touching it: svc-2
  // stays active.
  EXPECT_FALSE(run(std::move(reconnecting)));
  EXPECT_EQ(log.front(), "orphan 1");
  EXPECT_EQ(MyVPN::activeServiceId, "svc-2");
}

}  // namespace
}  // namespace tolvan::app::testing
