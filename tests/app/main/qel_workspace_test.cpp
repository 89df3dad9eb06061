// The assistant's workspace in the root application against the testbed
// backend: the panel's geometry and drags, its cards' buttons and texts, the
// trigger's badge, where the open panel lies at 999 and 1000 wide, the back
// key, sending and dictation, and the screens its actions open on the app
// navigator. Each layout is kept as a screenshot.

#include "app/features/assistant/qel_workspace.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/assistant/qel_trigger.h"
#include "app/features/assistant/qel_voice_engine.h"
#include "app/localization/translations.h"
#include "app/services/app_lifecycle.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_voice_fakes.h"
#include "tests/app/main/qml_test_support.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

// Builds the smallest action the helpers under test need. The expiry is counted from the present
// moment, so a negative expiresInSeconds gives an action that has already run out: -5 is a pending
// action that expired five seconds ago.
QelAction action(const std::string& kind, bool confirm = false, const std::string& status = "pending",
                 int expiresInSeconds = 600, Json result = Json::object()) {
  QelAction a;
  a.id = "a1";
  a.kind = kind;
  a.status = status;
  a.requiresConfirmation = confirm;
  a.expiresAt = QDateTime::currentDateTimeUtc().addSecs(expiresInSeconds);
  a.result = std::move(result);
  return a;
}

// Each case traces one formula. The gap is 15% of the available height, capped at 56: 0.15·700 =
// 105 gives 56, 0.15·300 gives 45, 0.15·6 gives 0.9. The top margin then shrinks in proportion as
// the panel grows from compact to full, reaching 0 at full height: at 558 it is
// 56·(700−558)/(700−416) = 28.
TEST(QelPanelGeometry, CompactExpandedDraggedAndTooLowToResize) {
  struct Case {
    double available, window;
    bool expanded;
    // An empty drag means no finger is on the panel, and the expanded flag alone picks the height.
    // With a value, the dragged height is used instead, held between compact and full.
    std::optional<double> drag;
    double compact, height, topMargin;
    bool resizable;
  } cases[] = {
      // min(0.46·800+48, 468, 700−56) = 416; top gap min(105, 56).
      {700, 800, false, std::nullopt, 416, 416, 56, true},
      {700, 800, true, std::nullopt, 416, 700, 0, true},
      // Half way between compact and full: half the gap.
      {700, 800, false, 558, 416, 558, 28, true},
      // Dragged past either end: clamped.
      {700, 800, false, 1000, 416, 700, 0, true},
      {700, 800, false, 100, 416, 416, 56, true},
      // A tall window caps the compact height at 468.
      {1000, 1200, false, std::nullopt, 468, 468, 56, true},
      // H − gap leaves no room: compact is H − gap, H − C = gap > 1 still.
      {300, 800, false, std::nullopt, 255, 255, 45, true},
      // So low that H − C ≤ 1: no resizing, compact height, expanding does nothing.
      {6, 800, true, std::nullopt, 5.1, 5.1, 0.9, false},
  };
  for (const Case& c : cases) {
    const auto g = QelPanelGeometry::of(c.available, c.window, c.expanded, c.drag);
    SCOPED_TRACE(::testing::Message() << c.available << "x" << c.window);
    // The heights come from products such as 0.46·800 that doubles cannot hold exactly, so they
    // are compared within a tiny tolerance.
    EXPECT_NEAR(g.compact, c.compact, 1e-9);
    EXPECT_NEAR(g.height, c.height, 1e-9);
    EXPECT_NEAR(g.topMargin, c.topMargin, 1e-9);
    EXPECT_EQ(g.resizable, c.resizable);
  }
}

