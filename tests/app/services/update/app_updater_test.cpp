// The updater controller on an injected clock, with the real downloader
// against the testbed backend and the real service bridge starting the
// installer.

#include "app/services/update/app_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <deque>
#include <filesystem>
#include <fstream>

#include "app/services/app_action_events.h"
#include "app/services/shared_preferences.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/filter/filter.h"
#include "platform/netcfg/netcfg.h"
#include "platform/svc/service_manager.h"
#include "service/engines/vpn_bridge.h"
#include "service/install/package_install.h"
#include "service/netctl/interface_dns.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/update/update_fixture.h"

namespace tolvan::app {
namespace {

using services::UpdateTarget;
using testing::UpdateFixture;
using Json = nlohmann::ordered_json;
using Ms = std::chrono::milliseconds;

// Wires an AppUpdater to a scripted release check (answer_), a scripted VPN (vpnUp_) and a clock
// that moves only by advance(). An install request runs from the updater through
// IoUpdateProcessRunner and messenger_ to bridge_, whose packageInstall command writes its
// arguments to a file. Tests set the inputs, call make(), and read the updater's state, the
// recorded events and the stored preferences.
class AppUpdaterTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    services::AppActionEvents::enabled() = true;
    tolvan::testing::clearRecordedEvents();
    clock_ = std::make_shared<services::ManualStoreClock>(QDateTime::currentDateTime());
    folder_ = data_.filePath("updates");
    root_ = data_.filePath("service").toStdString();
    std::filesystem::create_directories(root_ / "vpn");
    bridge_ = service::VpnBridge::Create(bridgeOptions());
    bridge_->RegisterVpnChannel(messenger_);
    // This hook is static and its lambda holds the fixture's this, so TearDown has to clear it
    // before the fixture goes away.
    services::IoUpdateProcessRunner::messenger = [this] { return &messenger_; };
    // The release: this program's package at the offered version.
    installer_ = packageBytes("1.5.0");
    ASSERT_FALSE(installer_.isEmpty());
  }
  // The updater goes first, because its environment calls back into this fixture and it reaches
  // the service through the messenger and the bridge. The bridge can go once nothing asks it any
  // more.
  void TearDown() override {
    updater_.reset();
    services::IoUpdateProcessRunner::messenger = nullptr;
    bridge_.reset();
    UpdateFixture::TearDown();
  }

  // The network, DNS record, filter and service manager are kept in memory and every path lies
  // under root_, so the bridge leaves the machine's own settings alone. Each call returns new
  // options, which lets a test change some and build another bridge.
  service::VpnBridge::Options bridgeOptions() const {
    service::VpnBridge::Options o;
    o.net = std::make_shared<netcfg::MemoryNetConfig>();
    o.dnsRecord = std::make_shared<service::MemoryRecord>();
    o.filters = std::make_shared<filter::MemoryEngine>();
    o.services = std::make_shared<svc::MemoryServiceManager>();
    o.vpnDir = root_ / "vpn";
    o.programDataDir = root_ / "data";
    o.legacyConfigDir = root_ / "legacy";
    o.machineIdFile = root_ / "machine-id";
    // The package tool records how it was called; it does not close the
    // program. Its install is over at once: the service's "running" goes, as
    // the helper's outcome replaces it, so that the next launch is not busy.
    o.packageInstall = [args = root_ / "installer.args"](const std::filesystem::path& package,
                                                          const std::filesystem::path& status, uid_t) {
      // After the script, sh takes the status path as $0 and the rest as "$@". The status file is
      // removed, then each remaining word is written with a '|' behind it, so an install of
      // /a/b.deb leaves "install|/a/b.deb|" in installer.args.
      return std::vector<std::string>{
          "/bin/sh", "-c", "rm -f \"$0\"; printf '%s|' \"$@\" > " + args.string(), status.string(),
          "install", package.string()};
    };
    return o;
  }

  // Builds a new updater over the same preferences and download folder, which acts like the next
  // start of the program. The new one is constructed before the old one is destroyed, so tests
  // that need the old one gone first reset updater_ themselves. With no packageInstall given, the
  // updater gets a null one.
  void make(std::shared_ptr<services::PackageInstallSystem> packageInstall = nullptr) {
    UpdaterEnvironment env;
    env.packageInstall = std::move(packageInstall);
    env.installChannel = []() -> async::Task<services::InstallChannel> { co_return services::InstallChannel::unknown; };
    env.checkForUpdate = [this](bool force) -> async::Task<UpdateCheckResult> {
      // Keeps the force flag of each check, so the size of forced_ is also the number of checks
      // made.
      forced_.push_back(force);
      co_return answer_;
    };
    env.downloader = std::make_shared<services::UpdateDownloader>(
        std::make_shared<services::UpdateTransport>(), [this]() -> async::Task<QString> { co_return folder_; },
        verifier());
    env.processRunner = std::make_shared<services::IoUpdateProcessRunner>();
    env.isVpnConnected = [this]() -> async::Task<bool> { co_return vpnUp_; };
    env.disconnectVpn = [this]() -> async::Task<> {
      // The reconnect marker is written before the VPN goes down.
      SharedPreferences* prefs = co_await SharedPreferences::getInstance();
      // Both markers are sampled while the VPN is still up, since that order cannot be told from
      // the preferences afterwards.
      reconnectMarkedBeforeDisconnect_ = prefs->containsKey(AppUpdater::kReconnectAfterKey);
      pendingBeforeDisconnect_ = prefs->containsKey(AppUpdater::kPendingInstallKey);
      ++disconnects_;
      vpnUp_ = false;
    };
    env.preferMirror = [] { return false; };
    // The updater keeps a pointer to a member of this fixture. revision_ is declared before
    // updater_ and so outlives it.
    env.connectionRevision = &revision_;
    env.clock = clock_;
    // The version that offers and manifests are measured against: 1.5.0 is newer, 1.4.0 is not.
    env.clientVersion = [] { return QStringLiteral("1.4.0+1"); };
    // The job runs within the awaiting call instead of on another thread, which keeps the order of
    // steps the same in each run.
    env.background = [](std::function<async::Task<>()> job) -> async::Task<> { co_await job(); };
    updater_ = std::make_unique<AppUpdater>(std::move(env));
    updater_->stateNotifier.addListener([this](const UpdateState& s) { states_.push_back(s); });
  }

