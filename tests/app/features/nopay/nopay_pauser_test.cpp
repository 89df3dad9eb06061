// Flow B's pauser against the testbed backend's heartbeat route, on an
// injected scheduler; and flow C's ladder over trial statuses.

#include <gtest/gtest.h>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/flow_b/nopay_b_pauser.h"
#include "app/features/nopay/flow_c/nopay_c_ladder.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using tolvan::testing::spinUntil;
using tolvan::testing::TestbedBackend;

struct Pauser : ::testing::Test {
  static inline std::unique_ptr<TestbedBackend> backend;
  static void SetUpTestSuite() { backend = std::make_unique<TestbedBackend>(); }
  static void TearDownTestSuite() { backend.reset(); }

  fakes::FakeTime time;
  fakes::FakeScheduler scheduler{time};
  NopayClock clock;
  std::shared_ptr<NopayDoorPins> pins = std::make_shared<NopayDoorPins>();
  NopayClientHttp http{pins};
  NopayDoorList doors{NopayDoorNames{"tolvanvpn.net", "tolvanvpn.com", {}}};
  std::optional<NopayTrialCredentials> creds;
  std::unique_ptr<NopayApi> api;
  std::vector<TrialStatus> applied;
  std::vector<QString> reported;
  bool foreground = true;
  int inFlight = 0;
  std::unique_ptr<NopayBPauser> pauser;

  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    backend->clearFaults();
    backend->clearLog();
    backend->patchAccount({{"nopay_need_key", false}});
    const QString base = "https://127.0.0.1:" + QString::number(backend->port());
    api = std::make_unique<NopayApi>(
        http, NopayEndpoints::over(doors, {base, {}, {}, {}}),
        NopayClientInfo::make("2.3.1+417", "unknown", "en", "Linux"), clock,
        [this] { return creds; }, [] { return std::optional<QString>(); },
        [](std::chrono::milliseconds) -> async::Task<> { co_return; });
    NopayStartRequest r;
    r.attemptId = "att-1";
    r.analyticsDeviceId = "dev-1";
    r.lang = "en";
    const NopayStart s = async::waitFor(api->start(r, std::nullopt));
    creds = NopayTrialCredentials{s.trialId, s.trialSecret};
    backend->clearLog();
    pauser = std::make_unique<NopayBPauser>(
        [this](NopayHeartbeatPhase phase, NopayPauseCause cause) -> async::Task<TrialStatus> {
          ++inFlight;
          struct Leave {
            int& n;
            ~Leave() { --n; }
          } leave{inFlight};
          co_return co_await api->heartbeat(phase, cause);
        },
        [this](const TrialStatus& s) { applied.push_back(s); }, scheduler,
        [this] { return foreground; }, [this](const QString& w) { reported.push_back(w); });
  }
  void TearDown() override {
    EXPECT_TRUE(spinUntil([this] { return inFlight == 0; }));
  }

  static TestbedBackend::Json bodyOf(const TestbedBackend::Json& logged) {
    return TestbedBackend::Json::parse(logged["body"].get<std::string>());
  }
  // The phases the backend was sent, in order.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& r : backend->log())
      if (r["path"] == "/nopay/heartbeat") out.push_back(bodyOf(r)["phase"].get<std::string>());
    return out;
  }
  void refuse(const char* code, int times = 1) {
    backend->fault({{"route", "POST /nopay/heartbeat"},
                    {"status", 409},
                    {"body", {{"status", "error"}, {"error_code", code}}},
                    {"times", times}});
  }
  void beatDue() { scheduler.advance(30s); }
  bool settled() {
    return spinUntil([this] { return inFlight == 0; });
  }
};

using Phases = std::vector<std::string>;

