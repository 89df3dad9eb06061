// The trial controller against the testbed backend's trial API: a start
// through a scripted pick (connect and confirm for real) to the running
// trial, its countdown, status refreshes, end and after-test check, stop,
// cancel, restore, and the tunnel stop owed when the bridge fails. Time is
// the fake scheduler's; only the server's answers take real time.

#include <gtest/gtest.h>

#include "app/features/nopay/state/nopay_controller.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using tolvan::testing::spinUntil;
using tolvan::testing::TestbedBackend;

using fakes::AnsweringProbe;
using fakes::FakeNative;
using fakes::RecordingSink;

struct Controller : ::testing::Test {
  // One backend serves the whole suite, so faults, log entries and account settings outlive a test
  // unless SetUp resets them.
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
  // Reports no other VPN and no network links, so a start is never held up by that check.
  OtherVpnDetector detector{[]() -> async::Task<bool> { co_return false; },
                            [] { return std::vector<NetworkLink>{}; }};
  NopayInstallKey installKey{[]() -> async::Task<QString> { co_return QStringLiteral("dev-1"); }};
  // Rotating returns the same key, so the key id stays "k1" throughout.
  struct Keys : NopayKeyProvider {
    async::Task<NopayTestKey> current() override {
      co_return NopayTestKey{"k1", "ssh-ed25519 AAAA"};
    }
    async::Task<NopayTestKey> rotate() override { co_return co_await current(); }
  } keys;
  std::unique_ptr<NopayController> controller;
  // The pick: connect and confirm for real, unless the case holds or fails it.
  std::shared_ptr<async::Completer<>> pickGate;
  // Set by the controller's cancel hook and read by pick() once its gate opens. It is never
  // cleared, which is fine as each test has its own fixture.
  bool pickCancelled = false;
  int picks = 0;
  // The date the controller uses to tell the age of a saved trial. It is separate from the fake
  // time, so a test can let days go by without moving the countdown.
  QDateTime wall = QDateTime::currentDateTimeUtc();

  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    backend->clearFaults();
    backend->clearLog();
    // The clock offset has to go back to 0, because advance() in an earlier test leaves the shared
    // server's clock shifted.
    backend->patchAccount(
        {{"nopay_need_key", false}, {"nopay_minutes", 5}, {"nopay_clock_offset_s", 0}});
    store = std::make_unique<NopayTrialStore>(secure);
    const QString base = "https://127.0.0.1:" + QString::number(backend->port());
    // The credentials are read through `store` at each call. A test that puts a new store in its
    // place therefore needs no new api object.
    api = std::make_unique<NopayApi>(
        http, NopayEndpoints::over(doors, {base, {}, {}, {}}),
        NopayClientInfo::make("2.3.1+417", "unknown", "en", "Linux"), clock,
        [this] { return store->credentials(); }, [] { return std::optional<QString>(); });
    events = std::make_unique<NopayEvents>(
        clock, scheduler,
        [](QString, Json) -> async::Task<NopayEventsResult> { co_return NopayEventsResult{}; },
        []() -> async::Task<QString> { co_return QStringLiteral("dev-1"); });
    feed = std::make_unique<NopayFeed>(sink);
    observed = std::make_unique<NopayObservedApi>(*api, *feed);
    checks = std::make_unique<NopayChecks>(
        probe, *feed, clock, []() -> async::Task<bool> { co_return true; }, scheduler);
    // Its pause between tries returns at once, so the after-test check needs no fake time for it.
    postEnd = std::make_unique<NopayPostEndNet>(
        probe, *feed, clock, [](std::chrono::milliseconds) -> async::Task<> { co_return; });
    makeController();
  }
  // Passes plain pointers to the fixture's parts and takes no ownership of them. After a part such
  // as the store is replaced, the old controller must be gone and this has to run again.
  void makeController() {
    NopayController::Parts p;
    p.api = observed.get();
    p.pick = [this](NopayPickInput input) { return pick(std::move(input)); };
    p.cancelPick = [this] {
      // Set before the gate opens, since pick() reads the flag as soon as it resumes; the other
      // way round it could go on to connect.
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
    p.info = NopayClientInfo::make("2.3.1+417", "unknown", "en", "Linux");
    p.scheduler = &scheduler;
    p.wall = [this] { return wall; };
    controller = std::make_unique<NopayController>(std::move(p));
  }
  void TearDown() override {
    // The controller goes first, so that it starts no further requests while the open ones are
    // waited for. None may run on into the next test, which shares the backend.
    controller.reset();
    EXPECT_TRUE(http.settle());
  }

  // Stands in for the real pick. It reports that it was reached, waits at the gate if there is
  // one, then either returns a cancelled failure or sends connect and confirm to the backend under
  // one request id.
  async::Task<NopayPickResult> pick(NopayPickInput input) {
    ++picks;
    if (pickGate) {
      // Keeps its own reference to the gate, because a test may reset `pickGate` while this
      // coroutine is still suspended on it.
      auto gate = pickGate;
      co_await *gate;
    }
    NopayPickResult r;
    if (pickCancelled) {
      r.failure = NopayPickFailure{"cancelled", std::nullopt};
      co_return r;
    }
    NopayConnectRequest c;
    c.requestId = "req-1";
    c.cid = input.start.singles.empty() ? QString("c1") : input.start.singles[0].cid;
    c.keyId = input.keyId;
    c.publicKey = input.publicKey;
    r.connect = co_await observed->connect(c);
    NopayConfirmRequest confirm;
    confirm.requestId = "req-1";
    r.confirm = co_await observed->confirm(confirm);
    r.decision = NopayPickDecision::single;
    co_return r;
  }

  NopayStartParams params() {
    NopayStartParams p;
    p.offer = NopayOffer::fromJson(
        Json{{"contract", "nopay-1"}, {"eligible", true}, {"offer_id", "o-1"}, {"flow", "a"}});
    p.attemptId = "att-1";
    return p;
  }
  NopayStartOutcome start() { return async::waitFor(controller->startTrial(params())); }
  // Takes "METHOD /path" with one space, splits it there and counts the logged requests for which
  // both parts match exactly.
  int logged(const std::string& route) {
    int n = 0;
    const auto space = route.find(' ');
    for (const auto& r : backend->log())
      if (r["method"] == route.substr(0, space) && r["path"] == route.substr(space + 1)) ++n;
    return n;
  }
  // Advances the fake time in steps, letting the event loop run the work each
  // step starts. The server's clock moves with it, so that a reply whose round
  // trip is short enough to re-anchor the trial's clock tells the fake time.
  void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = 1000ms) {
    // Whole steps are taken, so a length that is no multiple of the step overshoots: 1500 ms in
    // steps of 1000 ms moves the time by 2 s.
    for (auto done = 0ms; done < by; done += step) {
      scheduler.advance(step);
      const auto fake = std::chrono::duration_cast<std::chrono::seconds>(time.mono - monoStart);
      const auto real = std::chrono::seconds(realStart.secsTo(QDateTime::currentDateTimeUtc()));
      // The offset is how far the fake time has run ahead of the real one. If 119 fake seconds
      // take 2 real ones, it is 117. The backend is told only when the whole number of seconds
      // changes.
      if (const auto offset = (fake - real).count(); offset != serverOffset) {
        serverOffset = offset;
        backend->patchAccount({{"nopay_clock_offset_s", offset}});
      }
      QCoreApplication::processEvents();
    }
  }
  // Both starting points are taken as the fixture is built, so that the two elapsed times can be
  // compared. This one reads `time`, which has to be declared earlier.
  const Micros monoStart = time.mono;
  const QDateTime realStart = QDateTime::currentDateTimeUtc();
  std::int64_t serverOffset = 0;
};

