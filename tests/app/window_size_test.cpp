// The main window on a real X server's screen: 400 x 720 where the work area
// holds that, else as high as the work area with the page scrolling, so that
// the bottom of the home page (the location sheet and its buttons) is never
// off the screen; with the default renderer, the window stacks what it draws
// without the depth buffer its surface lacks. Each suite runs in a program
// of its own, since one application serves one display.

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <memory>

#include "app/program/shell/main_window.h"
#include "tests/e2e/x_server.h"
#include "tests/support/own_deployment_file.h"

namespace tolvan {
namespace {

class WindowOnScreen : public ::testing::Test {
 protected:
  // Starts an X server with a screen of `size` and the application on it,
  // drawn by Qt Quick's software renderer unless `defaultRenderer`.
  void open(QSize size, bool defaultRenderer = false) {
    x = std::make_unique<test::XServer>(size);
    ASSERT_FALSE(x->display().isEmpty()) << "Xvfb did not start";
    qputenv("DISPLAY", x->display().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (defaultRenderer)
      qunsetenv("QT_QUICK_BACKEND");
    else
      qputenv("QT_QUICK_BACKEND", "software");
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    static int argc = 1;
    static char name[] = "window_size_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QGuiApplication>(argc, argv);
    // No socket: never the machine's service.
    window = std::make_unique<program::MainWindow>(std::vector<std::string>{}, std::string());
    std::string error;
    ASSERT_TRUE(window->Create(test::ownDataFolder(TOLVAN_DATA_DIR), error)) << error;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (homePage = window->contentItem()->findChild<QQuickItem*>("homePage")); },
        30000));
  }
  void TearDown() override {
    window.reset();
    app.reset();
    x.reset();
  }
  // The window's frame on the screen, as the X server placed it.
  QRect onScreen() const { return QRect(window->position(), window->size()); }
  QImage shot(const char* name) const {
    const QImage image = window->grabWindow();
    QDir().mkpath(TOLVAN_SCREENSHOT_DIR);
    image.save(QString(TOLVAN_SCREENSHOT_DIR "/%1.png").arg(name));
    return image;
  }

  QTemporaryDir home;
  std::unique_ptr<test::XServer> x;
  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<program::MainWindow> window;
  QQuickItem* homePage = nullptr;
};

class LowScreen : public WindowOnScreen {};
class TallScreen : public WindowOnScreen {};
class DefaultRenderer : public WindowOnScreen {};

TEST_F(LowScreen, TheWindowTakesTheWorkAreaHeightAndThePageFits) {
  ASSERT_NO_FATAL_FAILURE(open({1024, 560}));
  EXPECT_EQ(window->size(), QSize(program::MainWindow::kWidth, 560));
  EXPECT_TRUE(QRect(0, 0, 1024, 560).contains(onScreen())) << "off the screen";
  auto* app = window->contentItem()->findChild<QQuickItem*>("myApp");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->height(), 560);
  EXPECT_EQ(homePage->height(), 560);
  // The sheet settles at its collapsed height, its sign-in buttons whole
  // inside the window, as the connect control above it.
  auto* sheet = homePage->findChild<QQuickItem*>("locationSheet");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return sheet->height() > 0 &&
               std::abs(sheet->height() - sheet->property("collapsedHeight").toReal()) < 0.5;
      },
      10000))
      << sheet->height();
  const QRectF inWindow(0, 0, window->width(), window->height());
  for (const char* name : {"guestLogin", "guestSignUp", "locationSheet"}) {
    auto* item = homePage->findChild<QQuickItem*>(name);
    ASSERT_NE(item, nullptr) << name;
    const QRectF at = item->mapRectToScene(item->boundingRect());
    EXPECT_TRUE(inWindow.adjusted(-0.5, -0.5, 0.5, 0.5).contains(at))
        << name << " at " << at.y() << "+" << at.height();
  }
  EXPECT_FALSE(shot("window_low_screen").isNull());
}

TEST_F(TallScreen, TheWindowKeepsItsSize) {
  ASSERT_NO_FATAL_FAILURE(open({1024, 900}));
  EXPECT_EQ(window->size(), QSize(program::MainWindow::kWidth, program::MainWindow::kHeight));
  EXPECT_TRUE(QRect(0, 0, 1024, 900).contains(onScreen()));
  EXPECT_EQ(homePage->height(), program::MainWindow::kHeight);
  EXPECT_FALSE(shot("window_tall_screen").isNull());
}

// The window's surface has no depth or stencil buffer (every frame is drawn
// whole, and a software GL would pay for both on each pixel), so the scene
// graph must stack by drawing order: an opaque item drawn later covers an
// earlier one where they overlap, as it does with a depth buffer.
TEST_F(DefaultRenderer, TheWindowStacksOpaqueItemsWithoutADepthBuffer) {
  ASSERT_NO_FATAL_FAILURE(open({1024, 900}, true));
  EXPECT_EQ(window->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
  EXPECT_LE(window->format().depthBufferSize(), 0);
  EXPECT_LE(window->format().stencilBufferSize(), 0);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nItem { z: 1000\n"
      " Rectangle { width: 100; height: 100; color: \"#ff0000\" }\n"
      " Rectangle { x: 50; y: 50; width: 100; height: 100; color: \"#0000ff\" } }",
      QUrl());
  std::unique_ptr<QQuickItem> cover(qobject_cast<QQuickItem*>(component.create()));
  ASSERT_NE(cover, nullptr) << component.errorString().toStdString();
  cover->setParentItem(window->contentItem());
  const QImage image = shot("window_default_renderer");
  const qreal ratio = image.width() / double(window->width());
  const auto at = [&](int x, int y) { return QColor(image.pixel(QPoint(x, y) * ratio)); };
  EXPECT_EQ(at(25, 25), QColor(0xff, 0, 0));
  EXPECT_EQ(at(75, 75), QColor(0, 0, 0xff)) << "the earlier item drawn over the later";
  EXPECT_EQ(at(125, 125), QColor(0, 0, 0xff));
}

}  // namespace
}  // namespace tolvan
