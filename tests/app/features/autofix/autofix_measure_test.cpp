// The network measurement of a repair against the testbed backend: the
// tunnel's traffic, the VPN stopped (or not) for the direct check, the API
// candidate and the trace, and the reach probes picked from the catalogue.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <map>
#include <set>

#include "app/features/autofix/autofix_network.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using models::Json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

// Answers every location with 48.4 ms, except those named as silent.
class ScriptedProbe : public best_location::LocationProbe {
 public:
  // The locations in the order they were asked for, silent ones included, so a test can check both
  // the choice and its order.
  std::vector<std::string> asked;
  std::set<std::string> silent;
  bool closed = false;
  async::Task<std::optional<std::chrono::microseconds>> measure(
      models::VpnPackage package) override {
    const std::string region = package.location.value_or("");
    asked.push_back(region);
    if (silent.count(region)) co_return std::nullopt;
    // In microseconds; the reach text drops the fraction, so 48'400 shows as 48.
    co_return std::chrono::microseconds(48'400);
  }
  void close() override { closed = true; }
};

// One catalogue country whose packages sit at locations named after it: country "2" with three
// packages gives c2-0, c2-1 and c2-2. Without measurable the packages have no probe address and
// cannot be picked.
Json country(const std::string& id, bool own, bool recommended, int packages,
             bool measurable = true) {
  Json list = Json::array();
  for (int i = 0; i < packages; ++i) {
    const std::string city = "c" + id + "-" + std::to_string(i);
    Json p{{"id", "p" + city}, {"location", city}, {"ready", 1}};
    if (measurable) p["probe_url"] = "https://" + city + ".probe.invalid/ping";
    list.push_back(p);
  }
  return {{"id", id},     {"flag", "xx"}, {"names", Json::array()},
          {"recommended", recommended}, {"client_country", own}, {"packages", list}};
}

// The measurement gets its probes through static hooks, which SetUp points at this fixture. The
// probe is shared, so the test can still read what was asked after the measurement has closed it.
class AutofixMeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.emplace(QStringList{backend.base()}, ApiBaseOverride::memorySessions(dir.path()));
    ApiBaseOverride::signIn(backend.session());
    probe = std::make_shared<ScriptedProbe>();
    AutofixNetwork::openLocationProbe = [this] { return probe; };
    AutofixNetwork::directProbes = [this] {
      services::ConnectionProbes p;
      // An answered trace stands for a working way out; with traceAnswers off it is as if nothing
      // replied.
      p.egressTrace = [this]() -> async::Task<std::optional<services::ConnectionTrace>> {
        if (!traceAnswers) co_return std::nullopt;
        co_return services::ConnectionTrace::parse("ip=203.0.113.9\nloc=DE\n");
      };
      p.deviceLinkUp = [this]() -> async::Task<bool> {
        ++linkAsked;
        if (linkThrows) throw std::runtime_error("no list");
        // Says there is no link. A test that still finds facts.link true thereby shows that it
        // came from elsewhere: from an internet that answered, or from a check that failed.
        co_return false;
      };
      return p;
    };
  }
  // The hooks are static and capture this, so they must be taken back before the fixture goes.
  void TearDown() override {
    AutofixNetwork::openLocationProbe = nullptr;
    AutofixNetwork::directProbes = nullptr;
    AutofixNetwork::tunnelTraffic = nullptr;
  }
  AutofixMeasureArgs args(bool up, bool connecting = false) {
    AutofixMeasureArgs a;
    // The scope is that of the account signed in at this moment; a later sign-in makes it stale,
    // which the account switch test relies on.
    a.accountScope = services::MyAPI::captureAccountRequestScope();
    a.isCurrent = [this] { return current; };
    a.tunnelUp = up;
    a.tunnelConnecting = connecting;
    a.disconnect = [this]() -> async::Task<bool> {
      // Counted before the throw, so a refused stop still shows as one attempt.
      ++stops;
      if (stopThrows) throw std::runtime_error("runner refused");
      co_return true;
    };
    a.appInsideHold = [] { return false; };
    return a;
  }
  void catalogue(Json countries) {
    backend.patchAccount({{"answers", {{"packages/full-list", std::move(countries)}}}});
  }

  TestbedBackend backend;
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  std::shared_ptr<ScriptedProbe> probe;
  bool traceAnswers = true;
  bool linkThrows = false;
  bool stopThrows = false;
  bool current = true;
  int stops = 0;
  int linkAsked = 0;
};

TEST_F(AutofixMeasureTest, VpnOffMeasuresDirectlyWithOwnCountryFirst) {
  Json countries = Json::array({country("1", false, false, 2), country("2", true, false, 3),
                                country("3", false, true, 1), country("4", false, false, 1, false)});
  // Ten more countries, so the catalogue holds far more than the six locations that get probed and
  // the cut shows.
  for (int i = 5; i < 15; ++i) countries.push_back(country(std::to_string(i), false, false, 1));
  catalogue(countries);
  probe->silent = {"c3-0"};
  const AutofixNetworkFacts facts = async::waitFor(AutofixNetwork::measure(args(false)));
  EXPECT_EQ(stops, 0) << "nothing to stop";
  EXPECT_FALSE(facts.wasConnected);
  EXPECT_FALSE(facts.tunnelInternet);
  EXPECT_TRUE(facts.directInternet);
  EXPECT_TRUE(facts.apiReachable);
  EXPECT_TRUE(facts.link);
  EXPECT_FALSE(facts.stuck);
  // Two of the own country, then the recommended country, then the others
  // in catalogue order; the unmeasurable one is passed over.
  EXPECT_EQ(probe->asked, (std::vector<std::string>{"c2-0", "c2-1", "c3-0", "c1-0", "c5-0", "c6-0"}));
  ASSERT_EQ(facts.reach.size(), 6u);
  // A silent location keeps its place in the list and is marked x; it is not dropped or replaced
  // by another.
  EXPECT_EQ(facts.reach[2].toString(), "c3-0:x");
  EXPECT_EQ(facts.reach[0].toString(), "c2-0:48");
  EXPECT_TRUE(probe->closed);
  EXPECT_EQ(linkAsked, 0) << "the internet answered: the link is up";
}