  static UpdateOffer offer(const char* version) {
    return UpdateOffer{QString::fromLatin1(version), UpdateTarget::download,
                       QUrl(QStringLiteral("https://tolvanvpn.com/download/windows"))};
  }
  // Returns the properties of the events with this name as JSON text, oldest first, so back() is
  // the latest. back() needs at least one such event.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : testing::recordedEvents())
      if (e.name == name) out.push_back(e.properties.dump());
    return out;
  }
  SharedPreferences& prefs() { return *run(SharedPreferences::getInstance()); }
  // Several rounds, because work finished in one round can queue more for the next.
  void settleAll() {
    for (int i = 0; i < 5; ++i) settle();
  }
  // Publishes a release and stages it through an automatic check.
  void stage(const QByteArray& data = {}) {
    // Empty data stands for installer_. The ASSERT lines here leave only stage() itself, so a test
    // that must not go on after a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
    publishRelease(data.isEmpty() ? installer_ : data, "1.5.0");
    answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
    run(updater_->check(UpdateTrigger::auto_, true));
    ASSERT_TRUE(run(updater_->download()));
    ASSERT_EQ(updater_->value().phase, UpdatePhase::ready) << updater_->value().toString().toStdString();
    // The updater learns the VPN's state on its own time. Waiting until it agrees with vpnUp_
    // keeps a restart from acting on an old value.
    ASSERT_TRUE(waitFor([&] { return updater_->value().vpnConnected == vpnUp_; }));
  }

  std::shared_ptr<services::ManualStoreClock> clock_;
  QString folder_;
  std::filesystem::path root_;
  // Declared before bridge_ and updater_, so that it is destroyed after both.
  channels::EventLoopMessenger messenger_;
  std::shared_ptr<service::VpnBridge> bridge_;
  QByteArray installer_;
  ValueNotifier<int> revision_{0};
  // No offer from a check that worked, which a visible check shows as upToDate. With false as the
  // second value the same check ends in failed.
  UpdateCheckResult answer_{std::nullopt, true, true};
  std::vector<bool> forced_;
  // Read by isVpnConnected and cleared by disconnectVpn, so a test with several restarts sets it
  // again before each.
  bool vpnUp_ = false;
  int disconnects_ = 0;
  bool reconnectMarkedBeforeDisconnect_ = false;
  bool pendingBeforeDisconnect_ = false;
  std::unique_ptr<AppUpdater> updater_;
  std::vector<UpdateState> states_;
};

TEST_F(AppUpdaterTest, ChecksRunAtEightSecondsThenEveryFourHours) {
  make();
  updater_->start();
  updater_->start();  // once
  ASSERT_FALSE(clock_->scheduled.empty());
  // The first delay asked for; the second start() must not lead to additional checks, which the
  // exact counts below would show.
  EXPECT_EQ(clock_->scheduled.front(), Ms(8000));
  // One millisecond short of the delay: 7999 must do nothing, and the 1 after it makes 8000 and
  // triggers the check.
  clock_->advance(Ms(7999));
  settleAll();
  EXPECT_TRUE(forced_.empty());
  clock_->advance(Ms(1));
  ASSERT_TRUE(waitFor([&] { return forced_.size() == 1; }));
  EXPECT_TRUE(forced_[0]);  // automatic checks are forced
  EXPECT_EQ(clock_->scheduled.back(), Ms(4LL * 3600 * 1000));
  clock_->advance(Ms(4LL * 3600 * 1000));
  ASSERT_TRUE(waitFor([&] { return forced_.size() == 2; }));
  // A third round shows that the four-hour delay is set again after each check, not only after the
  // first.
  clock_->advance(Ms(4LL * 3600 * 1000));
  ASSERT_TRUE(waitFor([&] { return forced_.size() == 3; }));
  // An automatic check that finds nothing stays silent.
  EXPECT_TRUE(events("update_check_started").empty());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::idle);
}

