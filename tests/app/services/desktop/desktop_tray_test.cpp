// The tray over an in-memory window and tray icon: the menu and when it is
// handed over, the poll's states and alerts, close, minimize and quit, the
// start at login, and applying new tray options as a whole or not at all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/desktop/desktop_tray.h"
#include "app/features/desktop/tray_trial_lines.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/translations.h"
#include "app/pages/settings/app_pages.h"
#include "app/services/update/app_updater.h"
#include "app/widgets/home/update_available_banner.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/services/support/scoped_process_state.h"

namespace tolvan::app {
namespace {

using vpn::ConnectionStatus;
using Settings = services::DesktopTraySettings;

class DesktopTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Translations::instance().setLocale("en");
    tray().resetForTesting();
    shell = std::make_shared<sys::MemoryWindowShell>();
    icon = std::make_shared<sys::MemoryTrayIcon>();
    tray().install(shell, icon);
    auto& h = tray().hooks;
    h.status = [this]() -> async::Task<ConnectionStatus> {
      if (statusFails) throw std::runtime_error("no answer");
      co_return status;
    };
    h.killSwitchBlocked = [this]() -> async::Task<bool> { co_return blocked; };
    h.protocolTitle = [] { return QStringLiteral("Orvix"); };
    h.updatesSupported = [this]() -> async::Task<bool> { co_return updatesSupported; };
    h.autoRestoreOnLaunch = []() -> async::Task<bool> { co_return false; };
    h.connectionAlert = [this](QString title, QString text) -> async::Task<> {
      alerts.push_back(title + " / " + text);
      co_return;
    };
    h.unreadCount = [this] { return unread; };
    h.trialLines = [this]() -> std::optional<DesktopTray::TrialLines> { return trial; };
    h.confirmQuit = [this](QObject*, bool offerKeep) -> async::Task<std::optional<bool>> {
      keepOffered.push_back(offerKeep);
      co_return quitAnswer;
    };
    h.beforeExit = [this]() -> async::Task<> {
      ++exits;
      co_return;
    };
    h.loadSettings = [this]() -> async::Task<Settings> { co_return stored; };
    h.saveSettings = [this](const Settings& s) -> async::Task<bool> {
      if (!saveWorks) co_return false;
      stored = s;
      co_return true;
    };
    h.autostartEnabled = [this]() -> async::Task<bool> { co_return autostart; };
    h.applyAutostart = [this](bool on) -> async::Task<> {
      autostartCalls.push_back(on);
      if (autostartTakes) autostart = on;
      if (autostartGate) co_await *autostartGate;
    };
    DesktopTray::quitDisconnect = [this]() -> async::Task<> {
      ++disconnects;
      co_return;
    };
  }
  void TearDown() override { tray().resetForTesting(); }

