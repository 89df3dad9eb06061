/*
 * Takes an update from check to installed program and publishes each step as one UpdateState.
 * check() turns the server's answer into an offer, download() fetches the signed manifest and the
 * file it names and leaves that staged, and restartToUpdate() hands the staged file to the process
 * runner. These three look at the current phase first and return early when it does not fit, so
 * the phase keeps them apart. Two preference keys outlive the process: the pending-install marker,
 * which a later start() turns into an event, and the reconnect stamp, which lets a later launch
 * bring the VPN back. Timers and detached watchers hold alive_ weakly and stop once it is lowered.
 */
#include "app/services/update/app_updater.h"

#include <QDebug>
#include <QStandardPaths>

#include "app/services/api_deployment.h"
#include "app/services/app_action_events.h"
#include "app/services/client_diagnostics.h"
#include "app/services/client_identity.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/shared_preferences.h"
#include "app/services/site_endpoint.h"
#include "common/release/release_signature.h"

namespace tolvan::app {

namespace {

using Json = nlohmann::ordered_json;
using services::UpdateTarget;

UpdateFailure failure(UpdateFailureKind kind, const char* reason) { return UpdateFailure(kind, QString::fromLatin1(reason)); }

// A fresh state: the given fields, no progress, no VPN, all else none.
UpdateState fresh(UpdatePhase phase, UpdateTrigger trigger, std::optional<UpdateOffer> offer = std::nullopt,
                  bool canInstallInApp = false) {
  UpdateState s;
  s.phase = phase;
  s.trigger = trigger;
  s.offer = std::move(offer);
  s.canInstallInApp = canInstallInApp;
  return s;
}

QString optionalText(const std::optional<QString>& t) { return t ? *t : QStringLiteral("null"); }

}  // namespace

const char* updatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::checking:
      return "checking";
    case UpdatePhase::upToDate:
      return "upToDate";
    case UpdatePhase::available:
      return "available";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::ready:
      return "ready";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of a non-void function.
  return "idle";
}

const char* updateTriggerName(UpdateTrigger trigger) {
  switch (trigger) {
    case UpdateTrigger::auto_:
      return "auto";
    case UpdateTrigger::manual:
      return "manual";
    case UpdateTrigger::menu:
      return "menu";
  }
  return "auto";
}

// The argument is not read while there is a single method. markPending() and installFailedLater()
// spell the same name as a literal, so the three have to change together.
const char* updateInstallMethodName(UpdateInstallMethod) { return "innoSilent"; }

// Starts from a full copy, so canInstallInApp and fromPackageSource, which Changes cannot name,
// carry over. offer and method are double optionals: an unset outer one keeps the old value, an
// outer one holding none clears it.
UpdateState UpdateState::copyWith(const Changes& c) const {
  UpdateState s = *this;
  if (c.phase) s.phase = *c.phase;
  if (c.offer) s.offer = *c.offer;
  if (c.trigger) s.trigger = *c.trigger;
  if (c.received) s.received = *c.received;
  if (c.total) s.total = *c.total;
  // Assigned without a test, unlike the fields around it: a change that names no failure clears
  // the old one, so a state that moves on from failed carries no stale error.
  s.failure = c.failure;
  // A step never outlives its failure. With a failure present, the old step stays unless a new one
  // is given.
  if (!s.failure)
    s.failedStep.reset();
  else if (c.failedStep)
    s.failedStep = c.failedStep;
  if (c.method) s.method = *c.method;
  if (c.vpnConnected) s.vpnConnected = *c.vpnConnected;
  return s;
}

std::optional<double> UpdateState::progress() const {
  if (total < 1) return std::nullopt;
  // 50 of 200 gives 0.25 and 210 of 200 is held at 1.0. The casts keep the integer division from
  // cutting 0.25 down to 0.
  return std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
}

QString UpdateState::toString() const {
  // Step and failure kind share one slot: with both missing it is a single null, with one missing
  // that half reads null.
  const QString step = failedStep || failure ? optionalText(failedStep) + QLatin1Char(' ') +
                                                   (failure ? QLatin1String(services::updateFailureKindName(failure->kind))
                                                            : QLatin1String("null"))
                                             : QStringLiteral("null");
  // The three-argument arg fills %1 to %3, then each following call takes the lowest markers left,
  // so the calls must keep the order of the format: received is %4 and total is %5.
  return QStringLiteral("UpdateState(UpdatePhase.%1, %2, UpdateTrigger.%3, %4/%5, %6, %7)")
      .arg(QLatin1String(updatePhaseName(phase)), offer ? offer->version : QStringLiteral("null"),
           QLatin1String(updateTriggerName(trigger)))
      .arg(received)
      .arg(total)
      .arg(step, method ? QStringLiteral("UpdateInstallMethod.") + QLatin1String(updateInstallMethodName(*method))
                        : QStringLiteral("null"));
}

