#pragma once

// The live trial engine over the testbed backend's trial API, with the pick
// scripted (connect and confirm for real), the tunnel in memory and the
// clock in the test's hands: shared by the engine's tests and the flow
// controllers' tests.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/nopay/boot/nopay_boot.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/engine/nopay_runtime.h"
#include "app/features/nopay/native/native_nopay_tunnel_starter.h"
#include "app/features/nopay/screens/nopay_other_account.h"
#include "app/features/nopay/screens/nopay_picking_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/features/nopay/store/nopay_memories.h"
#include "app/localization/translations.h"
#include "app/services/client_identity.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "app/localization/country_names.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::nopay::bed {

using namespace std::chrono_literals;
using fakes::AnsweringProbe;
using fakes::FakeNative;
using fakes::RecordingSink;
using tolvan::testing::spinUntil;
using tolvan::testing::TestbedBackend;

inline const Json kGatewayHint{{"route", "gateway"}, {"currency", "USD"}, {"one", "4.99"},
                        {"pair", "7.99"},     {"trial_days", 7},   {"trial_available", true}};

struct Engine : ::testing::Test {
  static inline std::unique_ptr<TestbedBackend> backend;
  static void SetUpTestSuite() { backend = std::make_unique<TestbedBackend>(); }
  static void TearDownTestSuite() { backend.reset(); }

