// The tray of the real program under Xvfb with openbox, in the bed of
// app_bed.h: a private session bus carries the program's tray icon to a
// watcher of the test's own and its connection alerts to a recording
// notification server; gdbus reads and presses the menu as a tray host
// would, wmctrl closes the window and xwininfo tells mapped from hidden.
// Quitting with the VPN up asks first; the question's buttons are found on
// screenshots and clicked from outside the program.

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/x_server.h"
#include "tests/platform/sys/notification_recorder.h"
#include "tests/platform/sys/private_bus.h"
#include "tests/platform/sys/tray_watcher.h"

namespace tolvan::test {
namespace {

class TrayRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    // A closed port stays closed: no fallback port answers for it.
    nodeExtraPorts.clear();
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "tr1"));
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    wm.setProcessEnvironment(env);
    wm.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    wm.setProcessChannelMode(QProcess::MergedChannels);
    // On a loaded machine openbox's first connection to the new server can
    // fail ("Failed to open the display"), and openbox then ends at once:
    // it is started again until it takes the screen.
    std::string wmOutput;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (wm.state() == QProcess::NotRunning) {
            wmOutput += wm.readAll().toStdString();
            wm.start("openbox", {});
            if (!wm.waitForStarted(10000)) return false;
          }
          return x.run("wmctrl", {"-m"});
        },
        60000))
        << "openbox did not take the screen:\n"
        << wmOutput << wm.readAll().toStdString();
    if (withHost) {
      watcher = std::make_unique<tolvan::testing::TrayWatcher>(bus.address());
      ASSERT_TRUE(watcher->registered());
    }
    notices = std::make_unique<tolvan::testing::NotificationRecorder>(bus.address());
    ASSERT_TRUE(notices->registered());
    QDir().mkpath(kShots);
  }
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    wm.kill();
    wm.waitForFinished(5000);
    AppBed::TearDown();
  }

  // Starts the program; with a host, until the watcher holds its icon.
  void start() {
    ASSERT_TRUE(program.start(running, ns.host->name(), environment()));
    ASSERT_NO_FATAL_FAILURE(expectOutput("[Services] completed", 90000));
    if (!withHost) return;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->item().isEmpty(); }, 60000))
        << output.toStdString();
    EXPECT_TRUE(watcher->item().startsWith("org.kde.StatusNotifierItem-"));
  }
  // Reads the program's output until `needle` shows, answering the bus
  // meanwhile: the watcher and the notification server live on this loop.
  void expectOutput(const QByteArray& needle, int limitMs = 60000) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          output += running.readAll();
          return output.contains(needle) || running.state() == QProcess::NotRunning;
        },
        limitMs));
    ASSERT_TRUE(output.contains(needle)) << needle.toStdString() << "\n"
                                         << output.toStdString() << program.bridgeLog();
  }
  // The quit question over the window, once it shows: its filled
  // "Disconnect and quit" button's row, one that `before` did not have.
  int quitQuestion(const std::string& name, const QImage& before) {
    const int earlier = RoadScreen::blueButton(before);
    const QImage dialog = screen.shotWhen(name, [&](const QImage& i) {
      const int row = RoadScreen::blueButton(i);
      return row > 0 && std::abs(row - earlier) > 8;
    });
    return RoadScreen::blueButton(dialog);
  }
  // Waits for the program's exit, which must be a clean one.
  void expectCleanExit() {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          output += running.readAll();
          return running.state() == QProcess::NotRunning;
        },
        60000))
        << output.toStdString();
    EXPECT_EQ(running.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(running.exitCode(), 0) << output.toStdString();
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    return env;
  }

  // gdbus's printed answer, or "error: …"; the bus answers on this loop.
  QString gdbus(const QString& path, const QString& method, const QStringList& args = {}) {
    QProcess p;
    p.start("gdbus", QStringList{"call", "--address", bus.address(), "--dest", watcher->item(),
                                 "--object-path", path, "--method", method, "--"} +
                         args);
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 20000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return p.exitCode() == 0 ? out : "error: " + QString::fromUtf8(p.readAllStandardError());
  }
  QString layout() {
    return gdbus("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  }
  // The id of the enabled entry labelled `label`, once the menu has one.
  int waitForEntry(const QString& label) {
    const QRegularExpression entry("\\((\\d+), \\{'enabled': <true>, 'label': <'" +
                                   QRegularExpression::escape(label) + "'>");
    int id = 0;
    (void)QTest::qWaitFor(
        [&] {
          output += running.readAll();
          const auto m = entry.match(layout());
          if (m.hasMatch()) id = m.captured(1).toInt();
          return id != 0;
        },
        60000);
    EXPECT_NE(id, 0) << label.toStdString() << "\n" << layout().toStdString();
    return id;
  }
  void click(int id) {
    gdbus("/MenuBar", "com.canonical.dbusmenu.Event", {QString::number(id), "clicked", "<0>", "0"});
  }
  // The program's top-level window as openbox manages it.
  QString windowId() const {
    QString list;
    x.run("wmctrl", {"-l"}, &list);
    for (const QString& line : list.split('\n'))
      if (line.endsWith("Tolvan VPN")) return line.section(' ', 0, 0);
    return {};
  }
  QString mapState(const QString& id) const {
    QString out;
    x.run("xwininfo", {"-id", id}, &out);
    const auto m = QRegularExpression("Map State: (\\w+)").match(out);
    return m.hasMatch() ? m.captured(1) : QString();
  }
  bool alerted(const QString& text) const {
    for (const auto& n : notices->notified)
      if (n.summary == "TolvanVPN" && n.body == text) return true;
    return false;
  }
  // Why an alert is missing, short enough to survive a cut log: what the
  // server was sent, and the program's lines of the tray and the notifier.
  std::string alerts() const {
    std::string out = "notified:";
    for (const auto& n : notices->notified)
      out += " [" + n.summary.toStdString() + ": " + n.body.toStdString() + "]";
    for (const QByteArray& line : output.split('\n'))
      if (line.contains("[tray]") || line.contains("otifi") || line.contains("alert"))
        out += "\n" + line.toStdString();
    return out;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/tray";
  bool withHost = true;
  tolvan::testing::PrivateBus bus{windowUid()};
  XServer x;
  QProcess wm;
  QProcess running;
  QByteArray output;
  RoadScreen screen{x, kShots, running, output};
  std::unique_ptr<tolvan::testing::TrayWatcher> watcher;
  std::unique_ptr<tolvan::testing::NotificationRecorder> notices;
};

TEST_F(TrayRoad, TheMenuConnectsTheIconFollowsAndTheWindowHidesToTheTrayAndComesBack) {
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(start());

  // "Connect" in the tray's menu raises the tunnel; the icon and the alert follow.
  click(waitForEntry("Connect"));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerted("Connected"); }, 60000)) << alerts();
  const int disconnect = waitForEntry("Disconnect");
  EXPECT_TRUE(gdbus("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                    {"org.kde.StatusNotifierItem", "ToolTip"})
                  .contains("TolvanVPN · Connected"));
  EXPECT_TRUE(layout().contains("'label': <'Disconnect and quit'>"));
  screen.shot("connected");

  // The window manager's close hides the window to the tray; the icon brings it back.
  QString window;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(window = windowId()).isEmpty(); }, 20000));
  ASSERT_EQ(mapState(window), "IsViewable");
  ASSERT_TRUE(x.run("wmctrl", {"-i", "-c", window}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return mapState(window) == "IsUnMapped"; }, 20000))
      << mapState(window).toStdString();
  EXPECT_EQ(running.state(), QProcess::Running);
  EXPECT_TRUE(targetReachable()) << "the VPN stays up while hidden";
  gdbus("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return mapState(window) == "IsViewable"; }, 20000));

  // Disconnect from the menu, then quit: disconnected, it exits at once.
  click(disconnect);
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerted("Disconnected"); }, 60000))
      << alerts();
  const int quit = waitForEntry("Quit");
  screen.shot("disconnected");
  click(quit);
  ASSERT_NO_FATAL_FAILURE(expectCleanExit());
  EXPECT_EQ(output.count("[tray] quit asks"), 0) << "a disconnected quit asks nothing";
  EXPECT_EQ(machineState(), before);
}

