// The app's lifecycle on a desktop: the window's visibility joins the
// application's state, so minimising the window or closing it to the tray
// leaves the screen and hands the diagnostics over, while a window not yet
// shown does not count as left.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>
#include <QWindow>
#include <functional>
#include <string>
#include <vector>

#include "app/services/app_lifecycle.h"
#include "app/services/client_diagnostics.h"
#include "tests/app/main/qml_test_support.h"

namespace tolvan::services {
namespace {

constexpr int kWait = app::testing::kEventWaitMs;

class AppLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ClientDiagnostics::handOverDelivery;
    ClientDiagnostics::handOverDelivery = [this](std::chrono::milliseconds timeout) {
      return deliver(timeout);
    };
    ClientDiagnostics::installLifecycleTracking();
  }
  void TearDown() override { ClientDiagnostics::handOverDelivery = saved_; }

  async::Task<void> deliver(std::chrono::milliseconds timeout) {
    bounds.push_back(timeout);
    co_return;
  }
  // The state the application alone gives, without any window.
  static std::string applicationState() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive ? "resumed" : "inactive";
  }

  std::vector<std::chrono::milliseconds> bounds;
  std::function<async::Task<void>(std::chrono::milliseconds)> saved_;
};

TEST_F(AppLifecycleTest, TheWindowsVisibilityDecidesWhetherTheUserLeftTheScreen) {
  AppLifecycle& lifecycle = AppLifecycle::instance();
  QWindow window;
  window.resize(200, 120);
  // Not shown yet: that is no leaving.
  lifecycle.followWindow(&window);
  EXPECT_EQ(lifecycle.state().value(), applicationState());
  EXPECT_TRUE(bounds.empty());

  struct Step {
    const char* what;
    std::function<void()> act;
    bool hidden;
  };
  const std::vector<Step> steps = {
      {"shown", [&] { window.show(); }, false},
      {"minimised", [&] { window.showMinimized(); }, true},
      {"restored", [&] { window.showNormal(); }, false},
      {"closed to the tray", [&] { window.hide(); }, true},
      {"shown again", [&] { window.show(); }, false},
  };
  std::size_t handOvers = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (lifecycle.state().value() == "hidden") == step.hidden; }, kWait));
    if (step.hidden) {
      ++handOvers;
      EXPECT_EQ(ClientDiagnostics::lifecycleState(), "hidden");
    } else {
      EXPECT_EQ(lifecycle.state().value(), applicationState());
      EXPECT_EQ(ClientDiagnostics::lifecycleState(), applicationState());
    }
    // Leaving the screen starts the 3 s delivery; coming back starts none.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bounds.size() >= handOvers; }, kWait));
    EXPECT_EQ(bounds.size(), handOvers);
    for (const auto bound : bounds) EXPECT_EQ(bound, std::chrono::milliseconds(3000));
  }
  // Following another window, not shown yet: the hidden first one no longer counts.
  window.hide();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lifecycle.state().value() == "hidden"; }, kWait));
  QWindow other;
  lifecycle.followWindow(&other);
  EXPECT_EQ(lifecycle.state().value(), applicationState());
}

}  // namespace
}  // namespace tolvan::services
