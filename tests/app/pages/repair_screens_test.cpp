// The repair screens in an offscreen window, each state kept as a
// screenshot: the wizard checking, ready with its options and a split
// fix's route, applying, done, not helped, stuck and failed; and the
// connection check over fake probes, whose verdict decides the buttons,
// whose report is copied, and whose buttons leave the page first.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app/features/autofix/autofix_page.h"
#include "app/localization/translations.h"
#include "app/pages/connection_check/connection_check_page.h"
#include "app/pages/pages_module.h"
#include "app/services/autofix_trigger.h"
#include "app/utils/qml_urls.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using services::ConnectionProbes;
using services::ConnectionTrace;

// Fixture for both screens. A test builds a model on fake inputs, shows it with open(), moves the
// controller or the probes, and then reads both the model and the QML items by name. The hooks for
// closing, copying and support only write to closes, clipboard and sent, so a click is judged by
// what it left in those members.
class RepairScreens : public tolvan::testing::QmlViewFixture {
 protected:
  // One backend serves the whole suite through the static pointer; what differs per test is the
  // API override and the temporary directory it is built with.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // English is loaded before a page exists, because the tests compare model texts with app::tr.
  // The API override is in place before the sign-in, and the trigger's static state is reset so
  // that nothing carries over from an earlier test.
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    services::AutofixTrigger::resetForTesting();
    // appQmlBase() returns a reference that outlives the test, so the old value is kept for
    // TearDown. The base is then pointed at a directory on disk given by the build.
    savedBase = appQmlBase();
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
  }
  // Undoes SetUp in reverse: the view fixture is torn down while the QML base and the API override
  // are still the test's own, and only then are those two put back.
  void TearDown() override {
    tolvan::testing::QmlViewFixture::TearDown();
    appQmlBase() = savedBase;
    api.reset();
  }
  // The lambda prepares the engine ahead of the page, since initial properties only reach a
  // component loaded after they are set. The model is therefore there when the first bindings run,
  // and a page that asks for navigator finds null instead of an unknown name.
  void open(const QUrl& url, QObject* model) {
    show(url, {420, 900}, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
      view_->setInitialProperties({{"model", QVariant::fromValue(model)}});
    });
  }
  // isVisible() is the effective visibility, so a hidden parent counts too. False means either
  // hidden or never created; where that difference matters a test asks find() directly.
  bool shown(const char* name) const {
    QQuickItem* item = find(QString::fromLatin1(name));
    return item != nullptr && item->isVisible();
  }

  // --- The wizard over a controller the test moves by hand.
  std::shared_ptr<AutofixController> idleController() {
    // The tests write the controller's state, choice, error and phase themselves, so these inputs
    // only need to exist; both answer at once with nothing found.
    AutofixController::Inputs in;
    in.serviceId = "101";
    // The run is never started here: the page only opens on an idle run.
    in.checkNetwork = []() -> async::Task<AutofixNetworkFacts> { co_return AutofixNetworkFacts{}; };
    in.collectDevice = []() -> async::Task<std::optional<models::AutofixDeviceReport>> {
      co_return std::nullopt;
    };
    return AutofixController::create(std::move(in));
  }
  // The state goes in first and the phase last, so whatever reacts to the phase finds the matching
  // state. The later steps of the wizard test keep the same order for choice and error.
  void setState(AutofixController& c, const char* json, AutofixPhase phase) {
    c.state = AutofixState::fromJson(models::Json::parse(json));
    c.setPhase(phase);
    QTest::qWait(400);  // the body's fade
  }

  // --- The connection check over probes the test sets.
  ConnectionProbes probes(bool egress) {
    // A healthy network except for the API, which answers with no address; that alone does not
    // spoil a working verdict. Tests override single probes on top of this.
    ConnectionProbes p;
    p.tunnelUp = []() -> async::Task<std::optional<bool>> { co_return true; };
    p.deviceLinkUp = []() -> async::Task<bool> { co_return true; };
    p.resolve = [](QString) -> async::Task<bool> { co_return true; };
    p.apiReachable = []() -> async::Task<std::optional<QString>> { co_return std::nullopt; };
    // The local copy in held keeps the completer alive through the wait, even when the test drops
    // its own pointer right after completing it. The captures live in the stored lambda, not in
    // the coroutine, so the probe must outlive a held run.
    p.egressTrace = [this, egress]() -> async::Task<std::optional<ConnectionTrace>> {
      // Held open where a test looks at the page while the check runs.
      if (auto held = gate) co_await *held;
      // With the tunnel up, a missing trace is what leads to the noEgress verdict.
      if (!egress) co_return std::nullopt;
      co_return ConnectionTrace{"203.0.113.201", "DE"};
    };
    return p;
  }
  // onAutofix and onAdvice stay unset here. A page offers those actions only when a test supplies
  // the hooks, which the retention test depends on.
  ConnectionCheckPageInputs checkInputs(bool egress) {
    ConnectionCheckPageInputs in;
    in.probes = probes(egress);
    in.protocol = "tolvanOrvix";
    in.serviceId = "101";
    in.check.usingOrvix = true;
    in.close = [this] { ++closes; };
    in.copy = [this](QString text) { clipboard = text; };
    in.onSendToSupport = [this](QString report) { sent = report; };
    return in;
  }
  // Both conditions are needed: before a first run nothing is running either, but there is no
  // result yet. The 30 s is only an upper bound.
  static bool finished(ConnectionCheckPageModel& model) {
    return QTest::qWaitFor([&] { return !model.running() && model.lastResult(); }, 30'000);
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  const QString shots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/repair");
  QTemporaryDir dir;
  // Optional, so that SetUp and TearDown decide when the override begins and ends. It is declared
  // after dir, whose path it was given, and so is also destroyed before it.
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QString savedBase;
  // Read when the egress probe runs, not when the probes are built, so a test may set it after
  // creating the model.
  std::shared_ptr<async::Completer<>> gate;
  int closes = 0;
  QString clipboard;
  QString sent;
};

// One page goes through all the phases on the same model, so each step also checks that the page
// lets go of what the phase before had shown.
TEST_F(RepairScreens, TheWizardInEachPhase) {
  auto controller = idleController();
  controller->setPhase(AutofixPhase::checking);
  AutofixPageModel::Hosts hosts;
  hosts.close = [this] { ++closes; };
  AutofixPageModel model(controller, "Frankfurt", hosts);
  open(appQmlUrl(QStringLiteral("features/autofix/AutofixPage.qml")), &model);
  model.opened();
  setState(*controller,
           R"({"fix_id":"fix-1","status":"running","steps":[{"key":"node","state":"ok",
               "cities":[{"city":"frankfurt","ok":true}]},{"key":"russia","state":"running"}]})",
           AutofixPhase::checking);
  EXPECT_TRUE(shown("autofix-steps"));
  EXPECT_TRUE(shown("autofix-step-node"));
  shoot(shots, "checking");

  // Ready: a split fix with its route, the recommended option and the others unfolded.
  setState(*controller, R"({"fix_id":"fix-1","status":"ready",
      "steps":[{"key":"node","state":"ok"},{"key":"internet","state":"warn",
               "sites":[{"site":"youtube","ok":false}]}],
      "solution":{"kind":"split_existing","reason":"foreign_throttled","tested":["rtt","internet_ok"],
        "entry":{"region":"ru-msk","city":"Moscow","country":"ru"},
        "exit":{"region":"de-fra","city":"Frankfurt","country":"de","rtt_ms":38}},
      "alternatives":[{"kind":"protocol","protocol":"wireguard","recommended":true},
                      {"kind":"change_location","target":{"region":"nl","city":"Amsterdam","country":"nl"}},
                      {"kind":"teleport"}]})",
           AutofixPhase::ready);
  // Unfolds the further options, which the check for alternative 2 below needs.
  model.act("alternatives");
  QTest::qWait(300);
  EXPECT_TRUE(shown("autofix-steps-summary")) << "the steps fold once a state exists";
  EXPECT_TRUE(shown("autofix-route"));
  EXPECT_TRUE(shown("autofix-apply"));
  // The names number the alternatives from one in the order of the JSON: the recommended protocol
  // is 1, the change of location 2, and teleport would have been 3.
  EXPECT_TRUE(shown("autofix-recommended-1"));
  EXPECT_TRUE(shown("autofix-alt-2"));
  EXPECT_FALSE(find("autofix-alt-3")) << "a kind this app does not know is never offered";
  shoot(shots, "ready");

  controller->setPhase(AutofixPhase::applying);
  QTest::qWait(300);
  EXPECT_TRUE(shown("autofix-apply-progress"));
  EXPECT_FALSE(shown("autofix-recommended-1"));
  shoot(shots, "applying");

  controller->choice = 0;
  controller->setPhase(AutofixPhase::done);
  QTest::qWait(400);
  EXPECT_TRUE(shown("autofix-done"));
  EXPECT_TRUE(shown("autofix-notice-detail"));
  shoot(shots, "done");

  controller->setPhase(AutofixPhase::notHelped);
  QTest::qWait(400);
  EXPECT_TRUE(shown("autofix-outcome"));
  EXPECT_TRUE(shown("autofix-alt-2")) << "every other option stays offered";
  shoot(shots, "not_helped");

  // Dropped before the phase changes, so the stuck screen has to stand without any fix to
  // describe.
  controller->state.reset();
  controller->setPhase(AutofixPhase::tunnelStuck);
  QTest::qWait(400);
  EXPECT_TRUE(shown("autofix-tunnel-stuck"));
  EXPECT_TRUE(shown("autofix-stop-reconnect"));
  shoot(shots, "stuck");

  // This error is a case of its own within failed: the page leads to the connection check and has
  // no retry button.
  controller->error = "autofix_too_often";
  controller->errorDetails = 120;
  controller->setPhase(AutofixPhase::failed);
  QTest::qWait(400);
  EXPECT_TRUE(shown("autofix-too-often-connection-check"));
  EXPECT_FALSE(shown("autofix-retry"));
  shoot(shots, "failed_too_often");
  // The count reaches 1 only here, which also shows that no earlier phase, done included, closed
  // the page by itself.
  click("autofix-back");
  EXPECT_EQ(closes, 1) << "the bar's back button leaves in any phase";
  // The close hook only counts, so the test has to tell the model that its page is gone, as the
  // counterpart of opened().
  model.closed();
}

