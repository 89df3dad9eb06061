/*
 * Drives a free test from the home page: a tap becomes an offer check, a detached engine start
 * with the picking page shown beside it, and then a page, sheet or log event chosen by the start's
 * result. The home stage read from the engine decides what a tap on the ring or the card means.
 * Nearly every operation is a coroutine that can outlive its controller, its engine or its context
 * item, so each copies `alive_` and holds QPointers before its first wait, and checks them again
 * before it touches members or opens anything. `run` and `show` call each other for retries,
 * inside the guard that `startTapped` holds.
 */
#include "app/features/nopay/screens/nopay_flow_a.h"

#include <QQuickWindow>
#include <QUuid>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_ended_page.h"
#include "app/features/nopay/screens/nopay_last_minute.h"
#include "app/features/nopay/screens/nopay_picking_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_unavailable.h"
#include "app/features/nopay/settings/nopay_server_settings_view.h"
#include "app/utils/link_pages.h"
#include "app/utils/tv_device.h"
#include "platform/async/completer.h"
#include "platform/async/timer.h"

namespace tolvan::nopay {

namespace {

const QString& kPickingRoute = app::routes::kNopayPicking;

// Pops `page` only while it is the top route: the controller never closes a page above it.
void popIfTop(const QPointer<QQuickItem>& page) {
  // The pointer empties when the page is destroyed, so a page the user has already closed is
  // skipped, and so is one that now lies under another page.
  app::NavigatorState* nav = app::qelNavigator();
  if (page && nav && nav->currentPage() == page.data()) nav->pop();
}

// False while the view has no prices yet, so the unavailable sheet then gets no trial week.
bool trialWeek(const NopayHomeView& view) {
  return view.prices && view.prices->inputs().trialAvailable();
}

// Awaits the start, tells its end to the steps beside it, then hands over its result.
async::Task<> settleStart(async::Task<NopayStartResult> starting,
                          std::shared_ptr<NopayStartEnd> ended,
                          std::shared_ptr<async::Completer<NopayStartResult>> result) {
  // The failure is kept instead of rethrown, so that `ended->end()` runs on both paths. The
  // waiters beside the start are released before the result is handed over, whether the start
  // returned or threw. `run` then gets the exception from its own wait on the completer.
  std::exception_ptr failure;
  std::optional<NopayStartResult> r;
  try {
    r = co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  ended->end();
  if (failure) {
    result->fail(failure);
  } else {
    result->complete(std::move(*r));
  }
}

}  // namespace

// Once the start has ended, `fn` runs inside this call, so a caller must be ready for it to finish
// before `onEnd` returns.
void NopayStartEnd::onEnd(std::function<void()> fn) {
  if (ended_) {
    fn();
    return;
  }
  waiting_.push_back(std::move(fn));
}

void NopayStartEnd::end() {
  // The flag is set before the waiters run, so a second `end` does nothing, and a waiter that
  // calls `onEnd` gets its function run at once. The list is swapped out first, so nothing can
  // change it while it is being walked.
  if (std::exchange(ended_, true)) return;
  for (auto& fn : std::exchange(waiting_, {})) fn();
}

// Two ways to be gone are covered: a deleted item empties the pointer, and an item taken out of
// its scene has no window. An answer holds only until the next wait, so callers ask again after
// each one.
bool nopayMounted(const QPointer<QQuickItem>& context) {
  return context && context->window() != nullptr;
}

// The keep flow's host is built from the member `callbacks_`, because the parameter has been moved
// from by then. This relies on `callbacks_` being declared before `keepFlow_` in the class.
NopayFlowA::NopayFlowA(NopayEngine& engine, app::NopayHomeCallbacks callbacks)
    : engine_(&engine),
      callbacks_(std::move(callbacks)),
      keepFlow_(engine, NopayKeepHost{callbacks_.addNewServer, callbacks_.resetAndReload,
                                      callbacks_.ownVpnCount, callbacks_.connectOwn}) {}

// Dereferences `engine_`, so callers must know that the engine is still there. After a wait that
// means checking `alive` first, then the engine.
NopayUiEvents& NopayFlowA::ui() const {
  return nopayUiOf(*engine_);
}

// Without a live engine no attempt is begun, and `dropAttempt` does nothing in the same case, so
// callers can pair the two without asking which engine they have.
QString NopayFlowA::newAttempt() {
  NopayLiveEngine* live = nopayLiveOf(*engine_);
  if (!live) return {};
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  live->beginAttempt(id);
  return id;
}

void NopayFlowA::dropAttempt(const QString& attemptId) {
  if (NopayLiveEngine* live = nopayLiveOf(*engine_)) live->dropAttempt(attemptId);
}

// The id is taken by value so that the coroutine owns it for as long as the start takes. If the
// engine is already gone the answer is `busy`, and nothing is dereferenced.
async::Task<NopayStartResult> NopayFlowA::startEngine(QString attemptId, bool otherVpnAccepted) {
  QPointer<NopayEngine> engine = engine_;
  if (!engine) co_return NopayStartResult::of(NopayStartResultKind::busy);
  co_return co_await engine->start(std::move(attemptId), otherVpnAccepted);
}

async::Task<NopayStartResult> NopayFlowA::beginStart(QString attemptId, bool otherVpnAccepted) {
  return startEngine(std::move(attemptId), otherVpnAccepted);
}

// Flow A has nothing to ask, so the page may follow at once. An override can wait here while the
// start is already under way, and learns through the second argument when that start ends.
async::Task<bool> NopayFlowA::beforePicking(QQuickItem*, std::shared_ptr<NopayStartEnd>) {
  co_return true;
}

async::Task<> NopayFlowA::startTapped(QQuickItem* context, NpTarget target) {
  // `starting_` stays set until the whole sequence is over, its result sheets and their retries
  // included. A second tap in that time returns here, before it begins an attempt or logs
  // anything.
  if (starting_ || !engine_) co_return;
  Guard guard(alive_, starting_);
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  // The attempt is begun before the tap is reported. From here on, a way out that does not reach
  // `run` drops the attempt again, as long as the controller still lives.
  const QString attempt = newAttempt();
  ui().tap(target);
  if (!nopayMounted(ctx)) {
    dropAttempt(attempt);
    co_return;
  }
  // An empty answer means that the offer stands and the start may go on. A result is a refusal,
  // shown through the same `show` as a failed start, without the engine having been asked to
  // start.
  auto checking = engine->ensureOffer();
  const std::optional<NopayStartResult> refused = co_await std::move(checking);
  if (!*alive || !engine) co_return;
  if (refused) {
    if (nopayMounted(ctx)) co_await show(ctx, attempt, *refused);
    // `show` may have waited on a sheet for a long time, so `alive` is read again before a member
    // function is called.
    if (*alive) dropAttempt(attempt);
    co_return;
  }
  if (!nopayMounted(ctx)) {
    dropAttempt(attempt);
    co_return;
  }
  logDisclosure();
  co_await run(ctx, attempt);
}

void NopayFlowA::logDisclosure() {
  std::optional<Json> disclosure;
  // The properties exist only with a live engine; otherwise the shown event goes out without any.
  // `startTapped` calls this after the offer check has passed and before `run`, so a refused offer
  // logs no disclosure.
  if (NopayLiveEngine* live = nopayLiveOf(*engine_)) disclosure = live->disclosureProps();
  ui().disclosureShown(disclosure);
  ui().disclosureAccepted();
}

async::Task<> NopayFlowA::run(QQuickItem* context, QString attemptId, bool otherVpnAccepted) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  // Started before the picking page, so the page follows a pick under way.
  auto ended = std::make_shared<NopayStartEnd>();
  // The completer is shared by this run and the detached `settleStart`. If this run returns early,
  // the other side still has a valid place to put its result.
  auto result = async::Completer<NopayStartResult>::create();
  async::detach(settleStart(beginStart(attemptId, otherVpnAccepted), ended, result));
  // Waited for while the start is already running, so time spent here does not delay the engine.
  auto asking = beforePicking(ctx, ended);
  const bool picking = co_await std::move(asking);
  if (!*alive || !engine) co_return;
  QPointer<QQuickItem> pushed;
  if (picking && showsPicking() && nopayMounted(ctx)) {
    if (app::NavigatorState* nav = app::qelNavigator()) {
      async::detach(nav->push(kPickingRoute, nopayPickingPage(*engine)));
      // Read straight after the push, with no wait between, so that it names the page just pushed
      // and not one opened later. `pushed` belongs to this run, while `pickingPage_` is what
      // `reopenPicking` checks and replaces.
      pushed = nav->currentPage();
      pickingPage_ = pushed;
    }
  }
  const NopayStartResult started = co_await *result;
  // Needs only the local pointer, so the page is closed even when the controller has been replaced
  // in the meantime.
  popIfTop(pushed);
  if (*alive) {
    // The two pointers differ when the user minimized the first page and `reopenPicking` pushed
    // another. That second page has to go as well, or it would stay open over a pick that has
    // ended.
    if (pickingPage_ && pickingPage_ != pushed) popIfTop(pickingPage_);
    pickingPage_ = nullptr;
  }
  if (!*alive || !nopayMounted(ctx)) co_return;
  co_await show(ctx, std::move(attemptId), started, otherVpnAccepted);
}

async::Task<> NopayFlowA::show(QQuickItem* context, QString attemptId, NopayStartResult result,
                               bool otherVpnAccepted) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  if (!engine) co_return;
  // The cases that return deal with their result completely; only `refused` goes on below the
  // switch. A retry from the permission, system extension or other-VPN prompt runs the same
  // attempt again, while a retry from the refusal sheet at the end begins a new one.
  switch (result.kind) {
    case NopayStartResultKind::connected:
      co_await onConnected(ctx, result);
      co_return;
    case NopayStartResultKind::pickFailed:
      ui().screen(NpScreen::a10);
      co_return;
    case NopayStartResultKind::permissionDenied: {
      NopaySnackbars::permissionDenied(ctx, ui());
      auto asking = NopayDialogs::permission(ctx, ui());
      const bool again = co_await std::move(asking);
      // A second try keeps the caller's `otherVpnAccepted`, so a user who has already accepted the
      // other VPN is not asked about it again because of a permission prompt.
      if (again && *alive && nopayMounted(ctx)) co_await run(ctx, attemptId, otherVpnAccepted);
      co_return;
    }
    case NopayStartResultKind::sysextApproval: {
      auto asking = NopayDialogs::sysext(ctx, ui(), NopaySysextIssue::approval);
      const bool again = co_await std::move(asking);
      if (again && *alive && nopayMounted(ctx)) co_await run(ctx, attemptId, otherVpnAccepted);
      co_return;
    }
    case NopayStartResultKind::sysextLocation: {
      auto asking = NopayDialogs::sysext(ctx, ui(), NopaySysextIssue::location);
      co_await std::move(asking);
      co_return;
    }
    case NopayStartResultKind::cancelled:
      co_return;
    case NopayStartResultKind::otherVpn: {
      auto asking = showNopayUnavailable(ctx, *engine, NopayUnavailableKind::otherVpn);
      const NopayUnavailableAction action = co_await std::move(asking);
      // The user's word that the other VPN may stay: same attempt, accepted.
      if (action == NopayUnavailableAction::retry && *alive && nopayMounted(ctx))
        co_await run(ctx, attemptId, true);
      co_return;
    }
    case NopayStartResultKind::unreachable:
      ui().screen(NpScreen::a13, QStringLiteral("api_unreachable"));
      ui().unavailable(NpUnavailable::apiUnreachable);
      co_return;
    case NopayStartResultKind::busy:
      ui().error(QStringLiteral("start"), QStringLiteral("already_running"));
      co_return;
    case NopayStartResultKind::refused:
      break;
  }
  const NopayHomeView view = engine->view();
  // Being offline takes precedence over whatever error the refusal carries: it is logged as a
  // screen and no sheet opens.
  if (view.stage == NopayHomeStage::offline) {
    ui().screen(NpScreen::a13, QStringLiteral("offline"));
    ui().unavailable(NpUnavailable::offline);
    co_return;
  }
  const std::optional<NopayUnavailableKind> kind =
      result.error ? nopayUnavailableFor(*result.error) : std::nullopt;
  // Reached when the refusal has no error, or one that maps to no sheet of its own. A missing
  // error is logged as "none", is not quiet, and so opens the `later` sheet. An error whose action
  // is `hideCard` or `stopForExistingService` is logged only.
  if (!kind) {
    ui().error(QStringLiteral("start"), QStringLiteral("refused"),
               result.error ? wireWord(result.error->code) : QStringLiteral("none"));
    const bool quiet = result.error && (result.error->action() == NopayErrorAction::hideCard ||
                                        result.error->action() ==
                                            NopayErrorAction::stopForExistingService);
    if (!quiet) {
      auto asking = showNopayUnavailable(ctx, *engine, NopayUnavailableKind::later);
      co_await std::move(asking);
    }
    co_return;
  }
  auto asking = showNopayUnavailable(ctx, *engine, *kind, trialWeek(view));
  const NopayUnavailableAction action = co_await std::move(asking);
  if (!*alive || !nopayMounted(ctx)) co_return;
  switch (action) {
    case NopayUnavailableAction::signin:
      ui().tap(NpTarget::sheetLogin);
      // The argument picks the form: false opens sign-in, true sign-up. The callback may be unset,
      // and then only the tap is logged.
      if (callbacks_.openSignIn) co_await callbacks_.openSignIn(false);
      break;
    case NopayUnavailableAction::signup:
      ui().tap(NpTarget::sheetSignup);
      if (callbacks_.openSignIn) co_await callbacks_.openSignIn(true);
      break;
    case NopayUnavailableAction::retry:
      co_await run(ctx, newAttempt());
      break;
    case NopayUnavailableAction::dismissed:
      break;
  }
}

