// Every component of the UI kit in a real offscreen window: each loads
// without a QML warning, behaves as its page expects, and is saved as a
// screenshot.

#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/services/tv_device.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using services::TvDevice;

class ComponentsTest : public testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    TvDevice::adoptLaunchArguments({});
  }
  void TearDown() override {
    testing::QmlViewFixture::TearDown();
    TvDevice::adoptLaunchArguments({});
  }
  QQuickView* load(const char* file, QSize size = {420, 760}) {
    return show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/") + file), size,
                [](QQmlEngine& engine) { installWidgets(engine); });
  }
  QImage shoot(const char* name) { return QmlViewFixture::shoot(WIDGETS_SCREENSHOT_DIR, name); }
  int calls(const char* name) { return root()->property(name).toInt(); }
};

TEST_F(ComponentsTest, FocusRingFollowsTheFocus) {
  load("focus.qml");
  QQuickItem* first = find("firstButton");
  QQuickItem* second = find("secondButton");
  ASSERT_TRUE(first && second);
  first->forceActiveFocus(Qt::TabFocusReason);
  QTest::qWait(10);
  EXPECT_TRUE(find("firstRing")->property("focusInside").toBool());
  EXPECT_FALSE(find("secondRing")->property("focusInside").toBool());
  shoot("tv_focus_ring");
  QTest::keyClick(view_.get(), Qt::Key_Tab);
  EXPECT_FALSE(find("firstRing")->property("focusInside").toBool());
  EXPECT_TRUE(find("secondRing")->property("focusInside").toBool());
}

TEST_F(ComponentsTest, FocusableActivatesWithKeysAndRepeats) {
  load("focus.qml");
  QQuickItem* area = find("focusableArea");
  area->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(area->hasActiveFocus());
  EXPECT_TRUE(area->property("highlighted").toBool());
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Select}) QTest::keyClick(view_.get(), key);
  QTest::keyClick(view_.get(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(calls("activations"), 4);
  QTest::keyClick(view_.get(), Qt::Key_Return, Qt::ControlModifier);  // not a plain key
  EXPECT_EQ(calls("activations"), 4);
  // Held down: each repeat activates again.
  for (int i = 0; i < 3; ++i) QTest::keyPress(view_.get(), Qt::Key_Return, Qt::NoModifier, -1);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QCoreApplication::sendEvent(area, &repeat);
  EXPECT_EQ(calls("activations"), 8);
  QTest::keyRelease(view_.get(), Qt::Key_Return);

  QQuickItem* inert = find("inertArea");
  EXPECT_FALSE(inert->isEnabled());
  inert->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_FALSE(inert->hasActiveFocus());
  EXPECT_FALSE(find("inertArea")->property("highlighted").toBool());
}

TEST_F(ComponentsTest, AutofocusOnlyInTvMode) {
  load("autofocus.qml");
  EXPECT_FALSE(find("autofocusArea")->hasActiveFocus());
  TvDevice::adoptLaunchArguments({"--television"});
  load("autofocus.qml");
  EXPECT_TRUE(find("autofocusArea")->hasActiveFocus());
  EXPECT_FALSE(find("inertAutofocus")->hasActiveFocus());
}

TEST_F(ComponentsTest, TvShellNarrowsAndInsetsThePage) {
  struct Case {
    bool tv;
    QSize screen;
    double width, padding;
  } cases[] = {{true, {1920, 1080}, 560, 54}, {true, {500, 800}, 450, 40}, {false, {1920, 1080}, 1920, 0}};
  for (const auto& c : cases) {
    TvDevice::adoptLaunchArguments(c.tv ? std::vector<std::string>{"--television"} : std::vector<std::string>{});
    load("shell.qml", c.screen);
    QQuickItem* page = find("tvShellPage");
    EXPECT_EQ(page->width(), c.width);
    EXPECT_EQ(page->x(), (c.screen.width() - c.width) / 2);
    EXPECT_EQ(root()->property("pageTop").toDouble(), c.padding);
    EXPECT_EQ(root()->property("pageBottom").toDouble(), c.padding);
    EXPECT_EQ(root()->property("bottomInset").toDouble(), c.padding);
    if (c.tv && c.screen.width() == 1920) shoot("tv_shell");
  }
  // Arrow Down and Up move the focus between the page's controls in TV mode.
  TvDevice::adoptLaunchArguments({"--television"});
  load("shell.qml", {1920, 1080});
  find("shellFirst")->forceActiveFocus();
  QTest::keyClick(view_.get(), Qt::Key_Down);
  EXPECT_TRUE(find("shellSecond")->hasActiveFocus());
  QTest::keyClick(view_.get(), Qt::Key_Up);
  EXPECT_TRUE(find("shellFirst")->hasActiveFocus());
}

}  // namespace
}  // namespace tolvan::app
