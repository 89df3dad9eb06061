// The events the pipeline builds itself: request traces (ids, roll-ups,
// in-flight reports, failure series), the scrub of free text, the quality
// props, start timing, DNS failures and failed connect reports.

#include <gtest/gtest.h>

#include <netdb.h>
#include <QTemporaryDir>

#include "app/services/client_diagnostics.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/quality/app_start_timing.h"
#include "app/services/quality/dns_failure_reporter.h"
#include "app/services/quality/quality_props.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/vpn_diagnostics.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::recordedEvents;

// Runs the event-building code on hand-moved clocks and reads back what it recorded, by name and
// in recording order. The Telemetry fixture clears the recorded events before each test and gives
// it a journal folder of its own and two time sources: monotonic, a plain number that request
// tracing reads, and clock, which the start-timing and lookup tests advance. Traced requests are
// started and finished by direct calls to ClientDiagnostics, with no network behind them.
// FailedConnects adds a running testbed backend, because a failed connect is also posted there.
std::vector<tolvan::testing::RecordedEvent> named(const std::string& name) {
  std::vector<tolvan::testing::RecordedEvent> out;
  for (const auto& e : recordedEvents())
    if (e.name == name) out.push_back(e);
  return out;
}

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    TrialOfferAnalytics::resetForTesting();
    TrialOfferAnalytics::journalFolder = dir.path();
    ClientDiagnostics::clearForTesting();
    // The clock is process-wide and the lambda captures this, so the former one is kept and put
    // back in TearDown; otherwise later code would call into a destroyed fixture.
    savedClock = ClientDiagnostics::monotonicClock();
    ClientDiagnostics::monotonicClock() = [this] { return monotonic; };
    tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    // Comes first, so the recorder has finished its work before its clock, its state and its
    // folder are taken away. The folder itself is deleted right after this, with the member dir.
    async::waitFor(TrialOfferAnalytics::settle());
    ClientDiagnostics::monotonicClock() = savedClock;
    ClientDiagnostics::clearForTesting();
    TrialOfferAnalytics::resetForTesting();
    TrialOfferAnalytics::journalFolder.clear();
  }
  // Starts a trace and returns its options. Pass the result on to answer() to end the trace; until
  // then the request counts as open and can be reported as in flight by a later start.
  http::RequestOptions request(const char* path, bool background = false) {
    http::RequestOptions r;
    r.method = QStringLiteral("GET");
    r.url = QUrl(QStringLiteral("https://api.example.test") + QLatin1String(path));
    if (background) r.extra.set("diagnostics_background", true);
    ClientDiagnostics::requestStarted(r);
    return r;
  }
  // Ends a trace with a response and no error, whatever the status. A 500 sent this way is still
  // recorded as api_request_failed, so the status decides the event here.
  void answer(http::RequestOptions& r, int status = 200, Json body = Json::object()) {
    http::Response response;
    response.statusCode = status;
    response.data = http::Json::parse(body.dump());
    ClientDiagnostics::requestFinished(r, &response, nullptr);
  }

  QTemporaryDir dir;
  tolvan::testing::ManualTelemetryClock clock;
  // Counted in milliseconds. Only differences matter: elapsed_ms is how far a test moves this
  // between the start and the finish of a request.
  std::int64_t monotonic = 1'000'000;
  std::function<std::int64_t()> savedClock;
};

TEST_F(Telemetry, RequestsCarryTheirIdAndTheAttemptIdAndTheEndpointHidesIds) {
  // The attempt id covers requests started inside the callback, whose result attempt() hands back.
  // The next request starts outside it and must carry no attempt header.
  http::RequestOptions r =
      ClientDiagnostics::attempt("attempt-7", [&] { return request("/services/123/renew"); });
  EXPECT_TRUE(r.headers.value("X-Client-Request-ID"));
  EXPECT_EQ(r.headers.value("X-Client-Attempt-ID"), QStringLiteral("attempt-7"));
  http::RequestOptions outside = request("/services/active");
  EXPECT_FALSE(outside.headers.contains("X-Client-Attempt-ID"));
  http::RequestOptions upload = request("/events");
  EXPECT_FALSE(upload.headers.contains("X-Client-Request-ID")) << "uploads are not traced";

  // A numeric segment becomes :param, and so does the empty one behind a trailing slash, so calls
  // for different services share one endpoint name. A URL without a path gives a single slash.
  EXPECT_EQ(ClientDiagnostics::endpoint(QUrl("https://h/api/services/123/renew")),
            "/api/services/:param/renew");
  EXPECT_EQ(ClientDiagnostics::endpoint(QUrl("https://h/vpn/")), "/vpn/:param");
  EXPECT_EQ(ClientDiagnostics::endpoint(QUrl("https://h")), "/");
}

