/*
 * Runs the trial work particular to flows B and C: the quiz start and pauses of B, the speed
 * figure and second segment of C, the custom site checks, and the view that sums them up. The
 * controller's state and the feed are the main sources; this object adds the quiz answers and a
 * few figures tied to a trial id. Much of the work is in coroutines that can outlast the object,
 * so they take hold of alive_ before waiting and test it before touching members again. Controller
 * changes start the speed measurement, while the caller starts the rest.
 */
#include "app/features/nopay/flow_bc/nopay_bc_live.h"

#include <QGuiApplication>
#include <QUuid>

#include "app/features/nopay/checks/nopay_checks.h"
#include "app/features/nopay/checks/nopay_speed_probe.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/flow_c/nopay_c_ladder.h"
#include "app/features/nopay/identity/nopay_install_key.h"
#include "app/features/nopay/native/nopay_native.h"
#include "app/features/nopay/native/nopay_tunnel_outcome.h"
#include "app/features/nopay/state/nopay_controller.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "app/localization/country_names.h"
#include "app/localization/translations.h"
#include "app/models/vpn_package_model.h"
#include "app/services/my_api.h"

namespace tolvan::nopay {

namespace {

// A paused trial counts as running, so a pause neither blocks a new pause call nor makes the
// second segment reconnect.
bool running(NopayPhase phase) {
  return phase == NopayPhase::active || phase == NopayPhase::paused;
}

// The number under `key` of the object under `category`, cut to an integer.
std::optional<std::int64_t> numberIn(const Json& checks, const std::string& category,
                                     const char* key) {
  if (!checks.is_object()) return std::nullopt;
  const auto it = checks.find(category);
  if (it == checks.end() || !it->is_object()) return std::nullopt;
  const auto n = it->find(key);
  if (n == it->end() || !n->is_number()) return std::nullopt;
  return jIntValue(*n);
}

}  // namespace

NopayBcLive::NopayBcLive(Parts parts) : p_(std::move(parts)) {
  // With no foreground test supplied, the application state decides. A process without a GUI
  // application counts as being in the foreground.
  if (!p_.foreground) {
    p_.foreground = [] {
      const auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
      return !gui || QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
  }
  if (p_.controller)
    controllerChanges_ = QObject::connect(p_.controller, &NopayController::changed,
                                          p_.controller, [this] { onController(); });
}

NopayBcLive::~NopayBcLive() {
  *alive_ = false;
  // The connected lambda holds a bare this, and the controller may live on; without the disconnect
  // its next change would call a destroyed object.
  QObject::disconnect(controllerChanges_);
  dispose();
}

// Can be called more than once: the timer pointer is emptied as it is cancelled. The pauser itself
// is kept and only its beats stop.
void NopayBcLive::dispose() {
  if (pauser_) pauser_->stopBeats();
  if (speedTimer_) std::exchange(speedTimer_, nullptr)->cancel();
}

NopayScheduler& NopayBcLive::scheduler() {
  // A scheduler is created only if none was supplied, then stored in p_, so later calls and the
  // pauser share the same one.
  if (!p_.scheduler) {
    ownScheduler_ = std::make_unique<RealNopayScheduler>();
    p_.scheduler = ownScheduler_.get();
  }
  return *p_.scheduler;
}

void NopayBcLive::onController() {
  const auto& state = p_.controller->state();
  // The controller must be idle too, so the measurement does not start while it is still busy with
  // a change.
  if (flow() != NopayFlow::c || !running(state.phase) || p_.controller->busy() != NopayBusy::none)
    return;
  // Changes come often during a trial; remembering the id lets each new one schedule the
  // measurement once.
  if (!state.trialId || state.trialId == speedTrial_) return;
  speedTrial_ = state.trialId;
  // The last trial's figure is dropped at once, so view does not show it for the new trial.
  mbps_.reset();
  if (!p_.checks || !p_.clock || !p_.feed) return;
  if (speedTimer_) speedTimer_->cancel();
  // The measurement waits a second, and the trial may have ended by then, so the phase is tested
  // again. The alive flag is tested first because the lambda's this may be gone.
  speedTimer_ = scheduler().once(std::chrono::seconds(1), [this, alive = alive_] {
    if (!*alive || !running(p_.controller->state().phase)) return;
    async::detach(measureSpeed());
  });
}

async::Task<> NopayBcLive::measureSpeed() {
  // A copy of the pointer keeps the flag readable after this object is destroyed.
  const std::shared_ptr<bool> alive = alive_;
  // Remembers whose measurement this is. If trial 8 starts while trial 7 is being measured,
  // speedTrial_ is 8 at the end and the figure for 7 is dropped.
  const std::optional<std::int64_t> trial = speedTrial_;
  NopaySpeedProbe probe(p_.checks->probe(), *p_.feed, *p_.clock, std::chrono::seconds(3));
  auto measuring = probe.measure();
  const std::optional<std::int64_t> mbps = co_await measuring;
  // A newer trial's measurement owns the figure now.
  if (*alive && speedTrial_ == trial) mbps_ = mbps;
}

NopayBPauser& NopayBcLive::pauser() {
  if (!pauser_) {
    // Called for its effect: it fills p_.scheduler, which the constructor call below dereferences.
    scheduler();
    pauser_ = std::make_unique<NopayBPauser>(
        [api = p_.api](NopayHeartbeatPhase phase, NopayPauseCause cause) {
          return api->heartbeat(phase, cause);
        },
        [controller = p_.controller](const TrialStatus& s) { controller->apply(s); }, *p_.scheduler,
        p_.foreground,
        [ui = p_.ui](const QString& word) { ui->error(QStringLiteral("heartbeat"), word); });
  }
  return *pauser_;
}

NopayBcView NopayBcLive::view(NopayFlow flow, std::optional<std::int64_t> minutes) const {
  const NopayState& s = p_.controller->state();
  const std::optional<NopayStart>& start = p_.feed->start();
  NopayBcView v;
  v.flow = flow;
  v.answers = answers;
  // The caller's minutes come first, then those of the start, then 5. With no argument and a start
  // of 10 minutes the view says 10.
  v.minutes = minutes ? *minutes : start && start->minutes ? *start->minutes : 5;
  const NopayCLadder ladder = nopayCLadder(s.status, v.minutes);
  v.ladderStage = ladder.ladderStage;
  v.segmentSeconds = ladder.segmentSeconds;
  v.bonusMinutes = ladder.bonusMinutes;
  const Json checks = p_.feed->lastCheckResult().value_or(Json());
  // A category without a numeric "ms" gets no entry in checkMs, so a missing time is not mistaken
  // for zero.
  for (const NopayCheckCategory c :
       {NopayCheckCategory::foreign, NopayCheckCategory::video, NopayCheckCategory::social,
        NopayCheckCategory::messenger, NopayCheckCategory::localDirect, NopayCheckCategory::speed})
    if (const auto ms = numberIn(checks, wireWord(c).toStdString(), "ms")) v.checkMs[c] = *ms;
  const auto measured = numberIn(checks, "speed", "mbps");
  // A speed in the feed's last check result takes precedence over the figure measured here.
  v.mbps = measured ? measured : mbps_;
  const NopayBusy busy = p_.controller->busy();
  // The feed's pair flag counts only while a start or pick is under way; afterwards this is false
  // even for a pair.
  v.pickTurnedPair = (busy == NopayBusy::starting || busy == NopayBusy::picking) && p_.feed->pair();
  const std::optional<bool> shown = p_.pairShown ? p_.pairShown() : std::nullopt;
  // A word from pairShown wins even when it is false: false there hides the pair although the
  // start has one available.
  v.pairOffered = shown ? *shown : start && start->pairAvailable;
  if (s.status) {
    v.paused = s.status->paused;
    v.pausedUntil = s.status->pauseUntil;
  }
  // Read without calling pauser(), which would create one; before the first pause the default
  // cause stays.
  if (pauser_) v.pauseCause = pauser_->cause();
  // Offered only in flow C after the end, when the end is not suppressed and the bonus is still
  // available. Session 1 can pass the last test; session 2 cannot, so there is no third segment.
  v.stage2Offer = flow == NopayFlow::c && s.phase == NopayPhase::ended &&
                  !(p_.endSuppressed && p_.endSuppressed()) && s.status &&
                  s.status->bonusAvailable && s.status->sessionNo < 2;
  return v;
}

NopayQuizStarted nopayQuizStarted(const NopayStart& start, const QString& network) {
  NopayQuizStarted q;
  if (start.country) {
    q.homeCountry = start.country->code;
    q.homeCountryName = start.country->name;
  }
  if (start.directCountry) {
    q.directCountry = start.directCountry->code;
    q.directCountryName = start.directCountry->name;
  }
  q.network = network;
  q.minutes = int(start.minutes.value_or(15));
  // No server has been measured yet, so each exit starts with a time of 0; nopayQuizMeasure
  // supplies the measured ones later.
  for (const Candidate& c : start.singles)
    q.exits.push_back({c.cid, c.country, c.countryName, 0, c.ruOpen});
  // Only the first entry is described, and only when a pair can be had; otherwise the entry fields
  // keep their defaults.
  if (start.pairAvailable && !start.entries.empty()) {
    q.entryCountry = start.entries.front().country;
    q.entryCountryName = start.entries.front().countryName;
    q.entryCity = start.entries.front().cityName;
  }
  return q;
}

NopayQuizMeasure nopayQuizMeasure(const NopayPickMeasurement& picked,
                                  const std::optional<NopayStart>& start) {
  NopayQuizMeasure m;
  for (const Candidate& c : picked.singles) {
    // An exit without a measured time stays in the list with 0 instead of being left out.
    const auto ms = picked.msByCid.find(c.cid);
    m.exits.push_back(
        {c.cid, c.country, c.countryName, ms == picked.msByCid.end() ? 0 : ms->second, c.ruOpen});
  }
  m.entryCount = int(picked.entries.size());
  m.pairAvailable = start && start->pairAvailable;
  if (start && start->country) m.homeCountry = start->country->code;
  if (!picked.entries.empty()) {
    // The pair's exit is the rank 1 exit of the first entry. If there is none, the names keep
    // their defaults.
    if (const auto first = picked.entries.front().exitByRank(1)) {
      m.pairExitName = first->countryName;
      m.pairExitCountry = first->country;
    }
  }
  return m;
}

// A coroutine of its own, holding what it needs by value: the hook that
// calls it may be dropped while it waits.
async::Task<std::optional<NopayPickPlan>> NopayBcLive::planOf(
    std::shared_ptr<NopayQuizSession> session, std::shared_ptr<NopayQuizSession::Planned> planned) {
  // Held weakly so that the wait does not keep the flag alive by itself.
  std::weak_ptr<bool> alive = alive_;
  std::optional<NopayPickPlan> plan = co_await *planned;
  // The answers are copied after the plan has arrived, and only if this object still exists; the
  // plan is returned in either case.
  if (alive.lock()) answers = session->answers;
  co_return plan;
}

async::Task<NopayStartResult> NopayBcLive::startWithQuiz(std::shared_ptr<NopayQuizSession> session,
                                                         QString attemptId, bool otherVpnAccepted) {
  // Clears the answers of an earlier run, so view does not pair them with the new start.
  answers.reset();
  // No source tells the network kind here.
  const QString network = QStringLiteral("unknown");
  // The feed may still hold the previous start, which is kept here for telling the two apart.
  const std::optional<NopayStart> old = p_.feed->start();
  // Hands the start to the quiz session once. With trial 7 left in the feed, a change that still
  // shows 7 is ignored and the first one with 8 is passed on.
  auto markFrom = [feed = p_.feed, session, network, old](bool onlyNew) {
    const auto& start = feed->start();
    if (!start || session->started) return;
    if (onlyNew && old && start->trialId == old->trialId) return;
    session->markStarted(nopayQuizStarted(*start, network));
  };
  // Connected before p_.start is called, so a start the feed announces early is not missed.
  const QMetaObject::Connection watching =
      QObject::connect(p_.feed, &NopayFeed::changed, p_.feed, [markFrom] { markFrom(true); });
  std::weak_ptr<bool> alive = alive_;
  p_.setPlanHook([this, session, markFrom](NopayPickMeasurement picked) {
    // A pick has been measured, so the feed's start is accepted here even if its id equals the old
    // one; the session needs it before waiting for the plan.
    markFrom(false);
    return planOf(session,
                  session->waitForPlan(picked, nopayQuizMeasure(picked, p_.feed->start())));
  });
  // Runs on a normal return and on an exception alike. The feed watch is removed and the session
  // ended in both cases, while the hook is cleared only if this object still exists.
  struct CleanUp {
    std::function<void()> run;
    ~CleanUp() { run(); }
  } cleanUp{[this, alive, watching, session] {
    QObject::disconnect(watching);
    if (alive.lock()) p_.setPlanHook({});
    session->end();
  }};
  auto starting = p_.start(std::move(attemptId), otherVpnAccepted);
  co_return co_await std::move(starting);
}

async::Task<std::vector<NopayQuizCountry>> NopayBcLive::countries(QString language) {
  std::vector<NopayQuizCountry> out;
  try {
    auto loading = services::MyAPI::getFullPackageList();
    const auto list = co_await loading;
    if (!list.data) co_return out;
    const std::string lang = language.toStdString();
    for (const models::VpnCountry& country : *list.data) {
      const QString flag = QString::fromStdString(country.flag).trimmed();
      // The flag text serves as the country code, so anything but two characters after trimming is
      // skipped: " de " becomes "DE", while an empty flag drops the country.
      if (flag.size() != 2) continue;
      NopayQuizCountry c;
      c.code = flag.toUpper();
      const auto name = localization::localizedCatalogName(models::catalogNames(country.names),
                                                           lang, flag.toStdString());
      c.name = name ? QString::fromStdString(*name) : app::tr("no_name");
      for (const models::VpnCity& city : country.cities())
        c.cities << QString::fromStdString(city.displayName(lang));
      out.push_back(std::move(c));
    }
  } catch (const std::exception&) {
    // A failure halfway gives an empty list, not a partial one.
    out.clear();
  }
  co_return out;
}

// The count belongs to one trial. When the current trial is another, or there is none, the full
// allowance is reported and the old count is ignored.
int NopayBcLive::customChecksLeft() const {
  if (checksTrial_ && checksTrial_ == p_.controller->state().trialId)
    return std::clamp(kCustomChecks - checksUsed_, 0, kCustomChecks);
  return kCustomChecks;
}

async::Task<NopayCheckResult> NopayBcLive::checkSite(QString text) {
  // Tested before the limit and the count, so a mistyped address costs the user no check.
  if (!NopayChecks::parseCustomAddress(text))
    co_return NopayCheckResult{false, 0, QStringLiteral("address")};
  if (customChecksLeft() < 1) co_return NopayCheckResult{false, 0, QStringLiteral("limit")};
  const auto trial = p_.controller->state().trialId;
  // The first check of another trial starts the count afresh.
  if (checksTrial_ != trial) {
    checksTrial_ = trial;
    checksUsed_ = 0;
  }
  // Counted before the wait, so overlapping calls cannot exceed the limit; a check that fails has
  // still been used up.
  ++checksUsed_;
  co_return co_await p_.checks->checkCustom(std::move(text));
}

async::Task<bool> NopayBcLive::resumeStage2() {
  // A call during a run joins it and gets the same answer, so two taps cannot extend or connect
  // twice.
  if (stage2Running_) {
    auto waiter = async::Completer<bool>::create();
    stage2Waiters_.push_back(waiter);
    co_return co_await *waiter;
  }
  stage2Running_ = true;
  std::weak_ptr<bool> alive = alive_;
  bool ok = false;
  // Any exception becomes false here, so the code below still clears the flag and answers the
  // waiters.
  try {
    auto run = runStage2();
    ok = co_await std::move(run);
  } catch (...) {
  }
  if (!alive.lock()) co_return ok;
  // The flag is cleared and the waiter list taken out before anyone is answered, so a waiter that
  // calls again starts a new run without disturbing this loop.
  stage2Running_ = false;
  ++stage2Runs_;
  lastStage2_ = ok;
  for (auto& waiter : std::exchange(stage2Waiters_, {})) waiter->complete(ok);
  co_return ok;
}

async::Task<bool> NopayBcLive::runStage2() {
  std::weak_ptr<bool> alive = alive_;
  auto refreshing = p_.controller->refreshStatus();
  // The server's word comes first: the stored state may be out of date about the phase or the
  // bonus.
  co_await std::move(refreshing);
  if (!alive.lock()) co_return false;
  const NopayState& s = p_.controller->state();
  // A trial that is already running needs no connection, so this counts as success.
  if (running(s.phase)) co_return true;
  // The bonus is requested only if not yet granted. After an earlier attempt that was granted but
  // failed to connect, this step is skipped and only the connection is tried again.
  if (s.phase == NopayPhase::ended && p_.controller->bonusWindowOpen() && s.status &&
      !s.status->bonusGranted) {
    try {
      auto extending = p_.controller->extend();
      co_await std::move(extending);
    } catch (const NopayError& e) {
      if (alive.lock()) p_.ui->error(QStringLiteral("stage2"), wireWord(e.code));
      // A NopayError is reported and ends the attempt. Other exceptions fall through, and the
      // state read below decides whether to go on.
      co_return false;
    } catch (...) {
    }
    if (!alive.lock()) co_return false;
  }
  const NopayState& now = p_.controller->state();
  if (!now.status || !now.trialId || !p_.controller->bonusWindowOpen()) co_return false;
  co_return co_await connectStage2();
}

// The order is fixed by what each step needs: a new key, the connect answer, a tunnel from its
// envelope, checks through that tunnel, then the confirmation that resumes the session.
async::Task<bool> NopayBcLive::connectStage2() {
  std::weak_ptr<bool> alive = alive_;
  // Copied, because the controller's state can change during the waits below.
  const TrialStatus status = *p_.controller->state().status;
  bool tunnelUp = false;
  try {
    const NopayTestKey key = co_await p_.keys->rotate();
    if (!alive.lock()) co_return false;
    NopayConnectRequest request;
    request.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Anything but a pair is requested as single.
    request.mode = status.mode == NopayMode::pair ? NopayMode::pair : NopayMode::single;
    if (request.mode == NopayMode::pair) {
      // A pair is named by its entry's cid and its exit's rank, a single route by the exit's cid
      // alone.
      if (status.entry) request.entryCid = status.entry->cid;
      if (status.exit) request.exitRank = status.exit->rank;
    } else if (status.exit) {
      request.cid = status.exit->cid;
    }
    request.keyId = key.keyId;
    request.publicKey = key.publicKey;
    // Counts up on every attempt, so a retry carries a different number from the one before.
    request.n = ++connectNo_;
    request.prepare = false;
    request.localDirect = status.ruDirect;
    const NopayConnect connect = co_await p_.api->connect(request);
    if (!alive.lock()) co_return false;
    const NopayTunnelOutcome out =
        co_await p_.starter->start(connect.envelope, connect.mode, std::chrono::seconds(12));
    if (!alive.lock()) co_return false;
    if (!out.ok) {
      p_.ui->error(QStringLiteral("stage2"), out.errCode.value_or(QStringLiteral("tunnel_start")));
      co_return false;
    }
    // Set as soon as the tunnel stands, so a failure in the steps after it leads to the stop at
    // the end.
    tunnelUp = true;
    if (p_.tunnelUpOn) {
      auto telling = p_.tunnelUpOn(connect);
      co_await std::move(telling);
    }
    if (!alive.lock()) co_return false;
    // The checks must know the direct country and routing of this connection before they run.
    p_.checks->configure(status.directCountry, connect.ruDirect, true);
    auto checking = p_.checks->run(NopayCheckRunKind::afterSwitch, std::chrono::seconds(3));
    const NopayCheckRun run = co_await std::move(checking);
    if (!alive.lock()) co_return false;
    NopayConfirmRequest confirm;
    // The confirmation carries the connect answer's request id, tying the tunnel time and check
    // results to that request.
    confirm.requestId = connect.requestId;
    confirm.tunnelMs = out.ms;
    confirm.checks = run.confirmChecks();
    NopayConfirm confirmed = co_await p_.api->confirm(confirm);
    if (!alive.lock()) co_return false;
    co_await p_.controller->resumeSession(std::move(confirmed));
    co_return true;
  } catch (const NopayError& e) {
    if (alive.lock()) p_.ui->error(QStringLiteral("stage2"), wireWord(e.code));
  } catch (...) {
    if (alive.lock()) p_.ui->error(QStringLiteral("stage2"), QStringLiteral("exception"));
  }
  // A tunnel with no confirmed session and no countdown must not stay up.
  if (tunnelUp && alive.lock()) {
    try {
      // A failure to stop is swallowed, so the caller still gets false and no exception.
      co_await p_.native->stopTrial();
    } catch (...) {
    }
  }
  co_return false;
}

std::optional<NopayFlow> NopayBcLive::flow() const {
  // The controller's flow wins; the feed's start fills in while the state does not name one yet.
  if (const auto f = p_.controller->state().flow) return f;
  if (const auto& start = p_.feed->start()) return start->flow;
  return std::nullopt;
}

async::Task<> NopayBcLive::pause(NopayPauseCause cause) {
  // Pausing is for flow B only; in another flow, or with no running trial, the call does nothing
  // and creates no pauser.
  if (flow() != NopayFlow::b || !running(p_.controller->state().phase)) co_return;
  co_await pauser().start(cause);
}

async::Task<> NopayBcLive::resume() {
  // Not tied to flow or phase, so a pause can be ended even after the trial has changed state.
  co_await pauser().end();
}

}  // namespace tolvan::nopay
