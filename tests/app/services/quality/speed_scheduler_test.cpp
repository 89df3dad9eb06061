// When speed tests run: the sampling and stored settings as tables, the
// measurement requests' daily cap and poll spacing, automatic tests only on
// Wi-Fi or Ethernet and only for the latest connect, and the best-location
// gate cancelling a running test.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/services/preferences_store.h"
#include "app/services/quality/speed_test_scheduler.h"
#include "app/services/shared_preferences.h"
#include "app/services/speed_recovery.h"
#include "app/services/speed_test_gate.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"

namespace tolvan::services {
namespace {

using nlohmann::json;
using async::waitFor;
using namespace std::chrono_literals;

TEST(SpeedSampling, BucketsAndStoredSettings) {
  EXPECT_EQ(TelemetrySampling::bucket(QStringLiteral("abc")), 17);
  EXPECT_FALSE(TelemetrySampling::includes(QStringLiteral("abc"), 17));
  EXPECT_TRUE(TelemetrySampling::includes(QStringLiteral("abc"), 18));
  EXPECT_FALSE(TelemetrySampling::includes(QStringLiteral("abc"), 0));

  const std::vector<std::pair<std::optional<QString>, QString>> stored = {
      {QStringLiteral("1:250"), QStringLiteral("1:100")}, {QStringLiteral("1:25"), QStringLiteral("1:25")},
      {QStringLiteral("1:25:0"), QStringLiteral("0:0")},  {QStringLiteral("true:25"), QStringLiteral("0:0")},
      {QStringLiteral("1:"), QStringLiteral("0:0")},      {QStringLiteral("1:x"), QStringLiteral("0:0")},
      {std::nullopt, QStringLiteral("0:0")}};
  for (const auto& [text, decoded] : stored)
    EXPECT_EQ(AutoSpeedTestConfig::decode(text).encode(), decoded) << text.value_or("-").toStdString();

  EXPECT_EQ(AutoSpeedTestConfig::parse(
                json{{"data", {{"auto_speed_test", {{"enabled", true}, {"sample_pct", 12.5}}}}}})
                .encode(),
            "1:13");
  EXPECT_EQ(AutoSpeedTestConfig::parse(
                json{{"auto_speed_test", {{"enabled", "true"}, {"sample_pct", 50}}}})
                .encode(),
            "0:0");
}

TEST(SpeedSampling, MeasurementRequestsKeepTheFirstThreeThatCount) {
  const auto request = [](json id, std::string kind = "speed_test",
                          std::string expires = "2026-06-10T13:00:00Z") {
    return json{{"kind", kind}, {"id", id}, {"expires_at", expires}};
  };
  json requests = json::array({request(0), request(1, "trace"), request(2, "speed_test", "soon"),
                               request(3), request(4), request(5), request(6)});
  requests[3]["service_id"] = 101;
  const auto parsed = MeasurementRequest::parseBody(json{{"data", {{"requests", requests}}}});
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].id, 3);
  EXPECT_EQ(parsed[0].serviceId, 101);
  EXPECT_EQ(parsed[2].id, 5);
  EXPECT_FALSE(parsed[1].serviceId);
}

// A scheduler on a hand-set clock; its runner ends each test at once
// (no region) unless a lease is scripted.
class SpeedScheduler : public ::testing::Test {
 public:
  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    SpeedTestScheduler::Ports p;
    p.fetch = [this]() -> async::Task<std::optional<json>> {
      ++fetches;
      co_return reply;
    };
    p.network = [this]() -> async::Task<QString> { co_return network; };
    p.liveTunnel = [this]() -> std::optional<LiveTunnel> {
      return LiveTunnel{QStringLiteral("tolvan-orvix"), liveService};
    };
    p.liveTunnelUp = [this](const QString& id) { return id == liveService; };
    p.cachedRegion = [this](QString) -> async::Task<std::optional<QString>> { co_return region; };
    p.cachedAutoAllowed = [](QString) -> async::Task<bool> { co_return true; };
    p.deviceHash = []() -> async::Task<QString> { co_return QStringLiteral("abc"); };
    p.clock = [this] { return clock; };
    p.delay = [this](std::chrono::milliseconds d) -> async::Task<> {
      delays.push_back(d);
      if (!holdDelays) co_return;
      auto gate = async::Completer<>::create();
      delayGates.push_back(gate);
      co_await *gate;
    };
    p.random = [](int, int highest) { return highest; };
    p.signedIn = [] { return true; };
    p.accountKey = [this] { return accountKey; };

