// The trial API client's call policy against the testbed backend's trial
// API, with the waits and the monotonic clock injected: every wait the
// policy asks for is recorded and moves the clock on at once.

#include <gtest/gtest.h>

#include <QFile>
#include <QTimer>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/events/nopay_events.h"
#include "app/services/nopay_spki.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using tolvan::testing::TestbedBackend;

// The real transport, with transport failures scripted per request and
// B's health answered late. It counts the requests in flight, so that a case
// ends only once its race's losing probes have: a late one would otherwise
// reach the backend in the next case and take a fault queued there.
struct FlakyHttp : NopayHttp {
  NopayHttp& real;
  std::function<std::optional<NopayTransportKind>(const NopayHttpRequest&)> fail;
  std::function<bool(const NopayHttpRequest&)> late;
  int inFlight = 0;
  std::vector<std::shared_ptr<async::Completer<>>> held;
  explicit FlakyHttp(NopayHttp& r) : real(r) {}
  async::Task<NopayHttpResponse> send(NopayHttpRequest request) override {
    ++inFlight;
    struct Leaving {
      int& count;
      ~Leaving() { --count; }
    } leaving{inFlight};
    if (fail)
      if (const auto kind = fail(request)) throw NopayTransportException(*kind);
    if (late && late(request)) {
      auto go = async::Completer<>::create();
      held.push_back(go);
      QTimer::singleShot(3s, qApp, [go] { go->complete(); });
      co_await *go;
    }
    co_return co_await real.send(std::move(request));
  }
  // Lets the held requests go at once and waits until none is left.
  bool settle() {
    for (auto& go : std::exchange(held, {})) go->complete();
    return tolvan::testing::spinUntil([this] { return inFlight == 0; });
  }
};

struct TrialApi : ::testing::Test {
  static inline std::unique_ptr<TestbedBackend> a, b;
  static void SetUpTestSuite() {
    a = std::make_unique<TestbedBackend>();
    b = std::make_unique<TestbedBackend>();
  }
  static void TearDownTestSuite() {
    a.reset();
    b.reset();
  }

  // As in the program, the transport and the clock outlive every call: a
  // race's losing probes run on after the race (each case waits for them).
  struct Shared {
    Micros skew{0};
    std::vector<milliseconds> waits;
    NopayClock clock{[this] { return NopayClock::processStopwatch() + skew; }};
    std::shared_ptr<NopayDoorPins> pins = std::make_shared<NopayDoorPins>();
    NopayClientHttp transport{pins};
    FlakyHttp http{transport};
    std::optional<NopayTrialCredentials> creds;
    std::optional<QString> token;
    NopayDoorList doorList{NopayDoorNames{"tolvanvpn.net", "tolvanvpn.com", {}}};
  };
  static Shared& shared() {
    static Shared* s = new Shared;
    return *s;
  }
  Shared& env = shared();
  Micros& skew = env.skew;
  std::vector<milliseconds>& waits = env.waits;
  NopayClock& clock = env.clock;
  std::shared_ptr<NopayDoorPins>& pins = env.pins;
  FlakyHttp& http = env.http;
  std::optional<NopayTrialCredentials>& creds = env.creds;
  std::optional<QString>& token = env.token;
  NopayDoorList& doorList = env.doorList;
  std::unique_ptr<NopayApi> api;

  QString portOf(const TestbedBackend& t) { return QString::number(t.port()); }
  QString a1() { return "https://127.0.0.1:" + portOf(*a); }
  QString a2() { return "https://localhost:" + portOf(*a); }
  QString b1() { return "https://127.0.0.1:" + portOf(*b); }