TEST_F(TrayRoad, QuitWhileConnectedAsksKeepHidesAndDisconnectAndQuitLeavesTheMachineAsItWas) {
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(start());
  click(waitForEntry("Connect"));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  QString window;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(window = windowId()).isEmpty(); }, 20000));
  const int quit = waitForEntry("Disconnect and quit");
  const QImage home = screen.shot("quit_home");

  // Keep: the question goes, the window hides to the tray, the VPN stays up.
  click(quit);
  ASSERT_NO_FATAL_FAILURE(expectOutput("[tray] quit asks, keep offered: yes"));
  const int confirm = quitQuestion("quit_dialog_keep", home);
  ASSERT_GT(confirm, 0);
  // "tray_keep" sits under the filled button: half of it, the gap, half its own.
  ASSERT_TRUE(x.click(home.width() / 2, confirm + 24 + 14 + 22));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[tray] quit answered: keep"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return mapState(window) == "IsUnMapped"; }, 20000))
      << mapState(window).toStdString();
  EXPECT_EQ(running.state(), QProcess::Running);
  EXPECT_TRUE(targetReachable()) << "kept, the VPN stays up";

  // Asked again from the hidden window: disconnect and quit takes the
  // tunnel down within its limit and exits with the machine as before.
  click(waitForEntry("Disconnect and quit"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[tray] quit asks, keep offered: yes"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return mapState(window) == "IsViewable"; }, 20000));
  const int again = quitQuestion("quit_dialog_again", home);
  ASSERT_GT(again, 0);
  ASSERT_TRUE(x.click(home.width() / 2, again));
  ASSERT_NO_FATAL_FAILURE(expectCleanExit());
  EXPECT_TRUE(output.contains("[tray] quit answered: quit")) << output.toStdString();
  EXPECT_TRUE(output.contains("[tray] quit: the VPN is down")) << output.toStdString();
  EXPECT_EQ(machineState(), before);
}

// A connect fails (the node's port is closed) after the window went to the
// tray: home says what failed, and the desktop shows the same words, since
// the window is out of sight.
TEST_F(TrayRoad, AFailedConnectWhileHiddenIsNotifiedWithWhatFailed) {
  Json node = account()["orvix_node"];
  node["port"] = sshd->port() + 1;  // nothing listens there
  backend->patchAccount({{"orvix_node", node}});
  ASSERT_NO_FATAL_FAILURE(start());
  QString window;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(window = windowId()).isEmpty(); }, 20000));

  // The menu shows the window; it goes to the tray while the connect runs.
  const qsizetype from = output.size();
  click(waitForEntry("Connect"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[tray] state disconnected -> connecting"));
  ASSERT_TRUE(x.run("wmctrl", {"-i", "-c", window}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return mapState(window) == "IsUnMapped"; }, 20000));
  const QByteArray failed = "[TolvanTrace] connect failed: ";
  ASSERT_NO_FATAL_FAILURE(expectOutput(failed, 240000));
  const qsizetype at = output.indexOf(failed, from) + failed.size();
  const QString said = QString::fromUtf8(output.mid(at, output.indexOf('\n', at) - at)).trimmed();
  ASSERT_FALSE(said.isEmpty()) << output.mid(from).toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerted(said); }, 60000))
      << said.toStdString() << "\n" << alerts();
  EXPECT_FALSE(targetReachable());
  gdbus("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return mapState(window) == "IsViewable"; }, 20000));
  // Mapped again, the window shows the bare screen until its first frame.
  screen.shotWhenStill("connect_failed_home");
}