// Compares every field of UpdateState. A new field has to be added here as well, or two states
// that differ only in it count as equal.
bool UpdateState::operator==(const UpdateState& o) const {
  return phase == o.phase && offer == o.offer && trigger == o.trigger && received == o.received && total == o.total &&
         failure == o.failure && failedStep == o.failedStep && method == o.method && vpnConnected == o.vpnConnected &&
         canInstallInApp == o.canInstallInApp && fromPackageSource == o.fromPackageSource;
}

UpdaterEnvironment AppUpdater::defaultEnvironment() {
  UpdaterEnvironment env;
  env.installChannel = [] { return services::InstallChannelService::current(); };
  env.checkForUpdate = [](bool force) { return services::UpdateCheck::check(force); };
  const auto& d = services::ApiDeployment::current();
  // Owned by the verify callback given to the downloader below, so it lives as long as that
  // callback does.
  auto signature = std::make_shared<update::ReleaseSignature>(d.updateReleaseKey.toStdString(),
                                                              d.updateReleaseFingerprint.toStdString());
  env.downloader = std::make_shared<services::UpdateDownloader>(
      std::make_shared<services::UpdateTransport>(),
      []() -> async::Task<QString> {
        co_return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/updates");
      },
      [signature](std::string_view data, std::string_view sig) { return signature->verify(data, sig); });
  env.processRunner = std::make_shared<services::IoUpdateProcessRunner>();
  // Any status other than connected reads as down, and an install then leaves the VPN alone.
  env.isVpnConnected = []() -> async::Task<bool> {
    const vpn::ConnectionStatus status = co_await MyVPN::status();
    co_return status == vpn::ConnectionStatus::connected;
  };
  env.disconnectVpn = []() -> async::Task<> { co_await MyVPN::disconnect({}, false, DisconnectSource::app); };
  env.preferMirror = [] { return services::UpdateMirrors::onMirrorDomain(services::SiteEndpoint::current()); };
  // A borrowed pointer: the notifier has to outlive the updater, whose destructor still removes
  // its listener from it.
  env.connectionRevision = &MyVPN::connectionRevision();
  env.clock = services::StoreClock::system();
  env.clientVersion = [] { return services::ClientIdentity::version; };
  env.background = [](std::function<async::Task<>()> job) -> async::Task<> {
    co_await services::ClientDiagnostics::background(std::move(job));
  };
#if defined(Q_OS_LINUX)
  // The Linux release is a Debian package, which no script closes the window for.
  env.packageInstall = std::make_shared<services::IoPackageInstallSystem>();
#endif
  return env;
}

// Built on the first call, which is also when the release key is copied out of ApiDeployment; a
// deployment chosen later does not reach this updater.
AppUpdater& AppUpdater::instance() {
  static AppUpdater updater(defaultEnvironment());
  return updater;
}

// The listener captures this without the alive_ guard, which is why the destructor must remove it.
// Nothing is checked or scheduled before start().
AppUpdater::AppUpdater(UpdaterEnvironment environment) : env_(std::move(environment)) {
  if (env_.connectionRevision)
    revisionListener_ = env_.connectionRevision->addListener([this](const int&) { onVpnChanged(); });
}

// Only the up-to-date timer has its id kept and can be cancelled. The other timers stay scheduled,
// find the flag lowered or gone, and return before they touch this object.
AppUpdater::~AppUpdater() {
  *alive_ = false;
  if (env_.connectionRevision) env_.connectionRevision->removeListener(revisionListener_);
  if (upToDateTimer_) env_.clock->cancel(*upToDateTimer_);
}

void AppUpdater::resetForTesting() {
  *alive_ = false;
  // Timers and watchers from before hold the old, lowered flag and stop; work started from here on
  // takes the new one.
  alive_ = std::make_shared<bool>(true);
  if (upToDateTimer_) env_.clock->cancel(*upToDateTimer_);
  upToDateTimer_.reset();
  if (activeCancel_) activeCancel_->cancel();
  activeCancel_.reset();
  // checking_ is left alone: the guard inside a check still under way lowers it, and lowering it
  // here would let a second check run beside the first.
  started_ = false;
  checkedOnce_ = false;
  lastReportedVersion_.reset();
  stagedFile_.reset();
  stagedEntry_.reset();
  stagedProof_ = {};
  stateNotifier.setValue(UpdateState{});
}