TEST_F(RepairScreens, TheCheckWithTheTunnelUpWorks) {
  ConnectionCheckPageInputs in = checkInputs(true);
  bool autofixed = false;
  // The hook is set so that the missing button further down is due to the verdict and not to a
  // page without autofix.
  in.onAutofix = [&] { autofixed = true; };
  ConnectionCheckPageModel model(std::move(in));
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ConnectionCheckPage.qml")), &model);
  // Must exist before run(): the probe would otherwise find no gate and finish, and the running
  // view could pass unseen.
  gate = async::Completer<>::create();
  model.run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("connection-check-running"); }, 10'000));
  model.copy();
  EXPECT_TRUE(clipboard.isEmpty()) << "no report is copied before there is one";
  gate->complete();
  // Cleared so that the repeated run below is not tied to this gate.
  gate.reset();
  ASSERT_TRUE(finished(model));
  // The model finishes ahead of the page, so the bindings get a moment before items are looked up.
  QTest::qWait(100);
  EXPECT_EQ(model.result()["verdict"], "working");
  EXPECT_EQ(model.result()["exitIp"].toString(),
            app::tr("connection_check_exit_ip", {{"ip", "203.0.113.201"}}) + " (DE)");
  EXPECT_TRUE(shown("connection-check-exit-ip"));
  EXPECT_FALSE(shown("connection-check-autofix")) << "nothing for autofix to mend";
  QStringList marks;
  for (const auto& row : model.steps()) marks << row.toMap()["mark"].toString();
  // A skipped row is not a failure: the first of the four is skipped and the verdict is still
  // working.
  EXPECT_EQ(marks, (QStringList{"skipped", "passed", "passed", "passed"}));
  shoot(shots, "check_working");

  click("connection-check-copy");
  EXPECT_EQ(clipboard, model.report());
  EXPECT_TRUE(clipboard.contains("verdict: working"));
  EXPECT_TRUE(model.copied());
  // "Repeat" runs again and clears the copied mark.
  click("connection-check-repeat");
  // The mark speaks of the report that was copied, and a new run makes a new report, so it must
  // not carry over.
  EXPECT_FALSE(model.copied());
  ASSERT_TRUE(finished(model));
  EXPECT_EQ(model.result()["verdict"], "working");
  EXPECT_FALSE(autofixed);
  click("connection-check-back");
  EXPECT_EQ(closes, 1);
}

