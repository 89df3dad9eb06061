// The tray of the real program under Xvfb with openbox, in the bed of
// app_bed.h: a private session bus carries the program's tray icon to a
// watcher of the test's own and its connection alerts to a recording
// notification server; gdbus reads and presses the menu as a tray host
// would, wmctrl closes the window and xwininfo tells mapped from hidden.

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "tests/e2e/app_bed.h"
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
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "tr1"));
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    wm.setProcessEnvironment(env);
    wm.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    wm.start("openbox", {});
    ASSERT_TRUE(wm.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return x.run("wmctrl", {"-m"}); }, 20000))
        << "openbox did not take the screen";
    watcher = std::make_unique<tolvan::testing::TrayWatcher>(bus.address());
    notices = std::make_unique<tolvan::testing::NotificationRecorder>(bus.address());
    ASSERT_TRUE(watcher->registered());
    ASSERT_TRUE(notices->registered());
  }
  void TearDown() override {
    wm.kill();
    wm.waitForFinished(5000);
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
  int waitForEntry(const QString& label, QProcess& running, QByteArray& output) {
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
    gdbus("/MenuBar", "com.canonical.dbusmenu.Event",
          {QString::number(id), "clicked", "<0>", "0"});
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
  void shot(const std::string& name) const {
    const QString path = QString(kShots) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(x.screenshot(path)) << path.toStdString();
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/tray";
  tolvan::testing::PrivateBus bus;
  XServer x;
  QProcess wm;
  std::unique_ptr<tolvan::testing::TrayWatcher> watcher;
  std::unique_ptr<tolvan::testing::NotificationRecorder> notices;
};

TEST_F(TrayRoad, TheMenuConnectsTheIconFollowsAndTheWindowHidesToTheTrayAndComesBack) {
  QDir().mkpath(kShots);
  const std::string before = machineState();
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), environment()));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 90000))
      << output.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->item().isEmpty(); }, 60000))
      << output.toStdString();
  EXPECT_TRUE(watcher->item().startsWith("org.kde.StatusNotifierItem-"));

  // "Connect" in the tray's menu raises the tunnel; the icon and the alert follow.
  click(waitForEntry("Connect", running, output));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerted("Connected"); }, 60000))
      << output.toStdString();
  const int disconnect = waitForEntry("Disconnect", running, output);
  EXPECT_TRUE(gdbus("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                    {"org.kde.StatusNotifierItem", "ToolTip"})
                  .contains("TolvanVPN · Connected"));
  EXPECT_TRUE(layout().contains("'label': <'Disconnect and quit'>"));
  shot("connected");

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
      << output.toStdString();
  const int quit = waitForEntry("Quit", running, output);
  shot("disconnected");
  click(quit);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        output += running.readAll();
        return running.state() == QProcess::NotRunning;
      },
      30000))
      << output.toStdString();
  EXPECT_EQ(running.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(running.exitCode(), 0) << output.toStdString();
  EXPECT_EQ(machineState(), before);
}

}  // namespace
}  // namespace tolvan::test
