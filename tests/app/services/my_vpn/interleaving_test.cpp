// A newer intent never waits for an older one: connects, stops, switches and
// account switches interleaved at each await point of a connect and a stop,
// each ending in the state the newer intent gives, with nothing shared
// touched by the superseded step.

#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// The list's summary of the WireGuard service: artefact kinds, no texts.
models::ActiveService summaryService() {
  return vpn::fixtures::service(
      Json{{"id", "svc-1"},
           {"protocol_id", "wireguard"},
           {"configuration_summary", true},
           {"protocols", Json::array({Json{{"id", "wireguard"},
                                           {"name", "wireguard"},
                                           {"artefact_kinds", Json::array({"peer1_conf"})}}})}});
}

// Where the first operation is held while the second one starts.
enum class Point { configurationLoad, preferenceMutation, engineStart, stopsInFlight, engineStop };
// The newer intent.
enum class Newer { connect, stop, switching, accountSwitch };

const char* name(Point p) {
  switch (p) {
    case Point::configurationLoad:
      return "configurationLoad";
    case Point::preferenceMutation:
      return "preferenceMutation";
    case Point::engineStart:
      return "engineStart";
    case Point::stopsInFlight:
      return "stopsInFlight";
    case Point::engineStop:
      return "engineStop";
  }
  return "";
}
const char* name(Newer n) {
  switch (n) {
    case Newer::connect:
      return "connect";
    case Newer::stop:
      return "stop";
    case Newer::switching:
      return "switch";
    case Newer::accountSwitch:
      return "accountSwitch";
  }
  return "";
}

struct Expected {
  bool first;
  std::optional<bool> newer;    // none: the account switch has no answer
  std::string activeServiceId;  // and the stored "vpn.active_service_id" ("" = absent)
  ConnectionStatus wireguard;   // the first connect's engine
  ConnectionStatus tolvan;      // the newer connect's engine
  std::optional<ConnectResultReason> lastResult;  // none: untouched
  int revisionGrowth;                             // of connectionRevision
};

struct Case {
  Point point;
  Newer newer;
  Expected expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << name(c.point) << " / " << name(c.newer);
}

class InterleavingTest : public MyVPNTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The first operation, held at `point`; answers its task.
  async::Task<bool> startFirst(Point point) {
    switch (point) {
      case Point::configurationLoad: {
        MyVPN::neighbours().getServiceConfiguration =
            [this](models::ActiveService, std::string, ScopePtr, Check) { return gatedLoad(); };
        return MyVPN::connectService(summaryService());
      }
      case Point::preferenceMutation:
        async::detach(
            MyVPN::mutatePreferences_([] { return true; }, [this] { return waitGate(); }));
        return MyVPN::connectService(wireGuardService());
      case Point::engineStart:
        engine(T::wireguard)->connectGate = gate;
        return MyVPN::connectService(wireGuardService());
      case Point::stopsInFlight: {
        // A stop of an earlier openvpn tunnel is still waiting for its engine.
        engine(T::socks5)->state = ConnectionStatus::connected;
        engine(T::socks5)->disconnectGate = gate;
        MyVPN::activeDriver = MyVPN::createDriver(T::socks5);
        async::detach(MyVPN::disconnect());
        VirtualTime::settle();  // the stop reaches its engine
        return MyVPN::connectService(wireGuardService());
      }
      case Point::engineStop:
        run(MyVPN::connectService(wireGuardService()));
        engine(T::wireguard)->disconnectGate = gate;
        return MyVPN::disconnect({}, false, DisconnectSource::user);
    }
    throw std::logic_error("point");
  }

  async::Task<services::DataOrFailure<models::ActiveService>> gatedLoad() {
    co_await *gate;
    co_return services::DataOrFailure<models::ActiveService>::success(wireGuardService());
  }
  async::Task<> waitGate() { co_await *gate; }

  std::optional<async::Task<bool>> startNewer(Newer newer) {
    switch (newer) {
      case Newer::connect:
        return MyVPN::connectService(tolvanService());
      case Newer::stop:
        return MyVPN::disconnect({}, false, DisconnectSource::user);
      case Newer::switching:
        return switchTo();
      case Newer::accountSwitch:
        services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
        return std::nullopt;
    }
    return std::nullopt;
  }
  static async::Task<bool> switchTo() {
    co_await MyVPN::disconnect({}, false, DisconnectSource::switching);
    co_return co_await MyVPN::connectService(tolvanService());
  }

  std::shared_ptr<async::Completer<>> gate = async::Completer<>::create();
};