// A fling at 350 decides by its direction, wherever the panel is, while one at 200 is too slow to
// count and leaves the choice to the midpoint. Positive speed is downward and expands. The
// midpoint itself belongs to the expanded side: 550 expands, 549 does not.
TEST(QelPanelGeometry, ADragSettlesByFlingThenByTheMidpoint) {
  // Compact 400, full 700: the midpoint is 550.
  struct Case {
    double height;
    std::optional<double> fling;
    bool expands;
  } cases[] = {
      {410, 350, true},       // a downward fling near compact expands
      {690, -350, false},     // an upward one near full compacts
      {549, 200, false},      // slow, just below the midpoint
      {550, -200, true},      // slow, at the midpoint
      {549, std::nullopt, false},  // cancelled: the midpoint alone
      {551, std::nullopt, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qelDragExpands(c.height, 400, 700, c.fling), c.expands) << c.height;
}

// Runs the whole app in a window against one backend shared by the suite. The controller, the
// voice engine's override and the account state are process-wide, so SetUp and TearDown put them
// back around each test. A test scripts the assistant's replies first, then calls open(), then
// openPanel(), and after that may use state_, item() and navigator().
class QelWorkspaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // The translations must be loaded before a test runs, because expected texts are looked up
    // with app::tr. The hook below gives the services layer the same lookup.
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The API is pointed at the backend before signIn below, so that the session is set up under
    // this override. It is an optional because it can only be built here, once the backend's
    // address is known.
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearFaults();
    // Patched with an empty assistant entry, the account has no scripted reply, and the backend
    // then echoes a message as "You said: …". Tests that want other replies or action cards patch
    // it again before opening the app.
    backend_->patchAccount({{"assistant", Json::object()}});
    ApiBaseOverride::signIn(backend_->session());
    // The voice over stand-in devices: the panel's buttons and read-aloud use it.
    voice_ = std::make_unique<QelVoiceEngine>(
        std::make_unique<FakeRecorder>(recorder_),
        [this] { return std::make_unique<FakePlayer>(players_); }, timer_.starter(),
        std::make_shared<QelVoiceFiles>(runtime_.path()));
    // The override takes a plain pointer and the fixture keeps ownership. It therefore has to be
    // cleared in TearDown before voice_ is destroyed.
    QelVoiceEngine::overrideForTesting(voice_.get());
    QelController::instance().resetForTesting();
  }
  // The order matters. The view goes first, since its QML reads the controller and the voice
  // engine. The engine is then cancelled and awaited while it still exists, unhooked, and only
  // then destroyed. The API override goes last, after everything that might still call it.
  void TearDown() override {
    view_.reset();
    QelController::instance().resetForTesting();
    async::waitFor(voice_->cancel());
    QelVoiceEngine::overrideForTesting(nullptr);
    voice_.reset();
    api.reset();
    // Only QML's own: the notifier's refusal offscreen is no fault of these pages.
    QStringList qml;
    for (const QString& w : testing::qmlWarnings())
      if (w.contains(QLatin1String(".qml"))) qml << w;
    // A QML warning fails the test even when all its own expectations held, so a broken binding
    // cannot pass unnoticed.
    EXPECT_TRUE(qml.isEmpty()) << qml.join('\n').toStdString();
  }
  // The height is fixed at 720, and the geometry expectations in the layout test count on it. Only
  // the width varies, since it decides between the column and the overlay.
  void open(int width) {
    view_ = testing::makeAppView(QSize(width, 720));
    testing::loadAndShow(*view_, "main/MyApp.qml");
    // navigator() dereferences the current state without a check, so nothing may use it until the
    // app's navigator has come up.
    ASSERT_TRUE(QTest::qWaitFor([] { return qelNavigatorKey().currentState() != nullptr; },
                                testing::kEventWaitMs));
    // The workspace and its state are reached through the view's root object, so both pointers are
    // fetched afresh for every new view and must not be used after view_.reset().
    workspace_ = view_->rootObject()->findChild<QQuickItem*>("qelWorkspace");
    ASSERT_NE(workspace_, nullptr);
    state_ = workspace_->property("state").value<QelWorkspaceState*>();
    ASSERT_NE(state_, nullptr);
  }
  // Searched through the visual tree: a repeater's items have no object parent.
  QQuickItem* item(const QString& name) const { return findIn(view_->contentItem(), name); }
  // Depth first, a parent before its children, and the first match wins. Hidden items are found
  // too, which is why tests check isVisible() separately. A null start gives null, so a search may
  // begin from an item that does not exist yet.
  static QQuickItem* findIn(QQuickItem* at, const QString& name) {
    if (at == nullptr) return nullptr;
    if (at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* found = findIn(child, name)) return found;
    return nullptr;
  }
  // The item's place in the window once it stops moving.
  QRectF settled(const QString& name) {
    // No real item has this size, so the first reading can never count as settled: two equal
    // readings at least 50 ms apart are needed. If the item never becomes visible the result stays
    // an empty rectangle, and if it never rests the last reading is returned.
    QRectF last(-1, -1, -1, -1);
    QRectF now;
    (void)QTest::qWaitFor(
        [&] {
          QQuickItem* i = item(name);
          if (!i || !i->isVisible()) return false;
          now = tolvan::testing::sceneRect(i);
          const bool still = now == last;
          last = now;
          if (!still) QTest::qWait(50);
          return still;
        },
        testing::kEventWaitMs);
    return now;
  }
  NavigatorState& navigator() { return *qelNavigatorKey().currentState(); }
  // The controller's toggle flips the state, so the panel must be closed on entry; called on an
  // open panel this would close it. Callers wrap it in ASSERT_NO_FATAL_FAILURE because a failed
  // assertion here returns from this function only.
  void openPanel() {
    QelController::instance().toggle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return item("qel-chat-panel") != nullptr; },
                                testing::kEventWaitMs));
  }

  QTemporaryDir dir, runtime_;
  std::optional<ApiBaseOverride> api;
  FakeRecorderScript recorder_;
  FakePlayerLog players_;
  FakeTimer timer_;
  std::unique_ptr<QelVoiceEngine> voice_;
  std::unique_ptr<QQuickView> view_;
  QQuickItem* workspace_ = nullptr;
  QelWorkspaceState* state_ = nullptr;
  testing::QmlWarningCollector warnings_;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(QelWorkspaceTest, CardButtonsAndStatusTexts) {
  struct Label {
    QelAction action;
    const char* key;
  } labels[] = {
      {action("service_reinstall", true), "qel_confirm"},
      {action("app_vpn_connect"), "qel_connect"},
      {action("app_vpn_disconnect"), "qel_disconnect"},
      {action("app_set_protocol"), "qel_set_protocol"},
      {action("app_open_screen"), "qel_open"},
      // Confirmation wins over the kind.
      {action("app_vpn_connect", true), "qel_confirm"},
  };
  for (const Label& l : labels) EXPECT_EQ(qelPrimaryLabelKey(l.action), l.key) << l.action.kind;

  // The service's message carries spaces on both sides to show that it is trimmed before it is
  // appended. It is shown only for a failed action with this error code: another code, a blank
  // message or a completed status gives the plain status text.
  const Json rejected{{"error_code", "assistant_action_rejected"}, {"message", "  No slot left  "}};
  struct Status {
    QelAction action;
    QString text;
  } statuses[] = {
      {action("service_reinstall", true, "pending", -5), app::tr("qel_status_expired")},
      {action("service_reinstall", true, "failed", 600, rejected),
       app::tr("qel_status_failed") + ": No slot left"},
      {action("service_reinstall", true, "failed", 600,
              {{"error_code", "assistant_action_rejected"}, {"message", "   "}}),
       app::tr("qel_status_failed")},
      {action("service_reinstall", true, "failed", 600,
              {{"error_code", "other"}, {"message", "No slot left"}}),
       app::tr("qel_status_failed")},
      {action("service_reinstall", true, "completed", 600, rejected),
       app::tr("qel_status_completed")},
  };
  for (const Status& s : statuses)
    EXPECT_EQ(qelStatusText(s.action), s.text) << s.action.status;
  // If the lookup merely returned its key, the comparisons above would match key against key and
  // prove nothing. This makes sure a real text stands behind it.
  EXPECT_NE(app::tr("qel_status_expired"), "qel_status_expired");

  // Both plain and regional Chinese are sent as "cn", Russian stays as it is, and a language such
  // as German falls back to English.
  for (const auto& [code, sent] : std::vector<std::pair<QString, QString>>{
           {"ru", "ru"}, {"zh", "cn"}, {"zh_CN", "cn"}, {"de", "en"}, {"en", "en"}})
    EXPECT_EQ(qelMessageLocale(code), sent) << code.toStdString();
}

