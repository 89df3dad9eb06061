// The two long server operations of a service's settings: the restart,
// whose wait belongs to the service and outlives the page, and the quick
// redeploy, followed until the node no longer applies it.

#include <QTimer>

#include "app/features/renewal/change_ip_action.h"
#include "app/localization/translations.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/my_api.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

using std::chrono::milliseconds;

namespace {

// These are 0xAARRGGBB values, but QColor's constructor from a plain QRgb ignores the alpha byte
// and makes the colour opaque. A translucent tone would need QColor::fromRgba.
const QColor kSuccessTone(0xFF7FD1A3u);
const QColor kErrorTone(0xFFFF8A80u);
const QColor kNeutralTone(0xFF9AB0D6u);

// True once the service's IP-family state no longer reads as applying;
// false after the last read, or as soon as the run stops being current.
async::Task<bool> awaitRedeployDone(ServerSettingsPorts ports, services::ScopePtr scope,
                                        std::function<bool()> current, QString serviceId) {
  // Each round sleeps first, so the earliest read comes one interval after the request was
  // accepted. With the default ports, 120 rounds of 3 s give about six minutes, plus the time of
  // the reads. Ownership is tested again after each suspension, because the account or the run may
  // have changed meanwhile.
  for (int i = 0; i < ports.redeployPollAttempts; ++i) {
    if (!current()) co_return false;
    co_await ports.restart.sleep(ports.redeployPollInterval);
    if (!current()) co_return false;
    auto reading = services::MyAPI::getIpFamily(serviceId, scope, current);
    const services::DataOrFailure<models::IpFamilyPreference> state = co_await std::move(reading);
    if (!current()) co_return false;
    // A failed read, or one without data, is not an answer about the node: it uses up one attempt
    // and the polling goes on.
    if (state.isSuccess() && state.data && !state.data->ipFamilyApplying) co_return true;
  }
  co_return false;
}

}  // namespace

// A null page_ marks the first call, so attaching again while the earlier item still lives just
// updates the pointer and does not repeat the action. A blocked site takes precedence over a
// requested redeploy.
void ServerSettingsPageModel::attach(QQuickItem* page) {
  const bool first = page_.isNull();
  page_ = page;
  if (!first) return;
  if (blockedSiteMode_ && !sharedTier()) {
    // The zero timer lets attach return before a dialog is asked for, and having this as its
    // context drops the call if the model is destroyed first. The cooldown is tested when the
    // timer fires, not when it is set.
    QTimer::singleShot(0, this, [this] {
      if (!changeIpBlocked()) changeIp();
    });
  } else if (openRedeploy_ && canRedeploy()) {
    QTimer::singleShot(0, this, [this] { redeploy(); });
  }
}

// --- restart

bool ServerSettingsPageModel::restartBusy() const {
  // restartStarting_ covers the time between the user's yes and the server's answer, when
  // restartUi_ is still empty; an empty optional equals neither state.
  return restartStarting_ || restartUi_ == RestartUi::running || restartUi_ == RestartUi::slow;
}

QString ServerSettingsPageModel::restartUiName() const {
  if (!restartUi_) return {};
  // Indexed by the enum's value, so the order here must match RestartUi exactly; a state added or
  // moved there must be added or moved here too.
  static const char* const names[] = {"running",  "slow",           "done",     "failed",
                                      "rebootFailed", "tooSoon", "otherOperation", "notReady",
                                      "unavailable", "unreachable"};
  return QString::fromLatin1(names[static_cast<int>(*restartUi_)]);
}