async::Task<> NopayFlowA::onConnected(QQuickItem* context, NopayStartResult result) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  ui().screen(result.pair ? NpScreen::a4b : NpScreen::a4);
  if (!result.pair) co_return;
  // The snackbar for a pair comes a second after the screen event. Controller, engine and item can
  // all go in that second, so all three are checked, and `entryAtHome` is read from a fresh view.
  co_await async::delay(std::chrono::seconds(1));
  if (!*alive || !engine_ || !nopayMounted(ctx)) co_return;
  NopaySnackbars::pairConnected(ctx, ui(), engine_->view().entryAtHome);
}

// Callers make sure that `engine_` is set. The tap is logged here only when the offer is asked for
// again; otherwise `startTapped` logs it with the same `retry` target, so one tap gives one event.
async::Task<> NopayFlowA::retryFailed(QQuickItem* context) {
  QPointer<QQuickItem> ctx = context;
  NopayLiveEngine* live = nopayLiveOf(*engine_);
  // The offer itself never came: asking again is the retry, not a start
  // the user did not ask for.
  if (live && live->offerUnreached()) {
    ui().tap(NpTarget::retry);
    co_await live->offerAvailable();
    co_return;
  }
  // The marks of the earlier failure are cleared before the new start, even if the item has left
  // its window and no start follows.
  if (live) live->clearFailureMarks();
  if (nopayMounted(ctx)) co_await startTapped(ctx, NpTarget::retry);
}