void AppUpdater::set(UpdateState state) {
  // The timer belongs to the upToDate phase. Any other phase cancels it, so it cannot fire into a
  // later state.
  if (state.phase != UpdatePhase::upToDate && upToDateTimer_) {
    env_.clock->cancel(*upToDateTimer_);
    upToDateTimer_.reset();
  }
  stateNotifier.setValue(std::move(state));
}

// Offer, trigger and method stay in the state, since retry() needs them to repeat the step named
// here.
void AppUpdater::fail(const UpdateFailure& f, const QString& step) {
  set(value().copyWith({.phase = UpdatePhase::failed, .received = 0, .total = 0, .failure = f, .failedStep = step}));
}

void AppUpdater::event(const std::string& name, Json properties) {
  properties["platform"] = "windows";
  services::AppActionEvents::send(name, std::move(properties), true);
}

Json AppUpdater::base() const {
  Json p = {{"platform", "windows"}, {"installed", env_.clientVersion().toStdString()}};
  // Taken from the state at the time of the call: with no offer the key is absent, and once
  // downloadSteps() has corrected the offer, later events carry the corrected version.
  if (value().offer) p["version"] = value().offer->version.toStdString();
  return p;
}

void AppUpdater::start() {
  // When updates are disabled started_ stays false, so a later call looks again.
  if (started_ || services::UpdateCheck::disabled()) return;
  started_ = true;
  async::detach(reportFinishedInstall());
  async::detach(env_.downloader->prune());
  std::weak_ptr<bool> alive = alive_;
  env_.clock->schedule(kFirstCheck, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    async::detach(autoCheckAndStage());
    // Every 4 hours from then on, as background work.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, alive, tick] {
      if (alive.expired() || !*alive.lock()) return;
      std::function<async::Task<>()> job = [this] { return autoCheckAndStage(); };
      async::detach(env_.background(std::move(job)));
      // The next round is set without waiting for the job, so a long download does not shift the
      // rhythm; check() itself skips a round that meets a running check or download.
      env_.clock->schedule(kCheckEvery, *tick);
    };
    env_.clock->schedule(kCheckEvery, *tick);
  });
}

async::Task<> AppUpdater::autoCheckAndStage() {
  // Forced explicitly, because an automatic trigger would otherwise ask without force.
  co_await check(UpdateTrigger::auto_, true);
  // check() returns nothing, so its outcome is read from the state. An up-to-date answer, an error
  // or a kept failure all end here.
  const UpdateState s = value();
  if (s.phase != UpdatePhase::available || !s.offer || !s.canInstallInApp) co_return;
  // A dismissed version stays in the state as available; dismissing only keeps it from being
  // downloaded unasked.
  const bool dismissed = co_await services::UpdateCheck::isDismissed(s.offer->version);
  if (!dismissed) co_await download();
}