QString ServerSettingsPageModel::restartStatusText() const {
  if (!restartUi_) return {};
  switch (*restartUi_) {
    case RestartUi::running: return app::tr(QStringLiteral("restart_vpn_in_progress"));
    case RestartUi::slow: return app::tr(QStringLiteral("restart_vpn_slow"));
    case RestartUi::done: return app::tr(QStringLiteral("restart_vpn_done"));
    case RestartUi::failed: return app::tr(QStringLiteral("restart_vpn_failed"));
    case RestartUi::rebootFailed: return app::tr(QStringLiteral("restart_vpn_reboot_failed"));
    case RestartUi::tooSoon:
      // The countdown text needs a known number of seconds. Without one the status stays tooSoon
      // with the plain text, and restartEnabled() does not block the button.
      if (restartCooldown_)
        return app::tr(QStringLiteral("restart_vpn_too_soon_countdown"),
                       {{"time", formatChangeIpCountdown(*restartCooldown_)}});
      return app::tr(QStringLiteral("restart_vpn_too_soon"));
    case RestartUi::otherOperation: return app::tr(QStringLiteral("restart_vpn_other_operation"));
    case RestartUi::notReady: return app::tr(QStringLiteral("restart_vpn_not_ready"));
    case RestartUi::unavailable: return app::tr(QStringLiteral("restart_vpn_unavailable"));
    case RestartUi::unreachable: return app::tr(QStringLiteral("restart_vpn_unreachable"));
  }
  return {};
}

QColor ServerSettingsPageModel::restartStatusColor() const {
  if (!restartUi_) return kNeutralTone;
  switch (*restartUi_) {
    case RestartUi::done: return kSuccessTone;
    case RestartUi::failed:
    case RestartUi::rebootFailed:
    case RestartUi::unavailable:
    case RestartUi::unreachable: return kErrorTone;
    // Running, slow and the refusals (too soon, another operation, not ready) stay neutral; red is
    // kept for a restart that failed or could not be asked for.
    default: return kNeutralTone;
  }
}

void ServerSettingsPageModel::restart() {
  if (canRestart() && restartEnabled()) async::detach(restartNow());
}

async::Task<> ServerSettingsPageModel::restartNow() {
  // The coroutine can resume after the page is gone. This copy of the shared flag stays readable
  // then, so it must be tested before a member is touched after a co_await.
  auto life = life_;
  ServerSettingsAsk question{QStringLiteral("restart-vpn-confirm"),
                             app::tr(QStringLiteral("restart_vpn_confirm_title")),
                             app::tr(QStringLiteral("restart_vpn_confirm_message")),
                             app::tr(QStringLiteral("restart_vpn_confirm_button")), false,
                             QStringLiteral("restart-vpn-cancel")};
  const bool yes = co_await ask(std::move(question));
  // The busy test is repeated because resumeRestartIfRunning() may have attached a wait while the
  // question was open. The life test stands first, since restartBusy() reads members.
  if (!*life || !yes || restartBusy()) co_return;
  restartStarting_ = true;
  restartUi_.reset();
  Q_EMIT changed();
  // The wait goes on without the page: what it needs is copied now.
  const QString id = serviceId();
  const std::string serviceKey = service_.id;
  const RestartWaitPorts ports = ports_.restart;
  services::RestartStartResult started;
  try {
    auto asking = services::MyAPI::restartService(id);
    started = co_await std::move(asking);
  } catch (const std::exception&) {
    started = {services::RestartStartOutcome::unavailable, std::nullopt};
  }
  using Outcome = services::RestartStartOutcome;
  // These two answers don't prove that nothing was started, so the server's status is asked as
  // well. If it says "in_progress", the outcome becomes alreadyRunning and is followed like an
  // accepted restart; a failed status read leaves the outcome as it was.
  if (started.outcome == Outcome::unavailable || started.outcome == Outcome::unreachable) {
    std::optional<services::RestartStatus> status;
    try {
      auto reading = ports.status(id);
      status = co_await std::move(reading);
    } catch (const std::exception&) {
      status.reset();
    }
    if (status && status->state == QLatin1String("in_progress"))
      started.outcome = Outcome::alreadyRunning;
  }
  if (started.outcome == Outcome::accepted || started.outcome == Outcome::alreadyRunning) {
    // The wait is started even if the page has closed meanwhile, from the copied id and ports; a
    // living page merely listens to it.
    RestartWaitPtr wait =
        waitForRestart(0, serviceKey, services::MyAPI::captureAccountRequestScope(), ports);
    if (*life) attachRestartWait(std::move(wait));
    co_return;
  }
  if (!*life) co_return;
  restartStarting_ = false;
  switch (started.outcome) {
    // startRestartCooldown() sets the status and emits changed() itself, so this case returns
    // instead of reaching the emit below.
    case Outcome::tooSoon: startRestartCooldown(started.retryAfterSeconds); co_return;
    case Outcome::otherOperation: restartUi_ = RestartUi::otherOperation; break;
    case Outcome::notReady: restartUi_ = RestartUi::notReady; break;
    case Outcome::restartFailed: restartUi_ = RestartUi::rebootFailed; break;
    case Outcome::unreachable: restartUi_ = RestartUi::unreachable; break;
    default: restartUi_ = RestartUi::unavailable; break;
  }
  Q_EMIT changed();
}