async::Task<> NopayFlowA::ringTapped(QQuickItem* context) {
  if (!engine_) co_return;
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  // The stage is a snapshot from the moment of the tap. Stages that lead to `startTapped` or
  // `retryFailed` log no tap here, because those log their own.
  const NopayHomeView view = engine->view();
  switch (view.stage) {
    case NopayHomeStage::offer:
      co_await startTapped(ctx, NpTarget::ring);
      break;
    case NopayHomeStage::picking:
      ui().tap(NpTarget::ring);
      reopenPicking(ctx);
      break;
    case NopayHomeStage::running: {
      ui().tap(NpTarget::ring, view.secondsLeft);
      auto asking = NopayDialogs::stopVpn(ctx, ui());
      const bool stop = co_await std::move(asking);
      if (!stop || !*alive || !engine) break;
      // The view is read again because the countdown goes on behind the dialog. With 300 seconds
      // left at the tap and ten spent on the question, the tap is logged with 300 and the stop
      // with about 290.
      ui().stopTapped(engine->view().secondsLeft);
      co_await engine->turnOff();
      break;
    }
    case NopayHomeStage::vpnOff:
      ui().tap(NpTarget::ring, view.secondsLeft);
      co_await turnOn(ctx);
      break;
    case NopayHomeStage::failed:
    case NopayHomeStage::offline:
    case NopayHomeStage::apiDown:
      co_await retryFailed(ctx);
      break;
    case NopayHomeStage::hidden:
    case NopayHomeStage::returnWindow:
      break;
  }
}

