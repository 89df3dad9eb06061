// Flow B's controller with the live engine against the testbed backend's
// trial API, in an offscreen window with the app's navigator and snack bar:
// the quiz in place of the picking page and its plan in the connect, the
// snackbar after a connect, and the pause around checkout and sign-in.

#include <QQuickView>
#include <QTest>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/flow_b/nopay_flow_b.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_flow_for.h"
#include "app/pages/pages_module.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/snack_bars.h"
#include "tests/app/features/nopay/nopay_engine_bed.h"
#include "tests/app/support/placed_click.h"

namespace tolvan::nopay {
namespace {

constexpr int kFlowBWait = 30'000;  // only a fault waits this long
const QString kFlowBShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);

// Flow B with its quiz session in the test's hands.
class OpenFlowB : public NopayFlowB {
 public:
  using NopayFlowB::NopayFlowB;
  // Each call makes a new session, so nothing carries over between cases. With nullopt the session
  // exists but holds no plan, which is not the same as having no session.
  void setPlan(std::optional<NopayPickPlan> plan) {
    quiz_ = std::make_shared<NopayQuizSession>();
    quiz_->plan = std::move(plan);
  }
};

struct FlowB : bed::Engine {
  std::unique_ptr<QQuickView> view;
  std::unique_ptr<NopayFlowA> flow;
  QString savedBase;
  QStringList routes, snackbars;
  // Kept so that TearDown can cut them: the snack bar singleton outlives the fixture, and both
  // handlers write into it.
  QMetaObject::Connection watchRoutes, watchSnacks;
  // Left empty, the callback finishes at once. A test sets it to hold the keep open, make it fail
  // or see that it was reached.
  std::function<async::Task<>()> addNewServer;

  void SetUp() override {
    bed::Engine::SetUp();
    // Patched before the refresh at the end of SetUp, so that the account is already on flow B
    // when the engine reloads it.
    backend->patchAccount(
        {{"nopay_flow", "b"}, {"nopay_direct_country", {{"code", "ru"}, {"name", "Russia"}}}});
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    // appQmlBase returns a reference to shared state, so the old value is saved before the
    // overwrite and put back in TearDown.
    savedBase = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    view = std::make_unique<QQuickView>();
    app::installPages(*view->engine());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(420, 900);
    view->setSource(QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_nav_host.qml")));
    // A fatal failure here skips the test body but still runs TearDown, which therefore has to
    // cope with a flow that was not built.
    ASSERT_EQ(view->status(), QQuickView::Ready);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    app::qelNavigatorKey().attach(
        view->rootObject()->findChild<QQuickItem*>("routesHost"),
        QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml")), {});
    app::NavigatorState* nav = app::qelNavigatorKey().currentState();
    // Records the route current after each change, so a pop adds the route it uncovers. That is
    // why the tests ask whether a route is contained and do not compare the whole list.
    watchRoutes = QObject::connect(nav, &app::NavigatorState::routesChanged, nav,
                                   [this, nav] { routes << nav->currentRoute(); });
    watchSnacks = QObject::connect(&app::SnackBars::instance(), &app::SnackBars::shown,
                                   [this](const QString& text) { snackbars << text; });
    app::NopayHomeCallbacks callbacks;
    // Reads the member when called, not when the flow is built, so a test may set addNewServer
    // after SetUp.
    callbacks.addNewServer = [this]() -> async::Task<> {
      if (addNewServer) co_await addNewServer();
    };
    callbacks.openSignIn = [](bool) -> async::Task<> { co_return; };
    flow = nopayFlowFor(NopayFlow::b, *engine, callbacks);
    // This check is what makes the static_cast in flowB() valid.
    ASSERT_NE(dynamic_cast<NopayFlowB*>(flow.get()), nullptr);
    async::waitFor(engine->refresh(true));
    ASSERT_EQ(stage(), NopayHomeStage::offer);
  }
  void TearDown() override {
    // The watchers go first, so the pop below records nothing. The view goes after the pop and the
    // event pass, because the pages live in it.
    QObject::disconnect(watchRoutes);
    QObject::disconnect(watchSnacks);
    flow.reset();
    if (auto* nav = app::qelNavigatorKey().currentState()) nav->popToFirst();
    QCoreApplication::processEvents();
    view.reset();
    app::appQmlBase() = savedBase;
    bed::Engine::TearDown();
  }
  NopayFlowB& flowB() { return static_cast<NopayFlowB&>(*flow); }
  // Gives the top page, which is the home page only while nothing lies over it. A test that covers
  // the home page must take the pointer beforehand.
  QQuickItem* home() { return app::qelNavigatorKey().currentState()->currentPage(); }
  QQuickItem* shown(const QString& name) {
    return tolvan::testing::shownNamed(view->contentItem(), name);
  }
  bool waitShown(const QString& name) {
    return QTest::qWaitFor([&] { return shown(name) != nullptr; }, kFlowBWait);
  }
  // A failed ASSERT leaves only this helper, so the calling test goes on and fails again at its
  // next check.
  void tap(const QString& name) {
    ASSERT_TRUE(waitShown(name)) << name.toStdString();
    // A page still sliding in moves its cards under the pointer, and a new
    // question's cards all sit at the top until the window lays them out.
    const std::optional<QPoint> at = tolvan::testing::placedMiddle(shown(name), kFlowBWait);
    ASSERT_TRUE(at) << name.toStdString() << " never settled";
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, *at);
  }
  void shot(const QString& name) {
    QDir().mkpath(kFlowBShots);
    view->grabWindow().save(kFlowBShots + "/flow_b_" + name + ".png");
  }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& [n, props] : sink.events)
      if (n == QString::fromStdString(name)) out.push_back(props);
    return out;
  }
  // Joins each body as phase:cause, such as "beat:checkout", so a whole sequence compares as one
  // list. A missing field leaves its half empty.
  std::vector<std::string> heartbeats() {
    std::vector<std::string> out;
    for (const Json& body : sent("/nopay/heartbeat"))
      out.push_back(body.value("phase", "") + ":" + body.value("cause", ""));
    return out;
  }
};