TEST_F(Controller, AStartRunsToTheConfirmedTrialAndRefreshesEvery120Ticks) {
  // Holds the pick open so that the busy state can be seen and a second start tried in the middle
  // of the first.
  pickGate = async::Completer<>::create();
  auto first = controller->startTrial(params());
  ASSERT_TRUE(spinUntil([&] { return picks == 1; }));
  EXPECT_EQ(controller->busy(), NopayBusy::picking);
  // The second start is turned away at once and sends nothing: the count of start requests further
  // down is still 1.
  EXPECT_EQ(async::waitFor(controller->startTrial(params())).kind, NopayStartOutcomeKind::busy);
  pickGate->complete();
  // The waiting pick has its own reference, so dropping this one is harmless, and a later pick
  // would not stop at a gate.
  pickGate.reset();
  const auto outcome = async::waitFor(std::move(first));
  ASSERT_EQ(outcome.kind, NopayStartOutcomeKind::connected);
  EXPECT_EQ(controller->busy(), NopayBusy::none);
  EXPECT_EQ(controller->state().phase, NopayPhase::active);
  ASSERT_TRUE(store->trial());
  // The attempt is the outbox's alone: the secure store keeps the trial without it.
  EXPECT_EQ(events->attemptId(), "att-1");
  EXPECT_FALSE(secure->values[NopayTrialStore::kTrialKey].contains("att-1"));
  EXPECT_EQ(store->trial()->trialId, controller->state().trialId);
  // The bridge is given the trial's end as soon as it runs, so that it can stop the tunnel by
  // itself.
  EXPECT_FALSE(native.deadlines.empty());
  EXPECT_EQ(sink.count("nopay_timer_started"), 1);
  EXPECT_EQ(logged("POST /nopay/start"), 1);

  // Counted from here, as the start may already have asked for the status.
  const int before = logged("GET /nopay/status");
  // After 119 ticks of one second there is no request; the 120th sends one and the 240th another.
  // The trial lasts 300 s, so it is still active at the end.
  advance(119s);
  EXPECT_EQ(logged("GET /nopay/status"), before);
  advance(1s);
  ASSERT_TRUE(spinUntil([&] { return logged("GET /nopay/status") == before + 1; }));
  advance(120s);
  ASSERT_TRUE(spinUntil([&] { return logged("GET /nopay/status") == before + 2; }));
  EXPECT_EQ(controller->state().phase, NopayPhase::active);
}