// Differs from the ring in three stages: a running test is kept instead of stopped, the return
// window also leads to `keep`, and a pick under way is left alone.
async::Task<> NopayFlowA::ctaTapped(QQuickItem* context) {
  if (!engine_) co_return;
  QPointer<QQuickItem> ctx = context;
  const NopayHomeView view = engine_->view();
  switch (view.stage) {
    case NopayHomeStage::offer:
      co_await startTapped(ctx);
      break;
    case NopayHomeStage::running:
    case NopayHomeStage::returnWindow:
      co_await keep(ctx);
      break;
    case NopayHomeStage::vpnOff:
      ui().tap(NpTarget::card, view.secondsLeft);
      co_await turnOn(ctx);
      break;
    case NopayHomeStage::failed:
    case NopayHomeStage::offline:
    case NopayHomeStage::apiDown:
      co_await retryFailed(ctx);
      break;
    case NopayHomeStage::hidden:
    case NopayHomeStage::picking:
      break;
  }
}

async::Task<> NopayFlowA::rowTapped(QQuickItem* context) {
  if (!engine_) co_return;
  ui().tap(NpTarget::trialRow);
  if (engine_->view().stage == NopayHomeStage::picking) reopenPicking(context);
}

async::Task<> NopayFlowA::gearTapped(QQuickItem* context) {
  if (!engine_) co_return;
  ui().tap(NpTarget::trialRowGear);
  if (!nopayMounted(context)) co_return;
  app::NavigatorState* nav = app::qelNavigator();
  if (!nav) co_return;
  auto pushed = nav->push(app::routes::kNopayServerSettings, nopayServerSettingsPage(*engine_));
  co_await std::move(pushed);
}