  static DesktopTray& tray() { return DesktopTray::instance(); }
  void start(std::vector<std::string> args = {}) { async::waitFor(tray().initialize(std::move(args))); }
  void bindHome() {
    tray().bind(
        [this](std::string key) -> async::Task<> {
          handled.push_back(key);
          co_return;
        },
        [this]() -> QObject* { return &homeContext; });
  }
  // The built menu: label, key and whether it is enabled, separators as "-".
  std::vector<std::string> menuLines() const {
    std::vector<std::string> out;
    for (const auto& m : tray().menu()) {
      if (m.entry.separator) {
        out.emplace_back("-");
        continue;
      }
      std::string line = m.entry.label.toStdString();
      if (!m.key.empty()) line += " [" + m.key + "]";
      if (m.entry.disabled) line += " off";
      out.push_back(line);
    }
    return out;
  }
  bool hasLine(const std::string& line) const {
    const auto lines = menuLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int idOf(const std::string& key) const {
    for (const auto& m : tray().menu())
      if (m.key == key) return m.entry.id;
    return 0;
  }
  // The icon's listener answers on the event loop; wait for what it leads to.
  // A test asserts the result: what follows reads what the wait was for.
  [[nodiscard]] static bool waitUntil(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 10'000);
  }

  // The English texts it loads go when it ends.
  tolvan::testing::ScopedTranslations texts;
  std::shared_ptr<sys::MemoryWindowShell> shell;
  std::shared_ptr<sys::MemoryTrayIcon> icon;
  ConnectionStatus status = ConnectionStatus::disconnected;
  bool statusFails = false;
  bool blocked = false;
  bool updatesSupported = false;
  int unread = 0;
  std::optional<DesktopTray::TrialLines> trial;
  std::optional<bool> quitAnswer;
  std::vector<bool> keepOffered;
  std::vector<QString> alerts;
  std::vector<std::string> handled;
  QObject homeContext;
  int exits = 0;
  int disconnects = 0;
  Settings stored;
  bool saveWorks = true;
  bool autostart = false;
  bool autostartTakes = true;
  std::vector<bool> autostartCalls;
  std::shared_ptr<async::Completer<>> autostartGate;
};

TEST_F(DesktopTrayTest, TheMenuFollowsSignInStateAndUnreadCount) {
  updatesSupported = true;
  start();
  // The update question answers after the start; its rebuild comes on the loop.
  ASSERT_TRUE(waitUntil([&] { return idOf("check_updates") != 0; }));
  EXPECT_EQ(menuLines(), (std::vector<std::string>{
                             "TolvanVPN off", "Disconnected off", "-", "Sign in [vpn] off",
                             "Choose location [choose] off", "-", "Open TolvanVPN [open]",
                             "Settings [settings]", "Inbox [inbox]",
                             "Check for updates [check_updates]", "Help [help]", "-",
                             "Quit [quit]"}));
  EXPECT_EQ(icon->toolTip, "TolvanVPN · Disconnected");

  bindHome();
  unread = 3;
  tray().update({false, true, false, QStringLiteral("Frankfurt"), QStringLiteral("WireGuard"), true,
                 std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return idOf("vpn_connect") != 0; }));
  const auto lines = menuLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
            (std::vector<std::string>{"TolvanVPN off", "Disconnected off", "Frankfurt off",
                                      "WireGuard off", "-", "Connect [vpn_connect]",
                                      "Choose location [choose]"}));
  EXPECT_TRUE(hasLine("Inbox (3) [inbox]"));

  // The main action per state, as the poll finds it.
  struct Case {
    ConnectionStatus status;
    bool mainActionEnabled;
    bool hasError;
    const char* main;
    const char* quit;
  };
  const std::vector<Case> cases = {
      {ConnectionStatus::connected, false, false, "Disconnect [vpn_disconnect]",
       "Disconnect and quit [quit]"},
      {ConnectionStatus::connecting, false, false, "Cancel connecting [vpn_cancel]",
       "Disconnect and quit [quit]"},
      {ConnectionStatus::disconnected, true, true, "Try again [vpn_connect]",
       "Disconnect and quit [quit]"},
      {ConnectionStatus::disconnected, false, false, "Connect [vpn_connect] off", "Quit [quit]"},
      {ConnectionStatus::unknown, true, false, "Connect [vpn_connect] off",
       "Disconnect and quit [quit]"},
  };
  for (const Case& c : cases) {
    tray().update({false, c.mainActionEnabled, c.hasError, {}, {}, true, std::nullopt});
    status = c.status;
    async::waitFor(tray().poll());
    const auto now = menuLines();
    const auto main = std::find_if(now.begin(), now.end(),
                                   [](const std::string& l) { return l.find("[vpn") != l.npos; });
    ASSERT_NE(main, now.end());
    EXPECT_EQ(*main, c.main) << int(c.status);
    EXPECT_EQ(now.back(), c.quit) << int(c.status);
  }
}

TEST_F(DesktopTrayTest, UnchangedFactsHandTheMenuOverOnce) {
  start();
  bindHome();
  async::waitFor(tray().poll());
  const int before = icon->menusSet;
  for (int i = 0; i < 5; ++i) {
    tray().update({false, true, false, QStringLiteral("Oslo"), {}, true, std::nullopt});
    QCoreApplication::processEvents();
  }
  async::waitFor(tray().poll());
  EXPECT_EQ(icon->menusSet, before + 1);
  tray().relabel();
  async::waitFor(tray().poll());
  EXPECT_EQ(icon->menusSet, before + 2);
}

