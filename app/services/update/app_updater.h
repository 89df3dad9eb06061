#pragma once

// The app's self-updater. It checks by itself 8 s after start and then every
// 4 hours, downloads and proves an offered release in the background, and
// installs it only when the user asks: the VPN goes down (and comes back at
// the next launch), the service starts the installer. Everything it does is
// published as one immutable UpdateState; the cards, the settings row and
// the tray only listen to it and call the operations below. All of it runs
// on the event loop; the installer's digest is computed on a worker.

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/services/store_clock.h"
#include "app/services/update/package_install_watch.h"
#include "app/services/update/update_download.h"
#include "app/services/update/update_installer.h"
#include "app/services/update_check.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

using services::UpdateCheckResult;
using services::UpdateFailure;
using services::UpdateFailureKind;
using services::UpdateOffer;

enum class UpdatePhase { idle, checking, upToDate, available, downloading, ready, installing, failed };
enum class UpdateTrigger { auto_, manual, menu };
enum class UpdateInstallMethod { innoSilent };

const char* updatePhaseName(UpdatePhase phase);
const char* updateTriggerName(UpdateTrigger trigger);
const char* updateInstallMethodName(UpdateInstallMethod method);

struct UpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<UpdateOffer> offer;
  UpdateTrigger trigger = UpdateTrigger::auto_;
  qint64 received = 0;
  qint64 total = 0;
  std::optional<UpdateFailure> failure;
  std::optional<QString> failedStep;  // "check", "download" or "install"
  std::optional<UpdateInstallMethod> method;
  bool vpnConnected = false;
  bool canInstallInApp = false;
  // The program makes no updates of its own (built without the release
  // key): they come with the package source.
  bool fromPackageSource = false;

  // Named changes: `failure` is replaced, never kept; `failedStep` goes with it.
  struct Changes {
    std::optional<UpdatePhase> phase = std::nullopt;
    std::optional<std::optional<UpdateOffer>> offer = std::nullopt;
    std::optional<UpdateTrigger> trigger = std::nullopt;
    std::optional<qint64> received = std::nullopt;
    std::optional<qint64> total = std::nullopt;
    std::optional<UpdateFailure> failure = std::nullopt;
    std::optional<QString> failedStep = std::nullopt;
    std::optional<std::optional<UpdateInstallMethod>> method = std::nullopt;
    std::optional<bool> vpnConnected = std::nullopt;
  };
  UpdateState copyWith(const Changes& changes) const;
  // received / total clamped to 0..1; none while the total is unknown.
  std::optional<double> progress() const;
  QString toString() const;
  bool operator==(const UpdateState& other) const;
};

struct UpdaterEnvironment {
  std::function<async::Task<services::InstallChannel>()> installChannel;
  std::function<async::Task<UpdateCheckResult>(bool force)> checkForUpdate;
  std::shared_ptr<services::UpdateDownloader> downloader;
  std::shared_ptr<services::UpdateProcessRunner> processRunner;
  std::function<async::Task<bool>()> isVpnConnected;
  std::function<async::Task<>()> disconnectVpn;
  std::function<bool()> preferMirror;
  ValueNotifier<int>* connectionRevision = nullptr;
  // The wall clock and the timers (8 s, 4 h, 6 s, 180 s).
  std::shared_ptr<services::StoreClock> clock;
  // The running app's version (the client identity's).
  std::function<QString()> clientVersion;
  // Runs an automatic check marked as background work.
  std::function<async::Task<>(std::function<async::Task<>()>)> background;
  // Where releases are packages the service installs: the window watches
  // the install and restarts itself into the new program. None: the
  // installer closes the window itself.
  std::shared_ptr<services::PackageInstallSystem> packageInstall;
};

class AppUpdater {
 public:
  static constexpr const char* kPendingInstallKey = "update_pending_install";
  static constexpr const char* kReconnectAfterKey = "update_reconnect_after_ms";
  static constexpr std::chrono::milliseconds kFirstCheck{8000};
  static constexpr std::chrono::milliseconds kCheckEvery{4LL * 3600 * 1000};
  static constexpr std::chrono::milliseconds kUpToDateFor{6000};
  static constexpr std::chrono::milliseconds kInstallWatch{180000};
  // A package install is looked at this often, and given up on after this
  // long (the package tool alone may wait 5 minutes for another one's lock).
  static constexpr std::chrono::milliseconds kPackagePoll{2000};
  static constexpr std::chrono::milliseconds kPackageInstallWatch{15LL * 60 * 1000};

  static AppUpdater& instance();
  explicit AppUpdater(UpdaterEnvironment environment);
  ~AppUpdater();
  // The default collaborators: the real check, downloader, runner and VPN.
  static UpdaterEnvironment defaultEnvironment();

  const UpdateState& value() const { return stateNotifier.value(); }
  ValueNotifier<UpdateState> stateNotifier;
  // Raised each time the VPN the updater took down should come back now.
  ValueNotifier<int> reconnectRequests{0};

  void start();
  bool started() const { return started_; }
  async::Task<> check(UpdateTrigger trigger, std::optional<bool> force = std::nullopt);
  async::Task<> ensureChecked();
  async::Task<bool> download();
  async::Task<> retry();
  void cancelDownload();
  async::Task<> dismiss();
  async::Task<> restartToUpdate();
  // True once when the VPN was taken down for an installation less than 15 minutes ago.
  async::Task<bool> consumeReconnectAfterUpdate();
  const std::optional<QString>& stagedFile() const { return stagedFile_; }
  const UpdaterEnvironment& environment() const { return env_; }
  // Replaces the wall clock and the timers (tests and the demo).
  void useClock(std::shared_ptr<services::StoreClock> clock) { env_.clock = std::move(clock); }
  // Back to a freshly built updater on the same collaborators: not started,
  // idle, nothing staged, its timers and download dropped (a check under way
  // still ends as it would).
  void resetForTesting();

 private:
  void set(UpdateState state);
  void fail(const UpdateFailure& failure, const QString& step);
  void event(const std::string& name, nlohmann::ordered_json properties);
  nlohmann::ordered_json base() const;
  async::Task<> autoCheckAndStage();
  void prepare(const QString& file);
  void ready();
  async::Task<bool> vpnUp();
  void onVpnChanged();
  async::Task<> installWindows(bool vpnWasUp, UpdateOffer offer);
  async::Task<> watchPackageInstall(bool vpnWasUp, std::weak_ptr<bool> alive);
  async::Task<> installFailedLater(bool vpnWasUp, UpdateFailure failure);
  async::Task<> markPending(UpdateOffer offer);
  async::Task<> markReconnect();
  async::Task<> clearPending();
  async::Task<> requestReconnectNow();
  async::Task<> reportFinishedInstall();
  async::Task<> downloadSteps(std::shared_ptr<services::UpdateCancel> cancel, qint64 startedMs);

  UpdaterEnvironment env_;
  int revisionListener_ = 0;
  std::optional<int> upToDateTimer_;
  std::shared_ptr<services::UpdateCancel> activeCancel_;
  bool started_ = false;
  bool checking_ = false;
  bool checkedOnce_ = false;
  std::optional<QString> lastReportedVersion_;
  std::optional<QString> stagedFile_;
  // The signed entry the staged file was proven against.
  std::optional<update::ReleaseFile> stagedEntry_;
  // The signed manifest's text and signature the staged entry came from.
  std::pair<std::string, std::string> stagedProof_;
  // Guards timers and detached steps against an updater that is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