void NopayFlowA::reopenPicking(QQuickItem* context) {
  // A set `pickingPage_` means that a picking page still exists, so no second one is stacked.
  // Closing the page destroys the item and empties the pointer, which allows the next tap to open
  // it again.
  if (!engine_ || !showsPicking() || pickingPage_ || !nopayMounted(context)) return;
  app::NavigatorState* nav = app::qelNavigator();
  if (!nav) return;
  async::detach(nav->push(kPickingRoute, nopayPickingPage(*engine_)));
  pickingPage_ = nav->currentPage();
}

// Needs a live `engine_` on entry, which both callers check. A failure without a system extension
// issue opens the `later` sheet. With an issue, its dialog can lead to one more try, whose answer
// opens nothing further.
async::Task<> NopayFlowA::turnOn(QQuickItem* context) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  const bool on = co_await engine->turnOn();
  if (on || !*alive || !engine || !nopayMounted(ctx)) co_return;
  NopayLiveEngine* live = nopayLiveOf(*engine);
  const std::optional<NopaySysextIssue> issue = live ? live->sysextIssue() : std::nullopt;
  if (!issue) {
    auto asking = showNopayUnavailable(ctx, *engine, NopayUnavailableKind::later);
    co_await std::move(asking);
    co_return;
  }
  auto asking = NopayDialogs::sysext(ctx, ui(), *issue);
  const bool again = co_await std::move(asking);
  if (again && *alive && engine && nopayMounted(ctx)) co_await engine->turnOn();
}