TEST_F(DesktopTrayTest, ThePollNamesTheStateAndAlertsOnRealChangesOnly) {
  start();
  bindHome();
  const QString connected = QStringLiteral("TolvanVPN / ") + tr(QStringLiteral("tray_state_connected"));
  EXPECT_EQ(tr(QStringLiteral("tray_state_connected")), "Connected");
  struct Step {
    ConnectionStatus status;
    bool blocked;
    const char* state;
    int alerts;  // alerts so far
  };
  const std::vector<Step> steps = {
      {ConnectionStatus::unknown, false, "unknown", 0},
      {ConnectionStatus::connected, false, "connected", 0},  // from unknown: none
      {ConnectionStatus::connecting, false, "connecting", 0},
      {ConnectionStatus::connected, false, "connected", 1},
      {ConnectionStatus::disconnecting, false, "connecting", 1},
      {ConnectionStatus::connected, false, "connected", 2},
      {ConnectionStatus::disconnected, true, "blocked", 3},
      {ConnectionStatus::disconnected, false, "disconnected", 3},
      {ConnectionStatus::connected, false, "connected", 4},
  };
  for (const Step& s : steps) {
    status = s.status;
    blocked = s.blocked;
    async::waitFor(tray().poll());
    EXPECT_EQ(tray().iconState(), s.state);
    EXPECT_EQ(int(alerts.size()), s.alerts) << s.state;
    EXPECT_EQ(icon->icon, DesktopTray::iconFile(QString::fromLatin1(s.state)));
  }
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0], connected);
  EXPECT_EQ(alerts[2], QStringLiteral("TolvanVPN / Disconnected, traffic blocked"));
  EXPECT_TRUE(hasLine("Orvix off"));

  // A status that fails reads unknown until the next poll.
  statusFails = true;
  async::waitFor(tray().poll());
  EXPECT_EQ(tray().iconState(), "unknown");
  EXPECT_TRUE(hasLine("Status unknown off"));
}

// The window's state rules the icon and the alerts while a home page tells
// it: a cancelled start whose engine already says connected while the window
// says disconnecting never reads connected, and no "Connected" notice comes
// until the window shows it. Once the home page goes, the poll reads the
// engine again.
TEST_F(DesktopTrayTest, TheIconAndItsAlertsFollowTheStateTheWindowShows) {
  start();
  bindHome();
  ASSERT_EQ(tray().iconState(), "disconnected");
  const auto shows = [&](ConnectionStatus shown, const char* state) {
    tray().update({false, true, false, QStringLiteral("Oslo"), {}, true, shown});
    ASSERT_TRUE(waitUntil([&] { return tray().iconState() == state; }));
    EXPECT_EQ(icon->icon, DesktopTray::iconFile(QString::fromLatin1(state)));
  };
  shows(ConnectionStatus::connecting, "connecting");
  status = ConnectionStatus::connected;
  async::waitFor(tray().poll());
  EXPECT_EQ(tray().iconState(), "connecting");
  shows(ConnectionStatus::disconnecting, "connecting");
  async::waitFor(tray().poll());
  EXPECT_EQ(tray().iconState(), "connecting");
  shows(ConnectionStatus::disconnected, "disconnected");
  async::waitFor(tray().poll());
  EXPECT_EQ(tray().iconState(), "disconnected");
  EXPECT_TRUE(hasLine("Disconnected off")) << "the menu says what the window says";
  EXPECT_EQ(alerts, std::vector<QString>{}) << "nothing was connected";

  // Connected in the window: the notice comes at once, not at the next poll.
  shows(ConnectionStatus::connected, "connected");
  ASSERT_TRUE(waitUntil([&] { return alerts.size() == 1; }));
  EXPECT_EQ(alerts[0], QStringLiteral("TolvanVPN / Connected"));
  // A stop passes through disconnecting: what it ended was connected.
  shows(ConnectionStatus::disconnecting, "connecting");
  shows(ConnectionStatus::disconnected, "disconnected");
  ASSERT_TRUE(waitUntil([&] { return alerts.size() == 2; }));
  EXPECT_EQ(alerts[1], QStringLiteral("TolvanVPN / Disconnected"));

  tray().homeGone();
  status = ConnectionStatus::connected;
  async::waitFor(tray().poll());
  EXPECT_EQ(tray().iconState(), "connected");
  EXPECT_EQ(alerts.size(), 3u);
}