TEST_F(AppUpdaterTest, VisibleAndAutomaticChecks) {
  make();
  // A tray check that finds nothing shows upToDate for 6 s.
  run(updater_->check(UpdateTrigger::menu));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::upToDate);
  EXPECT_EQ(forced_.back(), true);
  EXPECT_EQ(events("update_check_started").size(), 1u);
  EXPECT_EQ(clock_->scheduled.back(), Ms(6000));
  clock_->advance(Ms(5999));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::upToDate);
  clock_->advance(Ms(1));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::idle);
  // The settings row's stays until dismissed.
  run(updater_->check(UpdateTrigger::manual));
  // Ten times the 6 s after which the tray's message went away, to show that this one has no
  // timer.
  clock_->advance(Ms(60000));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::upToDate);
  run(updater_->dismiss());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::idle);
  // A failed visible check shows itself; a failed automatic one changes nothing.
  answer_ = UpdateCheckResult{std::nullopt, false, true};
  run(updater_->check(UpdateTrigger::manual));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::failed);
  // The step names what a retry or a message is about, while the failure below carries the kind
  // and the reason.
  EXPECT_EQ(updater_->value().failedStep, QStringLiteral("check"));
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::network, QStringLiteral("check")));
  // The release server answered without a release: the connection is not to blame.
  answer_ = UpdateCheckResult{std::nullopt, false, true, true};
  run(updater_->check(UpdateTrigger::manual));
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::network, QStringLiteral("no_release")));
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  run(updater_->check(UpdateTrigger::auto_, true));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::available);
  EXPECT_TRUE(updater_->value().canInstallInApp);
  // Neither the failed automatic check nor the repeated find may add to this count.
  const size_t finished = events("update_check_finished").size();
  answer_ = UpdateCheckResult{std::nullopt, false, true};
  run(updater_->check(UpdateTrigger::auto_, true));
  // The offer found earlier survives a failed automatic check, so a short network loss does not
  // take the update away from the user.
  EXPECT_EQ(updater_->value().phase, UpdatePhase::available);
  // The same version found again is reported once.
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  run(updater_->check(UpdateTrigger::auto_, true));
  EXPECT_EQ(events("update_check_finished").size(), finished);
  // ensureChecked does nothing once a check ran.
  const size_t asked = forced_.size();
  run(updater_->ensureChecked());
  EXPECT_EQ(forced_.size(), asked);
  // A dismissed version stays available; it is stored.
  run(updater_->dismiss());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::available);
  // Dismissing an offer stores its version and keeps the phase, whereas dismissing upToDate above
  // went back to idle.
  EXPECT_TRUE(run(services::UpdateCheck::isDismissed(QStringLiteral("1.5.0"))));
}

TEST_F(AppUpdaterTest, DownloadPublishesAtMostOneStatePerPercentAndCancelReturnsToAvailable) {
  make();
  // Large enough for the progress to pass through more than two states.
  const QByteArray data = installerBytes(3 * 1024 * 1024);
  // The manifest names a newer build, 1.5.0+7, than the 1.5.0 that the check offered.
  publishRelease(data, "1.5.0+7");
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  run(updater_->check(UpdateTrigger::auto_, true));
  // Drops the states of the check, so that only those of the download are counted.
  states_.clear();
  ASSERT_TRUE(run(updater_->download()));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::ready);
  // The signed manifest's newer installer replaced the offer's version.
  EXPECT_EQ(updater_->value().offer->version, QStringLiteral("1.5.0+7"));
  EXPECT_EQ(updater_->value().method, UpdateInstallMethod::innoSilent);
  int downloading = 0;
  for (const auto& s : states_) downloading += s.phase == UpdatePhase::downloading;
  EXPECT_LE(downloading, 103);  // the start, at most 101 percentages, the new offer
  EXPECT_GT(downloading, 2);
  ASSERT_EQ(events("update_download_finished").size(), 1u);
  const Json finished = Json::parse(events("update_download_finished")[0]);
  EXPECT_EQ(finished["source"], "bucket");
  EXPECT_EQ(finished["bytes"], data.size());
  EXPECT_EQ(finished["method"], "innoSilent");

  // Cancelled during the transfer: back to available with zero progress.
  QDir(folder_).removeRecursively();
  // With the folder emptied above, the new updater cannot take up the file staged by the first
  // half and has to transfer again.
  make();
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  run(updater_->check(UpdateTrigger::auto_, true));
  // A body without an end keeps the transfer going, so it cannot finish before the listener
  // cancels it.
  faults(Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "endless"}}}));
  write("/releases/TolvanVPN-Setup.exe", data);
  // Cancels from within a progress report, at the first state that shows received bytes, so the
  // transfer is certainly under way.
  updater_->stateNotifier.addListener([this](const UpdateState& s) {
    if (s.phase == UpdatePhase::downloading && s.received > 0) updater_->cancelDownload();
  });
  // The result is true although the download was cancelled, and also when it fails on a tampered
  // release: the phase tells how it ended.
  ASSERT_TRUE(run(updater_->download()));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::available);
  EXPECT_EQ(updater_->value().received, 0);
  EXPECT_EQ(updater_->value().total, 0);
  EXPECT_FALSE(updater_->value().failure);
  // The event log files a cancel under failed downloads with its own reason, while the state
  // carries no failure.
  EXPECT_NE(events("update_download_failed").back().find("\"reason\":\"cancelled\""), std::string::npos);
}

