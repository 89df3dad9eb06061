// The port ladder of the tolvan engine: candidate order, endpoint rewriting,
// the pause between tries and the remembered port.

#include <QTemporaryDir>

#include "app/services/orvix_profile_cache.h"
#include "app/services/vpn_port_ladder/vpn_port_ladder.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

// Covers the port ladder from its pure helpers up to whole connects. order() picks the ports to
// try, endpointPortOf() and withEndpointPort() read and rewrite them in a config, and
// connectWithPortLadder_ walks them with a random pause after a timeout. Scripted engine results
// decide how far a connect climbs, and the recorded configs, connect times and reports show the
// path it took. The last two tests follow the other branch, where a timed-out core start resets
// the stored port choice.
TEST(VpnPortLadderOrder, CandidatesFromRememberedEndpointAndFallbacks) {
  struct Case {
    std::optional<int> endpoint, remembered;
    std::vector<int> expected;
  };
  // The remembered port leads, then the endpoint's own, then the fallbacks 443, 3478 and 585,
  // without duplicates and cut at three. Endpoint 443 with 3478 remembered gives 3478, 443, 585.
  // Values that are no port, such as 70000 and 0, are dropped as if absent, which leaves the bare
  // fallbacks.
  const std::vector<Case> cases{
      {51820, std::nullopt, {51820, 443, 3478}},
      {51820, 443, {443, 51820, 3478}},
      {51820, 51820, {51820, 443, 3478}},
      {443, 3478, {3478, 443, 585}},
      {std::nullopt, std::nullopt, {443, 3478, 585}},
      {70000, 0, {443, 3478, 585}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VpnPortLadder::order(c.endpoint, c.remembered), c.expected)
        << c.endpoint.value_or(-1) << " " << c.remembered.value_or(-1);
}

TEST(VpnPortLadderEndpoint, ReadsAndRewritesEndpointLines) {
  struct Case {
    std::string line;
    std::optional<int> port;
    std::string rewritten;  // with port 443
  };
  // Only the digits may change: indentation, key case, tabs and a trailing carriage return survive
  // the rewrite. A line without a readable port stays as it is. That includes the IPv6 address
  // without brackets, where the last group cannot be told from a port, and empty brackets.
  const std::vector<Case> cases{
      {"Endpoint = 192.0.2.10:51820", 51820, "Endpoint = 192.0.2.10:443"},
      {"Endpoint = [2001:db8::1]:51820", 51820, "Endpoint = [2001:db8::1]:443"},
      {"  endpoint=vpn.example.com:1  \r", 1, "  endpoint=vpn.example.com:443  \r"},
      {"ENDPOINT =\t host:7\t", 7, "ENDPOINT =\t host:443\t"},
      {"# Endpoint = host:7", std::nullopt, "# Endpoint = host:7"},
      {"; Endpoint = host:7", std::nullopt, "; Endpoint = host:7"},
      {"Endpoint = 2001:db8::1", std::nullopt, "Endpoint = 2001:db8::1"},
      {"Endpoint = host", std::nullopt, "Endpoint = host"},
      {"Endpoint = host:", std::nullopt, "Endpoint = host:"},
      {"Endpoint = []:5", std::nullopt, "Endpoint = []:5"},
      {"Endpoint = [a]:5", 5, "Endpoint = [a]:443"},
      {"Endpoint = [2001:db8::1]51820", std::nullopt, "Endpoint = [2001:db8::1]51820"},
      {"EndpointX = host:7", std::nullopt, "EndpointX = host:7"},
      {"= host:7", std::nullopt, "= host:7"},
  };
  for (const Case& c : cases) {
    // The line under test sits between others, and the config ends without a newline, so the
    // comparison also catches a change to the neighbouring lines or an added line end.
    const std::string config = "[Peer]\nPublicKey = k\n" + c.line + "\nAllowedIPs = 0.0.0.0/0";
    EXPECT_EQ(VpnPortLadder::endpointPortOf(config), c.port) << c.line;
    EXPECT_EQ(VpnPortLadder::withEndpointPort(config, 443),
              "[Peer]\nPublicKey = k\n" + c.rewritten + "\nAllowedIPs = 0.0.0.0/0")
        << c.line;
  }
  // The first line with a readable port wins; every endpoint line is rewritten.
  EXPECT_EQ(VpnPortLadder::endpointPortOf("Endpoint = a:x\nEndpoint = b:9\nEndpoint = c:8"), 9);
  EXPECT_EQ(VpnPortLadder::withEndpointPort("Endpoint = a:1\nEndpoint = b:2", 3478),
            "Endpoint = a:3478\nEndpoint = b:3478");
}

// Calls connectWithPortLadder_ directly, without the service selection of connectService, and
// replaces the random source so that the pauses can be checked to the millisecond.
class PortLadderTest : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    // Records the bound that the ladder asks for and hands out the scripted draws in order. With
    // no draws left it answers 0, which gives the shortest pause.
    VpnPortLadder::random = [this](int bound) {
      bounds.push_back(bound);
      const int r = draws.empty() ? 0 : draws.front();
      if (!draws.empty()) draws.pop_front();
      return r;
    };
  }
  void TearDown() override {
    // The random source is static and its lambda holds this fixture's pointer, so it has to be
    // cleared before the fixture is destroyed.
    VpnPortLadder::random = {};
    MyVPNTest::TearDown();
  }

  // Runs one ladder to its end for the service svc-1, whose id is also part of the key of the
  // remembered port. The callback counts in issued how often the ladder announces a start.
  ConnectResult ladder(
      const std::string& config, VPNProtocolType protocol = VPNProtocolType::tolvan,
      Check isCurrent = [] { return true; }) {
    DriverPtr driver = MyVPN::createDriver(protocol);
    return run(MyVPN::connectWithPortLadder_(
        services::MyAPI::captureAccountRequestScope(), {}, config, driver, isCurrent,
        [this] { ++issued; }, protocol, "svc-1"));
  }
  // Reads the ports back from the configs that the engine received, so it shows what was really
  // tried and not what order() proposed.
  std::vector<std::optional<int>> triedPorts(VPNProtocolType type = VPNProtocolType::tolvan) {
    std::vector<std::optional<int>> ports;
    for (const auto& c : engine(type)->configs) ports.push_back(VpnPortLadder::endpointPortOf(c));
    return ports;
  }

  std::deque<int> draws;
  std::vector<int> bounds;
  int issued = 0;
  const ConnectResult timeout{ConnectResultReason::timeout, "no handshake"};
};