async::Task<> AppUpdater::check(UpdateTrigger trigger, std::optional<bool> force) {
  const UpdatePhase phase = value().phase;
  // A new check would replace the offer and phase that the running download or install still
  // builds on.
  if (phase == UpdatePhase::downloading || phase == UpdatePhase::installing) co_return;
  // A staged release is not checked again, as a fresh state would lose it. A check by hand only
  // puts its trigger on the ready state.
  if (phase == UpdatePhase::ready) {
    if (trigger != UpdateTrigger::auto_) set(value().copyWith({.trigger = trigger}));
    co_return;
  }
  if (checking_) {
    // One check at a time; the log says that this one was not made.
    qDebug("[AppUpdater] check %s%s: skipped, a check is running", updateTriggerName(trigger),
           force.value_or(trigger != UpdateTrigger::auto_) ? " forced" : "");
    co_return;
  }
  checking_ = true;
  checkedOnce_ = true;
  // Lowers checking_ on every way out, an exception from checkForUpdate included; left raised, it
  // would make later checks skip.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{checking_};
  const bool visible = trigger != UpdateTrigger::auto_;
  const UpdateState previous = value();
  if (visible) {
    set(fresh(UpdatePhase::checking, trigger));
    event("update_check_started", {{"trigger", updateTriggerName(trigger)}});
  }
  // Without an explicit force, manual and menu checks force and an automatic one does not:
  // ensureChecked() ends up with false here.
  const UpdateCheckResult result = co_await env_.checkForUpdate(force.value_or(visible));
  std::string word;
  // Three outcomes: no offer with ok is up_to_date or unsupported, no offer without ok is error,
  // and an offer counts as available whatever ok says.
  if (!result.offer && result.ok) {
    word = result.supported ? "up_to_date" : "unsupported";
    if (!result.supported) {
      // Nothing to check here, by hand or not: the rows say where updates come from.
      UpdateState s = fresh(visible ? UpdatePhase::upToDate : UpdatePhase::idle, trigger);
      s.fromPackageSource = true;
      set(s);
    } else if (visible) {
      set(fresh(UpdatePhase::upToDate, trigger));
      // Only the menu's answer clears itself, after 6 s. A manual one stays until another state
      // replaces it or dismiss() is called.
      if (trigger == UpdateTrigger::menu) {
        if (upToDateTimer_) env_.clock->cancel(*upToDateTimer_);
        std::weak_ptr<bool> alive = alive_;
        upToDateTimer_ = env_.clock->schedule(kUpToDateFor, [this, alive] {
          if (alive.expired() || !*alive.lock()) return;
          // Forgotten before set(), which would otherwise cancel a timer that has already fired.
          upToDateTimer_.reset();
          if (value().phase == UpdatePhase::upToDate) set(UpdateState{});
        });
      }
    } else {
      set(UpdateState{});
    }
  } else if (!result.offer) {
    word = "error";
    if (visible) {
      UpdateState s = fresh(UpdatePhase::failed, trigger);
      // A server that answered without a release is no connection problem.
      s.failure = failure(UpdateFailureKind::network, result.serverAnswered ? "no_release" : "check");
      // Tells retry() to repeat the check and dismiss() that this failure may be cleared.
      s.failedStep = QStringLiteral("check");
      set(s);
    } else {
      set(previous);
    }
  } else {
    word = "available";
    // An offer with any other target is still shown as available, but download() refuses it.
    const bool inApp = result.offer->target == UpdateTarget::download;
    // A silent check must not wipe a failure the user can still retry. After a failed 2.1, finding
    // 2.1 again keeps the failed state, which also stops autoCheckAndStage() from downloading it
    // again; finding 2.2 replaces it with available.
    if (!visible && previous.phase == UpdatePhase::failed && previous.offer &&
        previous.offer->version == result.offer->version) {
      set(previous);
    } else {
      set(fresh(UpdatePhase::available, trigger, result.offer, inApp));
    }
  }
  const bool available = word == "available";
  qDebug("[AppUpdater] check %s%s: %s", updateTriggerName(trigger), force.value_or(visible) ? " forced" : "",
         word.c_str());
  // Visible checks are reported each time, silent ones only for a version not reported yet, so the
  // same offer found every 4 hours sends one event. An empty lastReportedVersion_ differs from any
  // version.
  if (visible || (available && result.offer->version != lastReportedVersion_)) {
    Json p = {{"trigger", updateTriggerName(trigger)}, {"result", word}};
    if (result.offer) p["version"] = result.offer->version.toStdString();
    event("update_check_finished", std::move(p));
  }
  if (available) lastReportedVersion_ = result.offer->version;
}

async::Task<> AppUpdater::ensureChecked() {
  // checkedOnce_ is raised when a check begins, so one that failed counts too and is not repeated
  // from here.
  if (checkedOnce_ || checking_) co_return;
  co_await check(UpdateTrigger::auto_, std::nullopt);
}

// The result says whether an in-app download applies, not whether it succeeded: false when the
// offer cannot be fetched here, true even after a failure or a cancel. The outcome is in the
// state.
async::Task<bool> AppUpdater::download() {
  const UpdateState s = value();
  if (!s.offer || s.offer->target != UpdateTarget::download || !s.canInstallInApp) co_return false;
  // A second caller gets true at once and does not wait for the running download.
  if (s.phase == UpdatePhase::downloading || s.phase == UpdatePhase::ready) co_return true;
  auto cancel = std::make_shared<services::UpdateCancel>();
  activeCancel_ = cancel;
  const qint64 startedMs = env_.clock->now().toMSecsSinceEpoch();
  set(s.copyWith({.phase = UpdatePhase::downloading, .received = 0, .total = 0}));
  event("update_download_started", base());
  std::optional<UpdateFailure> failed;
  bool unexpected = false;
  try {
    co_await downloadSteps(cancel, startedMs);
  } catch (const UpdateFailure& f) {
    failed = f;
  } catch (const std::exception& e) {
    qDebug("[AppUpdater] download: %s", e.what());
    unexpected = true;
  }
  // The token decides, not the reason: a failure that arrives after a cancel puts the offer back
  // to available instead of showing an error.
  if (failed && cancel->cancelled()) {
    set(value().copyWith({.phase = UpdatePhase::available, .received = 0, .total = 0}));
    Json p = base();
    p["reason"] = "cancelled";
    event("update_download_failed", std::move(p));
  } else if (failed) {
    fail(*failed, QStringLiteral("download"));
    Json p = base();
    p["reason"] = (failed->reason.isEmpty() ? QString::fromLatin1(services::updateFailureKindName(failed->kind))
                                            : failed->reason)
                      .toStdString();
    p["kind"] = services::updateFailureKindName(failed->kind);
    event("update_download_failed", std::move(p));
  } else if (unexpected) {
    fail(failure(UpdateFailureKind::network, "unexpected"), QStringLiteral("download"));
    Json p = base();
    p["reason"] = "unexpected";
    event("update_download_failed", std::move(p));
  }
  // Compared first, because after resetForTesting() a newer download may have put its own token
  // there, and that one must stay cancellable.
  if (activeCancel_ == cancel) activeCancel_.reset();
  co_return true;
}

