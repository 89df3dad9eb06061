// The start-up steps behind the gate, run for real against this machine:
// every step runs in order to "done", unreachable backends cost at most
// their caps, and TV mode starts neither the updater nor the menu bridge.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/desktop/desktop_services.h"
#include "app/features/diagnostics/start_diagnostics.h"
#include "app/features/links/referral_links.h"
#include "app/features/links/share_links.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/push.h"
#include "app/features/vpn/my_vpn.h"
#include "app/features/vpn/network_wake_watch.h"
#include "app/features/vpn/vpn_connection_history.h"
#include "app/main/startup_steps.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/my_api.h"
#include "app/services/tv_device.h"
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
  services::TvDevice::adoptLaunchArguments({"--television"});
  run();
  EXPECT_EQ(StartupSteps::currentStep(), QString("done"));
  EXPECT_FALSE(AppUpdater::instance().started());
  EXPECT_FALSE(AppMenuBridge::installed());
  EXPECT_TRUE(VpnConnectionHistory::instance().loaded());
  EXPECT_TRUE(services::ActiveServicesCacheService::instance().primed());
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
  EXPECT_EQ(logged.filter("RefreshToken ").size() + logged.filter("token refresh skipped").size(),
            1)
      << logged.join('\n').toStdString();
  services::TvDevice::adoptLaunchArguments({});
}

TEST_F(StartupSequence, OnADesktopTheUpdaterAndMenuBridgeStart) {
  run();
  EXPECT_EQ(StartupSteps::currentStep(), QString("done"));
  EXPECT_TRUE(AppUpdater::instance().started());
  EXPECT_TRUE(AppMenuBridge::installed());
}

TEST_F(StartupSequence, ANetworkChangeOrWakeResetsTheBackoffAndTheRefreshSpacing) {
  // Installed by the runs above; the watch's events are what its timer publishes.
  using services::ApiBackoff;
  const http::HttpError down(http::ErrorKind::connectionError, "x", nullptr,
                             http::SocketCause{"Connection refused", {}});
  for (const auto reason : {NetworkWakeReason::networkChanged, NetworkWakeReason::woke}) {
    ApiBackoff::instance().observe(&down);
    ASSERT_FALSE(ApiBackoff::instance().allow());
    services::MyAPI::lastKeepFreshAt = QDateTime::currentDateTimeUtc();
    const int revision = ApiBackoff::instance().revision.value();
    NetworkWakeWatch::instance().events.setValue(
        std::make_shared<const NetworkWakeEvent>(NetworkWakeEvent{reason, std::nullopt}));
    EXPECT_TRUE(ApiBackoff::instance().allow());
    EXPECT_EQ(ApiBackoff::instance().revision.value(), revision + 1);
    EXPECT_FALSE(services::MyAPI::lastKeepFreshAt.has_value());
  }
}

}  // namespace
}  // namespace tolvan::app