// No watcher on the bus: no icon to hide to, so the window's close quits,
// and with the VPN up it asks first, without the keep it could not honour.
class TrayRoadWithoutHost : public TrayRoad {
 protected:
  TrayRoadWithoutHost() { withHost = false; }
};

TEST_F(TrayRoadWithoutHost, TheCloseAsksWithoutKeepAndQuits) {
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(start());
  // The tray has read the VPN as off: a connect is then a change it alerts on.
  ASSERT_NO_FATAL_FAILURE(expectOutput("[tray] state unknown -> disconnected"));
  const QImage idle = screen.shotWhen(
      "no_host_home", [](const QImage& i) { return RoadScreen::ringMiddle(i) > 0; });
  ASSERT_TRUE(x.click(idle.width() / 2, RoadScreen::ringMiddle(idle)));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  // The tray saw the connect: its alert is out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerted("Connected"); }, 60000)) << alerts();
  const QImage home = screen.shot("no_host_connected");

  QString window;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(window = windowId()).isEmpty(); }, 20000));
  ASSERT_TRUE(x.run("wmctrl", {"-i", "-c", window}));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[tray] quit asks, keep offered: no"));
  const int confirm = quitQuestion("quit_dialog_no_keep", home);
  ASSERT_GT(confirm, 0);
  EXPECT_EQ(mapState(window), "IsViewable");
  ASSERT_TRUE(x.click(home.width() / 2, confirm));
  ASSERT_NO_FATAL_FAILURE(expectCleanExit());
  EXPECT_TRUE(output.contains("[tray] quit: the VPN is down")) << output.toStdString();
  EXPECT_EQ(machineState(), before);
}

}  // namespace
}  // namespace tolvan::test