// The listeners hold a bare this while the wait can outlive the page, so they must be forgotten
// before the pointer is dropped; otherwise the wait would call into a destroyed model.
void ServerSettingsPageModel::detachRestartWait() {
  if (restartWait_)
    for (int id : restartListeners_) restartWait_->forget(id);
  restartListeners_.clear();
  restartWait_.reset();
}

void ServerSettingsPageModel::attachRestartWait(RestartWaitPtr wait) {
  if (!*life_ || !wait) return;
  detachRestartWait();
  restartWait_ = wait;
  restartListeners_.push_back(wait->onSlow([this] {
    // Slow may only follow running, so a late signal can't overwrite another status.
    if (restartWait_ && restartWait_->slow() && restartUi_ == RestartUi::running) {
      restartUi_ = RestartUi::slow;
      Q_EMIT changed();
    }
  }));
  // The callback compares against a raw pointer. Capturing the shared pointer would let the wait
  // keep itself alive through its own listener.
  RestartWait* raw = wait.get();
  restartListeners_.push_back(wait->onDone([this, raw](RestartOutcome outcome) {
    // An outcome from a wait the page no longer follows is ignored, so it can't replace the status
    // of the newer one.
    if (restartWait_.get() != raw) return;
    restartListeners_.clear();
    restartWait_.reset();
    switch (outcome) {
      case RestartOutcome::done: restartUi_ = RestartUi::done; break;
      case RestartOutcome::rebootFailed: restartUi_ = RestartUi::rebootFailed; break;
      case RestartOutcome::failed:
      case RestartOutcome::timedOut: restartUi_ = RestartUi::failed; break;
      // The account that asked is gone: nothing of it stays on the page.
      case RestartOutcome::abandoned: restartUi_.reset(); break;
    }
    Q_EMIT changed();
  }));
  restartStarting_ = false;
  // A joined wait may have turned slow before this page listened, so its present state is read
  // instead of assuming running.
  restartUi_ = wait->slow() ? RestartUi::slow : RestartUi::running;
  Q_EMIT changed();
}

async::Task<> ServerSettingsPageModel::resumeRestartIfRunning() {
  if (!canRestart() || service_.id.empty()) co_return;
  auto life = life_;
  // A wait already running in the app is joined without asking the server, so one restart is not
  // followed by two waits.
  if (RestartWaitPtr running = runningRestartWait(service_.id)) {
    attachRestartWait(std::move(running));
    co_return;
  }
  const QString id = serviceId();
  std::optional<services::RestartStatus> status;
  try {
    auto reading = ports_.restart.status(id);
    status = co_await std::move(reading);
  } catch (const std::exception&) {
    co_return;
  }
  if (!*life || !status || status->state != QLatin1String("in_progress")) co_return;
  // The user may have started a restart while the status was being read; that one keeps its place.
  if (restartWait_ || restartStarting_ || restartBusy()) co_return;
  // The wait is given the time the restart has already taken, as reported by the server, or 0 when
  // it reports none.
  attachRestartWait(waitForRestart(status->elapsedSeconds.value_or(0), service_.id,
                                   services::MyAPI::captureAccountRequestScope(), ports_.restart));
}

