// Flow A's controller with the live engine against the testbed backend's
// trial API, in an offscreen window with the app's navigator: what each start
// result opens, which attempt a retry runs under, one start per burst of
// taps, and the last-minute sheet's threshold.

#include <QQuickView>
#include <QTest>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/flow_bc/nopay_flow_for.h"
#include "app/features/nopay/screens/nopay_flow_a.h"
#include "app/pages/pages_module.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"
#include "tests/app/features/nopay/nopay_engine_bed.h"
#include "tests/app/support/placed_click.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::nopay {
namespace {

constexpr int kFlowWait = 30'000;  // only a fault waits this long
const QString kFlowShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);

// The live engine, but the first starts while `otherVpnStarts` lasts answer
// that another VPN is up: this platform's detector only reports one to the server.
class OtherVpnEngine : public NopayLiveEngine {
 public:
  using NopayLiveEngine::NopayLiveEngine;
  int otherVpnStarts = 0;
  std::vector<std::pair<QString, bool>> starts;  // attempt id, other VPN accepted
  async::Task<NopayStartResult> start(QString attemptId, bool otherVpnAccepted) override {
    starts.emplace_back(attemptId, otherVpnAccepted);
    if (otherVpnStarts > 0) {
      --otherVpnStarts;
      NopayStartResult r = NopayStartResult::of(NopayStartResultKind::otherVpn);
      r.details = QStringLiteral("wireguard");
      co_return r;
    }
    co_return co_await NopayLiveEngine::start(std::move(attemptId), otherVpnAccepted);
  }
};

struct FlowA : bed::Engine {
  std::unique_ptr<NopayLiveEngine> makeEngine(NopayLiveEngine::Parts parts) override {
    return std::make_unique<OtherVpnEngine>(std::move(parts));
  }
  OtherVpnEngine& scripted() { return static_cast<OtherVpnEngine&>(*engine); }
  std::unique_ptr<QQuickView> view;
  std::unique_ptr<NopayFlowA> flow;
  QString savedBase;
  int signIns = 0;

  void SetUp() override {
    bed::Engine::SetUp();
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    savedBase = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    const QUrl bare = QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml"));
    view = std::make_unique<QQuickView>();
    app::installPages(*view->engine());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(420, 900);
    view->setSource(bare);
    ASSERT_EQ(view->status(), QQuickView::Ready);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    app::qelNavigatorKey().attach(view->rootObject(), bare, {});
    app::NopayHomeCallbacks callbacks;
    callbacks.openSignIn = [this](bool) -> async::Task<> {
      ++signIns;
      co_return;
    };
    flow = nopayFlowFor(NopayFlow::a, *engine, callbacks);
    async::waitFor(engine->refresh(true));
    ASSERT_EQ(stage(), NopayHomeStage::offer);
  }
  void TearDown() override {
    flow.reset();
    view.reset();
    app::appQmlBase() = savedBase;
    bed::Engine::TearDown();
  }
  // The home page's stand-in: the navigator's first page.
  QQuickItem* home() { return app::qelNavigatorKey().currentState()->currentPage(); }
  QQuickItem* shown(const QString& name) {
    return tolvan::testing::shownNamed(view->contentItem(), name);
  }
  bool waitShown(const QString& name) {
    return QTest::qWaitFor([&] { return shown(name) != nullptr; }, kFlowWait);
  }
  bool waitGone(const QString& name) {
    return QTest::qWaitFor([&] { return shown(name) == nullptr; }, kFlowWait);
  }
  void shot(const QString& name) {
    QDir().mkpath(kFlowShots);
    view->grabWindow().save(kFlowShots + "/flow_a_" + name + ".png");
  }
  void tap(const QString& name) {
    QQuickItem* item = shown(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    // Where the window has laid it out, not where it sat when it appeared.
    const std::optional<QPoint> at = tolvan::testing::placedMiddle(item);
    ASSERT_TRUE(at) << name.toStdString() << " never settled";
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, *at);
  }
  void tapOutside() { QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, {8, 8}); }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& [n, props] : sink.events)
      if (n == QString::fromStdString(name)) out.push_back(props);
    return out;
  }
  std::vector<std::string> startAttempts() {
    std::vector<std::string> out;
    for (const Json& body : sent("/nopay/start")) out.push_back(body.value("attempt_id", ""));
    return out;
  }
  void refuseStarts(int status, const char* code, int times = 1) {
    backend->fault({{"route", "POST /nopay/start"},
                    {"status", status},
                    {"body", {{"error_code", code}}},
                    {"times", times}});
  }
};