TEST_F(QelWorkspaceTest, TheBadgeCountsToNineThenSaysNinePlusAndHidesWhileOpen) {
  QelTriggerState trigger;
  QelController& controller = QelController::instance();
  // No window is needed here: the trigger's state reads straight from the controller. Nine is the
  // last count shown as a number, and ten already reads "9+".
  controller.setUnread(9);
  EXPECT_EQ(trigger.unread(), 9);
  EXPECT_EQ(trigger.badgeText(), "9");
  controller.setUnread(10);
  EXPECT_EQ(trigger.badgeText(), "9+");
  EXPECT_EQ(trigger.statusLabel(), app::tr("qel_badge_unread"));
  controller.toggle();
  EXPECT_EQ(trigger.unread(), 0);
  EXPECT_TRUE(trigger.statusLabel().isEmpty());
}

// The two widths sit on either side of the limit. At 1000 the panel takes a 390 wide column and
// the page starts to its right; at 999 the panel area spans the window and the page keeps its
// place beneath.
TEST_F(QelWorkspaceTest, AtAThousandThePanelIsAColumnBesideThePageNarrowerItLiesOver) {
  for (const int width : {1000, 999}) {
    SCOPED_TRACE(width);
    open(width);
    ASSERT_NO_FATAL_FAILURE(openPanel());
    const QRectF area = settled("qelPanelArea");
    const QRectF page = settled("appNavigator");
    if (width == 1000) {
      EXPECT_EQ(area.width(), 390);
      EXPECT_GE(page.left(), 390);
    } else {
      EXPECT_EQ(area.width(), width);
      EXPECT_LT(page.left(), 390);
    }
    const QRectF panel = settled("qel-panel-size");
    // For 720 the compact height is min(0.46·720+48, 468, 720−56) = 379.2. The tolerance of 1
    // leaves room for rounding to whole pixels.
    EXPECT_NEAR(panel.height(), QelPanelGeometry::of(720, 720, false, std::nullopt).height, 1);
    // Header, conversation and input bar all fit in the compact panel.
    const QRectF chat = settled("qel-chat-panel");
    for (const char* name : {"qel-close", "qel-messages", "qel-welcome", "qel-send"}) {
      const QRectF r = settled(name);
      EXPECT_TRUE(!r.isEmpty() && chat.contains(r)) << name;
    }
    EXPECT_GT(settled("qel-messages").height(), settled("qel-welcome").height() / 2);
    // settled() watches only position and size, so this pause gives other changes, such as fades,
    // time to end before the screenshot.
    QTest::qWait(300);
    testing::saveScreenshot(*view_, QStringLiteral("qel_workspace_%1_compact").arg(width));
    state_->selectHeight(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(settled("qel-panel-size").height() - 720) < 1; },
                                testing::kEventWaitMs));
    testing::saveScreenshot(*view_, QStringLiteral("qel_workspace_%1_expanded").arg(width));
    state_->selectHeight(false);
    // The controller outlives the view. Left open here, the panel would be closed instead of
    // opened by the next round's openPanel().
    QelController::instance().toggle();
    view_.reset();
  }
}