TEST_F(AppUpdaterTest, TamperedReleasesEndInFailedDownloads) {
  make();
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  struct Case {
    const char* name;
    Json faults;
    UpdateFailure failure;
  };
  // Each case damages one served path, and the expected reason shows which check caught it: the
  // signature over the manifest, the digest of the installer, or its size.
  const Case cases[] = {
      {"bad signature", Json::array({{{"path", "/latest/release.json.asc"}, {"mode", "corrupt"}}}),
       {UpdateFailureKind::integrity, QStringLiteral("signature")}},
      {"wrong digest", Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "corrupt"}}}),
       {UpdateFailureKind::integrity, QStringLiteral("sha256")}},
      {"endless body", Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "endless"}}}),
       {UpdateFailureKind::integrity, QStringLiteral("size")}},
  };
  for (const Case& c : cases) {
    // Publishes a good release again before arming the fault, so a case does not depend on the one
    // before it.
    publishRelease(installer_, "1.5.0");
    faults(c.faults);
    // The previous case ended in failed; a new check brings the offer back so that a download can
    // start.
    run(updater_->check(UpdateTrigger::manual));
    ASSERT_TRUE(run(updater_->download())) << c.name;
    EXPECT_EQ(updater_->value().phase, UpdatePhase::failed) << c.name;
    EXPECT_EQ(updater_->value().failedStep, QStringLiteral("download")) << c.name;
    EXPECT_EQ(updater_->value().failure, c.failure) << c.name;
    EXPECT_FALSE(updater_->stagedFile()) << c.name;
    // Nothing runnable is left behind.
    for (const QString& name : QDir(folder_).entryList(QDir::Files)) EXPECT_TRUE(name.endsWith(".part")) << c.name;
  }
  // No installer entry, and an installer that is not newer.
  faults(Json::array());
  // The manifest is served without any fault and lists no files, so the download fails on its
  // content.
  publishManifest(Json{{"version", "1.5.0"}, {"files", Json::array()}, {"channels", {{"play", "1"}}}}.dump());
  run(updater_->check(UpdateTrigger::manual));
  run(updater_->download());
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("no_entry")));
  // 1.4.0 is not newer than the running 1.4.0+1. That is no failure: the updater drops the offer
  // and reports being up to date.
  publishRelease(installer_, "1.4.0");
  run(updater_->check(UpdateTrigger::manual));
  run(updater_->download());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::upToDate);
  // The state carries the automatic trigger even though the check before it was manual.
  EXPECT_EQ(updater_->value().trigger, UpdateTrigger::auto_);
}

TEST_F(AppUpdaterTest, RestartTakesTheVpnDownAndTheServiceStartsTheInstallerSilently) {
  make();
  vpnUp_ = true;
  stage();
  EXPECT_TRUE(updater_->value().vpnConnected);
  run(updater_->restartToUpdate());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::installing) << updater_->value().toString().toStdString();
  EXPECT_EQ(disconnects_, 1);
  EXPECT_TRUE(reconnectMarkedBeforeDisconnect_);
  // The pending marker is not there yet when the VPN goes down, but it is there once the install
  // has begun.
  EXPECT_FALSE(pendingBeforeDisconnect_);
  const auto pending = prefs().getStringList(AppUpdater::kPendingInstallKey);
  ASSERT_TRUE(pending);
  // The stored list holds the target version, the version updated from, the install method and the
  // time in UTC. MarkersAtTheNextStart writes the same four.
  EXPECT_EQ(pending->mid(0, 3), (QStringList{"1.5.0", "1.4.0+1", "innoSilent"}));
  EXPECT_TRUE(pending->at(3).endsWith('Z'));
  EXPECT_TRUE(prefs().containsKey(AppUpdater::kReconnectAfterKey));
  const auto args = root_ / "installer.args";
  // The shell creates the file before printf fills it, so its existence alone could mean an empty
  // file.
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(args) && std::filesystem::file_size(args) > 0; }));
  std::ifstream in(args);
  std::string words;
  std::getline(in, words);
  // The package tool gets the proven copy, and no installer's switches.
  EXPECT_TRUE(words.starts_with("install|" + (root_ / "data" / "TolvanVPN" / "installer").string())) << words;
  EXPECT_TRUE(words.ends_with(".deb|")) << words;
  // No take-over in 180 s: failed, the pending marker gone, the VPN asked back.
  EXPECT_EQ(clock_->scheduled.back(), Ms(180000));
  // 179999 ms must leave the install running, and the next millisecond completes the 180000.
  clock_->advance(Ms(179999));
  EXPECT_EQ(updater_->value().phase, UpdatePhase::installing);
  clock_->advance(Ms(1));
  ASSERT_TRUE(waitFor([&] { return updater_->value().phase == UpdatePhase::failed; }));
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::install, QStringLiteral("setup_timeout")));
  EXPECT_EQ(updater_->reconnectRequests.value(), 1);
  // Both markers go with the failure. If they stayed, the next start would act on an install that
  // did not happen.
  EXPECT_FALSE(prefs().containsKey(AppUpdater::kPendingInstallKey));
  EXPECT_FALSE(prefs().containsKey(AppUpdater::kReconnectAfterKey));
  EXPECT_NE(events("update_install_failed").back().find("\"method\":\"innoSilent\""), std::string::npos);
}

// The window's view of a package install: the service's answers in turn
// (the last one repeats), the program file, the restarts asked for.
struct ScriptedPackageInstall : services::PackageInstallSystem {
  using Report = services::PackageInstallReport;
  // A nullopt stands for a service that does not answer, which is the default for the whole test.
  std::deque<std::optional<Report>> reports{std::nullopt};
  bool replaced = false;
  bool refuseRelaunch = false;
  int asked = 0;
  int relaunches = 0;
  async::Task<std::optional<Report>> report() override {
    ++asked;
    std::optional<Report> r = reports.front();
    // The last report is never removed, so front() always has an element. With {running,
    // installed} the answers are running, installed, installed and so on.
    if (reports.size() > 1) reports.pop_front();
    co_return r;
  }
  async::Task<bool> programReplaced() override { co_return replaced; }
  async::Task<> relaunch() override {
    // Thrown before the counter goes up, so a refused restart leaves relaunches at 0. The text
    // comes back as the failure's detail.
    if (refuseRelaunch) throw std::runtime_error("the program file still holds this program");
    ++relaunches;
    co_return;
  }
};

