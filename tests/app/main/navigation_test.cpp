// The navigator and its helpers in an offscreen window: sliding and
// translucent routes, results, the guarded pop, keyboard dismissal and the
// bounded wait for a navigator.

#include "app/utils/my_navigator.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "app/features/assistant/qel_navigation.h"
#include "app/utils/link_pages.h"
#include "app/utils/tv_device.h"
#include "platform/async/completer.h"
#include "tests/app/main/qml_test_support.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    QFile file(dir_.filePath("TestPage.qml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "import QtQuick\nRectangle { color: \"#3a2060\"; property string label\n"
        "  TextInput { objectName: \"field\"; width: 200; height: 30; color: \"white\"; "
        "text: parent.label } }\n");
    file.close();
    page_ = QUrl::fromLocalFile(file.fileName());
    // A page without a background of its own, as translucent routes have.
    QFile clear(dir_.filePath("ClearPage.qml"));
    ASSERT_TRUE(clear.open(QIODevice::WriteOnly));
    clear.write(
        "import QtQuick\nItem { Rectangle { anchors.centerIn: parent; width: 240; height: 120;"
        " radius: 16; color: \"#e0ffffff\" } }\n");
    clear.close();
    clearPage_ = QUrl::fromLocalFile(clear.fileName());
    view_ = testing::makeAppView();
    testing::loadAndShow(*view_, "main/MyApp.qml");
    ASSERT_TRUE(QTest::qWaitFor([] { return qelNavigatorKey().currentState() != nullptr; },
                                testing::kEventWaitMs));
  }
  void TearDown() override {
    view_.reset();
    EXPECT_TRUE(testing::qmlWarnings().isEmpty())
        << testing::qmlWarnings().join('\n').toStdString();
  }
  NavigatorState* navigator() { return qelNavigatorKey().currentState(); }
  std::vector<QQuickItem*> frames() {
    std::vector<QQuickItem*> out;
    for (QQuickItem* child : navigator()->host()->childItems()) {
      if (child->objectName() == "navigatorRoute" && !child->property("dying").toBool())
        out.push_back(child);
    }
    return out;
  }

  // The visible layers that render their source smaller than they are.
  static QStringList scaledLayers(QQuickItem* item) {
    QStringList out;
    if (!item->isVisible()) return out;
    if (item->inherits("QQuickShaderEffectSource")) {
      const QSize texture = item->property("textureSize").toSize();
      if (!texture.isEmpty() &&
          (texture.width() < item->width() || texture.height() < item->height()))
        out << QStringLiteral("%1 %2x%3 into %4x%5")
                   .arg(item->parentItem() ? item->parentItem()->objectName() : QString())
                   .arg(item->width())
                   .arg(item->height())
                   .arg(texture.width())
                   .arg(texture.height());
    }
    for (QQuickItem* child : item->childItems()) out += scaledLayers(child);
    return out;
  }

  testing::QmlWarningCollector warnings_;
  QTemporaryDir dir_;
  QUrl page_;
  QUrl clearPage_;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(NavigationTest, SlidingPagesCoverAndTranslucentPagesShowWhatIsBelow) {
  auto first = MyNavigator::pushToRight(navigator(), "First", {page_, {{"label", "first page"}}});
  // Until the slide has ended and covered the home route.
  (void)QTest::qWaitFor(
      [&] {
        const auto now = frames();
        return now.size() == 2 && !now[0]->isVisible();
      },
      testing::kEventWaitMs);
  auto routes = frames();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_FALSE(routes[0]->isVisible());  // home, covered
  EXPECT_TRUE(routes[1]->isVisible());

  auto second = MyNavigator::pushToOpacity(navigator(), "Over", {clearPage_, {}});
  (void)QTest::qWaitFor([&] { return frames().size() == 3 && !frames()[1]->isEnabled(); },
                        testing::kEventWaitMs);
  routes = frames();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_TRUE(routes[1]->isVisible());  // still drawn under the translucent route
  EXPECT_FALSE(routes[1]->isEnabled());
  EXPECT_EQ(navigator()->routeNames(), (QStringList{"/", "First", "Over"}));
  testing::saveScreenshot(*view_, "navigator_translucent");
  // Qt's software renderer, which these windows use, can write past a small
  // layer's pixels while it draws a page scaled down into it: nothing in the
  // window renders into a layer smaller than itself.
  ASSERT_EQ(view_->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  const QStringList scaled = scaledLayers(view_->contentItem());
  EXPECT_TRUE(scaled.isEmpty()) << scaled.join("; ").toStdString();

  navigator()->pop(QString("done"));
  EXPECT_EQ(async::waitFor(std::move(second)), QVariant(QString("done")));
  navigator()->pop();
  EXPECT_FALSE(async::waitFor(std::move(first)).isValid());
  EXPECT_EQ(navigator()->routeNames(), QStringList{"/"});
}

TEST_F(NavigationTest, PopOnTheFirstRouteDoesNothing) {
  MyNavigator::pop(navigator(), QString("x"));
  MyNavigator::pop(nullptr);
  EXPECT_EQ(navigator()->routeNames(), QStringList{"/"});
}

TEST_F(NavigationTest, PushingAPageDismissesTheKeyboardOutsideTvMode) {
  auto first = MyNavigator::pushToRight(navigator(), "First", {page_, {}});
  QQuickItem* field = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        QQuickItem* page = navigator()->currentPage();
        field = page ? page->findChild<QQuickItem*>("field") : nullptr;
        return field != nullptr;
      },
      testing::kEventWaitMs);
  ASSERT_NE(field, nullptr);
  for (const bool tv : {true, false}) {
    services::TvDevice::adoptLaunchArguments(tv ? std::vector<std::string>{"--television"}
                                                : std::vector<std::string>{});
    field->forceActiveFocus();
    ASSERT_TRUE(field->hasActiveFocus());
    auto next = MyNavigator::pushToRight(navigator(), "Next", {page_, {}});
    navigator()->pop();
    async::waitFor(std::move(next));
    // On a TV the focus is back where it was; elsewhere it was taken away.
    EXPECT_EQ(field->hasActiveFocus(), tv) << "tv " << tv;
  }
  navigator()->pop();
  async::waitFor(std::move(first));
}

