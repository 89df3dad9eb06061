/*
 * Carries a trial from the start request through the pick and the running time to its end, and
 * publishes one state to its listeners. startTrial() leads a new trial in, while restore() and
 * resumeSession() bring back an existing one; they meet in beginRunning(). From there a one-second
 * tick advances the state locally, and status requests correct it through apply() or fail(). The
 * change to ended leads to onEnded(), which stops the timers, the tunnel and, after a pause, runs
 * the closing check. Coroutines watch alive_ because the controller may be destroyed while they
 * wait.
 */
#include "app/features/nopay/state/nopay_controller.h"

#include <QUuid>

#include "platform/async/completer.h"

namespace tolvan::nopay {

using namespace std::chrono_literals;

// Folds the error codes into the few words used by the start event's err_code; requestStart() logs
// the exact code beside it as the reason.
QString nopayStartErrorWord(NopayErrorCode code) {
  switch (code) {
    case NopayErrorCode::disabled:
    case NopayErrorCode::country:
    case NopayErrorCode::platform:
    case NopayErrorCode::minBuild:
    case NopayErrorCode::hasService:
    case NopayErrorCode::hosting:
    case NopayErrorCode::contractMismatch:
      return QStringLiteral("denied");
    case NopayErrorCode::busy:
      return QStringLiteral("busy");
    case NopayErrorCode::used:
      return QStringLiteral("used");
    case NopayErrorCode::ipLimit:
    case NopayErrorCode::attemptsExhausted:
      return QStringLiteral("ip_limit");
    case NopayErrorCode::serverError:
      return QStringLiteral("server_5xx");
    case NopayErrorCode::timeout:
    case NopayErrorCode::network:
      return QStringLiteral("timeout");
    case NopayErrorCode::offerStale:
      return QStringLiteral("offer_stale");
    default:
      return QStringLiteral("other");
  }
}

bool nopaySelfStopBy(const QString& word) {
  return word == u"extension" || word == u"service" || word == u"daemon";
}

namespace {

// The task's result, or NopayError timeout once `limit` has passed on the
// scheduler; the task itself runs on to its end.
template <typename T>
async::Task<T> bounded(NopayScheduler& scheduler, async::Task<T> task,
                       std::chrono::milliseconds limit) {
  auto done = async::Completer<T>::create();
  auto timer = scheduler.once(
      limit, [done] { done->fail(std::make_exception_ptr(NopayError(NopayErrorCode::timeout))); });
  auto forward = [](async::Task<T> t, std::shared_ptr<async::Completer<T>> d) -> async::Task<> {
    try {
      T value = co_await std::move(t);
      d->complete(std::move(value));
    } catch (...) {
      d->fail(std::current_exception());
    }
  };
  async::detach(forward(std::move(task), done));
  // Stops the timeout timer however the coroutine leaves, by a value or by an exception.
  struct Cancel {
    std::shared_ptr<NopayCancel> timer;
    ~Cancel() { timer->cancel(); }
  } cancel{timer};
  co_return co_await *done;
}

NopayStartOutcome outcomeOf(NopayStartOutcomeKind kind,
                            std::optional<NopayError> error = std::nullopt,
                            std::optional<NopayPickResult> pick = std::nullopt) {
  NopayStartOutcome o;
  o.kind = kind;
  o.error = std::move(error);
  o.pick = std::move(pick);
  return o;
}

// A paused trial counts as running here, so its countdown, status requests and restore go on as
// for an active one.
bool isActivePhase(NopayPhase p) {
  return p == NopayPhase::active || p == NopayPhase::paused;
}

}  // namespace

NopayController::NopayController(Parts parts)
    : p_(std::move(parts)),
      scheduler_(p_.scheduler ? *p_.scheduler : static_cast<NopayScheduler&>(realScheduler_)),
      countdown_(*p_.clock, scheduler_, [this](std::int64_t threshold) {
        if (!disposed_) Q_EMIT warning(threshold);
      }) {
  if (!p_.wall) p_.wall = [] { return QDateTime::currentDateTimeUtc(); };
}

NopayController::~NopayController() {
  dispose();
}

std::int64_t NopayController::wallMs() const {
  return p_.wall().toMSecsSinceEpoch();
}

QString NopayController::newRequestId() const {
  return p_.requestId ? p_.requestId() : QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void NopayController::notify() {
  if (!disposed_) Q_EMIT changed();
}

// After dispose() the state no longer changes, so a late answer cannot alter what listeners last
// saw.
void NopayController::publish(NopayState next) {
  if (disposed_) return;
  state_ = std::move(next);
  notify();
}

void NopayController::setBusy(NopayBusy busy) {
  if (disposed_) return;
  busy_ = busy;
  notify();
}

std::optional<std::int64_t> NopayController::remainingSeconds() const {
  return NopayMachine::remainingSeconds(state_, p_.clock->now());
}

bool NopayController::bonusWindowOpen() const {
  return NopayMachine::bonusWindowOpen(state_, p_.clock->now());
}

// Decides whether the card of an ended trial may still be shown: the trial must have connected
// once and ended by expiry, a stop or the traffic cap.
bool NopayController::keepCardOpen() const {
  if (state_.phase != NopayPhase::ended || !state_.trialId || !state_.status) return false;
  const auto reason = state_.endReason;
  if (reason != NopayEndReason::expired && reason != NopayEndReason::stopped &&
      reason != NopayEndReason::trafficCap)
    return false;
  if (!state_.status->connectedAt) return false;
  // The earlier of the two times counts. If the end was recorded at 12:10 but the expiry was
  // 12:00, the card closes at 12:00 the next day. With neither time known it stays open.
  std::optional<QDateTime> end = state_.endedAt;
  if (state_.status->expiresAt && (!end || *state_.status->expiresAt < *end))
    end = state_.status->expiresAt;
  if (!end) return true;
  return p_.clock->now() < end->addSecs(86400);
}

NopayPickResult NopayController::cancelledPick() {
  NopayPickResult r;
  r.failure = NopayPickFailure{QStringLiteral("cancelled"), std::nullopt};
  return r;
}

// The flag is what startTrial() tests between its steps; the hook reaches a pick that is already
// under way. Outside these two stages there is nothing to cancel, and a flag set then is not
// wanted.
void NopayController::cancelPick() {
  if (busy_ != NopayBusy::starting && busy_ != NopayBusy::picking) return;
  cancelled_ = true;
  if (p_.cancelPick) p_.cancelPick();
}

// Finds a reachable base, looks for another VPN, asks the native side for obstacles, requests the
// trial, stores it and then runs the pick. A call made while something else is in progress answers
// busy and leaves that work alone. Expected failures come back as outcomes; other exceptions are
// rethrown after the busy state has been reset.
async::Task<NopayStartOutcome> NopayController::startTrial(NopayStartParams params) {
  if (busy_ != NopayBusy::none) co_return outcomeOf(NopayStartOutcomeKind::busy);
  cancelPostEnd();
  // Set before the first await, so a second call made during the wait is turned away above.
  setBusy(NopayBusy::starting);
  cancelled_ = false;
  // Has to be read before beginAttempt() below takes the new id: consent to the other VPN counts
  // when it was given under this same attempt.
  const bool accepted = params.otherVpnAccepted && p_.events->attemptId() == params.attemptId;
  postEndDone_ = false;
  endSeen_ = false;
  p_.events->beginAttempt(params.attemptId);
  p_.events->setGroup(params.offer.arm, params.offer.flow);
  p_.events->mode = NopayEventMode::picking;
  NopayCorrelation::attemptId = params.attemptId;
  NopayCorrelation::trialId.reset();
  NopayCorrelation::active = true;
  std::weak_ptr<bool> alive = alive_;
  bool tookOver = false;
  // Serves the exits taken before the server has granted a trial, when there is nothing to stop or
  // to clear from the store.
  auto endIdle = [this] {
    p_.events->mode = NopayEventMode::idle;
    setBusy(NopayBusy::none);
    NopayCorrelation::clear();
  };
  try {
    const NopayRaceResult race = co_await p_.api->raceBases();
    if (alive.expired()) co_return outcomeOf(NopayStartOutcomeKind::busy);
    p_.feed->log(QStringLiteral("nopay_api_race"), race.eventProps());
    if (!race.winner) {
      endIdle();
      co_return outcomeOf(NopayStartOutcomeKind::unreachable);
    }
    const OtherVpnDetection other = co_await p_.detector->detect();
    if (other.detected && !accepted)
      p_.feed->log(QStringLiteral("nopay_other_vpn_detected"), Json{{"kind", orNull(other.kind)}});
    if (cancelled_) {
      endIdle();
      co_return outcomeOf(NopayStartOutcomeKind::pickFailed, std::nullopt, cancelledPick());
    }
    std::optional<QString> preflight;
    // A failing preflight counts as no obstacle, and the start goes on. The two system extension
    // words below end the attempt before the server is asked for a trial.
    try {
      preflight = co_await p_.native->preflightTrial();
    } catch (...) {
      preflight.reset();
    }
    if (preflight == u"sysext_approval" || preflight == u"sysext_location") {
      p_.feed->log(QStringLiteral("nopay_start_result"),
                   Json{{"ok", false}, {"err_code", s(*preflight)}});
      endIdle();
      NopayPickResult r;
      r.failure =
          NopayPickFailure{preflight == u"sysext_approval" ? QStringLiteral("sysextApproval")
                                                           : QStringLiteral("sysextLocation"),
                           std::nullopt};
      co_return outcomeOf(NopayStartOutcomeKind::pickFailed, std::nullopt, r);
    }
    const NopayDeviceIdentity identity = co_await p_.installKey->identity();
    std::optional<NopayStart> start;
    std::optional<NopayError> refused;
    try {
      start = co_await requestStart(params, race.winner->via, identity, other);
    } catch (const NopayError& e) {
      refused = e;
    }
    if (refused) {
      endIdle();
      co_return outcomeOf(NopayStartOutcomeKind::refused, refused);
    }
    // Taken as soon as the start is answered, so the time spent on storing and on the doors counts
    // towards the pick's elapsed time.
    const Micros startedAt = p_.clock->monotonic();
    NopayStoredTrial stored;
    stored.trialId = start->trialId;
    stored.trialSecret = start->trialSecret;
    if (start->flow) stored.flow = wireWord(*start->flow);
    stored.arm = start->arm;
    stored.savedAt = wallMs();
    // A trial that cannot be stored is still picked and run; what is lost is the chance to restore
    // it later.
    try {
      co_await p_.store->save(stored);
    } catch (...) {
    }
    p_.events->setTrial(start->trialId, start->flow, start->arm);
    NopayCorrelation::trialId = start->trialId;
    co_await p_.doors->update(start->doors, start->doorsScope);
    publish(NopayMachine::onStarted(*start));
    setBusy(NopayBusy::picking);
    p_.checks->setDirectCheckAddress(start->directCountry ? start->directCountry->checkUrl
                                                          : std::nullopt);
    p_.checks->configure(
        start->directCountry ? std::optional(start->directCountry->code) : std::nullopt,
        start->directCountry.has_value(), false);
    const NopayTestKey key = co_await p_.keys->current();
    // The server has granted a trial by now, so a cancel also has to stop it there and clear the
    // store, which the early exits above do not need.
    if (cancelled_) {
      co_await closeCancelledPick();
      NopayCorrelation::clear();
      co_return outcomeOf(NopayStartOutcomeKind::pickFailed, std::nullopt, cancelledPick());
    }
    NopayPickInput input;
    input.start = *start;
    input.keyId = key.keyId;
    input.publicKey = key.publicKey;
    input.startedAt = startedAt;
    input.network = QStringLiteral("unknown");
    // The server's flow wins over the offer's, and flow a is used when neither names one.
    input.flow = start->flow.value_or(params.offer.flow.value_or(NopayFlow::a));
    input.plan = params.pickPlan;
    input.onProgress = [this, alive](const NopayPickProgress&) {
      if (!alive.expired()) notify();
    };
    const NopayPickResult pick = co_await p_.pick(std::move(input));
    if (!pick.confirm) {
      // A cancel can show up as the flag or as the failure kind, and either one leads to
      // closeCancelledPick(). A pick that failed by itself leaves the stored trial in place.
      const bool cancelledKind = pick.failure && pick.failure->kind == u"cancelled";
      if (!cancelled_ && !cancelledKind) {
        p_.events->mode = NopayEventMode::idle;
        setBusy(NopayBusy::none);
        co_await p_.events->flushNow();
        NopayCorrelation::clear();
        co_return outcomeOf(NopayStartOutcomeKind::pickFailed, std::nullopt, pick);
      }
      co_await closeCancelledPick();
      NopayCorrelation::clear();
      co_return outcomeOf(NopayStartOutcomeKind::pickFailed, std::nullopt,
                          cancelledKind ? pick : cancelledPick());
    }
    onConnected(*start, pick);
    // From here the correlation belongs to the running trial, so the handler below must not clear
    // it.
    tookOver = true;
    co_return outcomeOf(NopayStartOutcomeKind::connected, std::nullopt, pick);
  } catch (...) {
    // Without this reset an exception would leave the controller busy, and later starts would be
    // turned away.
    if (!alive.expired()) {
      p_.events->mode = NopayEventMode::idle;
      setBusy(NopayBusy::none);
      if (!tookOver) NopayCorrelation::clear();
    }
    throw;
  }
}

// Sends the start request and logs the result of each try. A stale offer is replaced once through
// refreshOffer and tried again under the same attempt id; a second stale answer, or another error,
// is thrown to the caller.
async::Task<NopayStart> NopayController::requestStart(const NopayStartParams& params, NopayVia via,
                                                      const NopayDeviceIdentity& identity,
                                                      const OtherVpnDetection& otherVpn) {
  NopayOffer offer = params.offer;
  bool refreshed = false;
  std::optional<QString> machineId;
  if (p_.machineIdGiven) {
    // The machine id is optional: if reading it fails, the request goes out without one.
    try {
      machineId = co_await NopayMachineId::current(p_.machineId);
    } catch (...) {
      machineId.reset();
    }
  }
  for (;;) {
    if (!offer.offerId) throw NopayError(NopayErrorCode::offerStale);
    NopayStartRequest r;
    r.attemptId = params.attemptId;
    r.offerId = offer.offerId;
    r.installChannel = p_.info.installChannel;
    // The part after the plus sign is cut off, as the build travels in its own field: "1.4.0+23"
    // is sent as "1.4.0".
    const qsizetype plus = p_.info.version.indexOf(QLatin1Char('+'));
    r.appVersion = plus < 0 ? p_.info.version : p_.info.version.left(plus);
    r.build = p_.info.build();
    r.osVersion = p_.info.osVersion;
    r.networkType = QStringLiteral("unknown");
    r.lang = p_.info.language;
    r.analyticsDeviceId = identity.analyticsDeviceId;
    r.apiVia = via;
    r.otherVpn = Json{{"detected", otherVpn.detected}, {"kind", orNull(otherVpn.kind)}};
    r.flow = offer.flow;
    r.priceShown = params.priceShown;
    r.machineId = machineId;
    const Micros began = p_.clock->monotonic();
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the fresh offer is awaited below.
    std::optional<NopayError> failure;
    try {
      NopayStart start = co_await p_.api->start(r, identity);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(p_.clock->monotonic() - began);
      p_.feed->log(QStringLiteral("nopay_start_result"),
                   Json{{"ok", true}, {"ms", ms.count()}, {"http_status", 200}});
      co_return start;
    } catch (const NopayError& e) {
      failure = e;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(p_.clock->monotonic() - began);
    Json props{{"ok", false}, {"ms", ms.count()}};
    if (failure->httpStatus) props["http_status"] = *failure->httpStatus;
    props["err_code"] = s(nopayStartErrorWord(failure->code));
    props["reason"] = s(wireWord(failure->code));
    p_.feed->log(QStringLiteral("nopay_start_result"), props);
    if (failure->code != NopayErrorCode::offerStale || refreshed || !params.refreshOffer)
      throw *failure;
    refreshed = true;
    offer = co_await params.refreshOffer();
  }
}

async::Task<> NopayController::closeCancelledPick() {
  // The controller is shown as free before the server is asked, so the user does not wait for the
  // stop request, which may take up to five seconds.
  p_.events->mode = NopayEventMode::idle;
  setBusy(NopayBusy::none);
  // The stop goes out while the credentials are still stored; the clear has to follow it. Failures
  // of either are ignored, and the state is emptied regardless.
  if (p_.store->credentials()) {
    try {
      co_await bounded(scheduler_, p_.api->stop(NopayStopReason::cancelPick), 5s);
    } catch (...) {
    }
  }
  try {
    co_await p_.store->clear();
  } catch (...) {
  }
  publish(NopayState{});
  co_await p_.events->flushNow();
}

void NopayController::onConnected(const NopayStart& start, const NopayPickResult& pick) {
  const QDateTime now = p_.clock->now();
  NopayState next = state_;
  if (pick.connect)
    next = NopayMachine::onConnectIssued(next, NopayConnectIssue::of(*pick.connect), now);
  next = NopayMachine::onConfirmed(next, *pick.confirm, now);
  // An empty list from the server means warnings at 120 and 60 seconds.
  thresholds_ =
      pick.confirm->warnAtS.empty() ? std::vector<std::int64_t>{120, 60} : pick.confirm->warnAtS;
  if (pick.confirm->deadlineMs) setNativeDeadline(*pick.confirm->deadlineMs);
  const auto& status = pick.confirm->status;
  // The country in the confirmed status is newer than the one in the start answer, so it is
  // preferred.
  p_.checks->configure(status.directCountry  ? status.directCountry
                       : start.directCountry ? std::optional(start.directCountry->code)
                                             : std::nullopt,
                       pick.connect && pick.connect->ruDirect,
                       start.flow.value_or(NopayFlow::a) == NopayFlow::c);
  // The new state must be published first, because beginRunning() reads the phase and the expiry
  // from it.
  publish(std::move(next));
  beginRunning(false);
  Json props = Json::object();
  if (state_.expiresAt) props["expires_at"] = s(nopayTimeString(*state_.expiresAt));
  // Rounds up to whole minutes: 600 s gives 10 and 601 s gives 11.
  props["minutes"] = (status.allowedS + 59) / 60;
  p_.feed->log(QStringLiteral("nopay_timer_started"), props);
  setBusy(NopayBusy::none);
}

void NopayController::beginRunning(bool resumed) {
  cancelPostEnd();
  if (isActivePhase(state_.phase) && state_.expiresAt)
    countdown_.start(*state_.expiresAt, thresholds_);
  // A timer left from an earlier run would make two ticks a second, so it is cancelled before the
  // new one replaces it.
  if (runningTimer_) runningTimer_->cancel();
  ticks_ = 0;
  std::weak_ptr<bool> alive = alive_;
  runningTimer_ = scheduler_.periodic(1s, [this, alive] {
    if (!alive.expired()) onTick();
  });
  p_.checks->startBackground();
  p_.events->mode = NopayEventMode::active;
  // A restored trial did not pass through onConnected(), so the checks take their country and
  // routing from the last status.
  if (resumed) {
    const auto& st = state_.status;
    p_.checks->configure(st ? st->directCountry : std::nullopt, st && st->ruDirect, false);
  }
}

async::Task<> NopayController::resumeSession(NopayConfirm confirm) {
  if (const auto& t = p_.store->trial()) {
    p_.events->setTrial(t->trialId, flowFromWire(t->flow), t->arm);
    NopayCorrelation::attemptId = p_.events->attemptId();
    NopayCorrelation::trialId = t->trialId;
    NopayCorrelation::active = true;
  }
  postEndDone_ = false;
  endSeen_ = false;
  // An empty list keeps the thresholds in use, unlike onConnected(), which goes back to the
  // defaults.
  if (!confirm.warnAtS.empty()) thresholds_ = confirm.warnAtS;
  publish(NopayMachine::onConfirmed(state_, confirm, p_.clock->now()));
  if (confirm.deadlineMs) setNativeDeadline(*confirm.deadlineMs);
  beginRunning(false);
  co_return;
}

void NopayController::startTxtRefresh() {
  if (!p_.txt || !p_.doors->serverGaveDoors() || !p_.doors->txtIsStale()) return;
  // The pointers are passed as parameters because a coroutine copies those into its frame, while
  // captures would die with the temporary lambda. The other detached lambdas in this class follow
  // the same rule.
  async::detach([](NopayDoorList* doors, NopayDoorTxtResolver* txt) -> async::Task<> {
    try {
      co_await doors->refreshFromDns(*txt);
    } catch (...) {
    }
  }(p_.doors, p_.txt));
}

async::Task<> NopayController::restore() {
  // Listening starts before the first await, so a tunnel that stops itself during the restore is
  // still heard.
  listenToTunnel();
  startTxtRefresh();
  std::optional<NopayStoredTrial> stored = p_.store->trial();
  if (!stored && !p_.store->loaded()) stored = co_await p_.store->load();
  if (!stored) co_return;
  if (stored->savedAt) {
    // A trial stored longer ago than the limit is dropped without asking the server.
    const std::int64_t age = wallMs() - *stored->savedAt;
    // A stamp further ahead of the clock than a trial can live is stale as well.
    if (age > kStoredTrialMaxMs || -age > kStoredTrialMaxMs) {
      co_await p_.store->clear();
      NopayCorrelation::clear();
      co_return;
    }
  }
  p_.events->setTrial(stored->trialId, flowFromWire(stored->flow), stored->arm);
  NopayCorrelation::attemptId = p_.events->attemptId();
  NopayCorrelation::trialId = stored->trialId;
  NopayCorrelation::active = true;
  // The stored trial carries no phase; this request sets it, and the branches below depend on it.
  co_await refreshStatus();
  if (disposed_) co_return;
  if (isActivePhase(state_.phase)) {
    beginRunning(true);
    try {
      const NopayTunnelState tunnel = co_await p_.native->trialState();
      // The event is logged only if the tunnel is really up; an active status from the server
      // alone does not prove that.
      if (tunnel.active)
        p_.feed->log(QStringLiteral("nopay_restored"),
                     Json{{"left_sec", remainingSeconds().value_or(0)}});
    } catch (...) {
    }
    co_return;
  }
  // The trial is not running, so the tunnel may have stopped itself while nobody was listening.
  co_await reportNativeEnd(stored->trialId);
  // The stored trial is kept while a bonus can still be claimed or the ended card may be shown,
  // since both need it.
  if (state_.phase == NopayPhase::ended && !bonusWindowOpen() && !keepCardOpen()) {
    co_await p_.store->clear();
    NopayCorrelation::clear();
    publish(NopayState{});
  }
}

void NopayController::listenToTunnel() {
  if (tunnel_) return;
  std::weak_ptr<bool> alive = alive_;
  tunnel_ = p_.native->listen([this, alive](const NopayTunnelEvent& e) {
    if (alive.expired() || e.kind != NopayTunnelEvent::Kind::selfStopped) return;
    async::detach(onSelfStopped(e));
  });
}

async::Task<> NopayController::onSelfStopped(NopayTunnelEvent event) {
  if (const auto creds = p_.store->credentials()) {
    // The claim lets one caller per trial report the stop. reportNativeEnd() claims the same mark,
    // so the event is not logged once by each path. The loser still refreshes the status.
    const bool claimed = co_await ledger_.claim(creds->trialId, NopayEndMark::selfStopped);
    if (!claimed) {
      co_await refreshStatus();
      co_return;
    }
  }
  Json props{{"left_sec", event.leftSec}};
  if (!event.by.isEmpty()) props["by"] = s(event.by);
  p_.feed->log(QStringLiteral("nopay_tunnel_self_stopped"), props);
  co_await refreshStatus();
}

// Asks the server for the trial's status and hands the answer to apply() or fail(). Without stored
// credentials it does nothing.
async::Task<> NopayController::refreshStatus(std::function<void(const TrialStatus&)> onAccepted) {
  const auto creds = p_.store->credentials();
  if (!creds) co_return;
  const auto trialId = state_.trialId;
  std::optional<TrialStatus> status;
  std::optional<NopayError> failure;
  std::weak_ptr<bool> alive = alive_;
  try {
    status = co_await p_.api->status();
  } catch (const NopayError& e) {
    failure = e;
  }
  if (alive.expired() || disposed_) co_return;
  // The trial may have been replaced during the wait. If the request went out for trial 7 and
  // trial 8 has been stored since, the answer for 7 is dropped, and so is an error.
  const auto now = p_.store->credentials();
  const bool same = state_.trialId == trialId && now && now->trialId == creds->trialId &&
                    now->secret == creds->secret;
  if (failure) {
    if (same) fail(*failure);
    co_return;
  }
  if (same && status->trialId == creds->trialId) {
    apply(*status);
    if (onAccepted) onAccepted(*status);
  }
}

void NopayController::apply(const TrialStatus& status) {
  if (disposed_) return;
  const NopayState old = state_;
  NopayState next = NopayMachine::onStatus(old, status, p_.clock->now());
  // A later expiry whose lease is not yet synced is held back. With 12:00 running and 12:10
  // reported, 12:00 stays for five seconds; then the same status is applied again, marked as
  // synced, and 12:10 takes effect.
  if (old.phase == NopayPhase::active && next.phase == NopayPhase::active && old.expiresAt &&
      next.expiresAt && *next.expiresAt > *old.expiresAt && !status.leaseSynced) {
    next.expiresAt = old.expiresAt;
    // A newer status replaces the one waiting to be applied again.
    if (recheckTimer_) recheckTimer_->cancel();
    std::weak_ptr<bool> alive = alive_;
    const TrialStatus synced = status.withLeaseSynced();
    recheckTimer_ = scheduler_.once(5s, [this, alive, synced] {
      if (!alive.expired() && !disposed_) apply(synced);
    });
  }
  const bool expiryChanged = next.expiresAt != old.expiresAt;
  publish(next);
  // A countdown that is not running is started here even if the expiry is unchanged.
  if (next.phase == NopayPhase::active && next.expiresAt &&
      (expiryChanged || !countdown_.running())) {
    countdown_.update(*next.expiresAt, thresholds_);
    setNativeDeadline(next.expiresAt->toMSecsSinceEpoch());
  }
  // Runs on the change to ended alone, so a repeated ended status does not repeat the closing
  // steps. The argument is false when the trial was already over at the first status seen.
  if (next.phase == NopayPhase::ended && old.phase != NopayPhase::ended)
    onEnded(old.phase != NopayPhase::none);
}

void NopayController::fail(const NopayError& error) {
  const NopayState old = state_;
  publish(NopayMachine::onError(old, error, p_.clock->now()));
  // The server no longer accepts these credentials, so they are dropped, and the timers that would
  // go on using them stop.
  if (error.code == NopayErrorCode::unauthorized) {
    async::detach(p_.store->clear());
    NopayCorrelation::clear();
    stopAllTimers();
  }
  if (state_.phase == NopayPhase::ended && old.phase != NopayPhase::ended)
    onEnded(old.phase != NopayPhase::none);
}

void NopayController::onTick() {
  if (disposed_) return;
  const NopayState old = state_;
  const NopayState next = NopayMachine::tick(old, p_.clock->now());
  // Comparing first spares the listeners a change signal every second when nothing has changed.
  if (!next.sameAs(old)) {
    publish(next);
    if (next.phase == NopayPhase::ended && old.phase != NopayPhase::ended)
      onEnded(old.phase != NopayPhase::none);
  }
  // Tests state_ and not the old copy, because the tick above may just have ended the trial.
  if (isActivePhase(state_.phase) && ++ticks_ >= kStatusEveryTicks) {
    ticks_ = 0;
    async::detach(refreshStatus());
  }
}

void NopayController::setNativeDeadline(std::int64_t ms) {
  async::detach([](NopayNative* native, std::int64_t ms) -> async::Task<> {
    try {
      co_await native->setTrialDeadline(ms);
    } catch (...) {
    }
  }(p_.native, ms));
}

// Stops the tunnel first and tells the server second, so traffic ends even if the server cannot be
// reached.
async::Task<> NopayController::stopTrial(NopayStopReason reason) {
  if (!p_.store->loaded() || !p_.store->trial()) co_return;
  if (busy_ == NopayBusy::starting || busy_ == NopayBusy::picking) {
    if (p_.cancelPick) p_.cancelPick();
  }
  setBusy(NopayBusy::stopping);
  std::weak_ptr<bool> alive = alive_;
  // Its destructor frees the controller on every way out of the coroutine, unless the controller
  // itself is gone.
  struct Done {
    NopayController* self;
    std::weak_ptr<bool> alive;
    ~Done() {
      if (!alive.expired()) self->setBusy(NopayBusy::none);
    }
  } done{this, alive};
  // After a purchase the tunnel is left alone; onEnded() makes the same exception.
  if (reason != NopayStopReason::paid) {
    try {
      co_await p_.native->stopTrial();
    } catch (...) {
    }
  }
  std::optional<NopayError> failure;
  try {
    const NopayStopResult result = co_await bounded(scheduler_, p_.api->stop(reason), 15s);
    if (alive.expired()) co_return;
    apply(result.status);
  } catch (const NopayError& e) {
    failure = e;
  }
  if (alive.expired()) co_return;
  if (failure) {
    fail(*failure);
    // fail() may leave the trial running, for example after a timeout. The user asked for a stop,
    // so the trial is then ended locally.
    if (state_.phase != NopayPhase::ended) {
      publish(NopayMachine::onLocalEnd(state_, NopayEndReason::stopped, p_.clock->now()));
      onEnded(true);
    }
  }
}

async::Task<std::optional<NopayExtend>> NopayController::extend() {
  const auto creds = p_.store->credentials();
  if (!creds) co_return std::nullopt;
  std::optional<NopayError> failure;
  std::optional<NopayExtend> result;
  try {
    NopayExtendRequest request{newRequestId()};
    result = co_await p_.api->extend(std::move(request));
  } catch (const NopayError& e) {
    failure = e;
  }
  if (failure) {
    // The status is read before the error is thrown, so the state is already up to date when the
    // caller handles it.
    if (failure->code == NopayErrorCode::hasService) co_await refreshStatus();
    throw *failure;
  }
  const auto now = p_.store->credentials();
  // An answer for another trial, or one that arrives after the store was cleared, is refused and
  // nothing from it is applied.
  if (result->status.trialId != creds->trialId || !now || now->trialId != creds->trialId)
    throw NopayError(NopayErrorCode::unauthorized);
  // The native side has to accept the longer deadline first. If it throws, the thresholds and the
  // state remain as they were.
  if (result->deadlineMs) co_await p_.native->authorizeTrialDeadline(*result->deadlineMs);
  if (!result->warnAtS.empty()) thresholds_ = result->warnAtS;
  apply(result->status);
  co_return result;
}

async::Task<> NopayController::endSeen() {
  if (!p_.store->credentials()) co_return;
  std::optional<NopayError> failure;
  std::optional<TrialStatus> status;
  try {
    status = co_await p_.api->endSeen();
  } catch (const NopayError& e) {
    failure = e;
  }
  if (disposed_) co_return;
  if (failure) {
    fail(*failure);
    co_return;
  }
  apply(*status);
  // With no bonus left the trial is finished with, but it stays stored while its card may still be
  // shown.
  if (state_.phase == NopayPhase::ended && !status->bonusAvailable) {
    if (!keepCardOpen()) co_await p_.store->clear();
    NopayCorrelation::clear();
  }
  endSeen_ = true;
  endAttemptWhenPossible();
}

async::Task<> NopayController::closeEnded() {
  if (state_.phase != NopayPhase::ended) co_return;
  // The server is told only when it still counts the end as unseen. A failure is ignored, so the
  // card can be closed offline too.
  if (p_.store->credentials() && state_.status && state_.status->endedUnseen) {
    try {
      co_await p_.api->endSeen();
    } catch (...) {
    }
  }
  co_await p_.store->clear();
  NopayCorrelation::clear();
  // Both flags are set by hand, because the timers are stopped below and a waiting closing check
  // will not run any more.
  endSeen_ = true;
  postEndDone_ = true;
  endAttemptWhenPossible();
  stopAllTimers();
  publish(NopayState{});
}

async::Task<> NopayController::onResume() {
  p_.checks->holdAfterResume();
  startTxtRefresh();
  if (!p_.store->loaded() || !p_.store->trial()) co_return;
  co_await refreshStatus();
  if (disposed_) co_return;
  if (isActivePhase(state_.phase) && state_.expiresAt) {
    // update() ticks at once, so a warning or an expiry that fell due while the app was away is
    // handled without waiting for the next second.
    countdown_.update(*state_.expiresAt, thresholds_);
  } else if (state_.phase == NopayPhase::ended) {
    co_await reportNativeEnd(state_.trialId);
  }
}

// Cancelling the timer stops a check that is still waiting; raising the generation also makes one
// that has already begun give up at its next test.
void NopayController::cancelPostEnd() {
  ++postEndGeneration_;
  if (postEndTimer_) postEndTimer_->cancel();
  postEndTimer_.reset();
}

void NopayController::stopAllTimers() {
  cancelPostEnd();
  countdown_.stop();
  if (runningTimer_) runningTimer_->cancel();
  if (recheckTimer_) recheckTimer_->cancel();
  runningTimer_.reset();
  recheckTimer_.reset();
}

// The attempt ends when the closing check is done and the end has been seen. The two can come in
// either order, so both paths call this.
void NopayController::endAttemptWhenPossible() {
  if (postEndDone_ && endSeen_) p_.events->endAttempt();
}

void NopayController::onEnded(bool started) {
  stopAllTimers();
  p_.checks->finish();
  p_.events->mode = NopayEventMode::idle;
  async::detach(p_.events->flushNow());
  NopayCorrelation::clear();
  const bool paid = state_.endReason == NopayEndReason::paid;
  // Read after stopAllTimers(), which raises the generation. An earlier reading would make the
  // closing check look outdated from the start.
  const std::int64_t generation = postEndGeneration_;
  const auto trialId = state_.trialId;
  std::weak_ptr<bool> alive = alive_;
  auto run = [](NopayController* self, std::weak_ptr<bool> alive, bool paid, bool started,
                std::int64_t generation, std::optional<std::int64_t> trialId) -> async::Task<> {
    bool stopped = true;
    if (!paid) {
      try {
        co_await self->p_.native->stopTrial();
      } catch (...) {
        stopped = false;
      }
    }
    if (alive.expired()) co_return;
    if (!stopped) {
      // A tunnel left up would carry traffic under the shown end: the bridge
      // gets a deadline of now, and later ticks stop it again until it is gone.
      self->tunnelStopOwed_ = true;
      self->setNativeDeadline(self->p_.clock->now().toMSecsSinceEpoch());
      std::weak_ptr<bool> still = alive;
      if (!self->stopRetryTimer_)
        self->stopRetryTimer_ = self->scheduler_.periodic(1s, [self, still] {
          if (!still.expired()) async::detach(self->stopTunnelUntilInactive());
        });
    }
    if (!started || paid) {
      self->postEndDone_ = true;
      co_return;
    }
    // A new trial may have begun, or the controller been disposed, while the tunnel was being
    // stopped; the closing check is then dropped.
    const bool current = !self->disposed_ && self->postEndGeneration_ == generation &&
                         self->state_.phase == NopayPhase::ended;
    if (!current) co_return;
    if (!stopped) {
      self->postEndDone_ = true;
      self->endAttemptWhenPossible();
      co_return;
    }
    self->schedulePostEnd(generation, trialId);
  };
  async::detach(run(this, alive, paid, started, generation, trialId));
}

async::Task<> NopayController::stopTunnelUntilInactive() {
  // The retry timer fires every second, and a native call may take longer, so overlapping runs are
  // turned away.
  if (!tunnelStopOwed_ || tunnelStopRunning_) co_return;
  tunnelStopRunning_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Starts as true, so a failed state query leads to another stop instead of being taken for a
  // stopped tunnel.
  bool active = true;
  try {
    const NopayTunnelState st = co_await p_.native->trialState();
    active = st.active;
  } catch (...) {
  }
  if (alive.expired()) co_return;
  if (active) {
    try {
      co_await p_.native->stopTrial();
    } catch (...) {
    }
    if (alive.expired()) co_return;
  } else {
    tunnelStopOwed_ = false;
    if (stopRetryTimer_) stopRetryTimer_->cancel();
    stopRetryTimer_.reset();
  }
  tunnelStopRunning_ = false;
}

// Waits three seconds after the tunnel has stopped, then runs the closing check once for the
// trial.
void NopayController::schedulePostEnd(std::int64_t generation,
                                      std::optional<std::int64_t> trialId) {
  std::weak_ptr<bool> alive = alive_;
  postEndTimer_ = scheduler_.once(3s, [this, alive, generation, trialId] {
    if (alive.expired()) return;
    auto check = [](NopayController* self, std::weak_ptr<bool> alive, std::int64_t generation,
                    std::optional<std::int64_t> trialId) -> async::Task<> {
      // Repeated after each await, since the trial may have been closed or replaced in between. It
      // tests alive first, because the rest reads through self.
      auto current = [&] {
        return !alive.expired() && !self->disposed_ && self->postEndGeneration_ == generation &&
               self->state_.phase == NopayPhase::ended;
      };
      if (!current()) co_return;
      bool claimed = true;
      // reportNativeEnd() claims the same mark, so the check does not run from both paths. Without
      // a trial id there is nothing to claim, and it runs anyway.
      if (trialId) claimed = co_await self->ledger_.claim(*trialId, NopayEndMark::postEndNet);
      if (claimed && current()) {
        try {
          co_await self->p_.postEnd->run();
        } catch (...) {
        }
      }
      if (!current()) co_return;
      self->postEndDone_ = true;
      self->endAttemptWhenPossible();
    };
    async::detach(check(this, alive, generation, trialId));
  });
}

// Catches up on a tunnel that stopped itself unheard: logs the stop if it was not reported yet
// and, for a recent one, runs the closing check.
async::Task<> NopayController::reportNativeEnd(std::optional<std::int64_t> trialId) {
  NopayTunnelState tunnel;
  try {
    tunnel = co_await p_.native->trialState();
  } catch (...) {
    co_return;
  }
  if (tunnel.active || disposed_) co_return;
  if (!tunnel.stoppedBy || !nopaySelfStopBy(*tunnel.stoppedBy)) co_return;
  std::weak_ptr<bool> alive = alive_;
  bool claimed = true;
  if (trialId) claimed = co_await ledger_.claim(*trialId, NopayEndMark::selfStopped);
  if (alive.expired()) co_return;
  if (claimed)
    p_.feed->log(QStringLiteral("nopay_tunnel_self_stopped"),
                 Json{{"left_sec", 0}, {"by", s(*tunnel.stoppedBy)}});
  if (!tunnel.stoppedAtMs || state_.endReason == NopayEndReason::paid) co_return;
  const std::int64_t age = wallMs() - *tunnel.stoppedAtMs;
  // Stops older than 30 minutes are passed over, as are those stamped in the future by a clock
  // that has since moved back.
  if (age < 0 || age > 30 * 60 * 1000) co_return;
  bool postClaimed = true;
  if (trialId) postClaimed = co_await ledger_.claim(*trialId, NopayEndMark::postEndNet);
  if (alive.expired() || !postClaimed) co_return;
  postEndDone_ = false;
  // Keeps the same three-second distance from the stop: after 1 s it waits 2000 ms more, and after
  // 5 s the result is negative and the check runs at once.
  const std::int64_t waitMs = 3000 - age;
  auto check = [](NopayController* self, std::weak_ptr<bool> alive) -> async::Task<> {
    if (alive.expired()) co_return;
    if (!self->disposed_) {
      try {
        co_await self->p_.postEnd->run();
      } catch (...) {
      }
    }
    if (alive.expired()) co_return;
    self->postEndDone_ = true;
    self->endAttemptWhenPossible();
  };
  if (waitMs <= 0) {
    co_await check(this, alive);
  } else {
    postEndTimer_ = scheduler_.once(std::chrono::milliseconds(waitMs), [this, alive, check] {
      if (!alive.expired()) async::detach(check(this, alive));
    });
  }
}

void NopayController::dispose() {
  if (disposed_) return;
  // Set before the timers are stopped, so nothing is signalled during the shutdown. The early
  // return above lets the destructor call this again.
  disposed_ = true;
  stopAllTimers();
  // Kept apart from stopAllTimers(), which onEnded() also calls: the retries have to outlast the
  // end of the trial until the tunnel is down.
  if (stopRetryTimer_) stopRetryTimer_->cancel();
  countdown_.dispose();
  tunnel_.reset();
}

}  // namespace tolvan::nopay