  void SetUp() override {
    skew = Micros(0);
    waits.clear();
    creds.reset();
    token.reset();
    http.fail = {};
    pins->replaceFrom({});
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    for (auto* t : {a.get(), b.get()}) {
      t->clearFaults();
      t->clearLog();
      t->patchAccount(
          {{"nopay_need_key", false}, {"nopay_clock_offset_s", 0}, {"nopay_contract", "nopay-1"}});
    }
    // B answers its health late, so that A's two names win every race.
    http.late = [url = b1()](const NopayHttpRequest& r) {
      return r.path == "/health" && r.baseUrl == url;
    };
    makeApi({a1(), a2(), b1(), {}});
  }
  void makeApi(NopayEndpoints::Fixed fixed) {
    api = std::make_unique<NopayApi>(
        http, NopayEndpoints::over(doorList, fixed),
        NopayClientInfo::make("2.3.1+417", "direct", "de", "Linux 6.1"), clock,
        [e = &env] { return e->creds; }, [e = &env] { return e->token; },
        [e = &env](milliseconds ms) -> async::Task<> {
          e->waits.push_back(ms);
          e->skew += ms;
          co_return;
        });
  }
  void TearDown() override {
    api.reset();
    EXPECT_TRUE(http.settle()) << "requests still in flight";
  }

  template <typename T>
  T run(async::Task<T> task) {
    return async::waitFor(std::move(task));
  }
  template <typename T>
  NopayError failure(async::Task<T> task) {
    try {
      async::waitFor(std::move(task));
    } catch (const NopayError& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return NopayError(NopayErrorCode::unknown);
  }
  NopayStartRequest startRequest() {
    NopayStartRequest r;
    r.attemptId = "att-1";
    r.analyticsDeviceId = "dev-1";
    r.lang = "de";
    return r;
  }
  void startTrial() {
    const NopayStart s = run(api->start(startRequest(), std::nullopt));
    creds = NopayTrialCredentials{s.trialId, s.trialSecret};
  }
  // The requests A's log holds for one route ("GET /nopay/offer").
  std::vector<TestbedBackend::Json> logged(TestbedBackend& t, const std::string& route) {
    std::vector<TestbedBackend::Json> out;
    const auto space = route.find(' ');
    for (const auto& r : t.log())
      if (r["method"] == route.substr(0, space) && r["path"] == route.substr(space + 1))
        out.push_back(r);
    return out;
  }
  void fault(const std::string& route, int status, TestbedBackend::Json body, int times,
             TestbedBackend::Json headers = TestbedBackend::Json::object()) {
    a->fault({{"route", route},
              {"status", status},
              {"body", body},
              {"times", times},
              {"headers", headers}});
  }
};

TEST_F(TrialApi, OfferAsksAgainWithTheDeviceKey) {
  a->patchAccount({{"nopay_need_key", true}});
  int asked = 0;
  const NopayOffer offer = run(api->fetchOffer([&]() -> async::Task<NopayDeviceIdentity> {
    ++asked;
    co_return NopayDeviceIdentity{"key-1", NopayKeyKind::analyticsDevice, "dev-1"};
  }));
  EXPECT_TRUE(offer.eligible);
  EXPECT_EQ(asked, 1);
  const auto offers = logged(*a, "GET /nopay/offer");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0]["target"], "/nopay/offer?platform=windows&install=direct&build=417&lang=de");
  EXPECT_FALSE(offers[0]["headers"].contains("x-nopay-device-key"));
  EXPECT_EQ(offers[1]["headers"]["x-nopay-device-key"], "key-1");
  EXPECT_NE(offers[1]["target"].get<std::string>().find("analytics_device_id=dev-1"),
            std::string::npos);
  EXPECT_NE(offers[1]["target"].get<std::string>().find("key_kind=analytics_device"),
            std::string::npos);
  // Both of A's names are in the race: the header names the kind that won.
  EXPECT_EQ(offers[0]["headers"]["x-nopay-api-via"], s(wireWord(api->lastWinner()->via)));
  EXPECT_EQ(offers[0]["headers"]["x-client-version"], "2.3.1+417");
  EXPECT_EQ(offers[0]["headers"]["accept-language"], "de");

  a->patchAccount({{"nopay_need_key", false}, {"nopay_contract", "nopay-2"}});
  EXPECT_EQ(failure(api->fetchOffer({})).code, NopayErrorCode::contractMismatch);
  a->patchAccount({{"nopay_contract", "nopay-1"}});
}