// The keyboard's way back: Esc and Alt+Left pop the top route as its back
// control does; a page with a way back of its own (it answers Esc) keeps it
// for both; on the home route they do nothing.
TEST_F(NavigationTest, EscAndAltLeftGoBackAsThePageDoes) {
  QFile own(dir_.filePath("OwnBackPage.qml"));
  ASSERT_TRUE(own.open(QIODevice::WriteOnly));
  own.write(
      "import QtQuick\nRectangle { color: \"#203a60\"; property int backs: 0; focus: true\n"
      "  Keys.onEscapePressed: (event) => { event.accepted = true; backs++ } }\n");
  own.close();
  const auto settled = [&](size_t depth) {
    return QTest::qWaitFor(
        [&] {
          if (frames().size() != depth || !frames().back()->property("current").toBool())
            return false;
          QQuickItem* focused = view_->activeFocusItem();
          return focused == frames().back() || frames().back()->isAncestorOf(focused);
        },
        testing::kEventWaitMs);
  };
  for (const auto& [key, modifiers] : std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
           {Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_Left, Qt::AltModifier}}) {
    auto first = MyNavigator::pushToRight(navigator(), "First", {page_, {}});
    ASSERT_TRUE(settled(2)) << "the pushed route holds no focus";
    QTest::keyClick(view_.get(), key, modifiers);
    EXPECT_FALSE(async::waitFor(std::move(first)).isValid());
    EXPECT_EQ(navigator()->routeNames(), QStringList{"/"}) << key;

    auto ownBack =
        MyNavigator::pushToRight(navigator(), "Own", {QUrl::fromLocalFile(own.fileName()), {}});
    ASSERT_TRUE(settled(2));
    QTest::keyClick(view_.get(), key, modifiers);
    EXPECT_EQ(navigator()->currentPage()->property("backs").toInt(), 1) << key;
    EXPECT_EQ(navigator()->routeNames(), (QStringList{"/", "Own"})) << "the page's own way back";
    navigator()->pop();
    async::waitFor(std::move(ownBack));
  }
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  QTest::keyClick(view_.get(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(navigator()->routeNames(), QStringList{"/"});
}

TEST_F(NavigationTest, AnOpeningPageThatFailsLeavesTheStackAlone) {
  auto broken = MyNavigator::pushToRight(navigator(), "Broken",
                                         {QUrl::fromLocalFile("/nonexistent.qml"), {}});
  EXPECT_THROW(async::waitFor(std::move(broken)), std::runtime_error);
  EXPECT_EQ(navigator()->routeNames(), QStringList{"/"});
  testing::qmlWarnings().clear();  // the engine's complaint about the missing file
}

TEST_F(NavigationTest, WaitingForANavigator) {
  NavigatorKey key;
  // Pages and notification taps opened at start wait, by default, past a
  // root that is slow to come: this one is still waiting when it appears.
  auto byDefault = navigatorWhenReady(key);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(async::waitFor(navigatorWhenReady(key, 300ms)), nullptr);
  // Qt's coarse timers may fire up to 5 % early; late is only bounded well
  // short of the default wait, which a limit ignored would take.
  EXPECT_GE(clock.elapsed(), 285);
  EXPECT_LT(clock.elapsed(), 5000);
  key.attach(view_->rootObject(), page_, {});
  QPointer<NavigatorState> late = async::waitFor(std::move(byDefault));
  ASSERT_NE(late, nullptr) << "the default wait gave up within the time a short limit takes";
  EXPECT_EQ(late, key.currentState());
  delete late.data();

  // A navigator that appears while waiting is found by a poll, long before
  // the limit that a wait without polls would sit out.
  constexpr auto limit = 60000ms;
  auto found = navigatorWhenReady(key, limit);
  QTest::qWait(120);
  key.attach(view_->rootObject(), page_, {});
  clock.restart();
  QPointer<NavigatorState> state = async::waitFor(std::move(found));
  EXPECT_NE(state, nullptr);
  EXPECT_LT(clock.elapsed(), limit.count() / 2);
  EXPECT_EQ(state, key.currentState());
  delete state.data();
}

}  // namespace
}  // namespace tolvan::app