TEST_P(InterleavingTest, NewerIntentWinsAndTheOlderStepWithdraws) {
  const Case c = GetParam();
  SCOPED_TRACE(std::string(name(c.point)) + " / " + name(c.newer));
  signIn();
  auto first = startFirst(c.point);
  time.settle();
  ASSERT_FALSE(first.isReady());
  const int revisionBefore = MyVPN::connectionRevision().value();
  const auto resultBefore = MyVPN::lastConnectResult;

  auto newer = startNewer(c.newer);
  time.settle();
  gate->complete();
  const bool firstAnswer = run(std::move(first));
  std::optional<bool> newerAnswer;
  if (newer) newerAnswer = run(std::move(*newer));
  time.settle();

  const Expected& e = c.expected;
  EXPECT_EQ(firstAnswer, e.first);
  EXPECT_EQ(newerAnswer, e.newer);
  EXPECT_EQ(MyVPN::activeServiceId, e.activeServiceId);
  EXPECT_EQ(pref("vpn.active_service_id").value_or("").toStdString(), e.activeServiceId);
  EXPECT_EQ(engine(T::wireguard)->state, e.wireguard);
  EXPECT_EQ(engine(T::tolvan)->state, e.tolvan);
  if (e.lastResult) {
    ASSERT_TRUE(MyVPN::lastConnectResult);
    EXPECT_EQ(MyVPN::lastConnectResult->reason(), *e.lastResult);
  } else {
    EXPECT_EQ(MyVPN::lastConnectResult, resultBefore);
  }
  EXPECT_EQ(MyVPN::connectionRevision().value() - revisionBefore, e.revisionGrowth);
  // Nothing waits any more: no start queued, no stop in flight.
  EXPECT_FALSE(MyVPN::stopInFlight_());
  EXPECT_FALSE(MyVPN::shutdownUnconfirmed_);
}

// The end states above hold whichever start ran first; the engines must also
// start one at a time: a newer connect's engine start waits until the older
// start has answered.
TEST_F(MyVPNTest, EngineStartsRunOneAfterTheOther) {
  signIn();
  std::vector<std::string> order;
  auto gate = async::Completer<>::create();
  engine(T::wireguard)->connectGate = gate;
  engine(T::tolvan)->onConnect = [&] { order.push_back("tolvan starts"); };
  auto first = MyVPN::connectService(wireGuardService());
  time.settle();
  ASSERT_EQ(engine(T::wireguard)->connectCalls, 1);
  auto newer = MyVPN::connectService(tolvanService());
  time.settle();
  EXPECT_EQ(engine(T::tolvan)->connectCalls, 0) << "started beside a start still running";
  order.push_back("wireguard answers");
  gate->complete();
  EXPECT_FALSE(run(std::move(first)));
  EXPECT_TRUE(run(std::move(newer)));
  EXPECT_EQ(order, (std::vector<std::string>{"wireguard answers", "tolvan starts"}));
  EXPECT_EQ(engine(T::wireguard)->state, ConnectionStatus::disconnected);
}

constexpr auto up = ConnectionStatus::connected;
constexpr auto down = ConnectionStatus::disconnected;
constexpr auto ok = ConnectResultReason::success;
constexpr auto superseded = ConnectResultReason::superseded;

INSTANTIATE_TEST_SUITE_P(
    ConnectAndStop, InterleavingTest,
    ::testing::Values(
        // The first connect waits for its configuration: it withdraws and notes superseded
        // when its load returns, here after the newer connect finished. With nothing
        // running the stop has no driver to stop and answers false.
        Case{Point::configurationLoad,
             Newer::connect,
             {false, true, "svc-2", down, up, superseded, 1}},
        Case{Point::configurationLoad, Newer::stop, {false, false, "", down, down, superseded, 0}},
        Case{Point::configurationLoad,
             Newer::switching,
             {false, true, "svc-2", down, up, superseded, 1}},
        Case{Point::configurationLoad,
             Newer::accountSwitch,
             {false, std::nullopt, "", down, down, superseded, 0}},
        // Held in the preference queue before the engine start: no engine is touched.
        Case{Point::preferenceMutation, Newer::connect, {false, true, "svc-2", down, up, ok, 1}},
        Case{
            Point::preferenceMutation, Newer::stop, {false, true, "", down, down, std::nullopt, 1}},
        Case{Point::preferenceMutation, Newer::switching, {false, true, "svc-2", down, up, ok, 2}},
        Case{Point::preferenceMutation,
             Newer::accountSwitch,
             {false, std::nullopt, "", down, down, std::nullopt, 0}},
        // The engine is coming up: it is stopped again before the newer start begins.
        Case{Point::engineStart, Newer::connect, {false, true, "svc-2", down, up, ok, 1}},
        Case{Point::engineStart, Newer::stop, {false, true, "", down, down, std::nullopt, 1}},
        Case{Point::engineStart, Newer::switching, {false, true, "svc-2", down, up, ok, 2}},
        Case{Point::engineStart,
             Newer::accountSwitch,
             {false, std::nullopt, "", down, down, std::nullopt, 0}},
        // Queued behind a stop in flight: it never reaches its engine. The earlier stop,
        // superseded by the connect, never counts; a newer stop does.
        Case{Point::stopsInFlight, Newer::connect, {false, true, "svc-2", down, up, ok, 1}},
        Case{Point::stopsInFlight, Newer::stop, {false, true, "", down, down, std::nullopt, 1}},
        Case{Point::stopsInFlight, Newer::switching, {false, true, "svc-2", down, up, ok, 2}},
        Case{Point::stopsInFlight,
             Newer::accountSwitch,
             {false, std::nullopt, "", down, down, std::nullopt, 0}},
        // A stop waiting for its engine: the newer intent's outcome stands.
        Case{Point::engineStop, Newer::connect, {false, true, "svc-2", down, up, ok, 1}},
        Case{Point::engineStop, Newer::stop, {false, true, "", down, down, std::nullopt, 1}},
        Case{Point::engineStop, Newer::switching, {false, true, "svc-2", down, up, ok, 2}},
        Case{Point::engineStop,
             Newer::accountSwitch,
             {false, std::nullopt, "svc-1", down, down, std::nullopt, 0}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(name(info.param.point)) + "_" + name(info.param.newer);
    });

}  // namespace
}  // namespace tolvan::app::testing
