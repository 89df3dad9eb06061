// The start-up screens in a real offscreen window: every state loads without
// a QML warning, shows what it should, and is saved as a screenshot.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include "app/localization/translations.h"
#include "app/main/my_app.h"
#include "app/main/startup_gate.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/main/qml_test_support.h"
#include "tests/app/support/placed_click.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;

// Shows StartupGate.qml over a real StartupGate and takes it from splash to recovery, reset and
// the app's root. The fixture's completers decide when start-up and reset end, so each state holds
// until the test moves on. The view reads the gate through the gateState context property, and the
// test finds items by object name, clicks them and compares them with the gate's flags. QML
// warnings are collected throughout and checked at the end.
class StartupScreensTest : public ::testing::Test {
 protected:
  // English is loaded first because the recovery title is compared with its English text.
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  // Completes both so that no callback is left waiting when the fixture goes.
  void TearDown() override {
    done_->complete();
    reset_->complete();
  }

  QQuickView* show(StartupGate& gate) {
    view_ = testing::makeAppView(QSize(420, 760));
    // Set before the source is loaded, as the bindings look the name up while the page is created.
    view_->rootContext()->setContextProperty("gateState", &gate);
    view_->setSource(appQmlUrl("main/StartupGate.qml"));
    EXPECT_EQ(view_->status(), QQuickView::Ready);
    for (const auto& e : view_->errors()) ADD_FAILURE() << e.toString().toStdString();
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    return view_.get();
  }
  void shoot(const char* name) {
    QTest::qWait(50);
    QDir().mkpath(TOLVAN_SCREENSHOT_DIR);
    const QImage image = view_->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString(TOLVAN_SCREENSHOT_DIR "/%1.png").arg(name)));
  }
  // Searches the whole object tree by objectName and gives null when there is no match. The test
  // looks items up afresh each time, since the screens replace one another.
  QQuickItem* find(const char* name) { return view_->rootObject()->findChild<QQuickItem*>(name); }
  void click(QQuickItem* item) {
    ASSERT_TRUE(tolvan::testing::clickPlaced(item));
  }
  // The engine names a QML type's class after its file plus a generated suffix, so the prefix is
  // compared. Walking up the superclasses also finds a button that derives from the ring.
  static bool isFocusRing(const QObject* item) {
    for (const QMetaObject* m = item->metaObject(); m != nullptr; m = m->superClass()) {
      if (QString(m->className()).startsWith("TvFocusRing")) return true;
    }
    return false;
  }
  static constexpr int kPreserveAspectCrop = 2;  // Image.PreserveAspectCrop

  // The lambdas hold shares of the completers and not the fixture, so a coroutine that is still
  // waiting keeps its completer alive.
  StartupGateCallbacks callbacks() {
    return {[d = done_]() -> async::Task<> { co_await *d; },
            [](QString, QVariantMap) -> async::Task<> { co_return; },
            [r = reset_]() -> async::Task<> { co_await *r; }, []() -> async::Task<> { co_return; }};
  }

  // Members are destroyed in reverse order, so the collector is there from before the view is made
  // until after it is gone.
  testing::QmlWarningCollector warnings_;
  std::shared_ptr<async::Completer<>> done_ = async::Completer<>::create();
  std::shared_ptr<async::Completer<>> reset_ = async::Completer<>::create();
  // Owns the gate. Declared before the view and so destroyed after it, which keeps the gate alive
  // while the page's bindings exist.
  QObject holder_;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(StartupScreensTest, SplashRecoveryResettingAndRoot) {
  // The splash is looked at before the gate starts: its stuck time runs on
  // the wall clock, and a busy machine may spend all of it showing the view.
  auto& gate = *new StartupGate(callbacks(), 1000ms, &holder_);
  show(gate);
  ASSERT_NE(find("splashScreen"), nullptr);
  EXPECT_EQ(find("splashLogo")->width(), 256);
  EXPECT_EQ(find("splashBackground")->property("fillMode").toInt(), kPreserveAspectCrop);
  shoot("startup_splash");

  gate.start();
  // The stuck time is 1000 ms; the 30 seconds are a limit for a slow machine, not an expected
  // wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate.stuck(); }, 30'000));
  ASSERT_NE(find("startupRecoveryScreen"), nullptr);
  EXPECT_EQ(find("startupStuckTitle")->property("text").toString(),
            "Start-up is taking longer than usual");
  // The kit's buttons, each in its focus ring, the first one the primary.
  const std::pair<const char*, const char*> buttons[] = {
      {"startup-recovery-continue", "PrimaryTextButton"},
      {"startup-recovery-retry", "SecondaryTextButton"},
      {"startup-recovery-reset-network", "SecondaryTextButton"},
      {"startup-recovery-support", "SecondaryTextButton"},
  };
  for (const auto& [key, kind] : buttons) {
    ASSERT_NE(find(key), nullptr) << key;
    EXPECT_TRUE(QString(find(key)->metaObject()->className()).startsWith(kind)) << key;
    EXPECT_TRUE(isFocusRing(find(key))) << key;
    EXPECT_TRUE(find(key)->isEnabled()) << key;
    EXPECT_FALSE(find(key)->property("label").toString().isEmpty()) << key;
  }
  EXPECT_EQ(find("recoveryBackground")->property("fillMode").toInt(), kPreserveAspectCrop);
  shoot("startup_recovery");

  click(find("startup-recovery-reset-network"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate.resetting(); }, 30'000));
  // Checked while the reset still hangs on its completer, so the disabled state cannot pass
  // unseen.
  EXPECT_FALSE(find("startup-recovery-continue")->isEnabled());
  EXPECT_TRUE(find("startupRecoverySpinner")->isVisible());
  shoot("startup_recovery_resetting");

  Translations::instance().setLocale("ar");
  // Looks up the title and the translation at each poll, so it turns true once the shown page
  // follows the new language without being reloaded.
  const auto arabicTitle = [&] {
    return find("startupStuckTitle")->property("text").toString() ==
           Translations::instance().t("startup_stuck_title");
  };
  EXPECT_TRUE(QTest::qWaitFor(arabicTitle, 30'000));
  shoot("startup_recovery_ar");
  Translations::instance().setLocale("en");

  // The reset is still pending here: a finished start-up opens the gate all the same.
  done_->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate.ready(); }, 30'000));
  ASSERT_NE(find("myApp"), nullptr);
  // The root exists before its home page does, so the page is waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return find("homePage") != nullptr; }, 20000));
  shoot("startup_root");
  EXPECT_TRUE(testing::qmlWarnings().isEmpty()) << testing::qmlWarnings().join('\n').toStdString();
}

}  // namespace
}  // namespace tolvan::app
