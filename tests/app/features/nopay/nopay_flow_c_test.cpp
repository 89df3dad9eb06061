// Flow C's controller with the live engine against the testbed backend's
// trial API, in an offscreen window with the app's navigator and snack bar:
// the test drive after the connect and its soon strip, the card link around
// two minutes, the gate or the ended page at the end, and the second
// segment after a sign-in.

#include <QQuickView>
#include <QTest>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_flow_for.h"
#include "app/features/nopay/flow_c/nopay_flow_c.h"
#include "app/pages/pages_module.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/snack_bars.h"
#include "tests/app/features/nopay/nopay_engine_bed.h"
#include "tests/app/support/placed_click.h"

namespace tolvan::nopay {
namespace {

constexpr int kFlowCWait = 30'000;  // only a fault waits this long
const QString kFlowCShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);
using namespace std::chrono_literals;

NopayEndInfo endOf(const QString& reason) {
  NopayEndInfo end;
  end.reason = reason;
  return end;
}

struct FlowC : bed::Engine {
  std::unique_ptr<QQuickView> view;
  std::unique_ptr<NopayFlowA> flow;
  QString savedBase;
  std::vector<std::optional<bool>> signIns;  // signUp, or none for a provider
  QStringList providers;
  bool signInWorks = true;
  std::vector<std::pair<QString, QString>> snacks;  // key, text
  QMetaObject::Connection snackWatch;

