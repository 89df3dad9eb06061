// The download probe against the testbed backend's leases and two real
// measurement points (HTTPS on loopback addresses of their own, port 19443,
// self-signed): rate, retry on an alternative lease, refused grants and
// answers, cancellation and a release that fails.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include "app/features/best_location/https_download_probe.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/speed_test_gate.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::best_location {
namespace {

using namespace std::chrono;
using async::waitFor;
using services::AppActionEvents;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

std::vector<std::string> gLogLines;
// Qt's message handler is a plain function pointer and cannot carry state, so the captured lines
// go into a global.
void keepLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  gLogLines.push_back(text.toStdString());
}

// One call of the probe's progress callback, kept so that the order and spacing of reports can be
// checked afterwards.
struct Progress {
  DownloadStage stage;
  std::int64_t bytes;
  microseconds elapsed;
};

// The backend and its two points are started once and shared by the whole suite, so `SetUp` has to
// undo what an earlier test left in them. The points' download logs are not cleared there, which
// is why tests compare log sizes before and after a measurement.
class DownloadProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestbedBackend::Options options;
    options.speedPoints = {"auto", "auto"};
    backend_ = new TestbedBackend(options);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend().base()}, ApiBaseOverride::memorySessions(dir.path()));
    MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> {
      co_return QStringLiteral("0f3c2a9e-5d1b-4c7a-9e2f-8a6b4c3d2e1f");
    };
    // Recovery data is kept in memory and made anew for each test, so a release left pending by
    // one test cannot carry over into another.
    MyAPI::setSpeedRecoveryStoreForTesting(std::make_shared<sys::MemorySecureStore>());
    backend().clearLog();
    backend().clearFaults();
    // An empty object puts a point back to its normal behaviour. Without this, a stall or rate
    // limit set by one test would distort the next.
    for (int point : {0, 1}) setSwitches(point, Json::object());
    backend().call("POST", "/_testbed/speed-points", {{"same_url", false}});
    ::tolvan::testing::clearRecordedEvents();
    // Signing in has to follow the creation of `api`, which directs requests to the backend that
    // issued this session.
    ApiBaseOverride::signIn(backend().session());
    gLogLines.clear();
    // Installed last, so that `gLogLines` holds what the test itself logs and not the preparation
    // above.
    previousHandler = qInstallMessageHandler(keepLog);
  }
  void TearDown() override {
    // The handler is process-wide, so the earlier one has to be put back before other suites log.
    qInstallMessageHandler(previousHandler);
    MyAPI::setSpeedRecoveryStoreForTesting(nullptr);
    MyAPI::deviceIdForLoginApproval = nullptr;
    api.reset();
  }

  static TestbedBackend& backend() { return *backend_; }
  static void setSwitches(int point, Json switches) {
    backend().call("POST", "/_testbed/speed-points",
                   {{"point", point}, {"switches", std::move(switches)}});
  }
  static Json points() { return backend().call("GET", "/_testbed/speed-points"); }
  // Counts the leases the backend still holds for the account, so a release counts only once it
  // has arrived there.
  static size_t openLeases() { return backend().account()["speed_leases"].size(); }
  // Lists the parsed bodies of the requests for a lease, in order. Releases go to another path and
  // are not included, so the size tells how many points were asked for.
  std::vector<Json> leaseRequests() {
    std::vector<Json> out;
    for (const auto& e : backend().log())
      if (e["path"] == "/speed-check/recoverable-lease-v1" && e["method"] == "POST")
        out.push_back(Json::parse(e["body"].get<std::string>()));
    return out;
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == "download_speed_measurement") out.push_back(e.properties);
    return out;
  }
  static models::VpnPackage package() {
    models::VpnPackage p;
    p.id = "p-fra";
    p.location = "fra";
    return p;
  }
  // Runs one measurement to its end. `seen` may be null when a test has no interest in progress.
  DownloadMeasurement measure(HttpsDownloadProbe& probe, std::vector<Progress>* seen = nullptr) {
    return waitFor(
        probe.measure(package(), [seen](DownloadStage s, std::int64_t b, microseconds t) {
          if (seen) seen->push_back({s, b, t});
        }));
  }
  // No lease token in any event or log line.
  void expectNoTokenShown() {
    // The tokens are taken from the bodies of the release requests, so this check needs a
    // measurement that has already given its lease back.
    std::vector<std::string> tokens;
    for (const auto& e : backend().log())
      if (e["path"] == "/speed-check/lease") {
        // With exceptions turned off, an empty or malformed body gives a discarded value, which
        // fails `is_object` and is skipped.
        const Json body = Json::parse(e["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && body.contains("token")) tokens.push_back(body["token"]);
      }
    // Without a token the loops below would pass having compared nothing.
    ASSERT_FALSE(tokens.empty()) << "no lease was given back";
    for (const std::string& token : tokens) {
      for (const auto& line : gLogLines) EXPECT_EQ(line.find(token), std::string::npos) << line;
      for (const auto& e : ::tolvan::testing::recordedActions())
        EXPECT_EQ(e.properties.dump().find(token), std::string::npos) << e.properties.dump();
    }
  }

  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  QtMessageHandler previousHandler = nullptr;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(DownloadProbeTest, MeasuresTheSetRateWithAWarmUpAndSparseProgress) {
  setSwitches(0, {{"rate_mbps", 100}});
  HttpsDownloadProbe probe;
  std::vector<Progress> seen;
  // The points' logs hold the earlier cases' downloads too.
  const size_t before = points()[0]["log"].size();
  const size_t secondBefore = points()[1]["log"].size();
  const DownloadMeasurement m = measure(probe, &seen);
  ASSERT_FALSE(m.error) << *m.error;
  ASSERT_TRUE(m.mbps());
  EXPECT_NEAR(*m.mbps(), 100.0, 10.0);
  // Only the timed transfer counts towards the result; the warm-up's 2097152 bytes are left out.
  EXPECT_EQ(m.bytes, HttpsDownloadProbe::timedBytes);

  const Json log = points()[0]["log"];
  // One measurement makes two requests, the warm-up and then the timed transfer. Together they ask
  // for 2097152 + 65011712 = 67108864 bytes, which is 64 MiB.
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before]["target"], "/download?bytes=2097152");
  EXPECT_EQ(log[before + 1]["target"], "/download?bytes=65011712");
  EXPECT_EQ(points()[1]["log"].size(), secondBefore);

  // Five is the least that covers waiting, warming, the start of the download at zero bytes, one
  // report during it and the release.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].stage, DownloadStage::waiting);
  EXPECT_EQ(seen[1].stage, DownloadStage::warming);
  EXPECT_EQ(seen[2].stage, DownloadStage::downloading);
  EXPECT_EQ(seen[2].bytes, 0);
  EXPECT_EQ(seen.back().stage, DownloadStage::releasing);
  EXPECT_EQ(seen.back().bytes, m.bytes);
  microseconds last{0};
  // Starts after the zero-byte report and stops before the releasing one. `last` begins at zero,
  // so the first report too must come at least 150 ms into the transfer.
  for (size_t i = 3; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].stage, DownloadStage::downloading);
    EXPECT_GE(seen[i].elapsed - last, microseconds(150'000)) << "report " << i;
    last = seen[i].elapsed;
  }
  EXPECT_EQ(openLeases(), 0u);
  EXPECT_EQ(services::SpeedTestGate::count(), 0);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["result"], "measured");
  EXPECT_EQ(ev[0]["attempt"], 1);
  EXPECT_FALSE(ev[0].contains("reason"));
  expectNoTokenShown();
}