// Refusals leave as UpdateFailure, which download() turns into state and event. A normal return
// means staged, or nothing newer to fetch.
async::Task<> AppUpdater::downloadSteps(std::shared_ptr<services::UpdateCancel> cancel, qint64 startedMs) {
  const services::InstallChannel channel = co_await env_.installChannel();
  const std::optional<QString> key = services::directUpdateKey(channel);
  if (!key) throw failure(UpdateFailureKind::install, "no_key");
  const services::SignedManifest signed_ = co_await env_.downloader->fetchSignedManifest(env_.preferMirror());
  const auto entry = signed_.manifest.files.find(key->toStdString());
  if (entry == signed_.manifest.files.end()) throw failure(UpdateFailureKind::integrity, "no_entry");
  const update::ReleaseFile file = entry->second;
  const auto entryVersion = update::AppVersion::tryParse(file.version);
  const auto client = services::parseVersion(env_.clientVersion());
  // The signed entry decides, not the offer. With client 2.1.0, an entry of 2.1.0 or 2.0.9 ends as
  // up to date and 2.1.1 goes on; an unreadable entry version also stops, while an unreadable
  // client version skips the comparison.
  if (!entryVersion || (client && entryVersion->compareFull(*client) <= 0)) {
    set(fresh(UpdatePhase::upToDate, UpdateTrigger::auto_));
    co_return;
  }
  auto lastPercent = std::make_shared<std::optional<qint64>>();
  std::function<void(qint64, qint64)> onProgress = [this, cancel, lastPercent](qint64 received, qint64 total) {
    // Whole percents, so 1 of 3 is 33. An unknown total gives 0 each time, so only its first
    // report is published.
    const qint64 percent = total < 1 ? 0 : received * 100 / total;
    // Publishes only when the percent changes, which spares listeners an update for each chunk.
    // After a cancel nothing more is published.
    if (*lastPercent == percent || cancel->cancelled()) return;
    *lastPercent = percent;
    set(value().copyWith({.received = received, .total = total}));
  };
  const QString staged = co_await env_.downloader->download(file, cancel, std::move(onProgress), env_.preferMirror());
  // Catches a cancel that came too late to stop the transfer: the file is complete, but it must
  // not become ready.
  if (cancel->cancelled()) throw failure(UpdateFailureKind::network, "cancelled");
  const QString version = QString::fromStdString(file.version);
  // The manifest may name another version than the check did. The offer follows the manifest,
  // because the pending marker and the events take their version from it.
  if (value().offer && value().offer->version != version) {
    UpdateOffer offer{version, UpdateTarget::download, value().offer->url};
    set(value().copyWith({.offer = std::optional<UpdateOffer>(offer)}));
  }
  // Entry and proof go in before prepare() publishes ready, since a listener may start the install
  // on that state and installWindows() needs them.
  stagedEntry_ = file;
  stagedProof_ = {signed_.text, signed_.signature};
  prepare(staged);
  Json p = base();
  p["version"] = version.toStdString();
  p["source"] = signed_.source.toStdString();
  p["bytes"] = file.bytes;
  // Whole seconds, cut off: 12,900 ms is sent as 12.
  p["seconds"] = (env_.clock->now().toMSecsSinceEpoch() - startedMs) / 1000;
  if (value().method) p["method"] = updateInstallMethodName(*value().method);
  event("update_download_finished", std::move(p));
}

void AppUpdater::prepare(const QString& file) {
  stagedFile_ = file;
  ready();
}

void AppUpdater::ready() {
  set(value().copyWith({.phase = UpdatePhase::ready, .method = std::optional(UpdateInstallMethod::innoSilent)}));
  std::weak_ptr<bool> alive = alive_;
  // Has no captures on purpose: a coroutine copies its parameters into its frame, while captures
  // would stay in this lambda object, which is gone when ready() returns.
  auto look = [](AppUpdater* self, std::weak_ptr<bool> alive) -> async::Task<> {
    const bool up = co_await self->vpnUp();
    if (alive.expired() || !*alive.lock()) co_return;
    // The answer may come after the user has moved on, so it is written only while the phase is
    // still ready.
    if (self->value().phase == UpdatePhase::ready) self->set(self->value().copyWith({.vpnConnected = up}));
  };
  async::detach(look(this, alive));
}