TEST_F(AppUpdaterTest, APackageInstallEndsInTheNewProgramOrInTheToolsWords) {
  using Report = services::PackageInstallReport;
  using State = Report::State;
  struct Case {
    const char* name;
    std::deque<std::optional<Report>> reports;
    bool replaced;
    bool refuseRelaunch;
    int relaunches;
    // Empty for a case that succeeds, which also selects the branch of checks below.
    std::optional<QString> failure;  // the reason, when it fails
    QString detail;
  };
  // The second case has no outcome from the service at all, so the replaced program file has to
  // decide. In the last one the install worked and the restart is what fails.
  const Case cases[] = {
      // The service goes away for its restart, answers again, then the helper records the outcome.
      {"installed after the service's restart",
       {Report{State::running, {}}, std::nullopt, std::nullopt, Report{State::running, {}}, Report{State::installed, {}}},
       true, false, 1, std::nullopt, {}},
      {"a service that lost the outcome, the program replaced", {std::nullopt, Report{State::unknown, {}}}, true, false,
       1, std::nullopt, {}},
      {"the package tool failed",
       {Report{State::running, {}}, Report{State::failed, QStringLiteral("E: Unmet dependencies.")}}, false, false, 0,
       QStringLiteral("package_install"), QStringLiteral("E: Unmet dependencies.")},
      {"the window may not restart", {Report{State::installed, {}}}, true, true, 0, QStringLiteral("relaunch"),
       QStringLiteral("the program file still holds this program")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<ScriptedPackageInstall>();
    system->reports = c.reports;
    system->replaced = c.replaced;
    system->refuseRelaunch = c.refuseRelaunch;
    // Destroys the old updater before make() builds the next, so that two of them never watch the
    // clock and the preferences at once.
    updater_.reset();
    make(system);
    vpnUp_ = true;
    // The baseline for this case: a success leaves the number alone, a failure adds one.
    const int reconnects = updater_->reconnectRequests.value();
    ASSERT_NO_FATAL_FAILURE(stage());
    run(updater_->restartToUpdate());
    ASSERT_EQ(updater_->value().phase, UpdatePhase::installing);
    // One poll for each scripted report and one to spare: five reports give six polls.
    const size_t steps = c.reports.size() + 1;
    for (size_t i = 0; i < steps; ++i) {
      // The clock moves one poll at a time and the work settles in between, so each look takes its
      // own report from the script.
      clock_->advance(AppUpdater::kPackagePoll);
      settleAll();
    }
    EXPECT_EQ(system->relaunches, c.relaunches);
    if (!c.failure) {
      // The new program reports the install and brings the VPN back.
      EXPECT_EQ(updater_->value().phase, UpdatePhase::installing);
      // Both markers stay for the program that starts next, which uses them up as
      // MarkersAtTheNextStart shows. Removing them here would lose the report and the reconnect.
      EXPECT_TRUE(prefs().containsKey(AppUpdater::kPendingInstallKey));
      EXPECT_TRUE(prefs().containsKey(AppUpdater::kReconnectAfterKey));
      EXPECT_EQ(updater_->reconnectRequests.value(), reconnects);
      // Watching ended: no later look.
      const int asked = system->asked;
      // Three more intervals would give a watch that is still running the chance to ask again.
      clock_->advance(AppUpdater::kPackagePoll * 3);
      settleAll();
      EXPECT_EQ(system->asked, asked);
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return updater_->value().phase == UpdatePhase::failed; }));
    EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::install, *c.failure));
    // The tool's own words, or the text of the exception, have to reach the state unchanged.
    EXPECT_EQ(updater_->value().failure->detail, c.detail);
    EXPECT_EQ(updater_->value().failedStep, QStringLiteral("install"));
    EXPECT_FALSE(prefs().containsKey(AppUpdater::kPendingInstallKey));
    EXPECT_EQ(updater_->reconnectRequests.value(), reconnects + 1);
    EXPECT_NE(events("update_install_failed").back().find("\"reason\":\"" + c.failure->toStdString() + "\""),
              std::string::npos);
  }
}