// A failed look at the tunnel is logged in words, never as a type's name.
TEST_F(DesktopTrayTest, AFailedStatusIsLoggedInWords) {
  start();
  static QStringList lines;
  lines.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { lines << text; });
  statusFails = true;
  async::waitFor(tray().poll());
  qInstallMessageHandler(previous);
  const QString said = lines.filter(QStringLiteral("[tray] status:")).join('\n');
  EXPECT_TRUE(said.contains(QStringLiteral("no answer"))) << said.toStdString();
  EXPECT_FALSE(said.contains(QStringLiteral("runtime_error"))) << said.toStdString();
}

TEST_F(DesktopTrayTest, ThePollRunsEveryFiveSecondsAndAStatusSilentForFourReadsUnknown) {
  auto clock = std::make_shared<services::ManualStoreClock>(QDateTime::currentDateTimeUtc());
  tray().useClock(clock);
  int asked = 0;
  std::shared_ptr<async::Completer<ConnectionStatus>> pending;
  tray().hooks.status = [&]() -> async::Task<ConnectionStatus> {
    ++asked;
    if (pending) co_return co_await *pending;
    co_return ConnectionStatus::connected;
  };
  start();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tray().iconState(), "connected");
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(asked, 1);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return asked == 2; }));

  pending = async::Completer<ConnectionStatus>::create();
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(waitUntil([&] { return asked == 3; }));
  clock->advance(std::chrono::milliseconds(3999));
  QCoreApplication::processEvents();
  EXPECT_EQ(tray().iconState(), "connected");
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return tray().iconState() == "unknown"; }));
  EXPECT_EQ(icon->icon, DesktopTray::iconFile(QStringLiteral("unknown")));
  // The late answer changes nothing; the next poll reads it again.
  pending->complete(ConnectionStatus::connected);
  pending.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(tray().iconState(), "unknown");
  clock->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(waitUntil([&] { return tray().iconState() == "connected"; }));
}

TEST_F(DesktopTrayTest, CloseAndMinimizeHideOnlyWhereThereIsATrayToComeBackFrom) {
  stored = Settings{}.copyWith(true, true, true);
  start();
  ASSERT_TRUE(tray().iconShown());
  EXPECT_TRUE(shell->preventClose);
  shell->pressClose();
  ASSERT_TRUE(waitUntil([&] { return !shell->visible; }));
  EXPECT_TRUE(shell->skipTaskbar);
  icon->pressLeft();
  ASSERT_TRUE(waitUntil([&] { return shell->visible; }));
  EXPECT_FALSE(shell->skipTaskbar);
  shell->pressMinimize();
  ASSERT_TRUE(waitUntil([&] { return !shell->visible; }));
  icon->pressLeft();
  ASSERT_TRUE(waitUntil([&] { return shell->visible && !shell->minimized; }));
  EXPECT_FALSE(shell->destroyed);

  // Without the icon the close quits; disconnected, without a question.
  tray().resetForTesting();
  SetUp();
  stored = Settings{}.copyWith(false);
  start();
  EXPECT_FALSE(tray().iconShown());
  async::waitFor(tray().poll());
  shell->pressClose();
  ASSERT_TRUE(waitUntil([&] { return shell->destroyed; }));
  EXPECT_TRUE(keepOffered.empty());
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(shell->preventClose);
}

TEST_F(DesktopTrayTest, ACloseWithNoTrayHostQuitsInsteadOfDoingNothing) {
  icon->hostAnswers = false;
  start();
  EXPECT_FALSE(tray().iconShown());
  EXPECT_FALSE(icon->created);  // the icon without a place was taken back
  EXPECT_TRUE(shell->visible);
  async::waitFor(tray().poll());
  shell->pressClose();
  ASSERT_TRUE(waitUntil([&] { return shell->destroyed; }));
}