TEST_F(AutofixMeasureTest, NoOwnCountryMeansNoReachProbes) {
  catalogue(Json::array({country("1", false, true, 2), country("2", false, false, 2)}));
  // The user's own country is the yardstick for the others. Without one nothing is probed, not
  // even the recommended country.
  const auto reach = async::waitFor(
      AutofixNetwork::reachProbes(services::MyAPI::captureAccountRequestScope(), [] { return true; }));
  EXPECT_TRUE(reach.empty());
  EXPECT_TRUE(probe->asked.empty());
}

TEST_F(AutofixMeasureTest, AVpnThatWillNotStopGivesTheStuckFacts) {
  stopThrows = true;
  // Not up but still connecting: that too has to be stopped before the direct check, and the
  // refused stop ends the measurement there.
  const AutofixNetworkFacts facts = async::waitFor(AutofixNetwork::measure(args(false, true)));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(facts.stuck);
  EXPECT_TRUE(facts.wasConnected);
  EXPECT_TRUE(facts.link);
  EXPECT_FALSE(facts.directInternet);
  EXPECT_TRUE(facts.reach.empty());
  EXPECT_FALSE(facts.tunnelInternet) << "not up: the tunnel was not measured";
}

TEST_F(AutofixMeasureTest, NothingAnswersAndTheLinkCheckFails) {
  backend.fault({{"route", "GET /health"}, {"status", 503}, {"times", 100}});
  // Shortened because the health check fails for good here and the full limit would be waited out.
  // The limit is static, so it is set back at the end.
  services::ApiEndpoint::probeLimit = http::Duration(2000);
  traceAnswers = false;
  linkThrows = true;
  catalogue(Json::array({country("2", true, false, 2), country("1", false, false, 1)}));
  const AutofixNetworkFacts facts = async::waitFor(AutofixNetwork::measure(args(false)));
  EXPECT_FALSE(facts.directInternet);
  EXPECT_FALSE(facts.apiReachable);
  EXPECT_TRUE(facts.reach.empty()) << "no way out: no probe";
  EXPECT_TRUE(probe->asked.empty());
  EXPECT_EQ(linkAsked, 1);
  EXPECT_TRUE(facts.link) << "a failing link check counts as up";
  // noInternet() holds although the link counts as up: it goes by whether anything answered.
  EXPECT_TRUE(facts.noInternet());
  services::ApiEndpoint::probeLimit = http::Duration(5000);
}

TEST_F(AutofixMeasureTest, ALostOwnerSupersedesTheMeasurement) {
  // Connecting, so that disconnect gets called: the owner is lost in the middle of the run, not
  // before it.
  AutofixMeasureArgs a = args(false, true);
  a.disconnect = [this]() -> async::Task<bool> {
    current = false;
    co_return true;
  };
  EXPECT_THROW(async::waitFor(AutofixNetwork::measure(a)), AutofixNetworkSuperseded);
  current = true;
  // An account switch mid-run, too.
  AutofixMeasureArgs b = args(false, true);
  b.disconnect = [this]() -> async::Task<bool> {
    // isCurrent stays true this time, so only the account scope captured in args() can reveal the
    // change.
    ApiBaseOverride::signIn(backend.session());
    co_return true;
  };
  EXPECT_THROW(async::waitFor(AutofixNetwork::measure(b)), AutofixNetworkSuperseded);
}

TEST_F(AutofixMeasureTest, ATrafficProbeThatHangsIsCappedAt12Seconds) {
  VpnClock saved = MyVPN::clock();
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
  // Time stands still and timers are collected instead of run, so the cap fires only when the test
  // calls it. The map is sorted by delay, which puts the shortest first.
  MyVPN::clock() = VpnClock{[] { return std::chrono::milliseconds(0); },
                            [&](std::chrono::milliseconds d, std::function<void()> fn) {
                              timers.emplace(d, std::move(fn));
                            }};
  // The core's figures never come.
  auto held = async::Completer<std::optional<bool>>::create();
  AutofixNetwork::tunnelTraffic = [held]() -> async::Task<std::optional<bool>> {
    co_return co_await *held;
  };
  stopThrows = true;  // ends the measurement right after the traffic verdict
  auto measuring = AutofixNetwork::measure(args(true));
  QElapsedTimer waited;
  waited.start();
  while (timers.empty() && waited.elapsed() < 20'000) QCoreApplication::processEvents();
  ASSERT_FALSE(timers.empty());
  EXPECT_EQ(timers.begin()->first, AutofixNetwork::trafficLimit);
  // Taken out of the map before it is emptied, since clearing would destroy the callback. Emptying
  // first also leaves the map free for timers set while it runs.
  auto fire = std::move(timers.begin()->second);
  timers.clear();
  fire();
  const AutofixNetworkFacts facts = async::waitFor(std::move(measuring));
  EXPECT_FALSE(facts.tunnelInternet) << "a measure that never answered says nothing";
  EXPECT_TRUE(facts.stuck);
  // Lets the probe that was given up finish, so that it does not stay suspended. Its late yes
  // comes after the facts were returned.
  held->complete(true);
  AutofixNetwork::tunnelTraffic = nullptr;
  MyVPN::clock() = saved;
}

}  // namespace
}  // namespace tolvan::app