TEST_F(QelWorkspaceTest, BackClosesThePanelNotThePageUnderIt) {
  open(999);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/QelTransactionsPage.qml")), {}};
  // The push is not awaited; the route count shows when the page has arrived. Two routes are the
  // home page and this one, so a back press that reached the navigator would show up as a drop to
  // one.
  async::detach(MyNavigator::pushToRight(&navigator(), "transactions", page));
  ASSERT_TRUE(QTest::qWaitFor([&] { return navigator().routeNames().size() == 2; },
                              testing::kEventWaitMs));
  ASSERT_NO_FATAL_FAILURE(openPanel());
  // True means the workspace used up the back press by closing the panel. With the panel closed it
  // answers false, leaving the press to others, and in neither case does it pop a route itself.
  EXPECT_TRUE(state_->didPopRoute());
  EXPECT_FALSE(QelController::instance().isOpen());
  EXPECT_FALSE(state_->didPopRoute());
  EXPECT_EQ(navigator().routeNames().size(), 2);

  // The key itself, through the window.
  ASSERT_NO_FATAL_FAILURE(openPanel());
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([] { return !QelController::instance().isOpen(); },
                              testing::kEventWaitMs));
  EXPECT_EQ(navigator().routeNames().size(), 2);
}

TEST_F(QelWorkspaceTest, DictationJoinsTheInputAndSendsAsSpoken) {
  open(1000);
  ASSERT_NO_FATAL_FAILURE(openPanel());
  state_->setInput("  check my");
  // Both parts are trimmed and joined by one space: "  check my" and " VPN please " become "check
  // my VPN please". The message goes out without a tap on send, and the input is cleared once it
  // has been sent.
  state_->dictated(" VPN please ");
  EXPECT_EQ(state_->input(), "check my VPN please");
  ASSERT_TRUE(QTest::qWaitFor([] { return QelController::instance().messages().size() == 2; },
                              testing::kEventWaitMs));
  EXPECT_EQ(QelController::instance().messages().front().text, "check my VPN please");
  EXPECT_EQ(QelController::instance().messages().back().text, "You said: check my VPN please");
  EXPECT_TRUE(QTest::qWaitFor([&] { return state_->input().isEmpty(); }, testing::kEventWaitMs));
  // A spoken message's reply is read aloud.
  ASSERT_TRUE(QTest::qWaitFor([&] { return players_.plays == 1; }, testing::kEventWaitMs));
  // What is read aloud must be the assistant's reply and not the user's own words, so the text is
  // taken from the request the backend received.
  EXPECT_EQ(Json::parse(backend_->lastTo("POST", "/assistant/text-to-speech")["body"].get<std::string>())
                .value("text", ""),
            "You said: check my VPN please");
  EXPECT_TRUE(QelVoiceEngine::instance().reading());

  // Into an empty input: the dictated text alone.
  state_->dictated("hello");
  ASSERT_TRUE(QTest::qWaitFor([] { return QelController::instance().messages().size() == 4; },
                              testing::kEventWaitMs));
  EXPECT_EQ(QelController::instance().messages()[2].text, "hello");
  QTest::qWait(300);
  testing::saveScreenshot(*view_, "qel_conversation");

  // Signed out: nothing is sent, and the sign-in button stands for the input.
  services::MyAPI::accessToken.reset();
  // Clearing the token alone announces nothing. Raising the revision is what tells its listeners
  // that the account has changed.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  // The size of the request log is taken before the attempt and compared after sendText has
  // finished, so a request made on the way would be seen.
  const std::size_t before = backend_->log().size();
  state_->setInput("anyone?");
  async::waitFor(state_->sendText(false));
  EXPECT_EQ(backend_->log().size(), before);
  EXPECT_TRUE(QTest::qWaitFor([] { return !QelVoiceEngine::instance().reading(); },
                              testing::kEventWaitMs))
      << "an account change stops the reply";
  EXPECT_TRUE(QTest::qWaitFor([&] { return item("qel-sign-in") && item("qel-sign-in")->isVisible(); },
                              testing::kEventWaitMs));
  EXPECT_FALSE(item("qel-input-bar")->isVisible());
  testing::saveScreenshot(*view_, "qel_signed_out");
}