TEST_F(TrialApi, HeadersWhereTheyBelong) {
  token = "tok-1";
  const NopayStart started =
      run(api->start(startRequest(), NopayDeviceIdentity{"key-2", {}, "dev-1"}));
  creds = NopayTrialCredentials{started.trialId, started.trialSecret};
  EXPECT_EQ(started.trialSecret.size(), 43);
  NopayConnectRequest c;
  c.requestId = "req-1";
  c.cid = "s-fra";
  c.keyId = "k1";
  c.publicKey = "AAAA";
  c.corePortOverride = "auto";
  const NopayConnect connect = run(api->connect(c));
  EXPECT_TRUE(connect.envelope.object.contains("signature"));
  run(api->status());
  run(api->postEvents("dev-1", Json::array()));

  const std::string via = s(wireWord(api->lastWinner()->via));
  const auto start = logged(*a, "POST /nopay/start")[0]["headers"];
  EXPECT_EQ(start["x-nopay-api-via"], via);
  EXPECT_EQ(start["x-nopay-device-key"], "key-2");
  EXPECT_EQ(start["authorization"], "Bearer tok-1");
  EXPECT_FALSE(start.contains("x-nopay-trial"));
  const auto conn = logged(*a, "POST /nopay/connect")[0]["headers"];
  EXPECT_FALSE(conn.contains("x-nopay-api-via"));
  EXPECT_FALSE(conn.contains("x-nopay-device-key"));
  EXPECT_FALSE(conn.contains("authorization"));
  EXPECT_EQ(conn["x-tolvan-orvix-port"], "auto");
  EXPECT_EQ(conn["x-nopay-trial"], s(creds->headerValue()));
  EXPECT_EQ(conn["content-type"], "application/json");
  const auto status = logged(*a, "GET /nopay/status")[0]["headers"];
  EXPECT_EQ(status["authorization"], "Bearer tok-1");
  EXPECT_FALSE(status.contains("x-nopay-api-via"));
  EXPECT_FALSE(status.contains("content-type"));
  const auto events = logged(*a, "POST /events")[0];
  EXPECT_EQ(events["headers"]["x-nopay-api-via"], via);
  EXPECT_EQ(events["headers"]["x-nopay-trial"], s(creds->headerValue()));
  EXPECT_EQ(events["body"], R"({"device_id":"dev-1","events":[]})");
  // The body goes out in the record's own key order.
  EXPECT_EQ(
      logged(*a, "POST /nopay/connect")[0]["body"],
      R"({"request_id":"req-1","mode":"single","cid":"s-fra","key_id":"k1","public_key":"AAAA","n":1,"prepare":false})");
}

TEST_F(TrialApi, ACallNeedingATrialFailsUnsent) {
  EXPECT_EQ(failure(api->connect(NopayConnectRequest{})).code, NopayErrorCode::unauthorized);
  EXPECT_EQ(failure(api->status()).code, NopayErrorCode::unauthorized);
  EXPECT_TRUE(a->log().empty());  // not even a race
  creds = NopayTrialCredentials{1, QString(43, 'x')};
  const NopayError e = failure(api->status());
  EXPECT_EQ(e.code, NopayErrorCode::unauthorized);
  EXPECT_EQ(e.httpStatus, 401);
}

TEST_F(TrialApi, RateLimitsWaitAndRespectTheBudget) {
  EXPECT_EQ(NopayApi::rateLimitBackoff(0, std::nullopt), 2s);
  EXPECT_EQ(NopayApi::rateLimitBackoff(4, std::nullopt), 32s);
  EXPECT_EQ(NopayApi::rateLimitBackoff(7, std::nullopt), 60s);
  EXPECT_EQ(NopayApi::rateLimitBackoff(0, 90s), 60s);
  EXPECT_EQ(NopayApi::rateLimitBackoff(1, 3s), 4s);
  // A server's wait beyond any clock's range is still capped, not overflowed.
  const NopayError huge = NopayError::fromResponse(
      Json::object(), {{QStringLiteral("retry-after"), QStringLiteral("9223372036854775807")}},
      429);
  EXPECT_EQ(huge.retryAfterSeconds, INT64_MAX);
  EXPECT_EQ(huge.retryAfter(), std::chrono::hours(24));
  EXPECT_EQ(NopayApi::rateLimitBackoff(0, huge.retryAfter()), 60s);

  const Json limited{{"status", "error"}, {"error_code", "rate_limited"}};
  fault("GET /nopay/offer", 429, limited, 3);
  // 2 s, 4 s; then 8 s plus 1 s no longer fits the 6 s left of 12.
  const NopayError e = failure(api->fetchOffer({}));
  EXPECT_EQ(e.code, NopayErrorCode::rateLimited);
  EXPECT_EQ(waits, (std::vector<milliseconds>{2s, 4s}));
  EXPECT_EQ(logged(*a, "GET /nopay/offer").size(), 3u);

  startTrial();
  waits.clear();
  fault("GET /nopay/status", 429, {{"status", "error"}, {"retry_after_seconds", 90}}, 4);
  EXPECT_EQ(failure(api->status()).code, NopayErrorCode::rateLimited);
  EXPECT_EQ(waits, (std::vector<milliseconds>{60s, 60s, 60s}));

  waits.clear();
  fault("POST /nopay/switch", 429, limited, 1);
  NopaySwitchRequest user;
  user.requestId = "r";
  EXPECT_EQ(failure(api->switchRoute(user, 5s)).code, NopayErrorCode::rateLimited);
  EXPECT_TRUE(waits.empty());
}