// On a slow link the warm-up reaches the transfer cap: it ends there, and the
// timed transfer still runs and measures the rate.
TEST_F(DownloadProbeTest, AWarmUpLongerThanTheCapEndsAtItAndTheRateIsStillMeasured) {
  setSwitches(0, {{"rate_mbps", 4}});
  HttpsDownloadProbe probe;
  // At 4 Mbit/s, or 500000 bytes a second, the 2097152-byte warm-up would need about 4.2 s, far
  // beyond this cap. The timed transfer gets some 400000 bytes in 800 ms, still enough for a valid
  // rate.
  probe.transferCap = milliseconds(800);
  // The point's log holds the earlier cases' downloads too.
  const size_t before = points()[0]["log"].size();
  const DownloadMeasurement m = measure(probe);
  ASSERT_FALSE(m.error) << *m.error;
  ASSERT_TRUE(m.mbps());
  EXPECT_NEAR(*m.mbps(), 4.0, 1.5);
  // The cap ends the timed transfer early as well, so the rate comes from the bytes that had
  // arrived by then.
  EXPECT_LT(m.bytes, HttpsDownloadProbe::timedBytes);
  const Json log = points()[0]["log"];
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before]["target"], "/download?bytes=2097152");
  EXPECT_EQ(log[before + 1]["target"], "/download?bytes=65011712");
  EXPECT_EQ(openLeases(), 0u);
}