// In the input, Shift+Enter starts a new line and Enter sends what was typed.
TEST_F(QelWorkspaceTest, EnterSendsAndShiftEnterStartsANewLine) {
  open(1000);
  ASSERT_NO_FATAL_FAILURE(openPanel());
  QQuickItem* input = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (input = item("qel-input")) != nullptr && input->isVisible(); },
      testing::kEventWaitMs));
  // Key clicks go to the window and from there to the item with focus, so typing before the input
  // has focus would be lost.
  input->forceActiveFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return input->hasActiveFocus(); }, testing::kEventWaitMs));
  const auto type = [&](const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(view_.get(), *c);
  };
  type("first");
  QTest::keyClick(view_.get(), Qt::Key_Return, Qt::ShiftModifier);
  type("second");
  EXPECT_EQ(state_->input(), "first\nsecond");
  // The line break is in the input and no message exists yet, so the first Enter with Shift was
  // not taken as a send. The plain Enter below then sends both lines as one message.
  EXPECT_TRUE(QelController::instance().messages().empty()) << "Shift+Enter sent";
  QTest::keyClick(view_.get(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([] { return !QelController::instance().messages().empty(); },
                              testing::kEventWaitMs));
  EXPECT_EQ(QelController::instance().messages().front().text, "first\nsecond");
  EXPECT_TRUE(QTest::qWaitFor([&] { return state_->input().isEmpty(); }, testing::kEventWaitMs));
}