TEST_F(Pauser, OnePauseStartBeatsInTheForegroundAndOneEnd) {
  EXPECT_TRUE(async::waitFor(pauser->start(NopayPauseCause::checkout)));
  EXPECT_TRUE(async::waitFor(pauser->start(NopayPauseCause::signin)));
  EXPECT_EQ(pauser->cause(), NopayPauseCause::checkout);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(applied.back().paused);
  EXPECT_EQ(bodyOf(backend->lastTo("POST", "/nopay/heartbeat"))["cause"], "checkout");

  beatDue();
  ASSERT_TRUE(settled());
  foreground = false;
  beatDue();
  ASSERT_TRUE(settled());
  foreground = true;
  scheduler.advance(29s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(phases(), (Phases{"pause_start", "beat"}));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_TRUE(applied.back().paused);
  scheduler.advance(1s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(phases(), (Phases{"pause_start", "beat", "beat"}));

  async::waitFor(pauser->end());
  EXPECT_FALSE(applied.back().paused);
  beatDue();
  ASSERT_TRUE(settled());
  EXPECT_EQ(phases(), (Phases{"pause_start", "beat", "beat", "pause_end"}));
  EXPECT_TRUE(reported.empty());
}

TEST_F(Pauser, BeatsNeverOverlapASlowAnswer) {
  ASSERT_TRUE(async::waitFor(pauser->start(NopayPauseCause::signin)));
  backend->fault({{"route", "POST /nopay/heartbeat"}, {"mode", "stall"}, {"delay_ms", 1500}});
  beatDue();
  ASSERT_TRUE(spinUntil([this] { return pauser->beating(); }));
  beatDue();
  beatDue();
  ASSERT_TRUE(settled());
  EXPECT_EQ(phases(), (Phases{"pause_start", "beat"}));
  EXPECT_EQ(applied.size(), 2u);
}

TEST_F(Pauser, ExpiredOrWrongStateStopsTheBeatsAndTheEndSendsNothing) {
  for (const char* code : {"expired", "wrong_state"}) {
    backend->clearLog();
    reported.clear();
    ASSERT_TRUE(async::waitFor(pauser->start(NopayPauseCause::checkout)));
    refuse(code);
    beatDue();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(pauser->cause());
    beatDue();
    async::waitFor(pauser->end());
    ASSERT_TRUE(settled());
    EXPECT_EQ(phases(), (Phases{"pause_start", "beat"})) << code;
    EXPECT_EQ(reported, (std::vector<QString>{code}));
  }
}

TEST_F(Pauser, AFailedStartLeavesNoPauseAndOtherBeatFailuresKeepBeating) {
  refuse("busy");
  EXPECT_FALSE(async::waitFor(pauser->start(NopayPauseCause::checkout)));
  EXPECT_FALSE(pauser->cause());
  EXPECT_EQ(reported, (std::vector<QString>{"busy"}));
  beatDue();
  async::waitFor(pauser->end());
  EXPECT_EQ(phases(), (Phases{"pause_start"}));

  backend->clearLog();
  ASSERT_TRUE(async::waitFor(pauser->start(NopayPauseCause::checkout)));
  backend->fault({{"route", "POST /nopay/heartbeat"}, {"status", 503}, {"times", 10}});
  beatDue();
  ASSERT_TRUE(settled());
  EXPECT_EQ(pauser->cause(), NopayPauseCause::checkout);
  EXPECT_EQ(reported.size(), 2u);
  backend->clearFaults();
  beatDue();
  ASSERT_TRUE(settled());
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_EQ(phases().back(), "beat");
}

TEST_F(Pauser, ABeatAnsweredAfterItsPauseEndedChangesNothing) {
  ASSERT_TRUE(async::waitFor(pauser->start(NopayPauseCause::checkout)));
  backend->fault({{"route", "POST /nopay/heartbeat"}, {"mode", "stall"}, {"delay_ms", 1500}});
  beatDue();
  // The end goes once the backend holds the beat: a beat still on its way
  // could reach it second.
  ASSERT_TRUE(spinUntil([this] { return pauser->beating() && phases().size() == 2; }));
  async::waitFor(pauser->end());
  ASSERT_TRUE(settled());
  // The end's status is the last applied, though the beat's answer came after it.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_FALSE(applied.back().paused);
  EXPECT_FALSE(pauser->beating());
  EXPECT_EQ(phases(), (Phases{"pause_start", "beat", "pause_end"}));
}

TEST(NopayCLadder, StagesTable) {
  auto status = [](std::int64_t session, bool granted, bool connected, std::int64_t allowed,
                   std::int64_t cap) {
    TrialStatus s;
    s.sessionNo = session;
    s.bonusGranted = granted;
    if (connected) s.connectedAt = QDateTime::currentDateTimeUtc();
    s.allowedS = allowed;
    s.capS = cap;
    return s;
  };
  struct Row {
    std::optional<TrialStatus> status;
    std::int64_t minutes;
    NopayCLadder ladder;
  } rows[] = {
      {std::nullopt, 5, {0, std::nullopt, 25}},
      {status(1, false, false, 300, 1800), 5, {0, std::nullopt, 25}},
      {status(1, false, true, 300, 1800), 5, {1, 300, 25}},
      {status(1, false, true, 0, 1800), 5, {1, std::nullopt, 25}},
      {status(1, true, true, 1800, 1800), 5, {2, 1500, 25}},
      {status(1, true, true, 300, 1800), 5, {2, std::nullopt, 25}},
      {status(2, false, false, 900, 1830), 5, {2, 900, 26}},
      {status(3, false, true, 0, 300), 5, {2, std::nullopt, 25}},
  };
  for (const Row& r : rows) {
    const NopayCLadder got = nopayCLadder(r.status, r.minutes);
    EXPECT_EQ(got, r.ladder) << got.ladderStage << " " << got.segmentSeconds.value_or(-1) << " "
                             << got.bonusMinutes;
  }
}

}  // namespace
}  // namespace tolvan::nopay