TEST_F(Telemetry, QuickBackgroundSuccessesAreRolledUpAndTheRestRecordedSingly) {
  struct Case {
    const char* name;
    bool background;
    std::int64_t elapsed;
    int status;
    bool rolledUp;
  };
  // A roll-up needs a background request, a success and a short time; each of the last three cases
  // breaks one of these. The limit lies between 2,999 and 3,001 ms.
  const std::vector<Case> cases = {
      {"background 2,999 ms", true, 2999, 200, true},
      {"background 3,001 ms", true, 3001, 200, false},
      {"foreground 10 ms", false, 10, 200, false},
      {"background failure", true, 10, 500, false},
  };
  for (const Case& c : cases) {
    tolvan::testing::clearRecordedEvents();
    http::RequestOptions r = request("/services/active", c.background);
    monotonic += c.elapsed;
    answer(r, c.status);
    // Read before the flush below, because the roll-up is recorded under the same name,
    // api_request_finished, and would be counted as a single.
    const auto singles = named(c.status < 400 ? "api_request_finished" : "api_request_failed");
    EXPECT_EQ(singles.size(), c.rolledUp ? 0u : 1u) << c.name;
    if (!singles.empty()) {
      EXPECT_EQ(singles[0].properties["elapsed_ms"], c.elapsed) << c.name;
    }
    // Hardly any time has passed on the clock, so the roll-up has to be asked for outright; the
    // first case would otherwise have nothing to show yet.
    ClientDiagnostics::flushRequestRollup(true);
    const auto rolled = named("api_request_finished");
    // The failure case leaves no finished event, so the list is checked before back() is used. A
    // single record may lack the aggregated key, which then counts as false.
    const bool aggregated = !rolled.empty() && rolled.back().properties.value("aggregated", false);
    EXPECT_EQ(aggregated, c.rolledUp) << c.name;
  }
}

TEST_F(Telemetry, TheRollUpReportsCountsAndTheLowerMedianAfterTenMinutes) {
  // With four samples the middle falls between 20 and 30. The lower one is reported, so the median
  // is 20 and not 25.
  for (std::int64_t elapsed : {10, 20, 30, 40}) {
    http::RequestOptions r = request("/services/active", true);
    monotonic += elapsed;
    answer(r);
  }
  EXPECT_TRUE(named("api_request_finished").empty());
  // The ten minutes are over whether they are counted from the first sample or from the last.
  monotonic += 600'000;
  http::RequestOptions next = request("/locations");  // any start checks the window
  const auto rolled = named("api_request_finished");
  ASSERT_EQ(rolled.size(), 1u);
  const Json& p = rolled[0].properties;
  EXPECT_EQ(p["occurrence_count"], 4);
  EXPECT_EQ(p["elapsed_p50_ms"], 20);
  EXPECT_EQ(p["elapsed_max_ms"], 40);
  EXPECT_EQ(p["operation"], "/services/active");
  EXPECT_EQ(p["aggregated"], true);
}