TEST_F(PortLadderTest, ClimbsOnTimeoutsPausesAndRemembersTheWorkingPort) {
  auto& e = engine(VPNProtocolType::tolvan);
  // Two scripted timeouts for three candidates: the third try finds no scripted result left and
  // succeeds.
  e->results = {timeout, timeout};
  // The two ends of the range: 0 is the smallest draw and 599 the largest below the bound of 600.
  draws = {0, 599};
  const ConnectResult result = ladder("[Peer]\nEndpoint = 192.0.2.10:51820\n");
  EXPECT_TRUE(result.isSuccess());
  EXPECT_EQ(triedPorts(), (std::vector<std::optional<int>>{51820, 443, 3478}));
  EXPECT_EQ(e->configs[1], "[Peer]\nEndpoint = 192.0.2.10:443\n");
  // 400 ms plus the drawn 0 and 599 ms.
  ASSERT_EQ(e->connectTimes.size(), 3u);
  EXPECT_EQ(e->connectTimes[1] - e->connectTimes[0], milliseconds(400));
  EXPECT_EQ(e->connectTimes[2] - e->connectTimes[1], milliseconds(999));
  EXPECT_EQ(bounds, (std::vector<int>{600, 600}));
  EXPECT_EQ(issued, 3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].port, 3478);
  // Only the latest try counts as current for its report.
  EXPECT_FALSE(reports[0].ownsAttempt());
  EXPECT_TRUE(reports[2].ownsAttempt());
  EXPECT_TRUE(traced("port ladder: tolvan no handshake on 51820"));
  // Lets pending work finish before the preferences are read, since the ladder's answer does not
  // prove that the port is already stored.
  time.settle();
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  EXPECT_EQ(prefs->getInt("vpn.port.tolvan.svc-1"), 3478);
}