  void SetUp() override {
    bed::Engine::SetUp();
    backend->patchAccount({{"nopay_flow", "c"},
                           {"nopay_audience", "guest"},
                           {"nopay_minutes", 5},
                           {"nopay_allowed_s", 300},
                           {"nopay_extend_status", {{"bonus_granted", true}, {"session_no", 2}}},
                           {"nopay_return_window", nullptr}});
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    savedBase = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    view = std::make_unique<QQuickView>();
    app::installPages(*view->engine());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(420, 900);
    view->setSource(QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_nav_host.qml")));
    ASSERT_EQ(view->status(), QQuickView::Ready);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    auto* host = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("routesHost"));
    ASSERT_NE(host, nullptr);
    app::qelNavigatorKey().attach(
        host, QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml")), {});
    snackWatch = QObject::connect(&app::SnackBars::instance(), &app::SnackBars::shown,
                                  [this](const QString& text, const QString& key) {
                                    snacks.emplace_back(key, text);
                                  });
    // The home page's sign-in pages: the account comes back signed in, then a reload.
    app::NopayHomeCallbacks callbacks;
    callbacks.openSignIn = [this](bool signUp) -> async::Task<> {
      signIns.emplace_back(signUp);
      if (signInWorks) co_await engine->refresh(true);
    };
    callbacks.openSignInAutoStart = [this](QString provider) -> async::Task<> {
      signIns.emplace_back(std::nullopt);
      providers << provider;
      if (signInWorks) co_await engine->refresh(true);
    };
    flow = nopayFlowFor(NopayFlow::c, *engine, callbacks);
    ASSERT_NE(dynamic_cast<NopayFlowC*>(flow.get()), nullptr);
    async::waitFor(engine->refresh(false));
    ASSERT_EQ(stage(), NopayHomeStage::offer);
  }
  void TearDown() override {
    QObject::disconnect(snackWatch);
    if (auto* nav = app::qelNavigatorKey().currentState()) nav->popToFirst();
    QCoreApplication::processEvents();
    flow.reset();
    view.reset();
    app::appQmlBase() = savedBase;
    bed::Engine::TearDown();
  }
  NopayFlowC& c() { return static_cast<NopayFlowC&>(*flow); }
  app::NavigatorState* nav() { return app::qelNavigatorKey().currentState(); }
  // The home page's stand-in: the navigator's first page, under whatever lies over it.
  QQuickItem* home() {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (found || !item) return;
      if (item->objectName() == "barePage") found = item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view->contentItem());
    return found;
  }
  QQuickItem* shown(const QString& name) {
    return tolvan::testing::shownNamed(view->contentItem(), name);
  }
  bool waitShown(const QString& name) {
    return QTest::qWaitFor([&] { return shown(name) != nullptr; }, kFlowCWait);
  }
  bool waitGone(const QString& name) {
    return QTest::qWaitFor([&] { return shown(name) == nullptr; }, kFlowCWait);
  }
  bool waitRoute(const QString& route) {
    return QTest::qWaitFor([&] { return nav()->currentRoute() == route; }, kFlowCWait);
  }
  void shot(const QString& name) {
    QDir().mkpath(kFlowCShots);
    view->grabWindow().save(kFlowCShots + "/flow_c_" + name + ".png");
  }
  void tap(const QString& name) {
    QQuickItem* item = shown(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    // Where the window has laid it out, not where it sat when it appeared.
    const std::optional<QPoint> at = tolvan::testing::placedMiddle(item);
    ASSERT_TRUE(at) << name.toStdString() << " never settled";
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, *at);
  }
  std::vector<Json> named(const std::string& name) {
    std::vector<Json> out;
    for (const auto& [n, props] : sink.events)
      if (n == QString::fromStdString(name)) out.push_back(props);
    return out;
  }
  int screens(const std::string& screen) {
    int n = 0;
    for (const Json& e : named("nopay_screen_shown")) n += e.value("screen", "") == screen;
    return n;
  }
  bool tapped(const std::string& target) {
    for (const Json& e : named("nopay_tap"))
      if (e.value("target", "") == target) return true;
    return false;
  }
  // The server's word that the tunnel carried traffic: the first segment has begun.
  void markConnected() {
    backend->call("POST", "/_testbed/nopay/status",
                  {{"status", {{"connected_at", "2026-03-01T10:00:00.000Z"}}}});
    async::waitFor(controller->refreshStatus());
  }
  void runTest() {
    ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
    markConnected();
    ASSERT_TRUE(engine->view().bc);
    ASSERT_EQ(engine->view().bc->ladderStage, 1);
  }
  // The first segment over, as the server says it: the end with the second on offer.
  void endFirstSegment(const char* reason) {
    backend->call("POST", "/_testbed/nopay/status",
                  {{"status",
                    {{"state", "ended"},
                     {"active", false},
                     {"end_reason", reason},
                     {"bonus_available", true},
                     {"bonus_granted", false}}}});
    async::waitFor(controller->refreshStatus());
    ASSERT_EQ(controller->state().phase, NopayPhase::ended);
    backend->clearLog();
  }
  bool snackShown(const QString& key) {
    return QTest::qWaitFor(
        [&] {
          for (const auto& s : snacks)
            if (s.first == "nopay-snackbar-" + key) return true;
          return false;
        },
        kFlowCWait);
  }
};

TEST_F(FlowC, ConnectOpensTheTestDriveAndItsSoonStripComesAtSixtySeconds) {
  backend->patchAccount({{"nopay_allowed_s", 61}});
  auto starting = flow->startTapped(home());
  ASSERT_TRUE(waitRoute(app::routes::kNopayTestDrive));
  async::waitFor(std::move(starting));
  // No offer check of its own before the run: the engine's start had it.
  EXPECT_EQ(logged("POST /nopay/start"), 1);
  ASSERT_TRUE(waitShown("nopay-c3-checks"));
  EXPECT_TRUE(c().driveOpen());
  EXPECT_EQ(screens("C3"), 1);
  EXPECT_EQ(screens("A4"), 0);
  markConnected();
  ASSERT_EQ(engine->view().secondsLeft, 61);
  EXPECT_FALSE(shown("nopay-c4-strip"));
  EXPECT_EQ(shown("nopay-c3-countdown")->property("color").value<QColor>(), QColor(Qt::white));
  shot("drive_stage1");

  advance(1000ms);
  ASSERT_TRUE(waitShown("nopay-c4-strip"));
  EXPECT_EQ(shown("nopay-c3-countdown")->property("color").value<QColor>(), QColor("#FFA25C"));
  advance(2000ms);
  EXPECT_EQ(screens("C4"), 1);
  shot("drive_soon");
  // Flow C has no last-minute sheet.
  async::waitFor(flow->warning(home(), 60));
  EXPECT_TRUE(named("nopay_sheet_opened").empty());

  // A second opening while it is open pushes nothing.
  const int depth = nav()->depth();
  async::waitFor(flow->onConnected(home(), NopayStartResult::of(NopayStartResultKind::connected)));
  QCoreApplication::processEvents();
  EXPECT_EQ(nav()->depth(), depth);
}

TEST_F(FlowC, TheCardLinkOpensTheDriveAboveTwoMinutesAndOffersTheBonusAtTwo) {
  backend->patchAccount({{"nopay_allowed_s", 121}});
  runTest();
  struct Case {
    std::int64_t left;
    bool bonus;
  };
  for (const Case k : {Case{121, false}, Case{120, true}}) {
    SCOPED_TRACE(k.left);
    sink.events.clear();
    advance(std::chrono::seconds(engine->view().secondsLeft.value_or(0) - k.left));
    ASSERT_EQ(engine->view().secondsLeft, k.left);
    signInWorks = false;
    auto link = flow->changeCountry(home());
    if (k.bonus) {
      async::waitFor(std::move(link));
      EXPECT_TRUE(tapped("bonus_hint"));
      ASSERT_EQ(named("nopay_register_shown").size(), 1u);
      EXPECT_EQ(named("nopay_register_shown")[0]["reason"], "bonus");
      ASSERT_EQ(signIns.size(), 1u);
      EXPECT_EQ(signIns[0], std::optional<bool>(true));
      // Still a guest: no second segment is asked for.
      EXPECT_EQ(logged("POST /nopay/extend"), 0);
      EXPECT_FALSE(c().driveOpen());
    } else {
      ASSERT_TRUE(waitRoute(app::routes::kNopayTestDrive));
      EXPECT_TRUE(tapped("card"));
      EXPECT_TRUE(signIns.empty());
      nav()->pop();
      async::waitFor(std::move(link));
      EXPECT_FALSE(c().driveOpen());
    }
  }
}

// Who meets the gate at the end, and who the ended page.
TEST_F(FlowC, AGuestsExpiredFirstSegmentMeetsTheGateAnyoneElseTheEndedPage) {
  struct Case {
    const char* name;
    bool signedIn;
    const char* reason;
    const char* page;
  };
  const Case cases[] = {
      {"guest_expired", false, "expired", "nopay-c5"},
      {"signed_in_expired", true, "expired", "nopay-ended-c"},
      {"guest_stopped", false, "stopped", "nopay-ended-c"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    async::waitFor(engine->refresh(k.signedIn));
    runTest();
    // The end takes the test drive away first.
    async::detach(c().openDrive(home()));
    ASSERT_TRUE(waitRoute(app::routes::kNopayTestDrive));
    endFirstSegment(k.reason);
    sink.events.clear();
    auto ending = flow->showEnd(home(), endOf(k.reason));
    ASSERT_TRUE(waitShown(k.page));
    EXPECT_FALSE(c().driveOpen());
    EXPECT_EQ(nav()->depth(), 2);
    shot(k.name);
    // Closing either from its top says "later" and starts no sign-in.
    tap("nopay-bc-close");
    async::waitFor(std::move(ending));
    EXPECT_TRUE(waitGone(k.page));
    EXPECT_TRUE(named("nopay_auth_attempt").empty());
    EXPECT_TRUE(signIns.empty());
    if (QString(k.page) == "nopay-c5") {
      ASSERT_EQ(named("nopay_gate_action").size(), 1u);
      EXPECT_EQ(named("nopay_gate_action")[0]["action"], "later");
    } else {
      ASSERT_EQ(named("nopay_end_action").size(), 1u);
      EXPECT_EQ(named("nopay_end_action")[0]["action"], "later");
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged("POST /nopay/end-seen") == 1; }, kFlowCWait));
    // Ready for the next: a fresh offer to start from.
    async::waitFor(controller->closeEnded());
    async::waitFor(engine->refresh(false));
  }
}