TEST_F(QelWorkspaceTest, TheVoiceButtonsSitInThePanelFedByItAndStartAfreshPerAccount) {
  backend_->patchAccount({{"assistant", {{"replies", {{{"text", "Your VPN is up."}}}}}}});
  open(1000);
  ASSERT_NO_FATAL_FAILURE(openPanel());
  QQuickItem* slot = item("qelVoiceSlot");
  ASSERT_NE(slot, nullptr);
  QQuickItem* controls = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (controls = findIn(slot, "qelVoiceControls")) != nullptr; },
                              testing::kEventWaitMs));
  // Compares the four values the panel hands to the buttons with the panel's own state. It is used
  // again after a reply and after an account change, to show that the bindings still follow.
  const auto fedFromThePanel = [&](QQuickItem* c) {
    return c->property("replyText").toString() == state_->replyText() &&
           c->property("enabled").toBool() == state_->voiceEnabled() &&
           c->property("canStart").toBool() == state_->voiceCanStart() &&
           c->property("busy").toBool() == state_->busy();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state_->busy(); }, testing::kEventWaitMs));
  EXPECT_TRUE(fedFromThePanel(controls));
  EXPECT_TRUE(controls->property("canStart").toBool());
  EXPECT_TRUE(controls->property("replyText").toString().isEmpty());

  // What the buttons dictate is the panel's spoken message; the reply is theirs to read.
  ASSERT_TRUE(QMetaObject::invokeMethod(controls, "transcript", Q_ARG(QString, "is my vpn up")));
  // The transcript was raised on the buttons directly, with no recording made, so this covers the
  // path from the buttons to the panel. Two messages are the question and its reply.
  ASSERT_TRUE(QTest::qWaitFor([] { return QelController::instance().messages().size() == 2; },
                              testing::kEventWaitMs));
  EXPECT_EQ(QelController::instance().messages().front().text, "is my vpn up");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return controls->property("replyText").toString() == "Your VPN is up."; },
      testing::kEventWaitMs));
  EXPECT_TRUE(fedFromThePanel(controls));

  // Dictated, so the reply is read aloud; its end frees the voice for a dictation.
  ASSERT_TRUE(QTest::qWaitFor([&] { return players_.plays == 1; }, testing::kEventWaitMs));
  static_cast<FakePlayer*>(players_.last)->finish();
  ASSERT_TRUE(QTest::qWaitFor([] { return !QelVoiceEngine::instance().busy(); },
                              testing::kEventWaitMs));

  // Leaving the foreground ends a dictation as its stop button would.
  async::detach(QelVoiceEngine::instance().dictate([](const QString&) {}));
  ASSERT_TRUE(QTest::qWaitFor([] { return QelVoiceEngine::instance().listening(); },
                              testing::kEventWaitMs));
  auto& lifecycle = services::AppLifecycle::instance().state();
  // The lifecycle state is shared by the whole process, so its value is kept and put back; a later
  // test would otherwise start in a paused app.
  const std::string was = lifecycle.value();
  lifecycle.setValue("paused");
  // Exactly one stop, and no longer listening: the recording was ended once and not left running
  // in the background.
  EXPECT_TRUE(QTest::qWaitFor([&] { return recorder_.stops == 1 && !QelVoiceEngine::instance().listening(); },
                              testing::kEventWaitMs));
  lifecycle.setValue(was);

  // Another account (here none): new buttons, nothing of the last one's reply.
  const QPointer<QQuickItem> before(controls);
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The slot is looked up again on each try and may be missing for a moment while the
        // buttons are replaced; findIn answers null for that and the wait goes on.
        controls = findIn(item("qelVoiceSlot"), "qelVoiceControls");
        return controls != nullptr && controls != before.data();
      },
      testing::kEventWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return fedFromThePanel(controls); }, testing::kEventWaitMs));
  EXPECT_TRUE(controls->property("replyText").toString().isEmpty());
  EXPECT_FALSE(controls->property("enabled").toBool());
}