TEST_F(Controller, TheCountdownWarnsAndTheEndRunsOneAfterTestCheck) {
  // Has to be set before the start. Three minutes are 180 s, so both thresholds lie ahead and 190
  // s go past the end.
  backend->patchAccount({{"nopay_minutes", 3}});
  std::vector<std::int64_t> warnings;
  QObject::connect(controller.get(), &NopayController::warning,
                   [&](std::int64_t t) { warnings.push_back(t); });
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  advance(190s);
  ASSERT_TRUE(spinUntil([&] { return controller->state().phase == NopayPhase::ended; }));
  EXPECT_EQ(warnings, (std::vector<std::int64_t>{120, 60}));
  EXPECT_EQ(controller->state().endReason, NopayEndReason::expired);
  EXPECT_FALSE(native.active);
  advance(3s);
  ASSERT_TRUE(spinUntil([&] { return sink.count("nopay_post_end_net") == 1; }));
  ASSERT_TRUE(spinUntil([&] { return controller->postEndDone(); }));
  // Leaves time for a second check to show up if the end were handled twice.
  advance(10s);
  EXPECT_EQ(sink.count("nopay_post_end_net"), 1);
}

TEST_F(Controller, AFailedTunnelStopAtTheEndIsRetriedUntilTheTunnelIsGone) {
  backend->patchAccount({{"nopay_minutes", 1}});
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  // The scripted pick never touches the bridge, so the test marks the tunnel as up itself.
  native.active = true;
  // The first two stops fail and the third works, which gives the total of 3 below.
  native.failStops = 2;
  const std::size_t deadlinesBefore = native.deadlines.size();
  // Goes one second at a time and leaves the loop as soon as the trial has ended. A longer jump
  // would let the retries run before the state after the first failed stop is looked at.
  for (int s = 0; s < 80 && controller->state().phase != NopayPhase::ended; ++s) advance(1s);
  ASSERT_EQ(controller->state().phase, NopayPhase::ended);
  ASSERT_TRUE(spinUntil([&] { return native.deadlines.size() > deadlinesBefore; }));
  // The deadline handed over is now: the bridge's own tick ends the tunnel.
  EXPECT_LE(std::abs(native.deadlines.back() - clock.now().toMSecsSinceEpoch()), 1000);
  EXPECT_TRUE(native.active);
  EXPECT_EQ(native.stops, 1);
  // Later ticks stop it again until the bridge reports it inactive.
  for (int s = 0; s < 5 && native.active; ++s) {
    advance(1s);
    // Round 0 waits for the second stop and round 1 for the third, or for the tunnel to be down.
    // The stop runs as a task, so it may finish a little after the tick that started it.
    spinUntil([&] { return native.stops >= 2 + s || !native.active; });
  }
  EXPECT_FALSE(native.active);
  advance(2s);
  const int stops = native.stops;
  EXPECT_EQ(stops, 3);
  advance(5s);
  EXPECT_EQ(native.stops, stops);  // nothing owed any more
  // An end whose first stop failed runs no after-test check, not even once the tunnel is down.
  EXPECT_EQ(sink.count("nopay_post_end_net"), 0);
}