    SpeedTestRunner::Ports r;
    r.deviceId = []() -> async::Task<QString> { co_return QString(32, QLatin1Char('a')); };
    r.monotonicMs = [] { return qint64{0}; };
    r.sleep = [this](std::chrono::milliseconds) -> async::Task<> {
      if (sleepGate) co_await *sleepGate;
    };
    r.captureScope = [] { return ScopePtr(); };
    r.reserve = [this](QString, QString, std::shared_ptr<http::CancelToken>, ScopePtr,
                       std::function<bool()>) -> async::Task<json> {
      ++leases;
      if (leaseGate) co_await *leaseGate;
      throw SpeedRecoveryFailure(QStringLiteral("busy"));
    };
    r.release = [](QString, QString, ScopePtr) -> async::Task<void> { co_return; };
    r.hasTime = [](qint64) { return true; };
    r.record = [this](SpeedTestRunner::Json props) -> async::Task<> {
      runs.push_back(std::move(props));
      co_return;
    };
    scheduler = std::make_unique<SpeedTestScheduler>(std::move(p),
                                                     std::make_unique<SpeedTestRunner>(std::move(r)));
  }
  json requests(std::vector<std::pair<int, std::optional<int>>> ids) {
    json list = json::array();
    for (const auto& [id, service] : ids) {
      json r{{"kind", "speed_test"}, {"id", id}, {"expires_at", "2026-06-20T00:00:00Z"}};
      if (service) r["service_id"] = *service;
      list.push_back(r);
    }
    return json{{"data", {{"requests", list}, {"auto_speed_test", {{"enabled", true}, {"sample_pct", 100}}}}}};
  }
  void advance(qint64 seconds) { clock = clock.addSecs(seconds); }

  std::unique_ptr<SpeedTestScheduler> scheduler;
  QDateTime clock{QDate(2026, 6, 10), QTime(12, 0, 0), Qt::UTC};
  std::optional<json> reply;
  int fetches = 0;
  int leases = 0;
  QString network = QStringLiteral("cellular");
  QString liveService = QStringLiteral("101");
  std::optional<QString> region;
  QString accountKey = QStringLiteral("a2V5");
  std::vector<std::chrono::milliseconds> delays;
  bool holdDelays = false;  // each delay then waits for its own gate
  std::vector<std::shared_ptr<async::Completer<>>> delayGates;
  std::shared_ptr<async::Completer<>> leaseGate;
  std::shared_ptr<async::Completer<>> sleepGate;  // the runner's waits; never ends when set
  std::vector<SpeedTestRunner::Json> runs;
};

TEST_F(SpeedScheduler, AgentRunsAtMostThreeADayWithPollsSpacedByFifteenMinutes) {
  reply = requests({{1, std::nullopt}, {2, 202}, {3, std::nullopt}});
  auto first = waitFor(scheduler->pollAndRun());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["request_id"], 1);
  EXPECT_EQ((*first)["trigger"], "agent");
  EXPECT_EQ((*first)["result"], "no_lease") << "no region";
  // Ten minutes on: the pending list, without a fetch; request 2 waits for its service.
  advance(600);
  auto second = waitFor(scheduler->pollAndRun());
  EXPECT_EQ(fetches, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["request_id"], 3);
  EXPECT_FALSE(waitFor(scheduler->pollAndRun())) << "only 202's request is left";
  liveService = QStringLiteral("202");
  ASSERT_TRUE(waitFor(scheduler->pollAndRun()));
  // The fourth within 24 h waits until the oldest run is a day old.
  reply = requests({{4, std::nullopt}});
  advance(900);
  EXPECT_FALSE(waitFor(scheduler->pollAndRun()));
  EXPECT_EQ(fetches, 2);
  advance(86'400 - 1'500);
  const auto fourth = waitFor(scheduler->pollAndRun());
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)["request_id"], 4);
  EXPECT_EQ(runs.size(), 4u);
}

TEST_F(SpeedScheduler, AutomaticTestsOnlyOnWideNetworksOnceADayForTheLatestConnect) {
  reply = json{{"data", {{"auto_speed_test", {{"enabled", true}, {"sample_pct", 100}}}}}};
  waitFor(scheduler->handleConnected(QStringLiteral("101"), QStringLiteral("tolvan-orvix")));
  EXPECT_TRUE(runs.empty()) << "cellular";
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0], 600'000ms) << "60 s plus at most 540 s";

  network = QStringLiteral("ethernet");
  waitFor(scheduler->handleConnected(QStringLiteral("101"), QStringLiteral("tolvan-orvix")));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["trigger"], "auto");
  EXPECT_EQ(runs[0]["network"], "ethernet");
  // Once a day: the next connect arms nothing.
  delays.clear();
  advance(3'600);
  waitFor(scheduler->handleConnected(QStringLiteral("101"), QStringLiteral("tolvan-orvix")));
  EXPECT_TRUE(delays.empty());
  EXPECT_EQ(runs.size(), 1u);

  // A day later: a reconnect while the first connect's delay runs makes it stale.
  advance(86'400);
  holdDelays = true;
  auto stale = scheduler->handleConnected(QStringLiteral("101"), QStringLiteral("tolvan-orvix"));
  for (int i = 0; i < 1000 && delayGates.empty(); ++i) QCoreApplication::processEvents();
  auto latest = scheduler->handleConnected(QStringLiteral("101"), QStringLiteral("tolvan-orvix"));
  for (int i = 0; i < 1000 && delayGates.size() < 2; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(delayGates.size(), 2u);
  for (const auto& gate : delayGates) gate->complete();
  waitFor(std::move(stale));
  waitFor(std::move(latest));
  EXPECT_EQ(runs.size(), 2u) << "only the latest connect's test";
}

TEST_F(SpeedScheduler, TheBestLocationGateCancelsARunningTestAndHoldsTheNext) {
  region = QStringLiteral("fra");
  leaseGate = async::Completer<>::create();
  sleepGate = async::Completer<>::create();
  reply = requests({{1, std::nullopt}, {2, std::nullopt}});
  SpeedTestGate::cancelScheduled = [this] { scheduler->cancel(); };
  auto running = scheduler->pollAndRun();
  for (int i = 0; i < 1000 && leases == 0; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(leases, 1);
  SpeedTestGate::enterBestLocation();
  leaseGate->complete();
  const auto cancelled = waitFor(std::move(running));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["result"], "aborted");
  EXPECT_EQ((*cancelled)["reason"], "cancelled");
  EXPECT_FALSE(waitFor(scheduler->pollAndRun())) << "held while the best-location test runs";
  SpeedTestGate::leaveBestLocation();
  leaseGate.reset();
  EXPECT_TRUE(waitFor(scheduler->pollAndRun()));
  SpeedTestGate::cancelScheduled = nullptr;
}

}  // namespace
}  // namespace tolvan::services