// The card's button while the return window is open: a guest with the
// second segment on offer gets the gate, and "later" there asks for nothing.
TEST_F(FlowC, TheCardsButtonInTheReturnWindowOpensTheGateForAGuest) {
  runTest();
  endFirstSegment("expired");
  backend->patchAccount({{"nopay_return_window", {{"open", true}, {"bonus_available", true}}}});
  async::waitFor(engine->refresh(false));
  ASSERT_EQ(stage(), NopayHomeStage::returnWindow);
  ASSERT_TRUE(engine->view().bc && engine->view().bc->stage2Offer);
  sink.events.clear();
  auto tappedCard = flow->ctaTapped(home());
  ASSERT_TRUE(waitShown("nopay-c5"));
  EXPECT_TRUE(tapped("card"));
  shot("return_window_gate");
  tap("nopay-gate-later");
  async::waitFor(std::move(tappedCard));
  EXPECT_TRUE(waitGone("nopay-c5"));
  ASSERT_EQ(named("nopay_gate_action").size(), 1u);
  EXPECT_EQ(named("nopay_gate_action")[0]["action"], "later");
  EXPECT_TRUE(signIns.empty());
  EXPECT_EQ(logged("POST /nopay/extend"), 0);
}

TEST_F(FlowC, EmailOnTheGateSignsUpAndTheSecondSegmentRunsAndReopensTheDrive) {
  runTest();
  endFirstSegment("expired");
  auto ending = flow->showEnd(home(), endOf("expired"));
  ASSERT_TRUE(waitShown("nopay-gate-email"));
  tap("nopay-gate-email");
  async::waitFor(std::move(ending));
  ASSERT_EQ(named("nopay_gate_action").size(), 1u);
  EXPECT_EQ(named("nopay_gate_action")[0]["action"], "signin");
  ASSERT_EQ(named("nopay_auth_attempt").size(), 1u);
  EXPECT_EQ(named("nopay_auth_attempt")[0]["method"], "email_signup");
  ASSERT_EQ(signIns.size(), 1u);
  EXPECT_EQ(signIns[0], std::optional<bool>(true));
  // The end was seen before the second segment was asked for.
  std::vector<std::string> order;
  for (const auto& r : backend->log()) {
    const std::string path = r["path"];
    if (path == "/nopay/end-seen" || path == "/nopay/extend" || path == "/nopay/connect" ||
        path == "/nopay/confirm")
      order.push_back(path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/nopay/end-seen", "/nopay/extend",
                                             "/nopay/connect", "/nopay/confirm"}));
  EXPECT_EQ(controller->state().phase, NopayPhase::active);
  ASSERT_TRUE(snackShown("c6_snack"));
  const std::string minutes = std::to_string(engine->view().bc->bonusMinutes);
  EXPECT_EQ(snacks.back().second, npBcTr("c6_snack", {{"m", QString::fromStdString(minutes)}}));
  ASSERT_EQ(named("nopay_snackbar_shown").size(), 1u);
  EXPECT_EQ(named("nopay_snackbar_shown")[0]["kind"], "stage2");
  ASSERT_TRUE(waitRoute(app::routes::kNopayTestDrive));
  ASSERT_TRUE(waitShown("nopay-c3-checks"));
  EXPECT_EQ(screens("C6"), 1);
  shot("drive_stage2");
}