TEST_F(Controller, ACancelDuringThePickStopsTheTrialAndClearsTheStore) {
  pickGate = async::Completer<>::create();
  auto pending = controller->startTrial(params());
  ASSERT_TRUE(spinUntil([&] { return picks == 1; }));
  // The trial is saved before the pick begins, so cancelling has something to clear and
  // credentials to stop it with.
  ASSERT_TRUE(store->trial());
  controller->cancelPick();
  const auto outcome = async::waitFor(std::move(pending));
  EXPECT_EQ(outcome.kind, NopayStartOutcomeKind::pickFailed);
  ASSERT_TRUE(outcome.pick && outcome.pick->failure);
  EXPECT_EQ(outcome.pick->failure->kind, "cancelled");
  EXPECT_FALSE(store->trial());
  // The whole secure store is empty, not just the trial's own entry.
  EXPECT_TRUE(secure->values.empty());
  EXPECT_EQ(controller->state().phase, NopayPhase::none);
  const auto stop = backend->lastTo("POST", "/nopay/stop");
  // The log keeps the request body as text, so it is parsed a second time to get at the reason.
  EXPECT_EQ(TestbedBackend::Json::parse(stop["body"].get<std::string>())["reason"], "cancel_pick");
}

TEST_F(Controller, AStopStalledPast15sEndsTheTrialLocally) {
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  // The delay is real time, while the 15 s limit runs on the fake clock. The fake seconds pass
  // well within 2.5 real ones, so the limit is reached before any answer.
  backend->fault({{"route", "POST /nopay/stop"}, {"mode", "stall"}, {"delay_ms", 2500}});
  auto stopping = controller->stopTrial(NopayStopReason::signedInExisting);
  // The tunnel is brought down without waiting for the server's reply.
  ASSERT_TRUE(spinUntil([&] { return native.stops == 1; }));
  advance(14s);
  EXPECT_EQ(controller->busy(), NopayBusy::stopping);
  EXPECT_NE(controller->state().phase, NopayPhase::ended);
  // The 15th second: the controller gives up on the answer, ends the trial by itself with the
  // reason "stopped" and is free again.
  advance(1s);
  async::waitFor(std::move(stopping));
  EXPECT_EQ(controller->state().phase, NopayPhase::ended);
  EXPECT_EQ(controller->state().endReason, NopayEndReason::stopped);
  EXPECT_EQ(controller->busy(), NopayBusy::none);
}