TEST_F(RepairScreens, NoEgressOffersAutofixAndTheAdvice) {
  ConnectionCheckPageInputs in = checkInputs(false);
  // The advice to switch needs Orvix to be on offer and not yet in use; checkInputs() has it in
  // use, so both flags are set.
  in.check.orvixOffered = true;
  in.check.usingOrvix = false;
  int autofixed = 0;
  std::vector<ConnectionCheckAdvice> advised;
  in.onAutofix = [&] { ++autofixed; };
  in.onAdvice = [&](ConnectionCheckAdvice a) { advised.push_back(a); };
  ConnectionCheckPageModel model(std::move(in));
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ConnectionCheckPage.qml")), &model);
  model.run();
  ASSERT_TRUE(finished(model));
  QTest::qWait(100);
  EXPECT_EQ(model.result()["verdict"], "noEgress");
  EXPECT_TRUE(shown("connection-check-autofix"));
  EXPECT_TRUE(shown("connection-check-advice-switchToOrvix"));
  // The three main buttons stand one under the other, 320 by 56 and
  // centred, in the window's size and at its smallest.
  for (const QSize size : {QSize(400, 720), QSize(400, 560)}) {
    SCOPED_TRACE(size.height());
    view_->resize(size);
    // The resize reaches the QML root later. Measuring before the height has changed and the items
    // are placed would check the layout of the previous size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return root()->height() == size.height(); }, 10'000));
    ASSERT_TRUE(tolvan::testing::waitPlaced(view_.get()));
    // All rectangles are mapped into the page's coordinates, so buttons with different parents can
    // be compared.
    const QQuickItem* page = find("ConnectionCheckPage");
    // Holds the bottom edge of the previous button. One whose top is at 100 ends at 156, so the
    // next must start at 164 or lower down the page.
    qreal above = -1;
    for (const char* name : {"connection-check-autofix", "connection-check-advice-switchToOrvix",
                             "connection-check-support"}) {
      const QQuickItem* button = find(QString::fromLatin1(name));
      ASSERT_TRUE(button) << name;
      const QRectF r = button->mapRectToItem(page, button->boundingRect());
      EXPECT_EQ(r.size(), QSizeF(320, 56)) << name;
      EXPECT_NEAR(r.center().x(), page->width() / 2, 1) << name;
      EXPECT_GE(r.top(), above + 8) << name << " stands beside or over the one before";
      above = r.bottom();
    }
    shoot(shots, QStringLiteral("check_no_egress_%1").arg(size.height()));
  }
  click("connection-check-autofix");
  EXPECT_EQ(autofixed, 1);
  EXPECT_EQ(closes, 1) << "the page leaves first";
  // The page is still in the window because the close hook only counts, so a second action can be
  // tried on it.
  click("connection-check-advice-switchToOrvix");
  EXPECT_EQ(advised, std::vector<ConnectionCheckAdvice>{ConnectionCheckAdvice::switchToOrvix});
}