TEST_F(FlowC, GoogleOnTheGateStartsItsSignInAndARefusedSecondSegmentSaysSo) {
  runTest();
  endFirstSegment("expired");
  backend->fault({{"route", "POST /nopay/extend"},
                  {"status", 409},
                  {"body", {{"error_code", "wrong_state"}}},
                  {"times", 1}});
  auto ending = flow->showEnd(home(), endOf("expired"));
  ASSERT_TRUE(waitShown("nopay-gate-google"));
  tap("nopay-gate-google");
  async::waitFor(std::move(ending));
  EXPECT_EQ(providers, QStringList{"google"});
  ASSERT_TRUE(snackShown("stage2_failed"));
  EXPECT_EQ(snacks.back().second, npBcTr("stage2_failed"));
  EXPECT_EQ(logged("POST /nopay/connect"), 0);
  EXPECT_TRUE(named("nopay_snackbar_shown").empty());
  EXPECT_FALSE(c().driveOpen());
  ASSERT_EQ(errors("stage2").size(), 1u);
}

// A signed-in user whose first segment expired may continue from the ended page.
TEST_F(FlowC, ContinueOnTheEndedPageRunsTheSecondSegment) {
  async::waitFor(engine->refresh(true));
  runTest();
  endFirstSegment("expired");
  auto ending = flow->showEnd(home(), endOf("expired"));
  ASSERT_TRUE(waitShown("nopay-ended-continue"));
  shot("ended_continue");
  tap("nopay-ended-continue");
  async::waitFor(std::move(ending));
  EXPECT_EQ(logged("POST /nopay/end-seen"), 1);
  EXPECT_EQ(logged("POST /nopay/extend"), 1);
  EXPECT_EQ(logged("POST /nopay/connect"), 1);
  EXPECT_EQ(logged("POST /nopay/confirm"), 1);
  EXPECT_TRUE(signIns.empty());
  ASSERT_TRUE(snackShown("c6_snack"));
  EXPECT_TRUE(waitRoute(app::routes::kNopayTestDrive));
}

// A guest whose first segment ended signs in elsewhere (settings, the
// assistant): the refresh that follows runs the second segment itself.
TEST_F(FlowC, ASignInFromAnotherPageRunsTheSecondSegment) {
  runTest();
  endFirstSegment("expired");
  async::waitFor(engine->refresh(true));
  EXPECT_EQ(logged("POST /nopay/extend"), 1);
  EXPECT_EQ(logged("POST /nopay/connect"), 1);
  EXPECT_EQ(controller->state().phase, NopayPhase::active);
  EXPECT_TRUE(signIns.empty());
  // A later refresh of the same account does not ask again.
  backend->clearLog();
  async::waitFor(engine->refresh(true));
  EXPECT_EQ(logged("POST /nopay/extend"), 0);
}

}  // namespace
}  // namespace tolvan::nopay
