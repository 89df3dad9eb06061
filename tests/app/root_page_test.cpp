// The app library loaded the way the window's program loads it, rendered offscreen:
// start-up runs and the root application opens on the home page.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include "app/program/shell/main_window.h"
#include "tests/support/own_deployment_file.h"

namespace tolvan {
namespace {

TEST(RootPage, StartUpOpensTheRootApplicationInTheMainWindow) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  // No socket: never the machine's service.
  program::MainWindow window({"--launch-arg"}, std::string());
  std::string error;
  ASSERT_TRUE(window.Create(test::ownDataFolder(TOLVAN_DATA_DIR), error)) << error;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QQuickItem* home_page = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (home_page = window.contentItem()->findChild<QQuickItem*>("homePage")); },
      15000));
  auto* app = window.contentItem()->findChild<QQuickItem*>("myApp");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->width(), program::MainWindow::kWidth);
  EXPECT_EQ(app->height(), window.height());
  EXPECT_EQ(home_page->width(), program::MainWindow::kWidth);

  QTest::qWait(100);
  const QImage shot = window.grabWindow();
  ASSERT_FALSE(shot.isNull());
  QDir().mkpath(TOLVAN_SCREENSHOT_DIR);
  shot.save(TOLVAN_SCREENSHOT_DIR "/root_page_main_window.png");
  // The home page's title is drawn in white across the top.
  int light = 0;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < shot.width(); ++x) light += shot.pixelColor(x, y).lightness() > 200;
  }
  EXPECT_GT(light, 50);
}

TEST(RootPage, MissingLibraryIsReported) {
  // No socket: never the machine's service.
  program::MainWindow window({}, std::string());
  std::string error;
  EXPECT_FALSE(window.Create("/nonexistent/data", error));
  EXPECT_EQ(error, "the application library /nonexistent/data/libapp.so is missing");
}

}  // namespace
}  // namespace tolvan