// A status that cannot be read counts as down, so the error neither blocks an install nor reaches
// the state.
async::Task<bool> AppUpdater::vpnUp() {
  bool up = false;
  try {
    up = co_await env_.isVpnConnected();
  } catch (const std::exception&) {
    up = false;
  }
  co_return up;
}

void AppUpdater::onVpnChanged() {
  // Other phases need no update: ready() looks afresh on entry, and restartToUpdate() asks again
  // by itself.
  if (value().phase != UpdatePhase::ready) return;
  std::weak_ptr<bool> alive = alive_;
  auto look = [](AppUpdater* self, std::weak_ptr<bool> alive) -> async::Task<> {
    const bool up = co_await self->vpnUp();
    if (alive.expired() || !*alive.lock()) co_return;
    if (self->value().phase == UpdatePhase::ready && self->value().vpnConnected != up)
      self->set(self->value().copyWith({.vpnConnected = up}));
  };
  async::detach(look(this, alive));
}

async::Task<> AppUpdater::retry() {
  const UpdateState s = value();
  if (s.failedStep == QStringLiteral("check") || !s.offer) {
    // An automatic trigger becomes manual, because a silent check would show the user who asked
    // nothing of its progress or error.
    co_await check(s.trigger == UpdateTrigger::auto_ ? UpdateTrigger::manual : s.trigger);
    co_return;
  }
  // Needs the staged file to be still there. When installWindows() has dropped it, this falls
  // through to a new download. The phase goes back to ready first, as restartToUpdate() returns in
  // any other.
  if (s.failedStep == QStringLiteral("install") && s.method && stagedFile_) {
    set(s.copyWith({.phase = UpdatePhase::ready}));
    co_await restartToUpdate();
    co_return;
  }
  set(s.copyWith({.phase = UpdatePhase::available}));
  co_await download();
}

void AppUpdater::cancelDownload() {
  // Only raises the token. The state changes later, when the download ends with a failure and
  // download() sees the token.
  if (activeCancel_) activeCancel_->cancel();
}

async::Task<> AppUpdater::dismiss() {
  if (value().phase == UpdatePhase::downloading) co_return;
  if (value().phase == UpdatePhase::available && value().offer) co_await services::UpdateCheck::dismiss(value().offer->version);
  const UpdateState s = value();
  // Up to date and a failed check go back to idle. A failed download or install stays, so that it
  // can still be retried.
  if (s.phase == UpdatePhase::upToDate || (s.phase == UpdatePhase::failed && s.failedStep == QStringLiteral("check")))
    set(UpdateState{});
}

async::Task<> AppUpdater::restartToUpdate() {
  const UpdateState s = value();
  if (s.phase != UpdatePhase::ready || !s.method || !s.offer) co_return;
  // Asked anew instead of read from the state: the answer decides whether the VPN is taken down
  // and later restored.
  const bool up = co_await vpnUp();
  Json p = base();
  p["method"] = updateInstallMethodName(*s.method);
  p["vpn_connected"] = up;
  event("update_install_started", std::move(p));
  std::optional<UpdateFailure> failed;
  bool unexpected = false;
  try {
    co_await installWindows(up, *s.offer);
  } catch (const UpdateFailure& f) {
    failed = f;
  } catch (const std::exception& e) {
    qDebug("[AppUpdater] install: %s", e.what());
    unexpected = true;
  }
  // No failure means the installer was started, not that the update is in place; the phase stays
  // installing and a watch looks after the rest.
  if (!failed && !unexpected) co_return;
  const UpdateFailure f = failed ? *failed : failure(UpdateFailureKind::install, "unexpected");
  fail(f, QStringLiteral("install"));
  Json e = base();
  e["method"] = updateInstallMethodName(*s.method);
  e["reason"] = f.reason.toStdString();
  event("update_install_failed", std::move(e));
}