TEST_F(DesktopTrayTest, AFreshIconWithoutBoundsIsAskedTenTimesThenGivenUp) {
  // The start and its first poll each put a fresh icon up.
  icon->emptyAnswers = 1000;
  shell->visible = false;
  start();
  EXPECT_EQ(std::count(icon->events.begin(), icon->events.end(), "destroy"), 2);
  EXPECT_EQ(icon->shownQueries, 20);
  EXPECT_FALSE(tray().iconShown());
  EXPECT_TRUE(shell->visible);
  EXPECT_EQ(icon->events.back(), "destroy");

  // Nine empty answers: the tenth finds it.
  tray().resetForTesting();
  SetUp();
  icon->emptyAnswers = 9;
  start();
  EXPECT_TRUE(tray().iconShown());
}

TEST_F(DesktopTrayTest, QuitWithTheVpnUpAsksAndDoesWhatTheAnswerSays) {
  start();
  status = ConnectionStatus::connected;
  async::waitFor(tray().poll());

  // Nothing bound: the window comes forward and the app keeps running.
  shell->visible = false;
  async::waitFor(tray().quit());
  EXPECT_TRUE(shell->visible);
  EXPECT_TRUE(keepOffered.empty());
  EXPECT_FALSE(shell->destroyed);

  bindHome();
  quitAnswer = std::nullopt;  // a press outside the dialog
  async::waitFor(tray().quit());
  EXPECT_EQ(keepOffered, std::vector<bool>{true});
  EXPECT_TRUE(shell->visible);
  EXPECT_EQ(disconnects, 0);

  quitAnswer = false;  // keep the VPN: to the tray
  async::waitFor(tray().quit());
  EXPECT_FALSE(shell->visible);
  EXPECT_EQ(disconnects, 0);
  EXPECT_FALSE(shell->destroyed);

  quitAnswer = true;
  icon->click(idOf("quit"));
  ASSERT_TRUE(waitUntil([&] { return shell->destroyed; }));
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(icon->created);
  EXPECT_TRUE(tray().closed());
  // Closed: a later close or quit does nothing.
  async::waitFor(tray().quit());
  EXPECT_EQ(disconnects, 1);
}

TEST_F(DesktopTrayTest, WithoutAnIconTheQuestionOffersOnlyDisconnectAndQuit) {
  stored = Settings{}.copyWith(false);
  start();
  bindHome();
  status = ConnectionStatus::connecting;
  async::waitFor(tray().poll());
  quitAnswer = std::nullopt;
  async::waitFor(tray().quit());
  EXPECT_EQ(keepOffered, std::vector<bool>{false});
}

TEST_F(DesktopTrayTest, MenuClicksReachTheHomePageAndATrialsOwnDisconnect) {
  start();
  bindHome();
  tray().update({false, true, false, {}, {}, true, std::nullopt});
  status = ConnectionStatus::connected;
  async::waitFor(tray().poll());
  shell->visible = false;
  icon->click(idOf("vpn_disconnect"));
  ASSERT_TRUE(waitUntil([&] { return handled.size() == 1; }));
  EXPECT_EQ(handled[0], "vpn_disconnect");
  EXPECT_TRUE(shell->visible);
  icon->click(idOf("open"));
  icon->click(idOf("inbox"));
  ASSERT_TRUE(waitUntil([&] { return handled.size() == 2; }));
  EXPECT_EQ(handled[1], "inbox");
  // Disabled and line entries report nothing.
  icon->click(1);
  QCoreApplication::processEvents();
  EXPECT_EQ(handled.size(), 2u);
  // A click on an entry of a menu that changed meanwhile: "Connect" is gone,
  // and its id reaches no other action.
  const int stale = idOf("vpn_disconnect");
  status = ConnectionStatus::disconnected;
  async::waitFor(tray().poll());
  ASSERT_EQ(idOf("vpn_disconnect"), 0);
  icon->click(stale);
  QCoreApplication::processEvents();
  EXPECT_EQ(handled.size(), 2u);
  status = ConnectionStatus::connected;
  async::waitFor(tray().poll());

  int trialStops = 0;
  trial = DesktopTray::TrialLines{QStringLiteral("Free test · 12 min left"),
                                  QStringLiteral("Amsterdam"), QStringLiteral("TolvanVPN ORVIX"),
                                  [&] { ++trialStops; }};
  async::waitFor(tray().poll());
  EXPECT_TRUE(hasLine("Free test · 12 min left off"));
  EXPECT_TRUE(hasLine("Amsterdam off"));
  icon->click(idOf("vpn_disconnect"));
  ASSERT_TRUE(waitUntil([&] { return trialStops == 1; }));
  EXPECT_EQ(handled.size(), 2u);
}

