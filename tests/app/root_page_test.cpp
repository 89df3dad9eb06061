// The app library loaded the way the runner loads it, rendered offscreen.

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QTest>

#include "runner/shell/main_window.h"

namespace tolvan {
namespace {

TEST(RootPage, RendersInTheMainWindow) {
  runner::MainWindow window({"--launch-arg"});
  std::string error;
  ASSERT_TRUE(window.Create(TOLVAN_DATA_DIR, error)) << error;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  auto* page = window.contentItem()->findChild<QQuickItem*>("rootPage");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->width(), runner::MainWindow::kWidth);
  EXPECT_EQ(page->height(), runner::MainWindow::kHeight);

  const QImage shot = window.grabWindow();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(0x0b, 0x17, 0x30));
  // The title is drawn in white around the centre.
  int light = 0;
  for (int y = shot.height() / 2 - 20; y < shot.height() / 2 + 20; ++y) {
    for (int x = 0; x < shot.width(); ++x) light += shot.pixelColor(x, y).lightness() > 200;
  }
  EXPECT_GT(light, 50);
}

TEST(RootPage, MissingLibraryIsReported) {
  runner::MainWindow window({});
  std::string error;
  EXPECT_FALSE(window.Create("/nonexistent/data", error));
  EXPECT_EQ(error, "the application library /nonexistent/data/libapp.so is missing");
}

}  // namespace
}  // namespace tolvan