TEST_F(FlowA, StartResultsOpenTheirSheetOrNone) {
  struct Case {
    const char* name;
    std::function<void(FlowA&)> arrange;
    const char* sheet;  // none: no sheet may open
    const char* screen;
  };
  const Case cases[] = {
      {"used", [](FlowA& f) { f.refuseStarts(403, "used"); }, "nopay-unavailable-used", nullptr},
      {"busy", [](FlowA& f) { f.refuseStarts(409, "busy"); }, "nopay-unavailable-busy", nullptr},
      {"ip_limit", [](FlowA& f) { f.refuseStarts(429, "ip_limit"); },
       "nopay-unavailable-ipLimit", nullptr},
      {"hosting", [](FlowA& f) { f.refuseStarts(403, "hosting"); },
       "nopay-unavailable-hosting", nullptr},
      {"disabled hides the card", [](FlowA& f) { f.refuseStarts(403, "disabled"); }, nullptr,
       nullptr},
      {"unreachable",
       [](FlowA&) {
         backend->fault(
             {{"route", "GET /health"}, {"status", 503}, {"body", nullptr}, {"times", 100}});
       },
       nullptr, "a13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->clearFaults();
    backend->clearLog();
    sink.events.clear();
    c.arrange(*this);
    auto starting = flow->startTapped(home());
    if (c.sheet) {
      ASSERT_TRUE(waitShown(c.sheet));
      shot(QString(c.name).replace(' ', '_'));
      tapOutside();
      ASSERT_TRUE(waitGone(c.sheet));
    }
    async::waitFor(std::move(starting));
    EXPECT_FALSE(flow->starting());
    EXPECT_EQ(events("nopay_sheet_opened").size(), c.sheet ? 1u : 0u);
    std::vector<Json> refusals;
    for (const Json& e : events("nopay_error"))
      if (e.value("err_code", "") == "refused") refusals.push_back(e);
    if (!c.sheet && !c.screen) {
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].value("error_detail", ""), "disabled");
    } else {
      EXPECT_TRUE(refusals.empty());
    }
    if (c.screen) {
      // The home card says it; the event is the only trace.
      std::vector<Json> screens;
      for (const Json& s : events("nopay_screen_shown"))
        if (s.value("screen", "") == "A13") screens.push_back(s);
      ASSERT_EQ(screens.size(), 1u);
      EXPECT_EQ(screens[0].value("state", ""), "api_unreachable");
      ASSERT_EQ(events("nopay_unavailable_shown").size(), 1u);
      EXPECT_EQ(events("nopay_unavailable_shown")[0].value("reason", ""), "api_unreachable");
      EXPECT_TRUE(startAttempts().empty());
    }
    async::waitFor(engine->refresh(true));
  }
}

// The service does not answer about the test at all: the home card says so
// in place of the start row, and its retry asks again without starting a
// test; once the service answers, the offer is back.
TEST_F(FlowA, AnOfferThatGotNoAnswerIsSaidAndItsRetryOnlyAsksAgain) {
  for (const int status : {503, 502}) {
    SCOPED_TRACE(status);
    backend->clearFaults();
    backend->fault({{"route", "GET /nopay/offer"}, {"status", status}, {"body", nullptr},
                    {"times", 1000}});
    // A guest's first start: nothing cached to fall back on.
    async::waitFor(offers->forgetOffer());
    async::waitFor(engine->refresh(false));
    ASSERT_EQ(stage(), NopayHomeStage::apiDown);
    NopayLiveEngine& live = *engine;
    EXPECT_TRUE(live.offerUnreached());
    // Asked again while the service is still down: still said, nothing started.
    async::waitFor(flow->ctaTapped(home()));
    EXPECT_EQ(stage(), NopayHomeStage::apiDown);
    backend->clearFaults();
    async::waitFor(flow->ctaTapped(home()));
    EXPECT_EQ(stage(), NopayHomeStage::offer);
    EXPECT_FALSE(live.offerUnreached());
    EXPECT_TRUE(startAttempts().empty()) << "a retry of the offer started a test";
  }
}