// A running test's lines come from the home page's trial hooks while they
// are attached, through the tray's own slot: the tray needs no home page.
TEST_F(DesktopTrayTest, TheTrialHooksLendTheirLinesWhileAttached) {
  struct Engine : nopay::fakes::ViewEngine {
    int turnedOff = 0;
    async::Task<> turnOff() override {
      ++turnedOff;
      co_return;
    }
  } engine;
  nopay::Nopay::setEngine(&engine);
  struct Restore {
    std::function<void(std::function<void()>)> firstFrame = NopayHomeHooks::afterFirstFrame;
    ~Restore() {
      NopayHomeHooks::afterFirstFrame = firstFrame;
      nopay::Nopay::resetForTesting();
    }
  } restore;
  NopayHomeHooks::afterFirstFrame = [](std::function<void()>) {};  // no live engine is built
  tray().hooks.trialLines = DesktopTray::Hooks::defaults().trialLines;
  start();
  bindHome();
  tray().update({false, true, false, QStringLiteral("Oslo"), QStringLiteral("WireGuard"), true,
                 std::nullopt});
  status = ConnectionStatus::connected;
  async::waitFor(tray().poll());
  const std::string own = tr(QStringLiteral("tray_state_connected")).toStdString() + " off";
  EXPECT_TRUE(hasLine(own));

  auto hooks = std::make_unique<NopayHomeHooks>(NopayHomeCallbacks{}, [] {});
  hooks->attach();
  nopay::NopayHomeView running;
  running.stage = NopayHomeStage::running;
  running.tunnelLook = nopay::NopayTunnelLook::connected;
  running.secondsLeft = 61;
  running.exitPlace = {"NL", "Netherlands", "Amsterdam"};
  running.entryPlace = nopay::NopayPlace{"RU", "Russia", ""};
  engine.set(running);
  async::waitFor(tray().poll());
  EXPECT_TRUE(hasLine("Test: 2 min left off"));
  EXPECT_TRUE(hasLine("Netherlands · Amsterdam · entry Russia off"));
  EXPECT_TRUE(hasLine("TolvanVPN ORVIX off"));
  EXPECT_FALSE(hasLine(own));
  icon->click(idOf("vpn_disconnect"));
  ASSERT_TRUE(waitUntil([&] { return engine.turnedOff == 1; }));
  EXPECT_TRUE(handled.empty()) << "the trial's turn-off, not the home page's disconnect";

  // After the test: places without a status line or a turn-off.
  running.stage = NopayHomeStage::returnWindow;
  engine.set(running);
  async::waitFor(tray().poll());
  EXPECT_TRUE(hasLine(own));
  EXPECT_TRUE(hasLine("Netherlands · Amsterdam · entry Russia off"));
  icon->click(idOf("vpn_disconnect"));
  ASSERT_TRUE(waitUntil([&] { return handled.size() == 1; }));
  EXPECT_EQ(engine.turnedOff, 1);

  // Another home page's hooks took the slot: the first one's detach leaves it.
  NopayHomeHooks second(NopayHomeCallbacks{}, [] {});
  second.attach();
  hooks->detach();
  EXPECT_TRUE(TrayTrialLines::filled());
  second.detach();
  EXPECT_FALSE(TrayTrialLines::filled());
  async::waitFor(tray().poll());
  EXPECT_TRUE(hasLine("Oslo off"));
  EXPECT_FALSE(hasLine("TolvanVPN ORVIX off"));
  // A hooks object that goes without a detach empties its slot too.
  hooks->attach();
  hooks.reset();
  EXPECT_FALSE(TrayTrialLines::filled());
}