TEST_F(PortLadderTest, RememberedPortGoesFirstAndIPv6EndpointsKeepTheirBrackets) {
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  run(prefs->setInt("vpn.port.tolvan.svc-1", 443));
  auto& e = engine(VPNProtocolType::tolvan);
  // One timeout on the remembered 443 moves the ladder on to 51820, the port of the original
  // config.
  e->results = {timeout};
  EXPECT_TRUE(ladder("Endpoint = [2001:db8::1]:51820").isSuccess());
  EXPECT_EQ(e->configs, (std::vector<std::string>{"Endpoint = [2001:db8::1]:443",
                                                  "Endpoint = [2001:db8::1]:51820"}));
}

TEST_F(PortLadderTest, ThreeTimeoutsAnswerTheLastAndOtherFailuresStopTheLadder) {
  auto& e = engine(VPNProtocolType::tolvan);
  e->results = {timeout, timeout, timeout};
  EXPECT_EQ(ladder("Endpoint = h:51820").reason(), ConnectResultReason::timeout);
  EXPECT_EQ(e->connectCalls, 3);
  // No pause after the last try.
  EXPECT_EQ(time.now - e->connectTimes.back(), milliseconds(0));

  // A refusal is no sign of a blocked port, so the ladder ends after this single try and the call
  // count goes from 3 to 4.
  const ConnectResult refused{ConnectResultReason::platformRejected, "ENGINE_FAILED"};
  e->results = {refused};
  EXPECT_EQ(ladder("Endpoint = h:51820"), refused);
  EXPECT_EQ(e->connectCalls, 4);
  SharedPreferences* prefs = run(SharedPreferences::getInstance());
  // A port is remembered only after a success, and neither ladder above had one.
  EXPECT_FALSE(prefs->containsKey("vpn.port.tolvan.svc-1"));
}