TEST_F(TrialApi, ServerErrorsAreRetriedOnce) {
  startTrial();
  fault("GET /nopay/status", 500, nullptr, 1);
  EXPECT_EQ(run(api->status()).state, NopayTrialState::started);
  EXPECT_EQ(waits, (std::vector<milliseconds>{1s}));
  waits.clear();
  a->fault({{"route", "GET /nopay/status"},
            {"status", 503},
            {"text", "<html>busy</html>"},
            {"times", 2}});
  const NopayError e = failure(api->status());
  EXPECT_EQ(e.code, NopayErrorCode::serverError);
  EXPECT_EQ(e.httpStatus, 503);
  EXPECT_EQ(waits, (std::vector<milliseconds>{1s}));
  // A 2xx answer that is neither a success nor an error envelope.
  fault("GET /nopay/status", 200, {{"status", "weird"}}, 1);
  EXPECT_EQ(failure(api->status()).code, NopayErrorCode::badResponse);
  fault("GET /nopay/status", 200, {{"status", "nope"}, {"error_code", "busy"}}, 1);
  const NopayError busy = failure(api->status());
  EXPECT_EQ(busy.code, NopayErrorCode::busy);
  EXPECT_EQ(busy.httpStatus, 200);
  // A malformed record is a bad response with the reader's message.
  fault("GET /nopay/status", 200, {{"status", "success"}, {"data", {{"status", 3}}}}, 1);
  EXPECT_EQ(failure(api->status()).message, "status: object expected");
}

TEST_F(TrialApi, BusyAfterAResendWaitsShortly) {
  int refused = 0;
  http.fail = [&](const NopayHttpRequest& r) -> std::optional<NopayTransportKind> {
    if (r.path == "/nopay/start" && refused++ == 0) return NopayTransportKind::refused;
    return std::nullopt;
  };
  const Json busy{{"status", "error"}, {"error_code", "busy"}, {"retry_after_seconds", 30}};
  fault("POST /nopay/start", 409, busy, 3);
  const NopayStart s = run(api->start(startRequest(), std::nullopt));
  EXPECT_GT(s.trialId, 0);
  EXPECT_EQ(waits, (std::vector<milliseconds>{2s, 2s, 2s}));

  refused = 0;
  waits.clear();
  fault("POST /nopay/start", 409, busy, 4);
  EXPECT_EQ(failure(api->start(startRequest(), std::nullopt)).code, NopayErrorCode::busy);
  EXPECT_EQ(waits, (std::vector<milliseconds>{2s, 2s, 2s}));

  // Without a resend, busy fails at once.
  waits.clear();
  http.fail = {};
  fault("POST /nopay/start", 409, busy, 1);
  EXPECT_EQ(failure(api->start(startRequest(), std::nullopt)).code, NopayErrorCode::busy);
  EXPECT_TRUE(waits.empty());
}