TEST_F(Controller, APaidStopLeavesTheTunnelAndRunsNoCheck) {
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  // The tunnel has to be up here, or a count of 0 stops would not show that it was left alone on
  // purpose.
  native.active = true;
  async::waitFor(controller->stopTrial(NopayStopReason::paid));
  EXPECT_EQ(controller->state().phase, NopayPhase::ended);
  EXPECT_EQ(native.stops, 0);
  advance(5s);
  EXPECT_EQ(sink.count("nopay_post_end_net"), 0);
}

TEST_F(Controller, RestoreResumesARunningTrialAndDropsAnOldOne) {
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  // Copied out, because the controller that holds the state is destroyed before the comparison.
  const auto trialId = controller->state().trialId;
  native.active = true;
  // A restart: a new store and controller over the same secure store.
  controller.reset();
  // The new store starts with nothing loaded and shares only the secure store, so whatever is
  // restored must have been saved there. The old controller pointed at the old store and is
  // already gone.
  store = std::make_unique<NopayTrialStore>(secure);
  makeController();
  async::waitFor(controller->restore());
  EXPECT_EQ(controller->state().phase, NopayPhase::active);
  EXPECT_EQ(controller->state().trialId, trialId);
  EXPECT_EQ(sink.count("nopay_restored"), 1);

  // Saved 8 days and 1 s ago: cleared without a request.
  controller.reset();
  store = std::make_unique<NopayTrialStore>(secure);
  // 8 * 86,400 s = 691,200 s, and one second more crosses the limit. Only the date used for the
  // age moves; the trial's clock stays as it was.
  wall = wall.addMSecs(691'201'000);
  makeController();
  const int statuses = logged("GET /nopay/status");
  async::waitFor(controller->restore());
  EXPECT_EQ(controller->state().phase, NopayPhase::none);
  EXPECT_TRUE(secure->values.empty());
  // The unchanged count shows that the trial was dropped on its age alone, without asking the
  // server.
  EXPECT_EQ(logged("GET /nopay/status"), statuses);
}

TEST_F(Controller, RestoreKeepsAnEndedTrialWithItsBonusOpen) {
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  // Built while the controller still exists, since the id comes from its state.
  Json ended{{"trial_id", *controller->state().trialId},
             {"state", "ended"},
             {"active", false},
             {"end_reason", "expired"},
             {"bonus_available", true},
             {"ended_unseen", true},
             {"allowed_s", 300}};
  backend->fault({{"route", "GET /nopay/status"},
                  {"status", 200},
                  {"body", {{"status", "success"}, {"data", {{"status", ended}}}}}});
  controller.reset();
  store = std::make_unique<NopayTrialStore>(secure);
  makeController();
  async::waitFor(controller->restore());
  EXPECT_EQ(controller->state().phase, NopayPhase::ended);
  // An ended trial would normally have nothing left to keep; the open bonus is why its record and
  // credentials stay in the store.
  EXPECT_TRUE(store->trial());
  EXPECT_FALSE(secure->values.empty());
}