TEST_F(PortLadderTest, SupersededTryEndsTheLadderWithoutAReport) {
  auto& e = engine(VPNProtocolType::tolvan);
  e->results = {timeout};
  // The revision is raised first and then captured, so the ladder starts as the current intent.
  // The engine's connect raises it again, which makes isCurrent false by the time the timeout
  // comes back. The caller still gets that timeout, but no further port is tried.
  const int intent = ++MyVPN::intentRevision;
  e->onConnect = [] { ++MyVPN::intentRevision; };
  const ConnectResult result = ladder("Endpoint = h:51820", VPNProtocolType::tolvan,
                                      [intent] { return MyVPN::intentRevision == intent; });
  EXPECT_EQ(result, timeout);
  EXPECT_EQ(e->connectCalls, 1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(PortLadderTest, SingleTryForOtherProtocolsAndBareEndpoints) {
  // Without a readable port there is nothing to rewrite, so the config goes out once as it is and
  // the report carries port 0.
  EXPECT_TRUE(ladder("Endpoint = 2001:db8::1").isSuccess());
  EXPECT_EQ(engine(VPNProtocolType::tolvan)->connectCalls, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].port, 0);

  // The config does have a port, but only the tolvan protocol climbs. WireGuard's timeout is
  // final, and its report names the endpoint's port.
  engine(VPNProtocolType::wireguard)->results = {timeout};
  EXPECT_EQ(ladder("Endpoint = h:51820", VPNProtocolType::wireguard), timeout);
  EXPECT_EQ(engine(VPNProtocolType::wireguard)->connectCalls, 1);
  EXPECT_EQ(reports.back().port, 51820);
}

TEST_F(PortLadderTest, CoreTimeoutResetsThePortChoiceOfTheServiceAndOfFree) {
  std::vector<std::string> reset;
  MyVPN::neighbours().resetOrvixPortChoice = [&reset](const std::string& id, Check) {
    reset.push_back(id);
  };
  // The core's config "{}" has no endpoint line, so the reported port has to come from this
  // neighbour.
  MyVPN::neighbours().orvixAttemptPort = [](const std::string&, const std::string&) { return 22; };
  engine(VPNProtocolType::tolvanOrvix)->results = {
      // The reason is platformRejected, not timeout: the start timeout is recognised by the code
      // at the front of the detail text.
      ConnectResult(ConnectResultReason::platformRejected, "ORVIX_START_TIMEOUT: no answer")};
  DriverPtr driver = MyVPN::createDriver(VPNProtocolType::tolvanOrvix);
  run(MyVPN::connectWithPortLadder_(
      services::MyAPI::captureAccountRequestScope(), {}, "{}", driver, [] { return true; },
      [this] { ++issued; }, VPNProtocolType::tolvanOrvix, "free:de-1"));
  // A service id that starts with "free:" resets two choices, first its own and then the shared
  // one under "free".
  EXPECT_EQ(reset, (std::vector<std::string>{"free:de-1", "free"}));
  EXPECT_EQ(issued, 0);  // the core's driver reports its own start
  EXPECT_EQ(reports.back().port, 22);
}

// The running app's port choice: a timed-out core start sends the service
// back to the automatic port and drops its cached profile, so that the next
// try enrols afresh; a service whose core listens only on port 22 keeps both.
TEST_F(PortLadderTest, TheAppsPortChoiceAfterACoreTimeout) {
  // installNeighbours() replaces the whole table, so the scripted one is copied first and put back
  // afterwards. Only the two port functions under test are then taken from the app, and the rest
  // stays scripted.
  const MyVPNNeighbours scripted = MyVPN::neighbours();
  MyVPN::installNeighbours();
  const MyVPNNeighbours app = MyVPN::neighbours();
  MyVPN::neighbours() = scripted;
  MyVPN::neighbours().isOrvixOnlyPort22 = app.isOrvixOnlyPort22;
  MyVPN::neighbours().resetOrvixPortChoice = app.resetOrvixPortChoice;
  QTemporaryDir cache;
  orvix::OrvixProfileCache::setFolderForTesting(cache.path());
  run(services::MyAPI::setOrvixPortDistribution("22only", {}, true));

  struct Case {
    std::string service;
    std::optional<QString> override;  // after the timeout
    bool profileKept;
  };
  // Service "7" falls back to "auto" and loses its profile. For "22only" the getter is expected to
  // answer no override even though 443 is set below, and the profile stays.
  for (const Case& c :
       std::vector<Case>{{"7", QStringLiteral("auto"), false}, {"22only", std::nullopt, true}}) {
    const QString id = QString::fromStdString(c.service);
    services::MyAPI::setOrvixPortOverride(id, QStringLiteral("443"));
    orvix::OrvixCachedProfile profile;
    profile.serviceId = id;
    profile.owner = "owner-1";
    profile.keyId = "key-1";
    profile.deviceId = "device-1";
    profile.envelope = "{}";
    // Expiry and storage get the same instant. The assertion after the store proves that the
    // profile can still be loaded, so its absence after the try comes from the try itself.
    profile.expiresAt = profile.storedAt = QDateTime::currentDateTimeUtc();
    run(orvix::OrvixProfileCache::store(profile));
    ASSERT_TRUE(orvix::OrvixProfileCache::load(id)) << c.service;

    engine(VPNProtocolType::tolvanOrvix)->results = {timeout};
    DriverPtr driver = MyVPN::createDriver(VPNProtocolType::tolvanOrvix);
    run(MyVPN::connectWithPortLadder_(
        services::MyAPI::captureAccountRequestScope(), {}, "{}", driver, [] { return true; }, [] {},
        VPNProtocolType::tolvanOrvix, c.service));
    // The reset may still have work pending when the ladder returns, so it has to settle before
    // the cache is looked at.
    time.settle();
    EXPECT_EQ(services::MyAPI::getOrvixPortOverride(id), c.override) << c.service;
    EXPECT_EQ(orvix::OrvixProfileCache::load(id).has_value(), c.profileKept) << c.service;
  }
  orvix::OrvixProfileCache::setFolderForTesting({});
}

}  // namespace
}  // namespace tolvan::app::testing
