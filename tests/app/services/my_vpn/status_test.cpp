// Tunnel status, the engine probes, the wait until the tunnel is down and the
// start queue's check that every engine is down.

#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// Checks how the tunnel's state is found out when engines answer, stay silent or are overtaken by
// a newer intent. status() asks the active driver if there is one; otherwise it probes the engines
// in the order of this list and adopts the one it finds connected. liveProbe,
// waitUntilDisconnected and runNativeStart_ build on such reads to list running engines, to wait
// for a stop and to decide whether a new start may begin. Time is scripted, so each silent engine
// costs an exact six seconds.
const std::vector<T> kRunnableProbeOrder{T::tolvan,      T::wireguard, T::openvpn,  T::vless,
                                         T::vlessXhttp,  T::xray,      T::v2ray,    T::outlineVpn,
                                         T::shadowsocks, T::socks5,    T::hysteria, T::tolvanOrvix};

class StatusTest : public MyVPNTest {
 protected:
  // Touches every engine on the list, so no probe can get an answer and each one runs into its
  // time limit.
  void silenceAll() {
    for (T t : kRunnableProbeOrder) engine(t)->silent = true;
  }
};

TEST_F(StatusTest, ProbesEveryRunnableEngineInOrderWithSixSecondsEach) {
  silenceAll();
  EXPECT_EQ(run(MyVPN::status()), ConnectionStatus::disconnected);
  EXPECT_EQ(created, kRunnableProbeOrder);
  // The probes run one after the other: twelve silent engines at 6 s each make 72 s.
  EXPECT_EQ(time.now, milliseconds(6'000) * 12);
  EXPECT_TRUE(traced("status: tolvan silent for 6s"));
  EXPECT_TRUE(traced("status: tolvanOrvix silent for 6s"));
  // The same silence reads as disconnected by default, and as unknown when the caller asks to keep
  // the difference.
  EXPECT_EQ(run(MyVPN::status({}, true)), ConnectionStatus::unknown);
  EXPECT_EQ(MyVPN::activeDriver, nullptr);
}

TEST_F(StatusTest, AdoptsARunningWireGuardEngine) {
  engine(T::wireguard)->state = ConnectionStatus::connected;
  EXPECT_EQ(run(MyVPN::status()), ConnectionStatus::connected);
  ASSERT_NE(MyVPN::activeDriver, nullptr);
  EXPECT_EQ(MyVPN::activeDriver->type(), T::wireguard);
  EXPECT_EQ(MyVPN::selectedProtocol_, T::wireguard);
  // The adopted driver is asked first from now on: one query.
  const int before = engine(T::wireguard)->statusCalls + engine(T::tolvan)->statusCalls;
  EXPECT_EQ(run(MyVPN::status()), ConnectionStatus::connected);
  EXPECT_EQ(engine(T::wireguard)->statusCalls + engine(T::tolvan)->statusCalls, before + 1);

  // A protocol picked by hand stays selected; an existing driver is never replaced.
  MyVPN::activeDriver.reset();
  MyVPN::selectedProtocol_ = T::openvpn;
  // Adoption still installs the WireGuard driver, but it must not overwrite a choice the customer
  // made by hand.
  MyVPN::protocolChosenByCustomer = true;
  EXPECT_EQ(run(MyVPN::status()), ConnectionStatus::connected);
  EXPECT_EQ(MyVPN::activeDriver->type(), T::wireguard);
  EXPECT_EQ(MyVPN::selectedProtocol_, T::openvpn);
}

TEST_F(StatusTest, SilentActiveDriverReadsUnknownForTheCoreAndWithPreserveUnknown) {
  struct Case {
    T active;
    bool preserveUnknown;
    ConnectionStatus expected;
  };
  // For the core, silence is unknown in both modes, because it may well be running. For WireGuard
  // it is unknown only when preserveUnknown is set.
  for (const Case c : {Case{T::tolvanOrvix, false, ConnectionStatus::unknown},
                       Case{T::tolvanOrvix, true, ConnectionStatus::unknown},
                       Case{T::wireguard, false, ConnectionStatus::disconnected},
                       Case{T::wireguard, true, ConnectionStatus::unknown}}) {
    // Drops the scripted engines of the case before, so that the driver created below works on a
    // fresh one.
    engines.clear();
    engine(c.active)->silent = true;
    MyVPN::activeDriver = MyVPN::createDriver(c.active);
    EXPECT_EQ(run(MyVPN::status({}, c.preserveUnknown)), c.expected)
        << vpn::valueName(c.active) << " " << c.preserveUnknown;
  }
}

TEST_F(StatusTest, ANewIntentDuringTheProbeAnswersUnknownAndAdoptsNothing) {
  engine(T::tolvan)->silent = true;
  engine(T::wireguard)->state = ConnectionStatus::connected;
  auto probe = MyVPN::status();
  // Starts the probe and leaves it waiting on the silent tolvan engine, so the new intent arrives
  // in the middle of it. WireGuard, next in order and connected, is then never asked.
  time.settle();
  ++MyVPN::intentRevision;
  EXPECT_EQ(run(std::move(probe)), ConnectionStatus::unknown);
  EXPECT_EQ(MyVPN::activeDriver, nullptr);
  EXPECT_EQ(engine(T::wireguard)->statusCalls, 0);
}

TEST_F(StatusTest, FirstConnectedReadRecordsThePendingServiceOnce) {
  std::vector<std::string> recorded;
  MyVPN::neighbours().historyRecordConnected = [&](std::string id) { recorded.push_back(id); };
  engine(T::wireguard)->state = ConnectionStatus::connected;
  // Both ids are set as after a connect whose success has not been recorded yet. The first
  // connected read records the pending one and empties it, so the second read finds nothing to
  // record.
  MyVPN::activeServiceId = MyVPN::pendingConnectedServiceId_ = "svc-1";
  run(MyVPN::status());
  run(MyVPN::status());
  EXPECT_EQ(recorded, std::vector<std::string>{"svc-1"});
  EXPECT_TRUE(MyVPN::pendingConnectedServiceId_.empty());
}

TEST_F(StatusTest, LiveProbeListsEnginesThatAreNotDown) {
  EXPECT_EQ(run(MyVPN::liveProbe({})), "none");
  // Set in reverse on purpose: the answer follows the probe order, with wireguard before
  // tolvanOrvix. A check that is no longer current answers "superseded" and no list.
  engine(T::tolvanOrvix)->state = ConnectionStatus::connected;
  engine(T::wireguard)->state = ConnectionStatus::connecting;
  EXPECT_EQ(run(MyVPN::liveProbe({})), "wireguard=connecting,tolvanOrvix=connected");
  EXPECT_EQ(run(MyVPN::liveProbe([] { return false; })), "superseded");
}

TEST_F(StatusTest, WaitUntilDisconnectedPollsFiftyTimesWithinFifteenSeconds) {
  auto& wg = engine(T::wireguard);
  wg->state = ConnectionStatus::connected;
  std::vector<milliseconds> reads;
  DriverPtr driver = MyVPN::createDriver(T::wireguard);
  auto wait = MyVPN::waitUntilDisconnected(
      std::chrono::seconds(15), [] { return true; }, driver);
  // The engine never goes down, so the wait uses up its whole 15 s, which is 50 pauses of 300 ms.
  EXPECT_FALSE(run(std::move(wait)));
  // Fifty polls 300 ms apart, one more read after the deadline, one live probe.
  EXPECT_EQ(wg->statusCalls, 50 + 1 + 1);
  EXPECT_EQ(time.now, milliseconds(15'000));
  EXPECT_TRUE(traced("waitUntilDisconnected: gave up, live: wireguard=connected"));
}

TEST_F(StatusTest, WaitUntilDisconnectedAnswersOnceDownAndFalseWhenSuperseded) {
  auto& wg = engine(T::wireguard);
  wg->state = ConnectionStatus::connected;
  DriverPtr driver = MyVPN::createDriver(T::wireguard);
  auto wait = MyVPN::waitUntilDisconnected(
      std::chrono::seconds(15), [] { return true; }, driver);
  // The two steps let the wait see the tunnel up a few times before the state changes between
  // polls.
  time.step();
  time.step();
  wg->state = ConnectionStatus::disconnected;
  EXPECT_TRUE(run(std::move(wait)));
  // Reads at 0, 300 and 600 ms found it up; the next poll finds it down.
  EXPECT_EQ(time.now, milliseconds(900));
  EXPECT_EQ(wg->statusCalls, 4);

  bool current = true;
  wg->state = ConnectionStatus::connected;
  // No driver is passed here. The check is read again between polls, so the wait ends soon after
  // current turns false and does not run on for its 15 s.
  auto superseded = MyVPN::waitUntilDisconnected(std::chrono::seconds(15), [&] { return current; });
  time.step();
  current = false;
  EXPECT_FALSE(run(std::move(superseded)));
  EXPECT_LT(time.now, milliseconds(2'000));
}

// An engine whose state cannot be read at all (not installed, never started)
// used to keep an unconfirmed shutdown from ever clearing, so no connect
// could start again.
TEST_F(StatusTest, UnreadableProbeEngineCountsAsDisconnectedAfterItsProbe) {
  // Stands for a stop whose end nobody saw. runNativeStart_ then has to look at the engines itself
  // before it lets body run.
  MyVPN::shutdownUnconfirmed_ = true;
  engine(T::tolvan)->silent = true;
  auto body = [] {
    return []() -> async::Task<ConnectResult> { co_return ConnectResult::success; }();
  };
  const ConnectResult result = run(MyVPN::runNativeStart_(
      MyVPN::createDriver(T::wireguard), [] { return true; }, [] { return false; }, body));
  EXPECT_TRUE(result.isSuccess()) << result.toString();
  EXPECT_FALSE(MyVPN::shutdownUnconfirmed_);
  // The silent engine is given its full six seconds before it counts as down.
  EXPECT_GE(time.now, milliseconds(6'000));
  EXPECT_TRUE(traced("native start: tolvan status unreadable, counted as disconnected"));
  EXPECT_TRUE(traced("native start: unconfirmed shutdown released, every engine is disconnected"));
}

TEST_F(StatusTest, UnconfirmedOrRunningEngineStillBlocksTheStart) {
  auto body = [] {
    return []() -> async::Task<ConnectResult> { co_return ConnectResult::success; }();
  };
  struct Case {
    const char* name;
    bool silent;
    ConnectionStatus state;
    bool underUnconfirmedStop;
    bool blocked;
  };
  // The first and third cases have the same silent engine and differ only in the queued stop.
  // Silence after a stop that was never confirmed may hide a running tunnel, so it blocks; silence
  // without such a stop counts as down. An engine that answers connected blocks in any case.
  for (const Case c :
       {Case{"unreadable, its stop unconfirmed", true, ConnectionStatus::disconnected, true, true},
        Case{"running", false, ConnectionStatus::connected, false, true},
        Case{"unreadable, never started", true, ConnectionStatus::disconnected, false, false}}) {
    SCOPED_TRACE(c.name);
    engines.clear();
    // The state is static, so a stop queued by the first case would otherwise still block the
    // later ones.
    MyVPN::queuedPhysicalStop_.reset();
    MyVPN::shutdownUnconfirmed_ = true;
    engine(T::openvpn)->silent = c.silent;
    engine(T::openvpn)->state = c.state;
    MyVPN::activeDriver = MyVPN::createDriver(T::openvpn);
    // The queued stop holds the same driver as activeDriver, which ties the unconfirmed stop to
    // the silent engine.
    if (c.underUnconfirmedStop)
      MyVPN::queuedPhysicalStop_ = QueuedPhysicalStop{MyVPN::activeDriver, nullptr};
    const ConnectResult result = run(MyVPN::runNativeStart_(
        MyVPN::createDriver(T::wireguard), [] { return true; }, [] { return false; }, body));
    if (c.blocked) {
      EXPECT_EQ(result, ConnectResult(ConnectResultReason::unknown,
                                      "Previous VPN shutdown is not confirmed"));
      // A blocked start keeps the flag, so the next start checks the engines again. Only a start
      // that finds them all down clears it.
      EXPECT_TRUE(MyVPN::shutdownUnconfirmed_);
      EXPECT_TRUE(traced(
          "native start: previous shutdown still unconfirmed, an engine is not disconnected"));
    } else {
      EXPECT_TRUE(result.isSuccess());
      EXPECT_FALSE(MyVPN::shutdownUnconfirmed_);
    }
  }
}

TEST(MyVPNStopTexts, OnlyTheThreeExactRefusalsMeanAStopIsPending) {
  for (const char* text : {"Previous VPN preference mutation is not drained",
                           "Previous VPN shutdown requires a new owned Stop",
                           "Previous VPN shutdown is not confirmed"})
    EXPECT_TRUE(MyVPN::isPreviousStopPending(text)) << text;
  // The whole text has to match: a trailing space, other letter case, an empty text and a mere
  // beginning are all refused. Whoever rewords one of the three messages where it is produced has
  // to change this match as well.
  for (const char* text : {"Previous VPN shutdown is not confirmed ",
                           "previous vpn shutdown is not confirmed", "", "Previous VPN shutdown"})
    EXPECT_FALSE(MyVPN::isPreviousStopPending(text)) << text;
}

}  // namespace
}  // namespace tolvan::app::testing