async::Task<> AppUpdater::installWindows(bool vpnWasUp, UpdateOffer offer) {
  if (!stagedFile_ || !stagedEntry_) throw failure(UpdateFailureKind::install, "no_file");
  set(value().copyWith({.phase = UpdatePhase::installing}));
  if (vpnWasUp) {
    // The stamp is written before the disconnect, so a process that ends between the two still
    // leaves the next launch its cue to reconnect. A disconnect that throws is logged and the
    // install goes on.
    co_await markReconnect();
    try {
      co_await env_.disconnectVpn();
    } catch (const std::exception& e) {
      qDebug("[AppUpdater] install: disconnect failed: %s", e.what());
    }
  }
  // Written before the runner is called, because the installer may close this process before the
  // call returns.
  co_await markPending(offer);
  // Copies, as resetForTesting() can clear the members during the awaits below.
  const QString path = *stagedFile_;
  const update::ReleaseFile entry = *stagedEntry_;
  // The updates folder is the user's: what lies there now is proven again
  // against the signed entry before it is handed on.
  const auto digest = co_await services::UpdateDownloader::sha256Of(path);
  int code = -1;
  std::optional<UpdateFailure> refused;
  bool callFailed = false;
  std::string callError;
  if (digest != QString::fromStdString(entry.sha256)) {
    // A changed file is useless for another try, so it is deleted and its path forgotten, which
    // makes retry() download again.
    services::UpdateDownloader::deleteFile(path);
    stagedFile_.reset();
    refused = failure(UpdateFailureKind::integrity, "sha256");
  } else {
    // A catch handler may not contain co_await, so the outcome is kept in locals and the awaited
    // clean-up follows after the block.
    try {
      // Named, not braced in the call: g++ 12 destroys a braced temporary of a co_await twice.
      services::ReleaseProof proof{QString::fromStdString(entry.sha256), entry.bytes, stagedProof_.first,
                                   stagedProof_.second};
      code = co_await env_.processRunner->run(services::windowsLaunch(path), std::move(proof));
    } catch (const std::exception& e) {
      callFailed = true;
      callError = e.what();
    }
    if (!callFailed && code != 0)
      refused = UpdateFailure(UpdateFailureKind::install, services::launchFailureReason(code));
  }
  if (refused || callFailed) {
    // Nothing started: the VPN the updater took down comes back now.
    co_await clearPending();
    if (vpnWasUp) co_await requestReconnectNow();
    if (callFailed) throw std::runtime_error("launchInstaller: " + callError);
    throw *refused;
  }
  std::weak_ptr<bool> alive = alive_;
  if (env_.packageInstall) {
    async::detach(watchPackageInstall(vpnWasUp, alive));
    co_return;
  }
  // The installer normally closes this window well before. If it is still installing after 180 s,
  // the setup counts as failed.
  env_.clock->schedule(kInstallWatch, [this, alive, vpnWasUp] {
    if (alive.expired() || !*alive.lock() || value().phase != UpdatePhase::installing) return;
    async::detach(installFailedLater(vpnWasUp, failure(UpdateFailureKind::install, "setup_timeout")));
  });
}

// For failures found after restartToUpdate() has returned, so it publishes the state and sends the
// event itself. The marker goes first, or the next start could report the same install again.
async::Task<> AppUpdater::installFailedLater(bool vpnWasUp, UpdateFailure f) {
  co_await clearPending();
  if (vpnWasUp) co_await requestReconnectNow();
  fail(f, QStringLiteral("install"));
  Json p = base();
  p["method"] = "innoSilent";
  p["reason"] = f.reason.toStdString();
  event("update_install_failed", std::move(p));
}

async::Task<> AppUpdater::watchPackageInstall(bool vpnWasUp, std::weak_ptr<bool> alive) {
  // The flag is tested before value(), so a destroyed updater is not touched. It is asked again
  // after each await, since the updater or its phase may have changed meanwhile.
  const auto gone = [&] { return alive.expired() || !*alive.lock() || value().phase != UpdatePhase::installing; };
  const QDateTime until = env_.clock->now().addMSecs(kPackageInstallWatch.count());
  // An own reference keeps the system alive across the awaits even if the updater goes.
  const std::shared_ptr<services::PackageInstallSystem> system = env_.packageInstall;
  for (;;) {
    co_await env_.clock->sleep(kPackagePoll);
    if (gone()) co_return;
    const std::optional<services::PackageInstallReport> report = co_await system->report();
    if (gone()) co_return;
    // A look that throws counts as not replaced, and the polling goes on.
    bool replaced = false;
    try {
      replaced = co_await system->programReplaced();
    } catch (const std::exception& e) {
      qDebug("[AppUpdater] install: the program file cannot be looked at: %s", e.what());
    }
    if (gone()) co_return;
    const services::PackageWatchStep step = services::nextPackageWatchStep(report, replaced);
    if (step == services::PackageWatchStep::relaunch) {
      qDebug("[AppUpdater] install: the package is installed, starting the new program");
      std::optional<QString> refused;
      try {
        co_await system->relaunch();
      } catch (const std::exception& e) {
        refused = QString::fromUtf8(e.what());
      }
      // A relaunch that works simply ends the watch, with the phase left at installing.
      if (refused && !gone()) {
        // The new program is in place; the next start from the menu runs it.
        qDebug("[AppUpdater] install: the new program could not be started: %s", qPrintable(*refused));
        UpdateFailure f = failure(UpdateFailureKind::install, "relaunch");
        f.detail = *refused;
        co_await installFailedLater(vpnWasUp, f);
      }
      co_return;
    }
    if (step == services::PackageWatchStep::failed) {
      qDebug("[AppUpdater] install: the package tool failed: %s", qPrintable(report->words));
      UpdateFailure f = failure(UpdateFailureKind::install, "package_install");
      f.detail = report->words;
      co_await installFailedLater(vpnWasUp, f);
      co_return;
    }
    // Tested after the step, so an install that finishes by the last look still counts as done.
    // One look every 2 s over 15 minutes makes at most about 450.
    if (env_.clock->now() >= until) {
      co_await installFailedLater(vpnWasUp, failure(UpdateFailureKind::install, "setup_timeout"));
      co_return;
    }
  }
}

