// The tray icon on a private session bus: a watcher of the test's own takes
// its registration, and gdbus, a client that shares no code with ours, reads
// the icon and its menu and presses them as a tray host would. The window
// shell on an offscreen window: a prevented close, minimize, destroy.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>
#include <memory>

#include "platform/async/wait.h"
#include "platform/sys/tray_icon.h"
#include "platform/sys/window_shell.h"

#include "tests/platform/sys/private_bus.h"
#include "tests/platform/sys/tray_watcher.h"

namespace tolvan::sys {
namespace {


class TrayIconBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
    if (QStandardPaths::findExecutable("gdbus").isEmpty()) GTEST_FAIL() << "gdbus is missing";
  }
  void startWatcher() {
    watcherHost = std::make_unique<tolvan::testing::TrayWatcher>(bus.address());
    ASSERT_TRUE(watcherHost->registered());
    watcher = &watcherHost->state();
  }

  // gdbus's printed answer, or "error: …".
  QString gdbus(const QString& dest, const QString& path, const QString& method,
                const QStringList& args = {}) {
    QProcess p;
    // "--": a "-1" among the arguments is no option.
    p.start(QStringLiteral("gdbus"),
            QStringList{"call", "--address", bus.address(), "--dest", dest, "--object-path", path,
                        "--method", method, "--"} +
                args);
    // gdbus waits on the bus, and our side answers on this thread's loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 20'000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return p.exitCode() == 0 ? out : "error: " + QString::fromUtf8(p.readAllStandardError());
  }
  QString itemService() const { return watcher->registered.value(0); }

  static QString iconPath() {
    return QStringLiteral(TOLVAN_TRAY_ICONS) + QStringLiteral("/connected.png");
  }

  tolvan::testing::PrivateBus bus;
  std::unique_ptr<tolvan::testing::TrayWatcher> watcherHost;
  tolvan::testing::TrayWatcherAdaptor* watcher = nullptr;
};

TEST_F(TrayIconBusTest, AHostReadsTheIconAndMenuAndItsClicksComeBack) {
  startWatcher();
  auto icon = makeStatusNotifierTray(bus.address());
  int left = 0;
  int right = 0;
  std::vector<int> clicks;
  icon->setListener({[&] { ++left; }, [&] { ++right; }, [&](int id) { clicks.push_back(id); }});
  async::waitFor(icon->setIcon(iconPath()));
  ASSERT_EQ(watcher->registered.size(), 1);
  EXPECT_TRUE(itemService().startsWith("org.kde.StatusNotifierItem-")) << itemService().toStdString();
  EXPECT_TRUE(async::waitFor(icon->shown()));
  async::waitFor(icon->setToolTip(QStringLiteral("TolvanVPN · Connected")));
  async::waitFor(icon->setContextMenu({{1, false, "TolvanVPN", true},
                                       {2, true, {}, true},
                                       {3, false, "Disconnect", false},
                                       {4, false, "Quit", false}}));

  const QString get = QStringLiteral("org.freedesktop.DBus.Properties.Get");
  const QString item = QStringLiteral("org.kde.StatusNotifierItem");
  EXPECT_EQ(gdbus(itemService(), "/StatusNotifierItem", get, {item, "Menu"}),
            "(<objectpath '/MenuBar'>,)");
  EXPECT_TRUE(gdbus(itemService(), "/StatusNotifierItem", get, {item, "ToolTip"})
                  .contains("'TolvanVPN · Connected'"));
  // The image at four sizes, the 16 px one first: 16 * 16 ARGB pixels.
  const QString pixmaps = gdbus(itemService(), "/StatusNotifierItem", get, {item, "IconPixmap"});
  EXPECT_TRUE(pixmaps.startsWith("(<[(16, 16, [byte")) << pixmaps.left(80).toStdString();
  EXPECT_TRUE(pixmaps.contains("(48, 48,"));

  const QString layout = gdbus(itemService(), "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                               {"0", "-1", "[]"});
  EXPECT_TRUE(layout.contains("'children-display': <'submenu'>")) << layout.toStdString();
  EXPECT_TRUE(layout.contains("(3, {'enabled': <true>, 'label': <'Disconnect'>"))
      << layout.toStdString();
  EXPECT_TRUE(layout.contains("(1, {'enabled': <false>, 'label': <'TolvanVPN'>"));
  EXPECT_TRUE(layout.contains("(2, {'type': <'separator'>"));

  gdbus(itemService(), "/MenuBar", "com.canonical.dbusmenu.Event", {"3", "clicked", "<0>", "0"});
  // A disabled line and an id the menu does not have report nothing.
  gdbus(itemService(), "/MenuBar", "com.canonical.dbusmenu.Event", {"1", "clicked", "<0>", "0"});
  gdbus(itemService(), "/MenuBar", "com.canonical.dbusmenu.Event", {"9", "clicked", "<0>", "0"});
  gdbus(itemService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"5", "5"});
  gdbus(itemService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu",
        {"5", "5"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return left == 1 && right == 1; }, 10'000));
  EXPECT_EQ(clicks, std::vector<int>{3});

  // A new menu raises the layout's revision.
  async::waitFor(icon->setContextMenu({{1, false, "Connect", false}}));
  const QString second = gdbus(itemService(), "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                               {"0", "-1", "[]"});
  EXPECT_TRUE(second.startsWith("(uint32 2,")) << second.toStdString();
  EXPECT_FALSE(second.contains("Disconnect"));

  async::waitFor(icon->destroy());
  EXPECT_FALSE(async::waitFor(icon->shown()));
  EXPECT_TRUE(gdbus(itemService(), "/StatusNotifierItem", get, {item, "Menu"}).startsWith("error"));
}

TEST_F(TrayIconBusTest, WithoutAWatcherOrHostTheIconIsNotShown) {
  auto icon = makeStatusNotifierTray(bus.address());
  async::waitFor(icon->setIcon(iconPath()));
  EXPECT_FALSE(async::waitFor(icon->shown()));
  // A watcher that comes later hears of the icon; a tray without a host shows nothing.
  startWatcher();
  watcher->host = false;
  EXPECT_FALSE(async::waitFor(icon->shown()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->registered.isEmpty(); }, 10'000));
  watcher->host = true;
  EXPECT_TRUE(async::waitFor(icon->shown()));
}

TEST(WindowShell, APreventedCloseReachesTheListenerAndDestroyCloses) {
  QWindow window;
  window.resize(200, 100);
  window.show();
  QtWindowShell shell(&window);
  int closes = 0;
  int minimizes = 0;
  shell.setListener({[&] { ++minimizes; }, [&] { ++closes; }, {}});
  shell.setPreventClose(true);
  window.close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, 10'000));
  EXPECT_TRUE(window.isVisible());

  window.setWindowStates(Qt::WindowMinimized);
  ASSERT_TRUE(QTest::qWaitFor([&] { return minimizes == 1; }, 10'000));
  EXPECT_TRUE(shell.isMinimized());
  shell.restore();
  EXPECT_FALSE(shell.isMinimized());

  shell.hide();
  EXPECT_FALSE(window.isVisible());
  shell.show();
  EXPECT_TRUE(window.isVisible());
  shell.destroy();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace tolvan::sys