TEST_F(Controller, AStaleOfferIsRefreshedOnce) {
  // Two refusals cover the first request and the one repeated with the refreshed offer. The second
  // is final: one refresh, two requests, then the error goes to the caller.
  backend->fault({{"route", "POST /nopay/start"},
                  {"status", 409},
                  {"body", {{"status", "error"}, {"error_code", "offer_stale"}}},
                  {"times", 2}});
  int refreshes = 0;
  NopayStartParams p = params();
  p.refreshOffer = [&]() -> async::Task<NopayOffer> {
    ++refreshes;
    co_return params().offer;
  };
  const auto refused = async::waitFor(controller->startTrial(p));
  EXPECT_EQ(refused.kind, NopayStartOutcomeKind::refused);
  EXPECT_EQ(refused.error->code, NopayErrorCode::offerStale);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(logged("POST /nopay/start"), 2);
  backend->fault({{"route", "POST /nopay/start"},
                  {"status", 409},
                  {"body", {{"status", "error"}, {"error_code", "offer_stale"}}},
                  {"times", 1}});
  // Now a single refusal is followed by a refresh and a start that works. The allowance of one
  // refresh is per start, so the total rises to 2.
  EXPECT_EQ(async::waitFor(controller->startTrial(p)).kind, NopayStartOutcomeKind::connected);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(Controller, ALaterExpiryWithoutTheLeaseSyncedIsHeld5s) {
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  // A copy of the first expiry, against which the later values are measured, as the state itself
  // changes.
  const QDateTime expiry = *controller->state().expiresAt;
  // Takes the backend's own status of this trial, so that the scripted replies differ from a real
  // one only in the expiry and the lease flag.
  auto reply = backend->call("GET", "/_testbed/nopay");
  const auto trials = reply.contains("data") ? reply["data"]["trials"] : reply["trials"];
  const std::string id = std::to_string(*controller->state().trialId);
  ASSERT_TRUE(trials.contains(id));
  Json status = Json::parse(trials[id]["status"].dump());
  status["expires_at"] = s(nopayTimeString(expiry.addSecs(60)));
  // The server promises 60 s more, but the lease does not have them yet. Taking the new expiry at
  // once would show time that the tunnel may not have.
  status["lease_synced"] = false;
  backend->fault({{"route", "GET /nopay/status"},
                  {"status", 200},
                  {"body", {{"status", "success"}, {"data", {{"status", status}}}}}});
  async::waitFor(controller->refreshStatus());
  EXPECT_EQ(*controller->state().expiresAt, expiry);
  // Still held after 4 s; the fifth second lets the later expiry through although no new reply has
  // come.
  advance(4s);
  EXPECT_EQ(*controller->state().expiresAt, expiry);
  advance(1s);
  EXPECT_EQ(*controller->state().expiresAt, expiry.addSecs(60));
  // Synced: taken at once.
  status["expires_at"] = s(nopayTimeString(expiry.addSecs(120)));
  status["lease_synced"] = true;
  backend->fault({{"route", "GET /nopay/status"},
                  {"status", 200},
                  {"body", {{"status", "success"}, {"data", {{"status", status}}}}}});
  async::waitFor(controller->refreshStatus());
  // Measured from the first expiry, so this is 60 s beyond the one just held, and it applies
  // without any tick.
  EXPECT_EQ(*controller->state().expiresAt, expiry.addSecs(120));
}

TEST_F(Controller, ASelfStopSeenAtRestoreChecksTheNetworkOnceAcrossRestarts) {
  ASSERT_EQ(start().kind, NopayStartOutcomeKind::connected);
  Json ended{{"trial_id", *controller->state().trialId},
             {"state", "ended"},
             {"active", false},
             {"end_reason", "expired"},
             {"bonus_available", true},
             {"allowed_s", 300}};
  native.active = false;
  native.stoppedBy = QString("service");
  // Ten minutes back, 10 * 60 * 1000 = 600,000 ms: the bridge ended the tunnel while no controller
  // was there to see it.
  native.stoppedAtMs = wall.toMSecsSinceEpoch() - 10 * 60 * 1000;
  // Both rounds use the same secure store and preferences. The first claims the marks for this
  // trial, and the second finds them taken, so each event is logged once.
  for (int restart = 0; restart < 2; ++restart) {
    backend->fault({{"route", "GET /nopay/status"},
                    {"status", 200},
                    {"body", {{"status", "success"}, {"data", {{"status", ended}}}}}});
    controller.reset();
    store = std::make_unique<NopayTrialStore>(secure);
    makeController();
    async::waitFor(controller->restore());
    ASSERT_EQ(controller->state().phase, NopayPhase::ended);
    // The result is not checked: in the second round the count is already 1 and this returns at
    // once. The 5 s that follow give a repeated check the time to appear.
    spinUntil([&] { return sink.count("nopay_post_end_net") >= 1; });
    advance(5s);
  }
  EXPECT_EQ(sink.count("nopay_tunnel_self_stopped"), 1);
  EXPECT_EQ(sink.count("nopay_post_end_net"), 1);
}

}  // namespace
}  // namespace tolvan::nopay