TEST_F(QelWorkspaceTest, CardsShowTheirButtonsAndSettleThroughTheService) {
  // One reply carries two cards. The first is still open and the backend will report it completed
  // once confirmed; the second expired a minute before it was sent, so it shows a status and no
  // button.
  backend_->patchAccount(
      {{"assistant",
        {{"replies",
          {{{"text", "I can restart it."},
            {"actions",
             {{{"id", "act-restart"},
               {"kind", "service_reinstall"},
               {"title", "Reinstall Service 101"},
               {"parameters", {{"service_id", "101"}}},
               {"on_confirm", {{"status", "completed"}, {"result", Json::object()}}}},
              {{"id", "act-old"}, {"kind", "service_reinstall"}, {"expires_in", -60}}}}}}}}}});
  open(1000);
  ASSERT_NO_FATAL_FAILURE(openPanel());
  state_->setInput("restart please");
  state_->send();
  ASSERT_TRUE(QTest::qWaitFor([&] { return item("qel-card-primary-act-restart") != nullptr; },
                              testing::kEventWaitMs));
  EXPECT_EQ(item("qel-card-primary-act-restart")->property("label").toString(),
            app::tr("qel_confirm"));
  EXPECT_TRUE(item("qel-card-cancel-act-restart")->isVisible());
  EXPECT_FALSE(item("qel-card-primary-act-old")->isVisible());
  EXPECT_EQ(item("qel-card-status-act-old")->property("text").toString(),
            app::tr("qel_status_expired"));
  QTest::qWait(300);
  testing::saveScreenshot(*view_, "qel_card_pending");

  // Presses the card's main button through the state. The status text appears only after the
  // service has answered, so the wait is for the visible status and not for the press.
  state_->primary("act-restart");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QQuickItem* status = item("qel-card-status-act-restart");
        return status && status->isVisible();
      },
      testing::kEventWaitMs));
  EXPECT_EQ(item("qel-card-status-act-restart")->property("text").toString(),
            app::tr("qel_status_completed"));
  testing::saveScreenshot(*view_, "qel_card_completed");
}

TEST_F(QelWorkspaceTest, NoActionRunsBeforeItsButtonIsPressed) {
  // The three actions cover the places an action can take effect: on the service, on the app's
  // navigator and on the device's VPN. An action run too early would show in the backend's records
  // or in the route count.
  backend_->patchAccount({{"assistant",
                           {{"replies",
                             {{{"text", "Here is what I can do."},
                               {"actions",
                                {{{"id", "act-server"},
                                  {"kind", "service_reinstall"},
                                  {"parameters", {{"service_id", "101"}}}},
                                 {{"id", "act-screen"},
                                  {"kind", "app_open_screen"},
                                  {"parameters", {{"screen", "transactions"}}}},
                                 {{"id", "act-device"}, {"kind", "app_vpn_disconnect"}}}}}}}}}});
  open(1000);
  ASSERT_NO_FATAL_FAILURE(openPanel());
  state_->setInput("what can you do");
  state_->send();
  ASSERT_TRUE(QTest::qWaitFor([&] { return item("qel-card-primary-act-device") != nullptr; },
                              testing::kEventWaitMs));
  // A second round trip: whatever the first reply might have set off has
  // reached the service by the time this answer is shown.
  const std::size_t shown = QelController::instance().messages().size();
  state_->setInput("and then?");
  state_->send();
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return QelController::instance().messages().size() >= shown + 2; },
                      testing::kEventWaitMs))
      << "the second answer (an action under way keeps the panel busy)";

  // Reads the account from the backend anew on each call, so the checks after the tap see the
  // current statuses and not a copy taken earlier.
  const auto assistant = [&] { return backend_->account()["assistant"]; };
  for (const char* id : {"act-server", "act-screen", "act-device"})
    EXPECT_EQ(assistant()["actions"][id]["status"], "pending") << id;
  EXPECT_TRUE(assistant()["results"].empty()) << assistant()["results"].dump();
  EXPECT_EQ(navigator().routeNames().size(), 1);

  // A tap runs that action alone: the screen opens, the others wait.
  state_->primary("act-screen");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return navigator().routeNames().size() == 2; }, testing::kEventWaitMs));
  EXPECT_EQ(assistant()["actions"]["act-server"]["status"], "pending");
  EXPECT_EQ(assistant()["actions"]["act-device"]["status"], "pending");
}