async::Task<> AppUpdater::markPending(UpdateOffer offer) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // reportFinishedInstall() reads these by position: target version, running version, method,
    // UTC time. If storing fails, the install goes on and only the later report is lost.
    const QStringList marker{offer.version, env_.clientVersion(), QStringLiteral("innoSilent"),
                             env_.clock->now().toUTC().toString(Qt::ISODateWithMs)};
    co_await prefs->setStringList(kPendingInstallKey, marker);
  } catch (const std::exception&) {
  }
}

async::Task<> AppUpdater::markReconnect() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setInt(kReconnectAfterKey, env_.clock->now().toMSecsSinceEpoch());
  } catch (const std::exception&) {
  }
}

async::Task<> AppUpdater::clearPending() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kPendingInstallKey);
  } catch (const std::exception&) {
  }
}

async::Task<bool> AppUpdater::consumeReconnectAfterUpdate() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::optional<qint64> at = prefs->getInt(kReconnectAfterKey);
    if (!at) co_return false;
    // Removed before its age is judged, so a stale stamp is used up as well and a second call
    // gives false.
    co_await prefs->remove(kReconnectAfterKey);
    const qint64 age = env_.clock->now().toMSecsSinceEpoch() - *at;
    // 900,000 ms is 15 minutes: an age of 60,000 gives true, 900,000 gives false. A negative age,
    // from a clock set back, gives false too.
    co_return age >= 0 && age < 900'000;
  } catch (const std::exception& e) {
    qDebug("[AppUpdater] reconnect flag unreadable: %s", e.what());
    co_return false;
  }
}

async::Task<> AppUpdater::requestReconnectNow() {
  // Uses up the stamp, so the next launch does not reconnect a second time for the same install.
  // The counter then rises by one to make each request a new value.
  co_await consumeReconnectAfterUpdate();
  reconnectRequests.setValue(reconnectRequests.value() + 1);
}

async::Task<> AppUpdater::reportFinishedInstall() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::optional<QStringList> marker = prefs->getStringList(kPendingInstallKey);
    // The entries 0 to 3 are read below, so a shorter marker is left alone.
    if (!marker || marker->size() < 4) co_return;
    const QString client = env_.clientVersion();
    const auto target = services::parseVersion(marker->at(0));
    const auto running = services::parseVersion(client);
    QDateTime at = QDateTime::fromString(marker->at(3), Qt::ISODateWithMs);
    // At or above the target counts as installed: a target of 2.1 is met by a running 2.2.
    if (target && running && running->compareFull(*target) >= 0) {
      co_await prefs->remove(kPendingInstallKey);
      services::AppActionEvents::send("update_installed",
                                      Json{{"platform", "windows"},
                                           {"from", marker->at(1).toStdString()},
                                           {"to", client.toStdString()},
                                           {"method", marker->at(2).toStdString()}},
                                      true);
      co_return;
    }
    if (at.isValid()) {
      const qint64 age = at.msecsTo(env_.clock->now());
      // Within 24 hours the marker stays, so a later start can still report success. An unreadable
      // time skips this wait and counts as not applied at once.
      if (age <= 86'400'000) co_return;  // a time in the future counts as not old
    }
    co_await prefs->remove(kPendingInstallKey);
    services::AppActionEvents::send("update_install_failed",
                                    Json{{"platform", "windows"},
                                         {"version", marker->at(0).toStdString()},
                                         {"installed", client.toStdString()},
                                         {"method", marker->at(2).toStdString()},
                                         {"reason", "not_applied"}},
                                    true);
  } catch (const std::exception&) {
  }
}

}  // namespace tolvan::app
