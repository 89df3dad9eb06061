// The start-up steps behind the gate, run for real against this machine:
// every step runs in order to "done", unreachable backends cost at most
// their caps, and TV mode starts neither the updater nor the menu bridge.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/desktop/desktop_services.h"
#include "app/features/links/referral_links.h"
#include "app/features/links/share_links.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/push.h"
#include "app/features/vpn/network_wake_watch.h"
#include "app/localization/translations.h"
#include "app/main/startup_steps.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_backoff.h"
#include "app/services/app_host.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/prefs_repair.h"
#include "app/services/shared_preferences.h"
#include "app/services/start_diagnostics.h"
#include "app/services/vpn_connection_history/vpn_connection_history.h"
#include "app/utils/app_errors.h"
#include "app/utils/tv_device.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"

namespace tolvan::app {
namespace {

// Runs StartupSteps::prepare and startup with the app's own services, in temporary data and config
// folders and with a messenger that no service answers. The fixture captures the log and resets
// the updater and menu bridge before each case. The cases then read what the steps leave behind:
// started flags, log lines, request headers, boot failures and backoff state. Most of that state
// belongs to the process, so cases put back the hooks, stores and launch arguments they change.
QStringList logged;
QtMessageHandler previous = nullptr;
// Passes the message on to the earlier handler, so the log still appears in the test's output.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  logged << message;
  previous(type, context, message);
}

class StartupSequence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new QTemporaryDir;
    // Set before any step runs, so that paths taken from these variables lead into the temporary
    // folder and not to the user's own files.
    qputenv("XDG_DATA_HOME", home_->filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", home_->filePath("config").toUtf8());
    // No service answers: the core probe runs into its cap.
    static channels::EventLoopMessenger messenger;
    AppHost::instance().set({}, &messenger);
    // A notifier an earlier suite made would keep its own service.
    LocalNotifier::resetForTesting(std::make_shared<sys::MemoryNotificationService>());
  }
  static void TearDownTestSuite() { delete home_; }
  void SetUp() override {
    logged.clear();
    previous = qInstallMessageHandler(capture);
    // A desktop start leaves both started for the process.
    AppUpdater::instance().resetForTesting();
    AppMenuBridge::resetForTesting();
  }
  void TearDown() override { qInstallMessageHandler(previous); }

  void run() {
    QElapsedTimer clock;
    clock.start();
    async::waitFor(StartupSteps::startup());
    // Five bounded steps may wait their 4 s at the most; a quick machine needs far less.
    EXPECT_LT(clock.elapsed(), 5 * 4000 + 1000);
    // Gives work that the steps left on the event loop a chance to run before the flags are read.
    QTest::qWait(20);
  }
  static inline QTemporaryDir* home_ = nullptr;
};