TEST_F(FlowB, TheQuizOpensInsteadOfThePickingPageAndItsAnswersReachTheConnect) {
  auto starting = flow->startTapped(home(), NpTarget::ring);
  // Purpose, direct country (the start names one), network, then the plan.
  tap("nopay-q1-foreign");
  shot("quiz_q1_answered");
  tap("nopay-q2-yes");
  tap("nopay-q3-mobile");
  ASSERT_TRUE(waitShown("nopay-b5-go"));
  shot("quiz_result");
  tap("nopay-b5-go");
  // The start's task spans the quiz and the connect, so it can end only after the last tap has
  // handed over the plan.
  async::waitFor(std::move(starting));
  EXPECT_EQ(stage(), NopayHomeStage::running);
  EXPECT_FALSE(flow->starting());
  EXPECT_EQ(flowB().quiz(), nullptr);
  EXPECT_TRUE(routes.contains(app::routes::kNopayQuiz));
  EXPECT_FALSE(routes.contains(app::routes::kNopayPicking));
  // The engine checked the offer itself: one offer call before the start.
  const std::vector<Json> connects = sent("/nopay/connect");
  ASSERT_EQ(connects.size(), 1u);
  const Json& quiz = connects[0].at("quiz");
  std::vector<std::string> keys;
  for (const auto& [key, value] : quiz.items()) keys.push_back(key);
  // Compares names and order together, so an added, missing or moved field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"purpose", "country_wanted", "ru_direct", "net",
                                            "entry", "skipped_at"}));
  EXPECT_EQ(quiz.at("purpose"), "foreign_any");
  EXPECT_EQ(quiz.at("ru_direct"), "yes");
  EXPECT_EQ(quiz.at("net"), "mobile");
  EXPECT_EQ(quiz.at("entry"), "not_asked");
  EXPECT_TRUE(quiz.at("skipped_at").is_null());
  // The yes to the second question also travels outside the quiz, as a flag of the connect itself.
  // A skipped quiz leaves the flag out.
  EXPECT_EQ(connects[0].at("local_direct"), true);
  EXPECT_TRUE(events("nopay_quiz_skipped").empty());
}