async::Task<> NopayFlowA::changeCountry(QQuickItem* context) {
  if (!engine_) co_return;
  const NopayHomeView view = engine_->view();
  // In the offer stage the same link can stand for a blocked system setting. The permission hint
  // is checked before the system extension, so with both set the permission settings open. In
  // other stages the link changes the country.
  if (view.permissionHint && view.stage == NopayHomeStage::offer) {
    ui().error(QStringLiteral("permission"), QStringLiteral("os_denied"),
               QStringLiteral("card_open_settings"));
    co_await NopaySystemPages::openVpnPermissionSettings();
    co_return;
  }
  if (view.sysext && view.stage == NopayHomeStage::offer) {
    ui().error(QStringLiteral("sysext"), QStringLiteral("sysext_") + *view.sysext,
               QStringLiteral("card_open_settings"));
    co_await NopaySystemPages::openSysextSettings();
    co_return;
  }
  ui().tap(NpTarget::changeCountryLink);
  co_await openNopayChangeLocation(context, *engine_);
}

async::Task<> NopayFlowA::keep(QQuickItem* context, bool preferTrial, NpRegisterReason reason) {
  if (!engine_) co_return;
  const NopayHomeView view = engine_->view();
  // A signed-in user goes to the keep flow on every device, and so does a signed-out one away from
  // a TV. Only a signed-out user on a TV is sent to sign-in, where `preferTrial` and `reason` play
  // no part.
  if (view.signedIn || !services::TvDevice::isTv()) {
    co_await keepFlow_.keep(context, preferTrial, reason);
    co_return;
  }
  ui().tap(NpTarget::keep, view.secondsLeft);
  if (callbacks_.openSignIn) co_await callbacks_.openSignIn(false);
}

async::Task<> NopayFlowA::signIn(QQuickItem* context) {
  co_await keepFlow_.signInForBonus(context);
}

async::Task<> NopayFlowA::warning(QQuickItem* context, std::int64_t secondsLeft) {
  // A warning at 61 seconds is ignored, one at 60 opens the sheet. The flag stays set through the
  // keep or sign-in that follows, so further warnings cannot put a second sheet on top of it.
  if (secondsLeft > 60 || lastMinuteOpen_ || !engine_) co_return;
  Guard guard(alive_, lastMinuteOpen_);
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  auto asking = showNopayLastMinute(ctx, *engine_);
  const NopayLastMinuteChoice choice = co_await std::move(asking);
  if (!*alive || !nopayMounted(ctx)) co_return;
  switch (choice) {
    case NopayLastMinuteChoice::keep:
      co_await keep(ctx);
      break;
    case NopayLastMinuteChoice::signin:
      ui().tap(NpTarget::bonusHint);
      co_await signIn(ctx);
      break;
    case NopayLastMinuteChoice::later:
      ui().tap(NpTarget::later);
      break;
  }
}

async::Task<> NopayFlowA::showEnd(QQuickItem* context, NopayEndInfo end) {
  if (endShown_ || !engine_) co_return;
  Guard guard(alive_, endShown_);
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  app::NavigatorState* nav = app::qelNavigator();
  // The guard clears `endShown_` on this way out too, so a call made before the navigator exists
  // does not use up the end page.
  if (!nav) co_return;
  auto showing = showNopayEndedPage(nav, *engine, std::move(end));
  const std::optional<NpEndAction> action = co_await std::move(showing);
  if (!*alive || !engine) co_return;
  // The end counts as seen however the page was closed, even without an action or with the home
  // item gone. It is detached so that the user's choice does not wait for it.
  if (NopayLiveEngine* live = nopayLiveOf(*engine)) async::detach(live->endSeen());
  if (!nopayMounted(ctx) || !action) co_return;
  switch (*action) {
    case NpEndAction::keep:
      co_await keep(ctx);
      break;
    case NpEndAction::cardTrial:
      co_await keep(ctx, true);
      break;
    case NpEndAction::bonus:
      co_await signIn(ctx);
      break;
    case NpEndAction::later:
      break;
  }
}

}  // namespace tolvan::nopay