// A point that stalls for longer than the idle limit is replaced once by an
// alternative lease that names the first; the same point again is no second chance.
TEST_F(DownloadProbeTest, StalledPointIsRetriedOnceOnAnAlternativeLease) {
  struct Case {
    bool sameUrl;
    std::optional<std::string> error;
  };
  // With a different second point the retry succeeds. With the same URL the alternative is
  // refused, and the first failure stands as the result.
  for (const Case& c : {Case{false, std::nullopt}, Case{true, "connection_failed"}}) {
    SCOPED_TRACE(c.sameUrl ? "same url" : "second point");
    backend().clearLog();
    ::tolvan::testing::clearRecordedEvents();
    // The stall comes after 1048576 bytes, half of the 2097152-byte warm-up, which is why the
    // failed attempt is reported with the stage "warmup".
    setSwitches(0, {{"stall_after", 1 << 20}, {"stall_ms", 30'000}});
    setSwitches(1, {{"rate_mbps", 400}});
    backend().call("POST", "/_testbed/speed-points", {{"same_url", c.sameUrl}});
    HttpsDownloadProbe probe;
    const DownloadMeasurement m = measure(probe);
    EXPECT_EQ(m.error, c.error);
    if (!c.error) {
      EXPECT_TRUE(m.valid());
    }
    const auto leases = leaseRequests();
    ASSERT_EQ(leases.size(), 2u) << "one alternative, never a third point";
    // The first request names no earlier lease. The second carries the id and token of the lease
    // it replaces, and the id must match the one in the first attempt's event.
    EXPECT_FALSE(leases[0].contains("id"));
    ASSERT_TRUE(leases[1].contains("token"));
    const auto ev = events();
    // Each attempt records its own event, also when the second one fails.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["reason"], "connection_failed");
    EXPECT_EQ(ev[0]["stage"], "warmup");
    EXPECT_EQ(ev[1]["attempt"], 2);
    EXPECT_EQ(leases[1]["id"], ev[0]["lease_id"]);
    EXPECT_EQ(leases[1]["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(leases[1]["token"].get<std::string>().size(), 64u);
    // Both leases must have been given back, the stalled point's as well as the alternative's.
    EXPECT_EQ(openLeases(), 0u);
  }
}

// A point that closes its connection after each answer without saying so:
// the timed transfer goes on a new connection, not to a second point.
TEST_F(DownloadProbeTest, AConnectionThePointClosedAfterTheWarmUpIsMadeAgain) {
  setSwitches(0, {{"keep_alive_s", 0}, {"rate_mbps", 800}});
  HttpsDownloadProbe probe;
  const DownloadMeasurement m = measure(probe);
  EXPECT_TRUE(m.valid()) << m.error.value_or("");
  EXPECT_EQ(m.bytes, HttpsDownloadProbe::timedBytes);
  // A single lease request shows that the new connection went to the same point under the same
  // lease.
  EXPECT_EQ(leaseRequests().size(), 1u);
  EXPECT_EQ(openLeases(), 0u);
}

// Grants that do not name a point as leased, and point answers that cannot be
// measured: "unavailable", and the lease still goes back.
TEST_F(DownloadProbeTest, RefusedGrantsAndAnswersAreUnavailableAndReleased) {
  const std::string url = points()[0]["url"];
  const std::string host = url.substr(8, url.rfind(':') - 8);
  // Each case changes either the grant or the point's answer and leaves the other empty, so a
  // refusal has one cause.
  struct Case {
    std::string name;
    Json grant;
    Json switches;
    size_t downloads;  // requests the point sees
  };
  // The redirect case points at the second point, so its log would grow if the probe followed the
  // redirect.
  const size_t secondPointBefore = points()[1]["log"].size();
  // The two budgets are one byte below and one above 67108864, the sum of both transfers, so only
  // the exact amount is accepted.
  const std::vector<Case> cases = {
      {"path", {{"url", url + "/x"}}, Json::object(), 0},
      {"query", {{"url", url + "?a=1"}}, Json::object(), 0},
      {"host name", {{"url", "https://localhost:19443"}}, Json::object(), 0},
      {"other port", {{"url", "https://" + host + ":19444"}}, Json::object(), 0},
      {"plain http", {{"url", "http://" + host + ":19443"}}, Json::object(), 0},
      {"budget short", {{"max_bytes", 67108863}}, Json::object(), 0},
      {"budget long", {{"max_bytes", 67108865}}, Json::object(), 0},
      {"expired", {{"expires", 1000}}, Json::object(), 0},
      {"another certificate", {{"certificate_pem", "not a certificate"}}, Json::object(), 0},
      {"wrong length", Json::object(), {{"length_delta", 1}}, 1},
      {"encoded", Json::object(), {{"content_encoding", "gzip"}}, 1},
      {"redirect",
       Json::object(),
       {{"redirect", points()[1]["url"].get<std::string>() + "/download?bytes=2097152"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend().clearLog();
    const size_t before = points()[0]["log"].size();
    if (!c.grant.empty()) backend().call("POST", "/_testbed/speed-points", {{"grant", c.grant}});
    // Set in every round, also when empty, so that the switches of the preceding case do not stay
    // in force.
    setSwitches(0, c.switches);
    HttpsDownloadProbe probe;
    const DownloadMeasurement m = measure(probe);
    EXPECT_EQ(m.error, "unavailable");
    // A bad grant is refused before the point is contacted, hence 0 requests. A bad answer is
    // noticed on the warm-up, hence 1, and the timed transfer is not requested.
    EXPECT_EQ(points()[0]["log"].size() - before, c.downloads);
    EXPECT_EQ(openLeases(), 0u);
    EXPECT_EQ(leaseRequests().size(), 1u) << "no alternative for a refused answer";
  }
  EXPECT_EQ(points()[1]["log"].size(), secondPointBefore) << "a redirect is not followed";
}

// Bytes past the promised length never count, and the transfer does not
// end as a measurement.
TEST_F(DownloadProbeTest, ExtraBytesStopTheTransfer) {
  setSwitches(0, {{"extra_bytes", 1 << 20}});
  HttpsDownloadProbe probe;
  const DownloadMeasurement m = measure(probe);
  EXPECT_TRUE(m.error.has_value());
  EXPECT_LE(m.bytes, HttpsDownloadProbe::timedBytes);
  EXPECT_EQ(openLeases(), 0u);
}

TEST_F(DownloadProbeTest, CancelMidTransferReleasesTheLeaseAndASecondMeasureIsRefused) {
  // At 20 Mbit/s the timed transfer would take about 26 s, so the cancel surely falls in the
  // middle of it.
  setSwitches(0, {{"rate_mbps", 20}});
  HttpsDownloadProbe probe;
  std::vector<Progress> seen;
  std::optional<DownloadMeasurement> second;
  auto running = probe.measure(package(), [&](DownloadStage s, std::int64_t b, microseconds t) {
    seen.push_back({s, b, t});
    // The first downloading report has zero bytes, so waiting for more makes sure that data is
    // flowing. `!second` keeps later reports from starting this again once the refusal is in.
    if (s == DownloadStage::downloading && b > 0 && !second) {
      // This waits inside the callback of the running measurement, so the refusal has to come
      // without waiting for that one to finish.
      second = waitFor(probe.measure(package()));
      probe.cancel();
    }
  });
  const DownloadMeasurement m = waitFor(std::move(running));
  EXPECT_EQ(m.error, "cancelled");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, "release_pending");
  EXPECT_EQ(second->bytes, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().stage, DownloadStage::releasing);
  EXPECT_EQ(openLeases(), 0u);
  // The refused call asked for no lease; the one request belongs to the cancelled measurement.
  EXPECT_EQ(leaseRequests().size(), 1u);
  EXPECT_FALSE(probe.busy());
  EXPECT_EQ(services::SpeedTestGate::count(), 0);
}

TEST_F(DownloadProbeTest, FailedReleaseBlocksTheNextMeasurementWithoutALease) {
  // The wrong length makes the measurement fail by itself, but the result reports the failed
  // release instead, since that is what blocks the next call.
  setSwitches(0, {{"length_delta", -1}});
  // Two failures are enough for one release attempt in each of the first two `measure` calls. The
  // third call then finds the route working.
  backend().fault(
      {{"route", "DELETE /speed-check/lease"}, {"mode", "status"}, {"status", 500}, {"times", 2}});
  HttpsDownloadProbe probe;
  EXPECT_EQ(measure(probe).error, "release_pending");
  EXPECT_TRUE(probe.hasPendingRelease());
  EXPECT_EQ(leaseRequests().size(), 1u);

  std::vector<Progress> seen;
  EXPECT_EQ(measure(probe, &seen).error, "release_pending");
  EXPECT_EQ(leaseRequests().size(), 1u) << "no lease while one is pending";
  ASSERT_FALSE(seen.empty());
  // The probe starts by trying the pending release again and does not reach the waiting stage
  // until that has succeeded.
  EXPECT_EQ(seen.front().stage, DownloadStage::releasing);
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // The blocked call is recorded too, with the release as the stage at which it stopped.
  EXPECT_EQ(ev[1]["stage"], "release");

  // Once the release goes through, measuring works again.
  setSwitches(0, {{"rate_mbps", 200}});
  // This call first gives back the old lease and then measures under a new one, so none may be
  // open afterwards.
  EXPECT_FALSE(measure(probe).error);
  EXPECT_FALSE(probe.hasPendingRelease());
  EXPECT_EQ(openLeases(), 0u);
}

}  // namespace
}  // namespace tolvan::best_location