TEST_F(FlowB, ARefusedStartNeverShowsTheQuiz) {
  backend->fault({{"route", "POST /nopay/start"},
                  {"status", 403},
                  {"body", {{"error_code", "used"}}},
                  {"times", 1}});
  auto starting = flow->startTapped(home());
  ASSERT_TRUE(waitShown("nopay-unavailable-used"));
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, {8, 8});
  async::waitFor(std::move(starting));
  EXPECT_FALSE(routes.contains(app::routes::kNopayQuiz));
  EXPECT_EQ(logged("POST /nopay/connect"), 0);
  EXPECT_FALSE(flow->starting());
}

TEST_F(FlowB, AnotherPageOverTheHomePageSkipsTheQuizAtQuestionZero) {
  QQuickItem* homePage = home();
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  // Detached because this page stays up for the rest of the test, so there is no close to wait
  // for.
  async::detach(
      nav->push(QStringLiteral("Cover Page"),
                {QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/nopay_bare.qml")), {}}));
  // The same check refuses the covered page and accepts the top one, so the refusal comes from the
  // cover and not from the account or stage.
  ASSERT_FALSE(nopayQuizMayOpen(homePage));
  ASSERT_TRUE(nopayQuizMayOpen(home()));
  routes.clear();
  async::waitFor(flow->startTapped(homePage));
  EXPECT_EQ(stage(), NopayHomeStage::running);
  EXPECT_FALSE(routes.contains(app::routes::kNopayQuiz));
  const auto skipped = events("nopay_quiz_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // The default of -1 keeps a missing field from passing as question zero.
  EXPECT_EQ(skipped[0].value("at_q", -1), 0);
  const std::vector<Json> connects = sent("/nopay/connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].at("quiz").at("skipped_at"), "q0");
  EXPECT_FALSE(connects[0].contains("local_direct"));
}

// A quiz page that goes without handing over a plan cancels the pick.
TEST_F(FlowB, AQuizTakenAwayCancelsThePick) {
  auto starting = flow->startTapped(home());
  ASSERT_TRUE(waitShown("nopay-q1-foreign"));
  app::qelNavigatorKey().currentState()->pop();
  async::waitFor(std::move(starting));
  EXPECT_EQ(logged("POST /nopay/connect"), 0);
  EXPECT_NE(stage(), NopayHomeStage::running);
  EXPECT_EQ(flowB().quiz(), nullptr);
}

TEST_F(FlowB, TheConnectSnackbarFollowsThePlanAndTheRouteTaken) {
  // A real connect supplies a real exit place for the planned rows. The results passed to
  // onConnected below are made by hand.
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  const NopayPlace exit = engine->view().exitPlace;
  ASSERT_FALSE(exit.countryCode.isEmpty());
  OpenFlowB open(*engine, {});
  struct Case {
    const char* name;
    bool pairConnected, wantedPair, moved;
    const char* kind;  // none: no snackbar and no wait
    bool namesWanted;
  };
  // A missing pair outranks a moved exit: single, pair wanted and moved gives pair_failed_single,
  // and its text names the wanted country. Take away the wanted pair and the same move gives
  // exit_changed.
  const Case cases[] = {
      {"single, pair wanted", false, true, false, "pair_failed_single", false},
      {"single, pair wanted, moved", false, true, true, "pair_failed_single", true},
      {"single, moved", false, false, true, "exit_changed", true},
      {"single as planned", false, false, false, nullptr, false},
      {"pair, moved", true, true, true, "exit_changed", true},
      {"pair not wanted", true, false, false, "pair_connected", false},
      {"pair as planned", true, true, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.events.clear();
    snackbars.clear();
    NopayPickPlan plan;
    plan.pair = c.wantedPair;
    // The move is made in the plan: the exit stays where it is and the plan asks for fr. The moved
    // rows therefore need a testbed exit outside France.
    plan.exitCountry = c.moved ? QStringLiteral("fr") : exit.countryCode.toLower();
    plan.exitName = c.moved ? QStringLiteral("France") : exit.countryName;
    open.setPlan(plan);
    NopayStartResult result = NopayStartResult::of(NopayStartResultKind::connected);
    result.pair = c.pairConnected;
    auto connected = open.onConnected(home(), result);
    if (!c.kind) {
      // With nothing to say the task is complete on return, so the caller is not held up. A case
      // with a snackbar is still pending at this point.
      EXPECT_TRUE(connected.isReady());
      async::waitFor(std::move(connected));
      EXPECT_TRUE(events("nopay_snackbar_shown").empty());
      continue;
    }
    EXPECT_FALSE(connected.isReady());
    async::waitFor(std::move(connected));
    const auto shownSnacks = events("nopay_snackbar_shown");
    ASSERT_EQ(shownSnacks.size(), 1u);
    EXPECT_EQ(shownSnacks[0].value("kind", ""), c.kind);
    ASSERT_EQ(snackbars.size(), 1);
    EXPECT_EQ(snackbars[0].contains("France"), c.namesWanted) << snackbars[0].toStdString();
  }
  // Without any plan a single connect says nothing.
  open.setPlan(std::nullopt);
  EXPECT_TRUE(
      open.onConnected(home(), NopayStartResult::of(NopayStartResultKind::connected)).isReady());
}

// The tests fill this by position, so {false, true, false, ...} is a failing keep with the tunnel
// on. The beats are the exact list expected, in order.
struct PauseCase {
  bool vpnOff, failing, signInInside;
  std::vector<std::string> beats;
};

// One keep of a running signed-in test, held open at the add-a-VPN page.
void keepPaused(FlowB& f, const PauseCase& c) {
  ASSERT_EQ(async::waitFor(f.engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  if (c.vpnOff) {
    async::waitFor(f.engine->turnOff());
    ASSERT_EQ(f.stage(), NopayHomeStage::vpnOff);
  }
  // Cleared after the start and the turn-off, so the beats compared at the end come from the keep
  // alone.
  f.backend->clearLog();
  auto gate = async::Completer<>::create();
  // Shared, because the coroutine may outlive this function if an ASSERT returns early. The
  // lambda's captures live inside addNewServer, so that member must not be replaced while the
  // coroutine waits at the gate.
  auto entered = std::make_shared<bool>(false);
  f.addNewServer = [gate, entered, failing = c.failing]() -> async::Task<> {
    *entered = true;
    co_await *gate;
    if (failing) throw std::runtime_error("checkout failed");
  };
  auto keeping = f.flow->keep(f.home());
  ASSERT_TRUE(QTest::qWaitFor([&] { return *entered; }, kFlowBWait));
  EXPECT_EQ(f.flowB().pauseDepth(), c.vpnOff ? 0 : 1);
  if (!c.vpnOff) {
    EXPECT_TRUE(f.engine->view().bc->paused);
    // The pause's start is the first heartbeat. Moving the clock by 30 seconds brings the second,
    // a beat, while the gate still holds the keep open.
    f.advance(std::chrono::seconds(30));
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.heartbeats().size() >= 2; }, kFlowBWait));
  }
  if (c.signInInside) {
    // This sign-in begins and ends inside the keep. The depth is still 1 afterwards, so the inner
    // call has not ended the outer pause.
    async::waitFor(f.flow->signIn(f.home()));
    EXPECT_EQ(f.flowB().pauseDepth(), 1);
  }
  gate->complete();
  f.snackbars.clear();
  // The keep flow tells a failed keep on its own snackbar.
  async::waitFor(std::move(keeping));
  // Checked both ways: a failed keep must show this text, and a finished one must not.
  EXPECT_EQ(f.snackbars.contains(QStringLiteral("Could not keep the location. Try again.")),
            c.failing)
      << f.snackbars.join(" | ").toStdString();
  EXPECT_EQ(f.flowB().pauseDepth(), 0);
  EXPECT_EQ(f.heartbeats(), c.beats);
}

// The nested sign-in and the failing keep expect this same list: the first adds no beats, the
// second does not lose the end.
const std::vector<std::string> kCheckoutPause{"pause_start:checkout", "beat:checkout",
                                              "pause_end:checkout"};

TEST_F(FlowB, ASignedInKeepPausesForCheckoutAndBeats) {
  keepPaused(*this, {false, false, false, kCheckoutPause});
}

TEST_F(FlowB, ASignInInsideAKeepSendsNoSecondPause) {
  keepPaused(*this, {false, false, true, kCheckoutPause});
}

TEST_F(FlowB, AFailingKeepStillEndsThePause) {
  keepPaused(*this, {false, true, false, kCheckoutPause});
}

TEST_F(FlowB, AKeepWithTheTunnelOffIsNotPaused) {
  keepPaused(*this, {true, false, false, {}});
}

// A guest's keep goes to the trial's sign-in sheet, paused for sign-in, and
// the sheet carries flow B's own texts.
TEST_F(FlowB, AGuestsKeepPausesForSignIn) {
  // SetUp left the account signed in, so this makes it a guest before the test run starts.
  async::waitFor(engine->refresh(false));
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  backend->clearLog();
  auto keeping = flow->keep(home());
  ASSERT_TRUE(waitShown("nopay-signin"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        QQuickItem* image = shown("nopay-signin-google-image");
        // 1 is Image.Ready in Qt Quick, so an image that is still loading or has failed does not
        // pass.
        return image && image->property("status").toInt() == 1;
      },
      5000))
      << "the Google button shows the brand's image";
  shot("guest_keep_signin");
  EXPECT_EQ(heartbeats(), (std::vector<std::string>{"pause_start:signin"}));
  // The sheet the keep flow opened shows flow B's copy, not the default texts.
  ASSERT_TRUE(waitShown("nopay-signin-text"));
  EXPECT_EQ(shown("nopay-signin-text")->property("text").toString(), npBcTr("b9_text"));
  ASSERT_TRUE(waitShown("nopay-signin-chip-text"));
  const QString chip = shown("nopay-signin-chip-text")->property("text").toString();
  // Takes the text after the last closing brace, so a template like "{x} left" would give " left".
  // The filled-in part changes with the countdown, so only this fixed tail is compared.
  const QString chipTail = npBcTr("b9_chip").section(u'}', -1);
  // An empty tail would make the endsWith check pass for any chip.
  ASSERT_FALSE(chipTail.isEmpty());
  EXPECT_TRUE(chip.endsWith(chipTail)) << chip.toStdString();
  int b9 = 0;
  for (const Json& s : events("nopay_screen_shown")) b9 += s.value("screen", "") == "B9";
  EXPECT_EQ(b9, 1);
  // Closes the sheet without signing in, and the pause has to end all the same.
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, {8, 8});
  async::waitFor(std::move(keeping));
  EXPECT_EQ(heartbeats(), (std::vector<std::string>{"pause_start:signin", "pause_end:signin"}));

  const NopaySigninCopy copy = flowB().b9();
  EXPECT_EQ(copy.text, npBcTr("b9_text"));
  EXPECT_TRUE(copy.chip.contains(npCountdown(engine->view().secondsLeft.value_or(0))))
      << copy.chip.toStdString();
}

TEST_F(FlowB, TheEndedPageOfFlowsBAndCOpensAndItsKeepRunsPaused) {
  ASSERT_EQ(async::waitFor(engine->start("att-1", false)).kind, NopayStartResultKind::connected);
  NopayEndInfo end;
  end.reason = QStringLiteral("expired");
  auto ending = flow->showEnd(home(), end);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return app::qelNavigatorKey().currentState()->currentRoute() == app::routes::kNopayEnded;
      },
      kFlowBWait));
  ASSERT_TRUE(waitShown("nopay-ended-b"));
  shot("ended");
  // A second end while the page is open does nothing.
  async::waitFor(flow->showEnd(home(), end));
  bool entered = false;
  addNewServer = [&]() -> async::Task<> {
    // Capturing by reference is enough here, because the ending task is awaited before the test
    // body leaves.
    entered = true;
    co_return;
  };
  tap("nopay-ended-keep");
  async::waitFor(std::move(ending));
  EXPECT_TRUE(entered);
  // Polled, since the request may still be under way when the page's task is done. The count stays
  // at one although showEnd was called twice.
  EXPECT_TRUE(QTest::qWaitFor([&] { return logged("POST /nopay/end-seen") == 1; }, kFlowBWait));
}

}  // namespace
}  // namespace tolvan::nopay