  fakes::FakeTime time;
  fakes::FakeScheduler scheduler{time};
  NopayClock clock{time.stopwatch(), time.wallClock()};
  std::shared_ptr<NopayDoorPins> pins = std::make_shared<NopayDoorPins>();
  NopayClientHttp transport{pins};
  fakes::CountingHttp http{transport};
  NopayDoorList doors{NopayDoorNames{"tolvanvpn.net", "tolvanvpn.com", {}}};
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::unique_ptr<NopayTrialStore> store;
  std::unique_ptr<NopayApi> api;
  std::unique_ptr<NopayObservedApi> observed;
  RecordingSink sink;
  std::unique_ptr<NopayEvents> events;
  std::unique_ptr<NopayFeed> feed;
  AnsweringProbe probe;
  std::unique_ptr<NopayChecks> checks;
  std::unique_ptr<NopayPostEndNet> postEnd;
  FakeNative native;
  std::unique_ptr<NativeNopayTunnelStarter> starter;
  OtherVpnDetector detector{[]() -> async::Task<bool> { co_return false; },
                            [] { return std::vector<NetworkLink>{}; }};
  NopayInstallKey installKey{[]() -> async::Task<QString> { co_return QStringLiteral("dev-1"); }};
  struct Keys : NopayKeyProvider {
    async::Task<NopayTestKey> current() override {
      co_return NopayTestKey{"k1", "ssh-ed25519 AAAA"};
    }
    async::Task<NopayTestKey> rotate() override { co_return co_await current(); }
  } keys;
  std::unique_ptr<NopayController> controller;
  NopayOfferCache cache{[this] { return clock.now(); }};
  std::unique_ptr<NopayStorePrices> prices;
  std::unique_ptr<NopayOfferService> offers;
  std::unique_ptr<NopayLiveEngine> engine;
  std::shared_ptr<async::Completer<>> pickGate;
  int picks = 0;
  bool pickCancelled = false;
  QString account = "1001";
  QDateTime local = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::LocalTime);
  // The end notices shown: title, body, payload; and when, on the test's clock.
  std::vector<QStringList> posted;
  std::vector<Micros> postedAt;

  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    backend->clearFaults();
    backend->clearLog();
    backend->patchAccount({{"nopay_need_key", false},
                           {"nopay_minutes", 1},
                           {"nopay_allowed_s", 60},
                           {"nopay_audience", "signed_in_no_service"},
                           {"nopay_price_hint", kGatewayHint}});
    store = std::make_unique<NopayTrialStore>(secure);
    const QString base = "https://127.0.0.1:" + QString::number(backend->port());
    const auto info = NopayClientInfo::make("2.3.1+417", "unknown", "en", "Linux");
    api = std::make_unique<NopayApi>(
        http, NopayEndpoints::over(doors, {base, {}, {}, {}}), info, clock,
        [this] { return store->credentials(); }, [] { return std::optional<QString>(); });
    events = std::make_unique<NopayEvents>(
        clock, scheduler,
        [](QString, Json) -> async::Task<NopayEventsResult> { co_return NopayEventsResult{}; },
        []() -> async::Task<QString> { co_return QStringLiteral("dev-1"); });
    feed = std::make_unique<NopayFeed>(sink);
    observed = std::make_unique<NopayObservedApi>(*api, *feed);
    checks = std::make_unique<NopayChecks>(
        probe, *feed, clock, []() -> async::Task<bool> { co_return true; }, scheduler);
    postEnd = std::make_unique<NopayPostEndNet>(
        probe, *feed, clock, [](std::chrono::milliseconds) -> async::Task<> { co_return; });
    starter = std::make_unique<NativeNopayTunnelStarter>(native, clock);

    NopayController::Parts p;
    p.api = observed.get();
    p.pick = [this](NopayPickInput input) { return pick(std::move(input)); };
    p.cancelPick = [this] {
      pickCancelled = true;
      if (pickGate) pickGate->complete();
    };
    p.events = events.get();
    p.feed = feed.get();
    p.store = store.get();
    p.native = &native;
    p.clock = &clock;
    p.keys = &keys;
    p.installKey = &installKey;
    p.checks = checks.get();
    p.postEnd = postEnd.get();
    p.doors = &doors;
    p.detector = &detector;
    p.info = info;
    p.scheduler = &scheduler;
    p.wall = [this] { return time.wall; };
    controller = std::make_unique<NopayController>(std::move(p));

    prices = std::make_unique<NopayStorePrices>(clock, scheduler);
    offers = std::make_unique<NopayOfferService>(*observed, cache, installKey.provider(), *feed,
                                                 *prices, [this] { return account; }, 417);
    NopayLiveEngine::Parts e;
    e.api = observed.get();
    e.controller = controller.get();
    e.feed = feed.get();
    e.offers = offers.get();
    e.starter = starter.get();
    e.native = &native;
    e.checks = checks.get();
    e.events = events.get();
    e.store = store.get();
    e.installKey = &installKey;
    e.clock = &clock;
    e.keys = &keys;
    e.account = [this] { return account; };
    e.localNow = [this] { return local; };
    e.permission = []() -> async::Task<bool> { co_return false; };
    e.scheduler = &scheduler;
    e.noticePost = [this](QString title, QString body, QString payload) -> async::Task<> {
      posted.push_back({title, body, payload});
      postedAt.push_back(time.mono);
      co_return;
    };
    engine = makeEngine(std::move(e));
  }
  // A test may answer some starts itself.
  virtual std::unique_ptr<NopayLiveEngine> makeEngine(NopayLiveEngine::Parts parts) {
    return std::make_unique<NopayLiveEngine>(std::move(parts));
  }
  void TearDown() override {
    engine.reset();
    controller.reset();
    EXPECT_TRUE(http.settle());
  }

  async::Task<NopayPickResult> pick(NopayPickInput input) {
    ++picks;
    if (pickGate) {
      auto gate = pickGate;
      co_await *gate;
    }
    NopayPickResult r;
    // A cancelled pick ends as the picker's own does.
    if (std::exchange(pickCancelled, false)) {
      r.failure = NopayPickFailure{"cancelled", std::nullopt};
      co_return r;
    }
    NopayConnectRequest c;
    c.requestId = "req-" + QString::number(picks);
    c.cid = input.start.singles.empty() ? QString("c1") : input.start.singles[0].cid;
    // A flow B pick waits for the quiz's plan and goes by it.
    if (input.plan) {
      NopayPickMeasurement measured;
      measured.singles = input.start.singles;
      for (const auto& s : measured.singles) measured.msByCid[s.cid] = 40;
      auto planning = input.plan(std::move(measured));
      const std::optional<NopayPickPlan> plan = co_await std::move(planning);
      if (!plan) co_return NopayPickResult{};
      c.cid = plan->order(input.start.singles).front().cid;
      c.quiz = plan->quiz;
      c.localDirect = plan->localDirect;
    }
    c.keyId = input.keyId;
    c.publicKey = input.publicKey;
    r.connect = co_await observed->connect(c);
    co_await native.startTrial(r.connect->envelope.text(), NopayMode::single);
    NopayConfirmRequest confirm;
    confirm.requestId = c.requestId;
    r.confirm = co_await observed->confirm(confirm);
    r.decision = NopayPickDecision::single;
    r.mode = NopayMode::single;
    co_return r;
  }
  int logged(const std::string& route) {
    int n = 0;
    const auto space = route.find(' ');
    for (const auto& r : backend->log())
      if (r["method"] == route.substr(0, space) && r["path"] == route.substr(space + 1)) ++n;
    return n;
  }
  void advance(std::chrono::milliseconds by) {
    for (auto done = 0ms; done < by; done += 1000ms) {
      scheduler.advance(1000ms);
      QCoreApplication::processEvents();
    }
  }
  std::vector<Json> errors(const std::string& where) {
    std::vector<Json> out;
    for (const auto& [name, props] : sink.events)
      if (name == "nopay_error" && props.value("where", "") == where) out.push_back(props);
    return out;
  }
  NopayHomeStage stage() { return engine->view().stage; }

  // A connected test, then the server's word that it ended as flow C with
  // its second segment on offer.
  void runThenEndAsFlowC() {
    async::waitFor(engine->refresh(true));
    ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
    endAsFlowC();
  }
  void endAsFlowC() {
    backend->call("POST", "/_testbed/nopay/status",
                  {{"status",
                    {{"state", "ended"},
                     {"active", false},
                     {"end_reason", "expired"},
                     {"flow", "c"},
                     {"bonus_available", true},
                     {"bonus_granted", false}}}});
    async::waitFor(controller->refreshStatus());
    ASSERT_EQ(controller->state().phase, NopayPhase::ended);
    backend->clearLog();
  }
  std::vector<Json> sent(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : backend->log())
      if (r["path"] == path) out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
};

}  // namespace tolvan::nopay::bed