TEST_F(DesktopTrayTest, AStartAtLoginStaysHiddenOnlyWithAnIcon) {
  stored = Settings{}.copyWith(true, {}, {}, true, true);
  autostart = true;
  shell->visible = false;
  start({"--tolvan-login"});
  EXPECT_TRUE(tray().settings().startHidden);
  EXPECT_FALSE(shell->visible);

  tray().resetForTesting();
  SetUp();
  stored = Settings{}.copyWith(true, {}, {}, true, true);
  autostart = true;
  icon->hostAnswers = false;
  shell->visible = false;
  start({"--tolvan-login"});
  EXPECT_TRUE(shell->visible);

  // The window program's word on start at login wins over the stored one.
  tray().resetForTesting();
  SetUp();
  stored = Settings{}.copyWith(true, {}, {}, true, true);
  autostart = false;
  start();
  EXPECT_FALSE(tray().settings().autostart);
  EXPECT_FALSE(tray().settings().startHidden);
}

TEST_F(DesktopTrayTest, ApplyPutsTheOptionsIntoForceAsAWholeOrNotAtAll) {
  start();
  ASSERT_TRUE(async::waitFor(tray().apply(tray().settings().copyWith({}, {}, true))));
  EXPECT_TRUE(stored.minimize);

  // The window's program takes the call but the entry stays as it was.
  autostartTakes = false;
  EXPECT_FALSE(async::waitFor(tray().apply(tray().settings().copyWith({}, {}, {}, true))));
  EXPECT_FALSE(tray().settings().autostart);
  EXPECT_EQ(tray().errorText(), tr(QStringLiteral("tray_operation_failed")));
  EXPECT_FALSE(tray().errorText().startsWith("tray_"));

  // The write fails after start at login went on: it goes off again.
  autostartTakes = true;
  saveWorks = false;
  autostartCalls.clear();
  EXPECT_FALSE(async::waitFor(tray().apply(tray().settings().copyWith({}, {}, {}, true))));
  EXPECT_EQ(autostartCalls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(autostart);
  EXPECT_FALSE(tray().settings().autostart);

  // A second apply while one runs changes nothing.
  saveWorks = true;
  autostartGate = async::Completer<>::create();
  auto first = tray().apply(tray().settings().copyWith({}, {}, {}, true));
  bool firstResult = false;
  bool firstDone = false;
  async::detach([](async::Task<bool> t, bool& r, bool& d) -> async::Task<> {
    r = co_await std::move(t);
    d = true;
  }(std::move(first), firstResult, firstDone));
  EXPECT_TRUE(tray().applying());
  EXPECT_FALSE(async::waitFor(tray().apply(tray().settings().copyWith(false))));
  autostartGate->complete();
  ASSERT_TRUE(waitUntil([&] { return firstDone; }));
  EXPECT_TRUE(firstResult);
  EXPECT_TRUE(tray().settings().icon);
  autostartGate.reset();

  // The icon off while hidden: the window first comes back, then the icon goes.
  shell->hide();
  shell->events.clear();
  icon->events.clear();
  ASSERT_TRUE(async::waitFor(tray().apply(tray().settings().copyWith(false))));
  EXPECT_EQ(shell->events.front(), "show");
  EXPECT_EQ(icon->events, std::vector<std::string>{"destroy"});
  EXPECT_FALSE(tray().iconShown());
}

// The menu's update check is the updater's `menu` trigger: home's card shows
// what it found, and an up-to-date answer goes again after 6 s.
TEST_F(DesktopTrayTest, ItsUpdateCheckShowsHomesCardAndAnUpToDateAnswerGoesAfterSixSeconds) {
  auto clock = std::make_shared<services::ManualStoreClock>(QDateTime::currentDateTime());
  services::UpdateCheckResult answer{std::nullopt, true, true};
  std::vector<bool> forced;
  UpdaterEnvironment env;
  env.checkForUpdate = [&](bool force) -> async::Task<services::UpdateCheckResult> {
    forced.push_back(force);
    co_return answer;
  };
  env.isVpnConnected = []() -> async::Task<bool> { co_return false; };
  env.clock = clock;
  env.clientVersion = [] { return QStringLiteral("1.4.0+57"); };
  AppUpdater updater(std::move(env));
  tray().hooks.updater = [&] { return &updater; };
  UpdateBannerModel home(&updater, [] { return QStringLiteral("1.4.0+57"); }, false);
  ASSERT_TRUE(
      waitUntil([&] { return forced.size() == 1; }));  // the card's own first look, unforced
  EXPECT_FALSE(forced[0]);
  EXPECT_FALSE(home.cardShown());

  updatesSupported = true;
  start();
  ASSERT_TRUE(waitUntil([&] { return idOf("check_updates") != 0; }));
  shell->visible = false;
  icon->click(idOf("check_updates"));
  ASSERT_TRUE(waitUntil([&] { return home.cardShown(); }));
  EXPECT_TRUE(shell->visible) << "the window comes up to show the answer";
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  EXPECT_EQ(updater.value().trigger, UpdateTrigger::menu);
  EXPECT_EQ(home.card()->phaseKey(), "update-card-up-to-date");
  clock->advance(std::chrono::milliseconds(5999));
  EXPECT_TRUE(home.cardShown());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(home.cardShown());
  EXPECT_EQ(updater.value().phase, UpdatePhase::idle);

  // A failed tray check shows its card and stays.
  answer = services::UpdateCheckResult{std::nullopt, false, true};
  icon->click(idOf("check_updates"));
  ASSERT_TRUE(waitUntil([&] { return home.cardShown(); }));
  EXPECT_EQ(home.card()->phaseKey(), "update-card-failed");
  clock->advance(std::chrono::milliseconds(60000));
  EXPECT_TRUE(home.cardShown());
  tray().resetForTesting();
}

// The tray page's rows follow the tray: which rows may change, with the icon
// off, without a tray host and while a change is applied.
TEST_F(DesktopTrayTest, TheTrayPagesRowsAreEnabledByTheTraysState) {
  struct Case {
    const char* name;
    Settings settings;
    bool hostAnswers;
    bool applying;
    // icon, close, minimize, autostart, start hidden, alerts
    std::vector<bool> enabled;
    bool unavailable;
  };
  const Settings all = Settings{}.copyWith(true, true, true, true, true);
  const std::vector<Case> cases = {
      {"all on and shown", all, true, false, {true, true, true, true, true, true}, false},
      {"icon off", Settings{}.copyWith(false, {}, {}, true), true, false,
       {true, false, false, true, false, true}, false},
      {"autostart off", Settings{}.copyWith(true, true, true, false), true, false,
       {true, true, true, true, false, true}, false},
      {"no tray host", all, false, false, {true, false, false, true, false, true}, true},
      {"applying", all, true, true, {false, false, false, false, false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tray().resetForTesting();
    SetUp();
    stored = c.settings;
    autostart = c.settings.autostart;
    icon->hostAnswers = c.hostAnswers;
    start();
    std::shared_ptr<async::Completer<>> gate;
    if (c.applying) {
      autostartGate = gate = async::Completer<>::create();
      async::detach([](Settings next) -> async::Task<> {
        co_await DesktopTray::instance().apply(next);
      }(tray().settings().copyWith({}, {}, {}, !tray().settings().autostart)));
      ASSERT_TRUE(tray().applying());
    }
    DesktopTrayPageState page;
    std::vector<bool> enabled;
    for (const QVariant& row : page.rows()) enabled.push_back(row.toMap().value("enabled").toBool());
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(page.iconUnavailable(), c.unavailable);
    if (gate) {
      gate->complete();
      ASSERT_TRUE(waitUntil([&] { return !tray().applying(); }));
      autostartGate.reset();
    }
  }

  // Turning the icon off from the page also turns closing and minimising to
  // the tray off in what is stored.
  tray().resetForTesting();
  SetUp();
  stored = all;
  autostart = true;
  start();
  DesktopTrayPageState page;
  page.setRow("tray_icon", false);
  ASSERT_TRUE(waitUntil([&] { return !stored.icon; }));
  EXPECT_FALSE(stored.close);
  EXPECT_FALSE(stored.minimize);
  EXPECT_FALSE(stored.startHidden);
  EXPECT_TRUE(stored.autostart);
  const QVariantList rows = page.rows();
  EXPECT_FALSE(rows.at(1).toMap().value("value").toBool());
  EXPECT_FALSE(rows.at(1).toMap().value("enabled").toBool());
}

}  // namespace
}  // namespace tolvan::app