void ServerSettingsPageModel::startRestartCooldown(std::optional<long long> seconds) {
  // Raising the generation ends an earlier countdown at its next tick, so two loops never count
  // the same value down.
  const int generation = ++restartTimer_;
  restartUi_ = RestartUi::tooSoon;
  restartCooldown_.reset();
  // Zero, negative or absent seconds leave the cooldown empty: the too-soon text shows, but no
  // countdown starts.
  if (seconds && *seconds >= 1) restartCooldown_ = *seconds;
  Q_EMIT changed();
  if (restartCooldown_) async::detach(tickRestartCooldown(generation));
}

async::Task<> ServerSettingsPageModel::tickRestartCooldown(int generation) {
  auto life = life_;
  for (;;) {
    co_await ports_.restart.sleep(milliseconds(1'000));
    if (!*life || generation != restartTimer_) co_return;
    const long long n = restartCooldown_.value_or(0);
    // The value 1 ends the countdown instead of showing 0. From 3 the page shows 3, 2, 1 and
    // clears after the third second. A missing value reads as 0, gives -1 and ends it too.
    if (n == 1 || n - 1 < 0) {
      restartCooldown_.reset();
      // A restart joined during the countdown has put its own status here, which must survive the
      // end of the cooldown.
      if (restartUi_ == RestartUi::tooSoon) restartUi_.reset();
      Q_EMIT changed();
      co_return;
    }
    restartCooldown_ = n - 1;
    Q_EMIT changed();
  }
}

// --- quick redeploy

bool ServerSettingsPageModel::redeployOriginCurrent() const {
  // Without a scope there is no owner to check, so the answer is false. The service id must still
  // equal the one stored for the redeploy.
  return scope_ && scope_->isCurrentNativeSession() && service_.id == redeployServiceId_ &&
         current();
}

QString ServerSettingsPageModel::redeployPhaseName() const {
  if (!redeployPhase_) return {};
  switch (*redeployPhase_) {
    case RedeployPhase::applying: return QStringLiteral("applying");
    case RedeployPhase::finished: return QStringLiteral("finished");
    case RedeployPhase::timedOut: return QStringLiteral("timedOut");
  }
  return {};
}

QString ServerSettingsPageModel::redeployStatusText() const {
  if (!redeployPhase_) return {};
  switch (*redeployPhase_) {
    case RedeployPhase::applying: return app::tr(QStringLiteral("quick_redeploy_applying_status"));
    case RedeployPhase::finished: return app::tr(QStringLiteral("quick_redeploy_applied_status"));
    case RedeployPhase::timedOut:
      return app::tr(QStringLiteral("quick_redeploy_apply_timeout_message"));
  }
  return {};
}

QColor ServerSettingsPageModel::redeployStatusColor() const {
  // A timeout stays neutral: the polling ended without confirmation, which does not show that the
  // redeploy failed.
  return redeployPhase_ == RedeployPhase::finished ? kSuccessTone : kNeutralTone;
}

void ServerSettingsPageModel::redeploy() {
  if (canRedeploy()) async::detach(redeployNow());
}

async::Task<> ServerSettingsPageModel::redeployNow() {
  auto life = life_;
  if (!redeployOriginCurrent() || redeploying_) co_return;
  // redeploying_ is not set until the user confirms, so a second call can get this far while a
  // question is open. The new generation makes the earlier run stop being current.
  const int g = ++redeployGeneration_;
  // The run outlives the page: its ownership is judged from copies, and the
  // page's generation only while the page lives.
  const services::ScopePtr scope = scope_;
  const std::string serviceKey = redeployServiceId_;
  const QString id = QString::fromStdString(serviceKey);
  const std::function<bool()> opener = isCurrent_;
  const ServerSettingsPorts ports = ports_;
  // Once the page is gone, life short-circuits the test before redeployGeneration_ is read, so the
  // run then depends on the session and the opener alone.
  const std::function<bool()> ownerCurrent = [this, life, scope, opener, g] {
    if (!scope || !scope->isCurrentNativeSession() || (opener && !opener())) return false;
    return !*life || redeployGeneration_ == g;
  };
  // The attempt begins before the question, so a declined question also has to finish it; the
  // guard below does that. It may be null, in which case ownership alone decides.
  const ApplyPtr attempt = ports.beginApply(ownerCurrent);
  const std::function<bool()> current = [ownerCurrent, attempt] {
    return ownerCurrent() && (!attempt || attempt->isCurrent());
  };
  // The destructor runs on each way out, exceptions included. It ends the attempt and clears a
  // redeploying_ left set, but not when a newer generation owns that flag.
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[this, life, attempt, g] {
    if (attempt) attempt->finish();
    if (*life && redeployOriginCurrent() && redeployGeneration_ == g && redeploying_) {
      redeploying_ = false;
      Q_EMIT changed();
    }
  }};
  if (!current()) co_return;
  ServerSettingsAsk question{QStringLiteral("quick-redeploy-confirm"),
                             app::tr(QStringLiteral("quick_redeploy_confirm_title")),
                             app::tr(QStringLiteral("quick_redeploy_confirm_message")),
                             app::tr(QStringLiteral("quick_redeploy_confirm_button")), false, {}};
  const bool yes = co_await ask(std::move(question));
  // Up to here a closed page cancels the redeploy, as nothing has been sent. After the request the
  // run goes on without the page and skips just the page's own updates.
  if (!yes || !*life || !current()) co_return;
  redeploying_ = true;
  redeployError_.reset();
  redeployPhase_.reset();
  Q_EMIT changed();
  auto asking = services::MyAPI::redeployService(scope, current, id);
  const services::DataOrFailure<> answer = co_await std::move(asking);
  if (!current()) co_return;
  if (!answer.isSuccess()) {
    if (*life) {
      redeploying_ = false;
      redeployPhase_.reset();
      // The server's own message is shown when it has text; a missing or empty one falls back to
      // the general error.
      redeployError_ = answer.message && !answer.message->isEmpty()
                           ? *answer.message
                           : app::tr(QStringLiteral("unexpected_error"));
      Q_EMIT changed();
    }
    co_return;
  }
  if (*life) {
    redeployPhase_ = RedeployPhase::applying;
    Q_EMIT changed();
    SnackBars::instance().show(app::tr(QStringLiteral("quick_redeploy_started_message")),
                               QStringLiteral("quick-redeploy-started"),
                               QStringLiteral("snackbar_message"), QStringLiteral("info"));
  }
  auto waiting = awaitRedeployDone(ports, scope, current, id);
  const bool finished = co_await std::move(waiting);
  // awaitRedeployDone() answers false both for a timeout and for a lost run. This test sorts out
  // the lost run, so false means a timeout from here on.
  if (!current()) co_return;
  // The cached data is dropped after a timeout too, since the redeploy was accepted, and before
  // the reconnect, which follows a confirmed finish alone.
  auto invalidating = ports.invalidate(serviceKey, scope, current);
  co_await std::move(invalidating);
  if (!current()) co_return;
  if (finished) {
    ReconnectOptions options;
    options.configurationApply = attempt;
    // The reconnect carries the attempt and the intent revision recorded in it, tying it to this
    // run.
    if (attempt) options.expectedIntentRevision = attempt->intentRevision;
    auto reconnecting = ports.restart.reconnectIfActive(serviceKey, std::move(options));
    co_await std::move(reconnecting);
    if (!current()) co_return;
  }
  if (!*life) co_return;
  redeploying_ = false;
  redeployPhase_ = finished ? RedeployPhase::finished : RedeployPhase::timedOut;
  Q_EMIT changed();
  if (finished)
    SnackBars::instance().show(app::tr(QStringLiteral("quick_redeploy_applied_message")),
                               QStringLiteral("quick-redeploy-applied"),
                               QStringLiteral("redeploy_applied"), QStringLiteral("info"));
  else
    SnackBars::instance().show(app::tr(QStringLiteral("quick_redeploy_apply_timeout_message")),
                               QStringLiteral("quick-redeploy-timeout"),
                               QStringLiteral("redeploy_timeout"), QStringLiteral("warning"));
}

}  // namespace tolvan::app