TEST_F(FlowA, AnOtherVpnRetryKeepsTheAttemptAndAnyOtherRetryTakesANewOne) {
  scripted().otherVpnStarts = 1;
  auto starting = flow->startTapped(home());
  ASSERT_TRUE(waitShown("nopay-unavailable-otherVpn"));
  shot("other_vpn");
  refuseStarts(403, "hosting");
  tap("nopay-other-vpn-continue");
  ASSERT_TRUE(waitShown("nopay-unavailable-hosting"));
  tap("nopay-unavailable-hosting-try_again");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->view().stage == NopayHomeStage::running; },
                              kFlowWait));
  async::waitFor(std::move(starting));
  const auto& starts = scripted().starts;
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_FALSE(starts[0].first.isEmpty());
  EXPECT_FALSE(starts[0].second);
  // The other VPN's retry: the same attempt, now accepted.
  EXPECT_EQ(starts[1], std::make_pair(starts[0].first, true));
  // The hosting sheet's retry: a new attempt.
  EXPECT_NE(starts[2].first, starts[1].first);
  EXPECT_FALSE(starts[2].second);
  // The server saw the two that reached it under their own attempt ids.
  const auto attempts = startAttempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(QString::fromStdString(attempts[0]), starts[1].first);
  EXPECT_EQ(QString::fromStdString(attempts[1]), starts[2].first);
}

TEST_F(FlowA, TwoQuickTapsStartOnceThroughThePickingPage) {
  pickGate = async::Completer<>::create();
  auto first = flow->startTapped(home());
  auto second = flow->startTapped(home());
  async::waitFor(std::move(second));
  ASSERT_TRUE(waitShown("nopay-picking-page"));
  shot("picking");
  pickGate->complete();
  async::waitFor(std::move(first));
  EXPECT_TRUE(waitGone("nopay-picking-page"));
  EXPECT_EQ(startAttempts().size(), 1u);
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(events("nopay_tap").size(), 1u);
  EXPECT_EQ(stage(), NopayHomeStage::running);
  bool connected = false;
  for (const Json& s : events("nopay_screen_shown")) connected |= s.value("screen", "") == "A4";
  EXPECT_TRUE(connected);
}

TEST_F(FlowA, TheLastMinuteSheetOpensAtSixtySecondsOnceAtATime) {
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  const auto opened = [&] { return events("nopay_sheet_opened").size(); };
  async::waitFor(flow->warning(home(), 61));
  EXPECT_EQ(opened(), 0u);
  auto sheet = flow->warning(home(), 60);
  ASSERT_TRUE(waitShown("nopay-last-minute"));
  shot("last_minute");
  async::waitFor(flow->warning(home(), 30));
  EXPECT_EQ(opened(), 1u);
  tap("nopay-last-later");
  async::waitFor(std::move(sheet));
  ASSERT_TRUE(waitGone("nopay-last-minute"));
  auto again = flow->warning(home(), 30);
  ASSERT_TRUE(waitShown("nopay-last-minute"));
  EXPECT_EQ(opened(), 2u);
  tapOutside();
  async::waitFor(std::move(again));
}

// The trial row's gear and the card's link open the running test's own
// pages, each waited on until it closes.
TEST_F(FlowA, TheGearAndTheLinkOpenTheTestsSettingsAndChangeLocationPages) {
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  const auto tapped = [&](const char* target) {
    for (const Json& e : events("nopay_tap"))
      if (e.value("target", "") == target) return true;
    return false;
  };
  auto gear = flow->gearTapped(home());
  ASSERT_TRUE(waitShown("nopay-settings-page"));
  EXPECT_EQ(nav->currentRoute(), app::routes::kNopayServerSettings);
  EXPECT_TRUE(tapped("trial_row_gear"));
  shot("gear_settings");
  tap("nopay-settings-back");
  async::waitFor(std::move(gear));
  EXPECT_TRUE(waitGone("nopay-settings-page"));

  auto link = flow->changeCountry(home());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return nav->currentRoute() == app::routes::kNopayChangeLocation; }, kFlowWait));
  EXPECT_TRUE(tapped("change_country_link"));
  nav->pop();
  async::waitFor(std::move(link));
  EXPECT_EQ(nav->depth(), 1);
}

}  // namespace
}  // namespace tolvan::nopay