// The road as installed, with apt really failing: the service's own install
// helper runs apt-get on a release that needs a package no archive has, and
// the window's watch of the service tells the install failed in apt's words.
TEST_F(AppUpdaterTest, APackageAptCannotInstallFailsInAptsWords) {
  if (!std::filesystem::exists("/usr/bin/apt-get")) GTEST_SKIP() << "no apt here";
  installer_ = packageBytes("1.5.0", "tolvan-test-absent-dependency");
  ASSERT_FALSE(installer_.isEmpty());
  bridge_.reset();
  service::VpnBridge::Options options = bridgeOptions();
  // Replaces the recording shell command with the launch of the service's real helper; the other
  // options stay in memory or under root_.
  options.packageInstall = [](const std::filesystem::path& package,
                              const std::filesystem::path& status, uid_t asker) {
    return service::PackageInstallLaunch(false, TOLVAN_DAEMON, package, status, asker, "1.5.0");
  };
  bridge_ = service::VpnBridge::Create(std::move(options));
  bridge_->RegisterVpnChannel(messenger_);
  make(std::make_shared<services::IoPackageInstallSystem>());
  ASSERT_NO_FATAL_FAILURE(stage());
  run(updater_->restartToUpdate());
  ASSERT_EQ(updater_->value().phase, UpdatePhase::installing);
  // The helper records apt's outcome; the window's next look reads it.
  const std::filesystem::path status = root_ / "data" / "TolvanVPN" / "install-status.json";
  // The helper is a real process that the manual clock does not govern, hence a wait of up to
  // 300000 ms, which is five minutes. A missing record and "running" both mean that no outcome is
  // known yet.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto recorded = service::ReadInstallStatus(status);
        return recorded && recorded->state != "running";
      },
      300'000))
      << "the install helper never recorded an outcome";
  EXPECT_EQ(service::ReadInstallStatus(status)->state, "failed");
  // The outcome is on disk, but the updater looks only when a poll is due, so the clock has to
  // move by one interval.
  clock_->advance(AppUpdater::kPackagePoll);
  ASSERT_TRUE(waitFor([&] { return updater_->value().phase == UpdatePhase::failed; }));
  EXPECT_EQ(updater_->value().failure,
            UpdateFailure(UpdateFailureKind::install, QStringLiteral("package_install")));
  // apt's last error line: as root, that it cannot resolve the dependency;
  // otherwise that it may not take its lock.
  const QString words = updater_->value().failure->detail;
  if (::geteuid() == 0) {
    EXPECT_EQ(words,
              QStringLiteral("E: Unable to correct problems, you have held broken packages."));
  } else {
    EXPECT_TRUE(words.startsWith(QStringLiteral("E: "))) << words.toStdString();
  }
  EXPECT_FALSE(prefs().containsKey(AppUpdater::kPendingInstallKey));
}

// A service that never answers again: after 15 minutes the install counts
// as not taken over, as a setup that never closes the window does.
TEST_F(AppUpdaterTest, APackageInstallNobodyReportsOnTimesOut) {
  // The default script answers nullopt to every question.
  auto system = std::make_shared<ScriptedPackageInstall>();
  make(system);
  ASSERT_NO_FATAL_FAILURE(stage());
  run(updater_->restartToUpdate());
  // Dividing one duration by another gives a plain count, the number of polls that fit into the
  // watch time.
  const auto polls = AppUpdater::kPackageInstallWatch / AppUpdater::kPackagePoll;
  for (int i = 1; i < polls; ++i) {
    clock_->advance(AppUpdater::kPackagePoll);
    // Waits for each look to end before the clock moves on, so that every interval has exactly one
    // question and none run together.
    ASSERT_TRUE(waitFor([&] { return system->asked == i; }));
  }
  settleAll();
  EXPECT_EQ(updater_->value().phase, UpdatePhase::installing);
  // The loop made one poll less than fit, so the install was still within its limit. This last
  // interval reaches it.
  clock_->advance(AppUpdater::kPackagePoll);
  ASSERT_TRUE(waitFor([&] { return updater_->value().phase == UpdatePhase::failed; }));
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::install, QStringLiteral("setup_timeout")));
  EXPECT_EQ(system->relaunches, 0);
}

TEST_F(AppUpdaterTest, FailedLaunchesBringTheVpnBackAndLeaveNoMarker) {
  make();
  vpnUp_ = true;
  stage();
  // A copy of the path, because the updater deletes the file below and the test still has to ask
  // for it.
  const QString staged = *updater_->stagedFile();
  // The staged file changed before the restart: refused and deleted, nothing run.
  {
    QFile file(staged);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Overwrites one byte and keeps the length, so the size check cannot notice it and the reason
    // has to be "sha256".
    file.seek(3);
    file.write("X");
  }
  run(updater_->restartToUpdate());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::failed);
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("sha256")));
  EXPECT_FALSE(QFileInfo::exists(staged));
  // The recording command never ran, so the changed file was refused before any installer started.
  EXPECT_FALSE(std::filesystem::exists(root_ / "installer.args"));
  EXPECT_FALSE(prefs().containsKey(AppUpdater::kPendingInstallKey));
  EXPECT_EQ(updater_->reconnectRequests.value(), 1);
  // A retry downloads again.
  vpnUp_ = true;
  // After an integrity failure the staged file is gone, so a retry starts with the download and
  // ends in ready. After a failed install, as further down, a retry goes to the install step
  // again.
  run(updater_->retry());
  ASSERT_EQ(updater_->value().phase, UpdatePhase::ready);

  // The service refuses the call itself: install/"unexpected", but the VPN still comes back.
  services::IoUpdateProcessRunner::messenger = [] { return nullptr; };
  // Without this wait the restart could still take the VPN for down, and then no reconnect would
  // be asked for.
  ASSERT_TRUE(waitFor([&] { return updater_->value().vpnConnected; }));
  run(updater_->restartToUpdate());
  EXPECT_EQ(updater_->value().failure, UpdateFailure(UpdateFailureKind::install, QStringLiteral("unexpected")));
  EXPECT_EQ(updater_->value().failedStep, QStringLiteral("install"));
  EXPECT_FALSE(prefs().containsKey(AppUpdater::kPendingInstallKey));
  // One request from the changed file and one from this refusal, each with the VPN taken down
  // beforehand.
  EXPECT_EQ(updater_->reconnectRequests.value(), 2);
  // The file gone meanwhile: refused before the service is asked.
  services::IoUpdateProcessRunner::messenger = [this] { return &messenger_; };
  vpnUp_ = false;
  // Takes the file away behind the updater's back; it still holds the path.
  QFile::remove(*updater_->stagedFile());
  run(updater_->retry());
  EXPECT_EQ(updater_->value().failedStep, QStringLiteral("install"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "installer.args"));
  EXPECT_EQ(updater_->reconnectRequests.value(), 2);  // the VPN was down
}