TEST_F(StartupSequence, OnTvEveryStepRunsButTheUpdaterAndMenuBridge) {
  // Makes the process count as a TV until the arguments are replaced at the end of the case;
  // without that the desktop case would run as a TV too.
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

TEST_F(StartupSequence, BoundedStepsRunInOrderEachWithItsCap) {
  using std::chrono::milliseconds;
  std::vector<std::pair<QString, milliseconds>> started;
  // The hook writes to a local vector, so it is cleared straight after the run.
  StartupSteps::boundedStepStarted = [&](const QString& label, milliseconds cap) {
    started.emplace_back(label, cap);
  };
  run();
  StartupSteps::boundedStepStarted = nullptr;
  const std::vector<std::pair<QString, milliseconds>> expected = {
      {"session restore", milliseconds(4000)}, {"vpn list cache", milliseconds(4000)},
      {"on-demand flag", milliseconds(4000)},  {"health check", milliseconds(4000)},
      {"token refresh", milliseconds(4000)},   {"cli control socket", milliseconds(4000)},
      {"notifications", milliseconds(4000)},
  };
  // Compares the whole list, so an extra, missing or reordered step fails as well as a changed
  // cap.
  EXPECT_EQ(started, expected);
}

// A store whose first `failures` loads fail, as a disk that is slow to mount.
class FlakyStore final : public PreferencesStore {
 public:
  explicit FlakyStore(int failures) : failures_(failures) {}
  async::Task<PrefsMap> getAllWithParameters(std::string prefix) override {
    // The count falls with each load: starting from 2, the first two throw and the third gets
    // through. As this is a coroutine, the error reaches the caller when it awaits the task.
    if (failures_-- > 0) throw FileSystemException("not mounted yet");
    co_return filterByPrefix(map_, prefix);
  }
  async::Task<bool> setValue(std::string, std::string key, nlohmann::ordered_json value) override {
    map_.set(key, std::move(value));
    co_return true;
  }
  async::Task<bool> remove(std::string key) override {
    map_.erase(key);
    co_return true;
  }
  // Lets the test look at the saved values without a load, which would use up one of the failures.
  const PrefsMap& map() const { return map_; }

 private:
  int failures_;
  PrefsMap map_;
};

TEST_F(StartupSequence, PrepareRepairsThePreferencesAndSendsTheIdentity) {
  QTemporaryDir folder;
  QFile file(folder.filePath(AtomicPrefsStore::kFileName));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // JSON cut off after the colon, so reading it fails with a FormatException.
  file.write("{\"qt.locale\":");
  file.close();
  AtomicPrefsOptions options;
  options.directoryProvider = [p = folder.path()] { return std::optional<QString>(p); };
  AtomicPrefsStore::install(options);
  // Drops preferences cached by earlier cases; otherwise the broken file might not be read at all.
  SharedPreferences::resetInstance();
  services::ClientIdentity::resetForTesting();
  // Fixed package details make the header predictable: version 9.8.7 and build 65 become 9.8.7+65.
  services::ClientIdentity::packageInfo = []() -> async::Task<services::PackageInfo> {
    co_return services::PackageInfo{"9.8.7", "65"};
  };
  async::waitFor(StartupSteps::prepare());
  services::ClientIdentity::packageInfo = nullptr;

  EXPECT_EQ(PrefsRepair::bootNote(), QString("prefs_reset: FormatException"));
  // The repair has to move or delete the broken file, not merely note it.
  EXPECT_FALSE(QFile::exists(file.fileName()));
  const auto& headers = services::MyAPI::client().options.headers;
  EXPECT_EQ(headers.value("X-Client-Version"), QString("9.8.7+65"));
  EXPECT_EQ(headers.value("X-Client-Install"), QString("setup"));
  // Replaces the file store before its temporary folder is removed.
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  SharedPreferences::resetInstance();
}

TEST_F(StartupSequence, ALocalizationFailureShowsTheSystemLanguageWithoutSavingIt) {
  // The repair's load and the localization's fail; later saves would work.
  auto store = std::make_unique<FlakyStore>(2);
  // The store's ownership moves on in the next line. This reference stays valid until another
  // store is set at the end of the case, so the map must be read before that.
  const FlakyStore& flaky = *store;
  PreferencesStore::setInstance(std::move(store));
  SharedPreferences::resetInstance();
  StartupSteps::bootFailures().clear();
  async::waitFor(StartupSteps::prepare());
  // Leaves time for a late save to arrive; without it the check for a missing qt.locale could pass
  // too early.
  QTest::qWait(50);

  // The repair's failed load is not listed here, just the localization's.
  EXPECT_EQ(StartupSteps::bootFailures(), QStringList{"localization: FileSystemException"});
  EXPECT_EQ(Translations::instance().locale(), Translations::systemLanguage());
  EXPECT_FALSE(flaky.map().contains("qt.locale")) << flaky.map().dump();
  StartupSteps::bootFailures().clear();
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  SharedPreferences::resetInstance();
}

TEST_F(StartupSequence, ANetworkChangeOrWakeResetsTheBackoffAndTheRefreshSpacing) {
  // The watch's events are what its timer publishes.
  StartupSteps::installNetworkBackoff();
  using services::ApiBackoff;
  const http::HttpError down(http::ErrorKind::connectionError, "x", nullptr,
                             http::SocketCause{"Connection refused", {}});
  for (const auto reason : {NetworkWakeReason::networkChanged, NetworkWakeReason::woke}) {
    // One connection error closes the backoff, so the later allow() can be true only if the event
    // reset it. The loop does this afresh for each reason.
    ApiBackoff::instance().observe(&down);
    ASSERT_FALSE(ApiBackoff::instance().allow());
    // A recent refresh time holds the next refresh back, and the event must clear it.
    services::MyAPI::lastKeepFreshAt = QDateTime::currentDateTimeUtc();
    const int revision = ApiBackoff::instance().revision.value();
    NetworkWakeWatch::instance().events.setValue(
        std::make_shared<const NetworkWakeEvent>(NetworkWakeEvent{reason, std::nullopt}));
    EXPECT_TRUE(ApiBackoff::instance().allow());
    // One event raises the revision by exactly one, so listeners are told once.
    EXPECT_EQ(ApiBackoff::instance().revision.value(), revision + 1);
    EXPECT_FALSE(services::MyAPI::lastKeepFreshAt.has_value());
  }
}

}  // namespace
}  // namespace tolvan::app