TEST_F(Telemetry, ARequestOpenTenSecondsIsReportedInFlightOnceThenRecordedSingly) {
  http::RequestOptions slow = request("/services/active", true);
  // At 9,999 ms the start of another request finds the slow one still too young. One millisecond
  // later the next start reports it, with an age of 10,000 ms.
  monotonic += 9'999;
  http::RequestOptions other = request("/locations");
  EXPECT_TRUE(named("api_request_started").empty());
  monotonic += 1;
  http::RequestOptions third = request("/locations");
  // At 15,000 ms a further start must not report the slow request again. The two earlier
  // /locations requests are then about five seconds old, too young for a report of their own.
  monotonic += 5'000;
  http::RequestOptions fourth = request("/locations");
  const auto started = named("api_request_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].properties["state"], "in_flight");
  EXPECT_EQ(started[0].properties["elapsed_ms"], 10'000);
  answer(slow);
  EXPECT_EQ(named("api_request_finished").size(), 1u) << "reported in flight: never rolled up";
}

TEST_F(Telemetry, BackgroundNetworkFailuresOfOneScopeBecomeASeries) {
  // Ends a background request without a response. ECONNREFUSED says that the host was found but
  // turned the connection down, which is why no dns_failure may follow.
  auto fail = [&] {
    http::RequestOptions r = request("/services/active", true);
    const auto options = std::make_shared<http::RequestOptions>(r);
    http::HttpError e(http::ErrorKind::connectionError, QStringLiteral("refused"), options,
                      http::SocketCause{QStringLiteral("Connection refused"), ECONNREFUSED});
    ClientDiagnostics::requestFinished(r, nullptr, &e);
  };
  for (int i = 0; i < 3; ++i) fail();
  // The first failure is recorded at once; the two after it are held back and counted.
  EXPECT_EQ(named("api_request_failed").size(), 1u);
  http::RequestOptions ok = request("/locations");
  answer(ok, 500);  // any status ends the series
  const auto failed = named("api_request_failed");
  ASSERT_EQ(failed.size(), 3u);  // the first, the series, the 500
  // Two and not three, since the first failure went out on its own. The series stands before the
  // 500 in the list, so the answer that ends it is recorded after it.
  EXPECT_EQ(failed[1].properties["occurrence_count"], 2);
  EXPECT_EQ(failed[1].properties["source"], "network_series");
  EXPECT_TRUE(named("dns_failure").empty()) << "a refused connection is no lookup failure";
}

TEST_F(Telemetry, ScrubRedactsSecretsInEveryForm) {
  struct Case {
    QString text;
    QString scrubbed;
  };
  // The near misses mark the limits. A long run is redacted from 24 characters on if it holds a
  // digit: the one ending in w1 has 24 and goes, the one ending in v1 has 23 and stays, and 30
  // letters without a digit stay too. A plain key comes back with an equals sign even where it had
  // a colon, while the JSON form keeps its quotes and colon.
  const std::vector<Case> cases = {
      {"nothing secret here", "nothing secret here"},
      {"mail me at a.b+c@example.org now", "mail me at <email> now"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"key: value", "key=<redacted>"},
      {"password = hunter2 ok", "password=<redacted> ok"},
      {"access_token=opaque-1&x=1", "access_token=<redacted>&x=1"},
      {R"({"token":"opaque-2"})", R"({"token":"<redacted>"})"},
      {"run abcdefghijklmnopqrstuvwxyzabcd end", "run abcdefghijklmnopqrstuvwxyzabcd end"},
      {"run abcdefghijklmnopqrstuvw1 end", "run <redacted> end"},
      {"run abcdefghijklmnopqrstuv1 end", "run abcdefghijklmnopqrstuv1 end"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::ConnectionEvents::scrub(c.text), c.scrubbed) << c.text.toStdString();
  // This goes further than the cases above: a URL is replaced whole, with its query, and an IPv4
  // address gets a mark of its own.
  EXPECT_EQ(ClientDiagnostics::text(QStringLiteral("see https://x.test/a?b=1 from 10.1.2.3")),
            QStringLiteral("see <url> from <ip>"));
  // The second argument caps the length of the result: 300 letters come back as 120.
  EXPECT_EQ(ClientDiagnostics::text(QString(300, u'a'), 120).size(), 120);
}

TEST_F(Telemetry, QualityPropsKeepOnlySmallWellFormedValues) {
  // Dropped are null, a negative number, an array, a string of 41 characters, one with a space,
  // the address-like e and j, the dotted os_version and the too large 1e13. The million million in
  // m is still kept, and 2.346 is rounded to 2.35.
  const Json in{{"a", nullptr},
                {"b", -1},
                {"c", 2.346},
                {"d", "ok_1"},
                {"e", "1.2.3.4"},
                {"f", true},
                {"g", {1, 2}},
                {"os_version", "10.0.22631"},
                {"h", std::string(41, 'a')},
                {"i", "has space"},
                {"j", "fe80:1"},
                {"k", "tolvan-orvix"},
                {"l", 1e13},
                {"m", 1'000'000'000'000LL}};
  const Json out = app::QualityProps::clean(in);
  // Json keeps its keys in insertion order and compares them in that order, so the kept values
  // must also come out in the order they went in.
  EXPECT_EQ(out, (Json{{"c", 2.35},
                       {"d", "ok_1"},
                       {"f", true},
                       {"k", "tolvan-orvix"},
                       {"m", 1'000'000'000'000LL}}));
  // The whole text must be a number above zero: 12a does not pass as 12, and zero and negative
  // numbers give no id.
  EXPECT_EQ(app::QualityProps::serviceId("12"), 12);
  for (const char* bad : {"0", "-4", "12a"}) EXPECT_FALSE(app::QualityProps::serviceId(bad)) << bad;
}

TEST_F(Telemetry, StartTimingIsSentOnceWithTheMarksItHas) {
  // The timing is process-wide state, so it is reset here and again at the end, to keep this start
  // apart from those of other tests.
  app::AppStartTiming::resetForTesting();
  app::AppStartTiming::hasIpv6() = []() -> async::Task<bool> { co_return false; };
  app::AppStartTiming::begin();
  // Counted from begin(), the run reaches afterRunApp at 120 ms, the first frame at 200 ms and the
  // first API success at 500 ms. These are the three times expected in the event.
  clock.advance(120ms);
  std::function<void()> frame;
  // Keeps the frame callback instead of running it, so the test decides when the first frame is
  // drawn.
  app::AppStartTiming::afterRunApp([&](std::function<void()> f) { frame = std::move(f); });
  clock.advance(80ms);
  // The first frame is also logged: start-up benchmarks wait for that line.
  static QStringList lines;
  // The list is static because Qt takes the message handler as a plain function pointer, and a
  // lambda that captures cannot become one. It therefore outlives a run of this test and has to be
  // emptied.
  lines.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { lines << text; });
  frame();
  qInstallMessageHandler(previous);
  EXPECT_TRUE(lines.contains(QStringLiteral("[STARTUP] first frame after 200 ms")))
      << lines.join(u'\n').toStdString();
  app::AppStartTiming::observeApi(false);
  app::AppStartTiming::observeApi(false);
  clock.advance(300ms);
  app::AppStartTiming::observeApi(true);
  app::AppStartTiming::observeApi(false);  // after the first success nothing changes
  clock.advance(60'000ms);                 // the home screen never got its services
  // Without a home mark the event goes out once the wait is over. The IPv6 answer comes from a
  // coroutine, so the event is waited for and not read at once.
  ASSERT_TRUE(tolvan::testing::spinUntil([] { return !named("app_start_timing").empty(); }));
  // Too late to count: the event has gone, and this mark must not send a second one.
  app::AppStartTiming::markHomeReady();
  EXPECT_EQ(named("app_start_timing").size(), 1u);
  const Json p = named("app_start_timing")[0].properties;
  EXPECT_EQ(p["startup_ms"], 120);
  EXPECT_EQ(p["first_frame_ms"], 200);
  EXPECT_EQ(p["api_wait_ms"], 500);
  // The two failures before the success; the one after it is not counted.
  EXPECT_EQ(p["api_retries"], 2);
  EXPECT_FALSE(p.contains("home_ready_ms"));
  EXPECT_EQ(p["device_class"], "desktop");
  EXPECT_EQ(p["has_ipv6"], false);
  EXPECT_EQ(p["cold"], true);
  EXPECT_EQ(app::AppStartTiming::osVersion("Windows 10.0 (Build 19045)"), QStringLiteral("10.0"));
  EXPECT_EQ(app::AppStartTiming::osVersion("6.3 (Build 123)"), QStringLiteral("6.3.123"));
  // A text without a version number gives none, while the text of the platform the test runs on
  // must give one.
  EXPECT_FALSE(app::AppStartTiming::osVersion("Linux"));
  EXPECT_TRUE(app::AppStartTiming::osVersion(app::AppStartTiming::platformVersionText()));
  app::AppStartTiming::resetForTesting();
}

TEST_F(Telemetry, DnsFailuresAreReportedAtMostEveryFiveMinutesWithTheirCount) {
  app::DnsFailureReporter::resetForTesting();
  // There is no error code here, so the message has to identify the lookup failure, and its rcode
  // is reported as unknown.
  const http::SocketCause lookup{QStringLiteral("Failed host lookup: 'api'"), std::nullopt};
  auto failLookup = [&] {
    http::HttpError e(http::ErrorKind::connectionError, lookup.message, nullptr, lookup);
    app::DnsFailureReporter::observe(&e);
  };
  failLookup();
  // The first failure is reported at once with a count of 1. The two at 60 s fall inside the five
  // minutes and are held; the one at 360 s is reported with them, which makes 3.
  clock.advance(60s);
  failLookup();
  failLookup();
  clock.advance(300s);
  failLookup();
  const auto reports = named("dns_failure");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].properties["count"], 1);
  EXPECT_EQ(reports[0].properties["rcode"], "unknown");
  EXPECT_EQ(reports[1].properties["count"], 3);
  EXPECT_EQ(app::DnsFailureReporter::rcode(http::SocketCause{QString(), EAI_NONAME}), "nxdomain");
  EXPECT_EQ(app::DnsFailureReporter::rcode(http::SocketCause{QString(), EAI_AGAIN}),
            "temp_failure");
}

TEST_F(Telemetry, NetworkTypesAndAttemptIds) {
  struct Case {
    QStringList names;
    const char* type;
  };
  // With several interfaces, Wi-Fi and cellular each win over Ethernet. Tunnels and the loopback
  // do not count, so a list of nothing else is unknown.
  const std::vector<Case> cases = {
      {{"Ethernet", "Wi-Fi", "wg0"}, "wifi"},  {{"Ethernet 2"}, "ethernet"},
      {{"TolvanVPN ORVIX"}, "unknown"},        {{"enp3s0", "wlp2s0"}, "wifi"},
      {{"eth0", "wwan0"}, "cellular"},         {{"tun0", "lo"}, "unknown"},
      {{"enp3s0", "wwp0s20f0u6"}, "cellular"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::VpnDiagnostics::classifyNetworkType(c.names), c.type)
        << c.names.join(',').toStdString();
  const std::string a = app::VpnDiagnostics::newAttemptId();
  const std::string b = app::VpnDiagnostics::newAttemptId();
  EXPECT_NE(a, b);
  // The text form of a random UUID: the character at 14 is the version, 4, and the one at 19 is
  // the variant, one of 8, 9, a and b. The length is asserted first because both are read by
  // index.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

// One backend serves the whole suite, while the set-up of Telemetry still runs for each test. Its
// log therefore carries over and must be cleared by the test that reads it.
class FailedConnects : public Telemetry {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(FailedConnects, AFailedConnectIsReportedOnceAndAGoodOneNotAtAll) {
  tolvan::testing::ApiBaseOverride api({backend_->base()});
  tolvan::testing::ApiBaseOverride::signIn(backend_->session());
  // Stands in for the interfaces of the machine, so that network_type comes out as ethernet
  // wherever the test runs.
  app::VpnDiagnostics::interfaceNames() = [] { return QStringList{"eth0"}; };
  struct Case {
    app::VpnBridgeOutcome outcome;
    const char* serviceId;
    std::optional<std::string> detail;
    const char* reported;  // none: no report
  };
  // The timed-out case has an empty detail, which must leave error_text out of the report. The
  // errored one has a text with a token in it, which must arrive scrubbed.
  const std::vector<Case> cases = {
      {app::VpnBridgeOutcome::started, "12", std::nullopt, nullptr},
      {app::VpnBridgeOutcome::timedOut, "12", std::string(), "no_handshake"},
      {app::VpnBridgeOutcome::errored, "abc", std::string("engine said token=s3cr3t-value"),
       "error"},
  };
  for (const Case& c : cases) {
    backend_->clearLog();
    tolvan::testing::clearRecordedEvents();
    app::VpnDiagnostics::Attempt a;
    // The scope and the owner are captured after the sign-in above, so the attempt belongs to the
    // signed-in account.
    a.scope = MyAPI::captureAccountRequestScope();
    a.attemptId = app::VpnDiagnostics::newAttemptId();
    a.outcome = c.outcome;
    a.owner = MyAPI::trialAnalyticsOwner();
    a.port = 22;
    a.detail = c.detail;
    a.protocol = "orvix";
    a.serviceId = c.serviceId;
    // The wait covers the post as well, so the backend's log can be read straight after it.
    async::waitFor(app::VpnDiagnostics::observeAttempt(a));
    std::vector<Json> posted;
    for (const auto& e : backend_->log())
      if (e["path"] == "/vpn/diagnostics")
        posted.push_back(Json::parse(e["body"].get<std::string>()));
    if (!c.reported) {
      EXPECT_TRUE(posted.empty());
      EXPECT_TRUE(named("tunnel_dead").empty());
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << c.reported;
    // A failure leaves two traces, the report posted to the backend and an event in the recorder.
    ASSERT_EQ(named("tunnel_dead").size(), 1u);
    const Json& r = posted[0];
    EXPECT_EQ(r["outcome"], c.reported);
    EXPECT_EQ(r["network_type"], "ethernet");
    EXPECT_EQ(r["platform"], "windows");
    EXPECT_EQ(r["endpoint_port"], 22);
    // An id that is a number is sent as a number; one like abc goes as its text.
    if (std::string(c.serviceId) == "12") {
      EXPECT_EQ(r["service_id"], 12);
      EXPECT_FALSE(r.contains("error_text"));
    } else {
      EXPECT_EQ(r["service_id"], "abc");
      EXPECT_EQ(r["error_text"], "engine said token=<redacted>");
    }
  }
  // The interface source and the token are process-wide; a token left behind would have later
  // tests start signed in.
  app::VpnDiagnostics::interfaceNames() = [] { return QStringList(); };
  MyAPI::accessToken.reset();
}

}  // namespace
}  // namespace tolvan::services