TEST_F(AppUpdaterTest, MarkersAtTheNextStart) {
  make();
  const qint64 now = clock_->now().toMSecsSinceEpoch();
  struct Reconnect {
    // The age of the marker. A negative one lies in the future, as after a clock set back, and no
    // value means that no marker is stored.
    std::optional<qint64> ageMs;
    bool answer;
  };
  // 14 minutes still count and 16 do not. A marker from a minute ahead is refused as well, so an
  // age below zero is not taken for a fresh one.
  for (const Reconnect& c : {Reconnect{14 * 60'000, true}, Reconnect{16 * 60'000, false},
                             Reconnect{-60'000, false}, Reconnect{std::nullopt, false}}) {
    if (c.ageMs) run(prefs().setInt(AppUpdater::kReconnectAfterKey, now - *c.ageMs));
    EXPECT_EQ(run(updater_->consumeReconnectAfterUpdate()), c.answer) << (c.ageMs ? *c.ageMs : -1);
    // Asking uses the marker up, so one update leads to one reconnect at most.
    EXPECT_FALSE(run(updater_->consumeReconnectAfterUpdate()));
  }
  struct Pending {
    const char* target;
    qint64 hoursAgo;
    const char* event;  // none: the marker stays
  };
  // The running version is 1.4.0+1. A marker with that target means the update arrived. With
  // another target the install may still be under way after 2 hours, but after 25 it counts as
  // failed.
  const Pending cases[] = {{"1.4.0+1", 1, "update_installed"},
                           {"1.5.0", 2, nullptr},
                           {"1.5.0", 25, "update_install_failed"}};
  for (const Pending& c : cases) {
    // Clears the events of the case before, so the wait below cannot be met by an old one.
    tolvan::testing::clearRecordedEvents();
    run(prefs().setStringList(AppUpdater::kPendingInstallKey,
                              {c.target, "1.3.0", "innoSilent",
                               clock_->now().toUTC().addSecs(-3600 * c.hoursAgo).toString(Qt::ISODateWithMs)}));
    updater_.reset();
    make();
    updater_->start();
    // For the case without an event this is true at once. The settling after it gives the updater
    // time to remove the marker wrongly, which the last check would then show.
    ASSERT_TRUE(waitFor([&] { return c.event == nullptr || !events(c.event).empty(); })) << c.target;
    settleAll();
    EXPECT_EQ(prefs().containsKey(AppUpdater::kPendingInstallKey), c.event == nullptr) << c.target;
  }
}

// The bridge as the service runs it for other users' windows: it runs an
// installer only when the signed manifest handed over holds under the key of
// the deployment file beside the program, names exactly that file and is
// newer than the service; and it opens the file with the caller's rights,
// who must own it. A window's own digest of a file of its choosing proves
// nothing.
TEST_F(AppUpdaterTest, TheServiceRunsOnlyASignedNewerReleaseOfTheCallersOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service reads root's deployment and opens files as another user";
  namespace fs = std::filesystem;
  constexpr uid_t kUser = 61031;
  const fs::path program = root_ / "program";
  fs::create_directories(program / "data");
  const fs::path deployment = program / "data" / "deployment.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the bridge is created.
  std::ofstream(deployment) << Json{{"update_release_key", key_}, {"update_release_fingerprint", fingerprint_}}.dump();
  // The bridge asks for the caller through a lambda that refers to this variable, so changing it
  // later changes who seems to call, without a new bridge.
  std::optional<service::InstallerCaller> caller = service::InstallerCaller{kUser, kUser};
  auto options = bridgeOptions();
  options.signedReleases =
      service::VpnBridge::Options::SignedReleases{program, "1.4.0", [&] { return caller; }};
  bridge_.reset();
  bridge_ = service::VpnBridge::Create(std::move(options));
  bridge_->RegisterVpnChannel(messenger_);

  // The user's staged file in a folder of theirs.
  QTemporaryDir userDir;
  ASSERT_TRUE(userDir.isValid());
  ASSERT_EQ(::chown(userDir.path().toLocal8Bit().constData(), kUser, kUser), 0);
  // Writes a file that its owner may read, write and run, then gives it to that owner. The run
  // permission matters for the scripts: they fail to leave their mark because they are refused,
  // not because they could not start.
  const auto place = [&](const fs::path& path, const QByteArray& data, uid_t owner) {
    std::ofstream(path, std::ios::binary) << data.toStdString();
    fs::permissions(path, fs::perms::owner_all);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path.string();
  };
  const fs::path user = userDir.path().toStdString();
  const std::string staged = place(user / "setup", installer_, kUser);
  // Leaves a file named evil under root_ if it is ever run, which the test looks for after all the
  // refusals.
  const QByteArray evil = QByteArray::fromStdString("#!/bin/sh\ntouch " + (root_ / "evil").string() + "\n");
  const std::string evilFile = place(user / "evil", evil, kUser);
  const std::string rootsFile = place(user / "roots", installer_, 0);
  const std::string unreachable = place(root_ / "setup", installer_, kUser);  // root_ is root's alone

  // Builds the manifest entry from the given bytes and version, so a case can claim a version that
  // the package itself does not have.
  const auto manifestOf = [&](const QByteArray& data, const std::string& version) {
    return Json{{"version", version}, {"files", {entryFor(data, version, "TolvanVPN-Setup.exe")}}}.dump();
  };
  const std::string genuine = manifestOf(installer_, "1.5.0");
  // Holds for exactly these bytes; the case with one space added to the manifest fails for that
  // reason.
  const std::string signature = gpg_->sign(fingerprint_, genuine);
  const std::string older = manifestOf(installer_, "1.4.0");
  // Signed genuinely, but a program, or the package at another version than signed.
  const QByteArray script = QByteArray::fromStdString("#!/bin/sh\ntouch " + (root_ / "evil").string() + "\n");
  const std::string signedScript = manifestOf(script, "1.5.0");
  const std::string scriptFile = place(user / "script", script, kUser);
  const std::string otherVersion = manifestOf(installer_, "1.6.0");
  // Sends the request straight over the channel, without the updater. The digest and size are
  // taken from data, so they fit the file in every case and a refusal has to come from another
  // check.
  const auto launch = [&](const std::string& path, const QByteArray& data, const std::string& manifest,
                          const std::string& signed_) {
    channels::EncodableMap args{{channels::EncodableValue("path"), channels::EncodableValue(path)},
                                {channels::EncodableValue("sha256"), channels::EncodableValue(sha256Hex(data))},
                                {channels::EncodableValue("bytes"), channels::EncodableValue(int64_t(data.size()))},
                                {channels::EncodableValue("manifest"), channels::EncodableValue(manifest)},
                                {channels::EncodableValue("signature"), channels::EncodableValue(signed_)}};
    std::optional<channels::MethodResponse> response;
    channels::MethodChannel(messenger_, service::VpnBridge::kVpnChannel)
        .invokeMethod("launchInstaller", channels::EncodableValue(std::move(args)),
                      [&](channels::MethodResponse r) { response = std::move(r); });
    EXPECT_TRUE(waitFor([&] { return response.has_value(); }));
    // Without a response the value is empty, which equals neither the refusal nor the success
    // code, so the caller's check fails too.
    return response ? response->result : channels::EncodableValue();
  };
  struct Case {
    const char* name;
    std::string path;
    QByteArray data;
    std::string manifest;
    std::string signature;
  };
  // Each case starts from the accepted request and breaks one condition: the key, the signed
  // bytes, the version, the file named, its owner, the caller's access to it, or what the package
  // is.
  const Case refused[] = {
      {"signed by another key", staged, installer_, genuine, gpg_->sign(other_, genuine)},
      {"the manifest changed after signing", staged, installer_, genuine + " ", signature},
      {"a signed release no newer than the service", staged, installer_, older, gpg_->sign(fingerprint_, older)},
      {"the user's own file and digest beside a genuine manifest", evilFile, evil, genuine, signature},
      {"the release's bytes in a file that is not the caller's", rootsFile, installer_, genuine, signature},
      {"a file the caller cannot open", unreachable, installer_, genuine, signature},
      {"a signed entry that is a program", scriptFile, script, signedScript, gpg_->sign(fingerprint_, signedScript)},
      {"the package at another version than signed", staged, installer_, otherVersion,
       gpg_->sign(fingerprint_, otherVersion)},
  };
  for (const Case& c : refused)
    EXPECT_EQ(launch(c.path, c.data, c.manifest, c.signature), channels::EncodableValue(int32_t{5})) << c.name;
  // A key another user could replace proves nothing.
  fs::permissions(deployment, fs::perms::group_write, fs::perm_options::add);
  // The arguments are the same as in the launch that succeeds below. Only the group's write
  // permission on the deployment file differs, and it is taken back right after.
  EXPECT_EQ(launch(staged, installer_, genuine, signature), channels::EncodableValue(int32_t{5}));
  fs::permissions(deployment, fs::perms::group_write, fs::perm_options::remove);
  EXPECT_FALSE(fs::exists(root_ / "evil"));
  // No refused request reached the package command, not even to be stopped later.
  EXPECT_FALSE(fs::exists(root_ / "installer.args"));

  EXPECT_EQ(launch(staged, installer_, genuine, signature), channels::EncodableValue(int32_t{0}));
  const auto args = root_ / "installer.args";
  ASSERT_TRUE(waitFor([&] { return fs::exists(args); }));
  // The updater's run below has to write this file anew, so the old one must not satisfy the last
  // wait.
  fs::remove(args);

  // The updater hands the service the manifest and signature it staged from.
  caller = service::InstallerCaller{0, 0};
  make();
  stage();
  run(updater_->restartToUpdate());
  EXPECT_EQ(updater_->value().phase, UpdatePhase::installing) << updater_->value().toString().toStdString();
  // The arguments appear only if the service accepted the request, so the updater must have passed
  // on a manifest and signature that hold under the deployment's key.
  ASSERT_TRUE(waitFor([&] { return fs::exists(args) && fs::file_size(args) > 0; }));
}

}  // namespace
}  // namespace tolvan::app
