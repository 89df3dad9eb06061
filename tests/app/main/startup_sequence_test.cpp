// The start-up steps behind the gate, run for real against this machine:
// every step runs in order to "done", unreachable backends cost at most
// their caps, and TV mode starts neither the updater nor the menu bridge.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/desktop/desktop_services.h"
#include "app/features/diagnostics/start_diagnostics.h"
#include "app/features/free/active_services_cache_service.h"
#include "app/features/links/referral_links.h"
#include "app/features/links/share_links.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/push.h"
#include "app/features/vpn/my_vpn.h"
#include "app/features/vpn/tv_device.h"
#include "app/features/vpn/vpn_connection_history.h"
#include "app/main/startup_steps.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

QStringList logged;
QtMessageHandler previous = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  logged << message;
  previous(type, context, message);
}

class StartupSequence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new QTemporaryDir;
    qputenv("XDG_DATA_HOME", home_->filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", home_->filePath("config").toUtf8());
  }
  static void TearDownTestSuite() { delete home_; }
  void SetUp() override {
    logged.clear();
    previous = qInstallMessageHandler(capture);
  }
  void TearDown() override { qInstallMessageHandler(previous); }

  void run() {
    QElapsedTimer clock;
    clock.start();
    async::waitFor(StartupSteps::startup());
    // Five bounded steps may wait their 4 s at the most; a quick machine needs far less.
    EXPECT_LT(clock.elapsed(), 5 * 4000 + 1000);
    QTest::qWait(20);
  }
  static inline QTemporaryDir* home_ = nullptr;
};

TEST_F(StartupSequence, OnTvEveryStepRunsButTheUpdaterAndMenuBridge) {
  TvDevice::adoptLaunchArguments({"--television"});
  run();
  EXPECT_EQ(StartupSteps::currentStep(), QString("done"));
  EXPECT_FALSE(AppUpdater::instance().started());
  EXPECT_FALSE(AppMenuBridge::installed());
  EXPECT_TRUE(VpnConnectionHistory::instance().loaded());
  EXPECT_TRUE(ActiveServicesCacheService::primed());
  EXPECT_TRUE(MyVPN::preferredProtocolLoaded());
  EXPECT_TRUE(SpeedTestScheduler::installed());
  EXPECT_TRUE(CliControlServer::startAsked());
  EXPECT_TRUE(LocalNotifier::initialized());
  EXPECT_TRUE(PushOpen::started());
  EXPECT_TRUE(ShareLinks::instance().started());
  EXPECT_TRUE(ReferralLinks::matchAsked());
  // The health check and the token refresh both ran: each said how it ended or was skipped.
  EXPECT_EQ(logged.filter("HealthCheck ").size() + logged.filter("health check skipped").size(), 1)
      << logged.join('\n').toStdString();
  EXPECT_EQ(logged.filter("RefreshToken ").size() + logged.filter("token refresh skipped").size(), 1)
      << logged.join('\n').toStdString();
  TvDevice::adoptLaunchArguments({});
}

TEST_F(StartupSequence, OnADesktopTheUpdaterAndMenuBridgeStart) {
  run();
  EXPECT_EQ(StartupSteps::currentStep(), QString("done"));
  EXPECT_TRUE(AppUpdater::instance().started());
  EXPECT_TRUE(AppMenuBridge::installed());
}

}  // namespace
}  // namespace tolvan::app