TEST_F(TrialApi, TransportFailuresResendOnAnotherBase) {
  std::vector<QString> tried;
  int failing = 2;
  http.fail = [&](const NopayHttpRequest& r) -> std::optional<NopayTransportKind> {
    if (r.path == "/health") return std::nullopt;
    tried.push_back(r.baseUrl);
    if (failing-- > 0) return NopayTransportKind::refused;
    return std::nullopt;
  };
  // With a repeat window: two resends, on three different bases.
  run(api->start(startRequest(), std::nullopt));
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(QSet<QString>(tried.begin(), tried.end()).size(), 3);
  EXPECT_EQ(tried[2], b1());  // the slow one was all that was left
  EXPECT_EQ(api->lastWinner()->url, b1());

  // Without one: a single resend, then the transport's code.
  tried.clear();
  failing = 2;
  EXPECT_EQ(failure(api->postEvents("dev-1", Json::array())).code, NopayErrorCode::network);
  EXPECT_EQ(tried.size(), 2u);
  // A pair connect with 3 s sends with a 3 s time-out; once that has run out
  // no time is left, so it is not resent.
  NopayConnectRequest c;
  c.mode = NopayMode::pair;
  c.requestId = "r";
  c.keyId = "k";
  c.publicKey = "p";
  EXPECT_EQ(failure(api->connect(c, 3s)).code, NopayErrorCode::unauthorized);  // no trial yet
  http.fail = {};
  startTrial();
  std::vector<milliseconds> timeouts;
  http.fail = [&](const NopayHttpRequest& r) -> std::optional<NopayTransportKind> {
    if (r.path != "/nopay/connect") return std::nullopt;
    timeouts.push_back(r.timeout);
    skew += Micros(r.timeout);  // the time-out ran its course
    return NopayTransportKind::timeout;
  };
  EXPECT_EQ(failure(api->connect(c, 3s)).code, NopayErrorCode::timeout);
  EXPECT_EQ(timeouts, (std::vector<milliseconds>{3s}));
}

TEST_F(TrialApi, TheWinnerIsReusedFor600Seconds) {
  run(api->raceBases());
  // The losing probe of a's two bases runs on after the race and may reach
  // the server late: only then does a clean log mean nothing raced again.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return logged(*a, "GET /health").size() >= 2; }));
  a->clearLog();
  startTrial();
  run(api->status());
  EXPECT_TRUE(logged(*a, "GET /health").empty());
  skew += 599s;
  run(api->status());
  EXPECT_TRUE(logged(*a, "GET /health").empty());
  skew += 2s;
  run(api->status());
  EXPECT_FALSE(logged(*a, "GET /health").empty());
}

TEST_F(TrialApi, RaceEndsAtTheLastAnswerWhenAllFail) {
  http.late = {};
  // A's two names and B.
  a->fault({{"route", "GET /health"}, {"status", 503}, {"body", nullptr}, {"times", 2}});
  b->fault({{"route", "GET /health"}, {"status", 503}, {"body", nullptr}, {"times", 1}});
  const NopayRaceResult r = run(api->raceBases());
  EXPECT_FALSE(r.winner);
  ASSERT_EQ(r.attempts.size(), 3u);
  for (const auto& at : r.attempts) EXPECT_EQ(at.errCode, "http_5xx");
  EXPECT_EQ(r.eventProps()["winner"], "none");
  EXPECT_EQ(failure(api->status()).code, NopayErrorCode::unauthorized);
  creds = NopayTrialCredentials{1, "x"};
  a->fault(
      {{"route", "GET /health"}, {"status", 200}, {"body", {{"status", "down"}}}, {"times", 2}});
  b->fault({{"route", "GET /health"}, {"status", 404}, {"body", nullptr}, {"times", 1}});
  const NopayRaceResult refused = run(api->raceBases());
  EXPECT_FALSE(refused.winner);
  for (const auto& at : refused.attempts) EXPECT_EQ(at.errCode, "refused");
}

TEST_F(TrialApi, TheServerClockIsObserved) {
  a->patchAccount({{"nopay_clock_offset_s", 3600}});
  startTrial();
  EXPECT_TRUE(clock.aligned());
  EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(clock.now()), 3600, 5);
  a->patchAccount({{"nopay_clock_offset_s", 0}});
}