// The VPN off and the internet working: the check says the VPN is off, not
// that it failed; the tunnel's row is not marked as failed; support is no
// main action; and the report stays folded until asked for. A connect that
// did fail still says so, with support in front.
TEST_F(RepairScreens, TheCheckWithTheVpnOffSaysItIsOff) {
  for (const bool connectFailed : {false, true}) {
    SCOPED_TRACE(connectFailed ? "the connect failed" : "the VPN is off");
    ConnectionCheckPageInputs in = checkInputs(true);
    in.probes.tunnelUp = []() -> async::Task<std::optional<bool>> { co_return false; };
    in.probes.apiReachable = []() -> async::Task<std::optional<QString>> {
      co_return QString("https://api.tolvanvpn.test");
    };
    // The only input that differs between the two passes; no result stands for a VPN that simply
    // is off.
    in.check.readConnectResult = [connectFailed]() -> std::optional<vpn::ConnectResult> {
      if (!connectFailed) return std::nullopt;
      return vpn::ConnectResult(vpn::ConnectResultReason::timeout, "no answer");
    };
    ConnectionCheckPageModel model(std::move(in));
    open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ConnectionCheckPage.qml")), &model);
    model.run();
    ASSERT_TRUE(finished(model));
    QTest::qWait(100);
    // The verdict is the same in both passes. The title, the tunnel's mark and the place of
    // support depend on the connect result.
    EXPECT_EQ(model.result()["verdict"], "tunnelNotUp");
    const QString title = model.result()["title"].toString();
    EXPECT_EQ(title, app::tr(connectFailed ? "connection_check_verdict_connect_failed"
                                           : "connection_check_verdict_vpn_off"));
    EXPECT_FALSE(title.contains("brought back")) << title.toStdString();
    const QVariantMap tunnel = model.steps()[1].toMap();
    EXPECT_EQ(tunnel["mark"], connectFailed ? "failed" : "skipped");
    // Exactly one of the two is visible: the full button after a failed connect, otherwise the
    // link.
    EXPECT_EQ(shown("connection-check-support"), connectFailed);
    EXPECT_EQ(shown("connection-check-support-link"), !connectFailed);
    EXPECT_FALSE(shown("connection-check-report")) << "the report shows unasked";
    shoot(shots, connectFailed ? "check_connect_failed" : "check_vpn_off");
    // The same button unfolds and folds the report.
    click("connection-check-show-report");
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown("connection-check-report"); }, 10'000));
    click("connection-check-show-report");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("connection-check-report"); }, 10'000));
    view_.reset();  // before the model it shows
  }
}