TEST_F(QelWorkspaceTest, ScreensPushUnderTheirNamesAndNarrowWindowsCloseThePanelFirst) {
  const auto screen = [](const std::string& name, Json more = Json::object()) {
    QelAction a = action("app_open_screen");
    a.parameters = more;
    a.parameters["screen"] = name;
    return a;
  };
  for (const int width : {999, 1000}) {
    SCOPED_TRACE(width);
    open(width);
    ASSERT_NO_FATAL_FAILURE(openPanel());
    async::waitFor(state_->navigate(screen("transactions")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return navigator().currentRoute() == "transactions"; },
                                testing::kEventWaitMs));
    // At 999 the panel would cover the new page, so it closes; at 1000 it has its own column and
    // stays open.
    EXPECT_EQ(QelController::instance().isOpen(), width >= 1000);
    QTest::qWait(400);
    testing::saveScreenshot(*view_, QStringLiteral("qel_transactions_%1").arg(width));

    // "home" pops to the first route; an unknown screen does nothing.
    async::waitFor(state_->navigate(screen("home")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return navigator().routeNames().size() == 1; },
                                testing::kEventWaitMs));
    async::waitFor(state_->navigate(screen("nowhere")));
    EXPECT_EQ(navigator().routeNames().size(), 1);
    // Only the wide round still has the panel open here. A toggle without the check would open it
    // in the narrow round and upset the next openPanel().
    if (QelController::instance().isOpen()) QelController::instance().toggle();
    view_.reset();
  }

  // A service the account does not hold: the error, no page.
  open(1000);
  ASSERT_NO_FATAL_FAILURE(openPanel());
  // Here the id is a string and below it is a number, so both forms a reply may use are covered.
  // The unknown one must leave an error key on the controller and the navigator on its first
  // route.
  async::waitFor(state_->navigate(screen("services", {{"service_id", "999"}})));
  EXPECT_EQ(QelController::instance().errorKey(), std::optional<std::string>("qel_service_unavailable"));
  EXPECT_EQ(navigator().routeNames().size(), 1);
  async::waitFor(state_->navigate(screen("services", {{"service_id", 101}})));
  EXPECT_TRUE(QTest::qWaitFor([&] { return navigator().currentRoute() == "services"; },
                              testing::kEventWaitMs));
}

TEST_F(QelWorkspaceTest, ACatalogPlanMustMatchExactlyOnePackageAndPricing) {
  open(1000);
  const Json reply = backend_->call("GET", "/packages/full-list");
  // The list may come bare or wrapped in a "data" field, and both are accepted.
  const Json list = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
  ASSERT_TRUE(list.is_array()) << reply.dump();
  std::string packageId, pricingId;
  for (const auto& country : list)
    for (const auto& package : country.value("packages", Json::array()))
      if (packageId.empty() && !package.value("pricing", Json::array()).empty()) {
        // An id may be a string or a number. dump() turns 12 into "12", but it would put quotes
        // around a string, so strings are read with get instead. The first package that has any
        // pricing is taken.
        packageId = package["id"].is_string() ? package["id"].get<std::string>()
                                              : package["id"].dump();
        const Json& p = package["pricing"][0]["id"];
        pricingId = p.is_string() ? p.get<std::string>() : p.dump();
      }
  ASSERT_FALSE(packageId.empty());
  auto [page, error] = async::waitFor(state_->catalogPage({{"package_id", packageId}}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->properties.value("packageId").toString().toStdString(), packageId);
  // With a package alone no term is chosen, which the page receives as 0. Adding a matching
  // pricing id below gives it a term above 0.
  EXPECT_EQ(page->properties.value("termMonths").toInt(), 0);
  std::tie(page, error) = async::waitFor(
      state_->catalogPage({{"package_id", packageId}, {"pricing_id", pricingId}}));
  ASSERT_TRUE(page.has_value());
  EXPECT_GT(page->properties.value("termMonths").toInt(), 0);
  // A known package with an unknown pricing, an unknown package, and no ids at all: each must give
  // no page and the same error, so a plan that no longer matches is never opened as something
  // close to it.
  for (const Json& bad : {Json{{"package_id", packageId}, {"pricing_id", "no-such"}},
                          Json{{"package_id", "no-such"}}, Json::object()}) {
    std::tie(page, error) = async::waitFor(state_->catalogPage(bad));
    EXPECT_FALSE(page.has_value()) << bad.dump();
    EXPECT_EQ(error, std::optional<std::string>("qel_catalog_changed")) << bad.dump();
  }
}

}  // namespace
}  // namespace tolvan::app