// A pinned host goes through the door client, which trusts no authority:
// only the pinned key lets it in.
TEST_F(TrialApi, PinnedHostsNeedTheirKey) {
  // A's address alone (B answers late), so that every call goes to the pinned host.
  makeApi({a1(), b1(), b1(), {}});
  QFile cert(a->caPath().replace("ca.pem", "server.pem"));
  ASSERT_TRUE(cert.open(QIODevice::ReadOnly));
  const auto pin = NopaySpki::sha256Base64(QSslCertificate(cert.readAll()).toDer());
  ASSERT_TRUE(pin);
  Door right = Door::fromHost("127.0.0.1");
  right.spkiSha256 = *pin;
  pins->replaceFrom({right});
  startTrial();
  EXPECT_EQ(run(api->status()).trialId, creds->trialId);

  Door wrong = right;
  wrong.spkiSha256 = QString(43, 'A') + "=";
  pins->replaceFrom({wrong});
  const auto before = logged(*a, "GET /health").size();
  // 127.0.0.1 is A's first name and the last winner: the mismatch is not resent.
  EXPECT_EQ(failure(api->status()).code, NopayErrorCode::doorPinMismatch);
  EXPECT_FALSE(api->lastWinner() && api->lastWinner()->url == a1());
  pins->replaceFrom({});
  run(api->status());
  EXPECT_GT(logged(*a, "GET /health").size(), before);  // the next call raced again
}

// The race on the test's own timers: a base that never answers is given up
// on the timer scheduled for it, at 6 s, whatever its transport does.
struct HealthScript : NopayHttp {
  std::map<QString, int> status;  // by base; a base not listed never answers
  std::vector<milliseconds> timeouts;
  std::shared_ptr<async::Completer<>> hold = async::Completer<>::create();
  int inFlight = 0;
  async::Task<NopayHttpResponse> send(NopayHttpRequest request) override {
    ++inFlight;
    struct Leaving {
      int& count;
      ~Leaving() { --count; }
    } leaving{inFlight};
    timeouts.push_back(request.timeout);
    const auto it = status.find(request.baseUrl);
    if (it != status.end()) {
      NopayHttpResponse r;
      r.status = it->second;
      r.body = it->second == 200 ? Json{{"status", "success"}} : Json(nullptr);
      co_return r;
    }
    co_await *hold;
    throw NopayTransportException(NopayTransportKind::other);
  }
};

async::Task<> raceInto(NopayApiRace& race, std::vector<NopayBase> bases,
                       std::optional<NopayRaceResult>& out) {
  out = co_await race.run(std::move(bases));
}

TEST(TrialRace, AStalledBaseIsGivenUpAsTimeoutAtSixSeconds) {
  struct Case {
    int other;  // the second base's status
    bool wins;
    std::vector<std::optional<QString>> words;
    std::int64_t ms;
  };
  const QString stalled = "https://stalled.test", other = "https://other.test";
  for (const Case& c :
       {Case{503, false, {"http_5xx", "timeout"}, 6000}, Case{200, true, {std::nullopt}, 0}}) {
    SCOPED_TRACE(c.other);
    fakes::FakeTime time;
    fakes::FakeScheduler timers(time);
    NopayClock clock(time.stopwatch(), time.wallClock());
    HealthScript http;
    http.status[other] = c.other;
    NopayApiRace race(http, clock, 5s, &timers);
    std::optional<NopayRaceResult> result;
    async::detach(
        raceInto(race, {{NopayVia::primary, stalled}, {NopayVia::mirror, other}}, result));
    EXPECT_EQ(http.timeouts, (std::vector<milliseconds>{5s, 5s}));
    if (!c.wins) {
      timers.advance(5999ms);
      QCoreApplication::processEvents();
      EXPECT_FALSE(result) << "decided before the limit";
      timers.advance(1ms);
    }
    ASSERT_TRUE(tolvan::testing::spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->winner.has_value(), c.wins);
    EXPECT_EQ(result->ms, c.ms);
    ASSERT_EQ(result->attempts.size(), c.words.size());
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(result->attempts[i].errCode, c.words[i]);
    EXPECT_EQ(result->attempts.back().ms, c.ms);
    http.hold->complete();
    ASSERT_TRUE(tolvan::testing::spinUntil([&] { return http.inFlight == 0; }));
  }
}

}  // namespace
}  // namespace tolvan::nopay