// The verdict is the one that offered autofix in the test above, so here the button is missing
// because no onAutofix hook was given.
TEST_F(RepairScreens, TheRetentionCheckOffersOnlySupportCopyAndRepeat) {
  ConnectionCheckPageInputs in = checkInputs(false);
  ConnectionCheckPageModel model(std::move(in));
  open(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ConnectionCheckPage.qml")), &model);
  model.run();
  ASSERT_TRUE(finished(model));
  QTest::qWait(100);
  EXPECT_EQ(model.result()["verdict"], "noEgress");
  EXPECT_FALSE(shown("connection-check-autofix"));
  EXPECT_FALSE(model.result().contains("adviceButton"));
  EXPECT_TRUE(shown("connection-check-support"));
  EXPECT_TRUE(shown("connection-check-repeat"));
  click("connection-check-support");
  EXPECT_EQ(sent, model.report());
  EXPECT_EQ(closes, 1);
}

// Whether autofix is offered, by verdict and connect facts.
TEST(RepairCheckVerdicts, AutofixHelpsOnlyWhereTheServiceCanBeMended) {
  struct Case {
    services::ConnectionVerdict verdict;
    // Empty means that the facts hold no connect result at all, which is not the same as a
    // successful one. With the tunnel down, only the failed connect makes autofix useful.
    std::optional<vpn::ConnectResultReason> connect;
    bool helps;
  };
  using V = services::ConnectionVerdict;
  const std::vector<Case> cases = {
      {V::noEgress, std::nullopt, true},          {V::dnsBlocked, std::nullopt, true},
      {V::trafficBypassesVpn, std::nullopt, true}, {V::networkRestricted, std::nullopt, true},
      {V::working, std::nullopt, false},           {V::noVpnSelected, std::nullopt, false},
      {V::tunnelNotUp, std::nullopt, false},
      {V::tunnelNotUp, vpn::ConnectResultReason::timeout, true},
      {V::tunnelNotUp, vpn::ConnectResultReason::success, false},
  };
  for (const auto& c : cases) {
    services::ConnectionCheckResult r;
    r.outcome.verdict = c.verdict;
    // The tunnel step is failed in every row, so the verdict and the connect result alone decide.
    r.facts.tunnel = services::StepResult::failed;
    if (c.connect) r.facts.connectResult = vpn::ConnectResult(*c.connect, "no answer");
    EXPECT_EQ(ConnectionCheckPageModel::autofixHelps(r), c.helps)
        << services::valueName(c.verdict) << " " << c.connect.has_value();
  }
  // Advice without a button of its own; switchToOrvix, clicked above, does have one.
  for (auto a : {ConnectionCheckAdvice::none, ConnectionCheckAdvice::connect,
                 ConnectionCheckAdvice::contactSupport, ConnectionCheckAdvice::checkDeviceNetwork})
    EXPECT_FALSE(ConnectionCheckPageModel::adviceAction(a)) << services::valueName(a);
}

}  // namespace
}  // namespace tolvan::app
