/*
 * Runs a start with a quiz beside the server measurement, then reports how the connection differs
 * from the plan the quiz gave. startTapped() drives the start; beginStart() creates the quiz
 * session, beforePicking() shows the page and waits for its answers, and onConnected() compares
 * the session's plan with the result. keep() and signIn() wrap flow A's versions in paused(),
 * which halts the test while they run. Controller, engine and page can each vanish during a wait,
 * so the coroutines hold guarded copies and check them after resuming.
 */
#include "app/features/nopay/flow_b/nopay_flow_b.h"

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/flow_b/quiz_page.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_ended_page.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "platform/async/completer.h"
#include "platform/async/timer.h"

namespace tolvan::nopay {

namespace {

// The walk starts at the item itself, so an item counts as within itself; a null item is within
// nothing.
bool within(const QQuickItem* item, const QQuickItem* ancestor) {
  for (; item; item = item->parentItem())
    if (item == ancestor) return true;
  return false;
}

// Whichever comes first: the start record for the quiz (true) or none.
async::Task<> whenStarted(std::shared_ptr<NopayQuizSession::Started> started,
                          std::shared_ptr<async::Completer<bool>> first) {
  const std::optional<NopayQuizStarted> record = co_await *started;
  first->complete(record.has_value());
}

}  // namespace

bool nopayQuizMayOpen(QQuickItem* context) {
  app::NavigatorState* nav = app::qelNavigator();
  if (!context || !nav) return true;
  if (within(context, nav->currentPage())) return true;
  // Inside the navigator but below its top route: another page covers it.
  return !within(context, nav->host());
}

NopayFlowB::NopayFlowB(NopayEngine& engine, app::NopayHomeCallbacks callbacks)
    : NopayFlowA(engine, std::move(callbacks)) {
  // The keep flow lives inside this controller, so `this` outlives its sheet.
  keepFlow_.signinCopy = [this] { return b9(); };
}

NopayFlowB::~NopayFlowB() = default;

// Built on first use from the engine's sink, so engine_ must be set when this is first called.
NopayBcEvents& NopayFlowB::log() {
  if (!log_) log_ = std::make_unique<NopayBcEvents>(engine_->sink());
  return *log_;
}

NopaySigninCopy NopayFlowB::b9() {
  log().screen(QStringLiteral("B9"));
  const std::int64_t left = engine_->view().secondsLeft.value_or(0);
  return {npBcTr(QStringLiteral("b9_text")),
          npBcTr(QStringLiteral("b9_chip"), {{QStringLiteral("time"), npCountdown(left)}})};
}

async::Task<> NopayFlowB::startTapped(QQuickItem* context, NpTarget target) {
  if (starting_ || !engine_) co_return;
  Guard guard(alive_, starting_);
  // The session belongs to this start alone.
  struct ClearQuiz {
    NopayFlowB* self;
    std::shared_ptr<bool> alive;
    // Runs on each way out of startTapped(), early returns and exceptions included. The controller
    // may be gone by then, so the shared flag is read before quiz_ is touched through self.
    ~ClearQuiz() {
      if (*alive) self->quiz_.reset();
    }
  } clearQuiz{this, alive_};
  QPointer<QQuickItem> ctx = context;
  const QString attempt = newAttempt();
  ui().tap(target);
  // The engine's start checks the offer itself: a refusal comes back as its result.
  if (!nopayMounted(ctx)) {
    dropAttempt(attempt);
    co_return;
  }
  logDisclosure();
  auto running = run(ctx, attempt);
  co_await std::move(running);
}

async::Task<NopayStartResult> NopayFlowB::beginStart(QString attemptId, bool otherVpnAccepted) {
  NopayLiveEngine* live = engine_ ? nopayLiveOf(*engine_) : nullptr;
  // Without a live engine there is no quiz. The empty quiz_ lets beforePicking() return true at
  // once and leaves onConnected() without a plan to compare.
  if (!live) {
    quiz_.reset();
    return startEngine(std::move(attemptId), otherVpnAccepted);
  }
  quiz_ = std::make_shared<NopayQuizSession>();
  return live->bc().startWithQuiz(quiz_, std::move(attemptId), otherVpnAccepted);
}

async::Task<bool> NopayFlowB::beforePicking(QQuickItem* context,
                                            std::shared_ptr<NopayStartEnd> started) {
  if (!quiz_) co_return true;
  // The local copy keeps the session alive through the waits below, even if quiz_ is reset
  // meanwhile.
  std::shared_ptr<NopayQuizSession> session = quiz_;
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  auto first = async::Completer<bool>::create();
  async::detach(whenStarted(session->startedSignal(), first));
  // A start that ends before its record arrives would leave the wait below hanging; this completes
  // it with false.
  started->onEnd([first] { first->complete(false); });
  const bool record = co_await *first;
  if (!record || !*alive || !engine || !nopayMounted(ctx)) co_return false;

  if (!nopayQuizMayOpen(ctx)) {
    // The quiz cannot be shown over another page, but the pick still needs a plan. All questions
    // from index 0 on count as skipped, and the plan made from that is submitted as if the user
    // had answered.
    log().quizSkipped(0);
    const bool entryHome = session->started && session->started->entryHome();
    session->answers = nopaySkippedAnswers(NopayQuizAnswers{}, 0, entryHome);
    session->submit(nopaySkipPlan(*session->answers, session->measure));
    co_return true;
  }
  QPointer<app::NavigatorState> nav = app::qelNavigator();
  if (!nav) co_return false;
  auto showing = showNopayQuizPage(nav, *engine, session);
  const QPointer<QQuickItem> page = nav->currentPage();
  // A start that ends under the quiz takes the quiz away with it.
  started->onEnd([nav, page, session] {
    if (!nav || !page) return;
    // The session is cancelled just when the route was really removed; a quiz that has already
    // closed keeps its outcome.
    if (nav->removeRouteOf(page.data())) session->cancel();
  });
  const std::optional<bool> answered = co_await std::move(showing);
  // A page closed without a value counts as not handed over, the same as an explicit false.
  const bool handedOver = answered.value_or(false);
  if (!handedOver) {
    // The pick would otherwise wait on for a plan that no page will give.
    session->cancel();
    if (engine)
      if (NopayLiveEngine* live = nopayLiveOf(*engine)) live->cancelPick();
  }
  co_return handedOver;
}

async::Task<> NopayFlowB::onConnected(QQuickItem* context, NopayStartResult result) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  if (!engine_) co_return;
  const std::optional<NopayPickPlan> plan = quiz_ ? quiz_->plan : std::nullopt;
  const bool wantedPair = plan && plan->pair;
  const QString wantedCountry =
      plan && plan->exitCountry ? plan->exitCountry->toUpper() : QString();
  const QString wantedName = plan ? plan->exitName : QString();
  const NopayHomeView view = engine_->view();
  const NopayPlace exit = view.exitPlace;
  // Needs both the wanted and the actual country, so an unknown exit place does not count as
  // moved. Codes are compared in upper case: wanted "DE" against exit "nl" gives "DE" and "NL",
  // which is a move.
  const bool moved = !wantedCountry.isEmpty() && !wantedName.isEmpty() &&
                     !exit.countryCode.isEmpty() && exit.countryCode.toUpper() != wantedCountry;
  enum class Snack { none, pairFailed, exitChanged, pairConnected };
  Snack snack = Snack::none;
  // For a single connection a missing pair outranks a changed exit, and its snackbar names the
  // wanted country too if that changed. For a pair a changed exit comes first; a pair that was
  // asked for needs no message, and one that was not is announced.
  if (!result.pair) {
    snack = wantedPair ? Snack::pairFailed : moved ? Snack::exitChanged : Snack::none;
  } else {
    snack = moved ? Snack::exitChanged : wantedPair ? Snack::none : Snack::pairConnected;
  }
  if (snack == Snack::none) co_return;
  // Plan and view were copied before this delay, so the snackbar describes the connection as it
  // was made, even if the session is cleared meanwhile.
  co_await async::delay(std::chrono::seconds(1));
  if (!*alive || !engine_ || !nopayMounted(ctx)) co_return;
  switch (snack) {
    case Snack::pairFailed:
      NopaySnackbars::pairFailedSingle(ctx, ui(), exit.countryName, view.entryAtHome,
                                       moved ? std::optional<QString>(wantedName) : std::nullopt);
      break;
    case Snack::exitChanged:
      NopaySnackbars::exitChanged(ctx, ui(), exit.countryName, wantedName);
      break;
    case Snack::pairConnected:
      NopaySnackbars::pairConnected(ctx, ui(), view.entryAtHome);
      break;
    case Snack::none:
      break;
  }
}

// Overrides the time warning with nothing, so flow B shows none here.
async::Task<> NopayFlowB::warning(QQuickItem*, std::int64_t) {
  co_return;
}

async::Task<> NopayFlowB::paused(NopayPauseCause cause, std::function<async::Task<>()> action) {
  NopayLiveEngine* live = engine_ ? nopayLiveOf(*engine_) : nullptr;
  if (!live || engine_->view().stage != NopayHomeStage::running) {
    co_await action();
    co_return;
  }
  // Engine and depth are held locally because the controller may be replaced while the action
  // runs; nothing after the first wait reads a member.
  QPointer<NopayEngine> engine = engine_;
  std::shared_ptr<int> depth = pauseDepth_;
  // Scopes can nest. If signIn() runs inside keep(), the depth goes 0 to 1 with a pause, 1 to 2
  // without one, back to 1 without a resume, and to 0 with it.
  if ((*depth)++ == 0) co_await live->bc().pause(cause);
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    // The failure is stored and rethrown at the end because C++ does not allow co_await inside a
    // catch block, and the resume has to be sent even when the action throws.
    failure = std::current_exception();
  }
  if (--*depth == 0 && engine) {
    if (NopayLiveEngine* still = nopayLiveOf(*engine)) co_await still->bc().resume();
  }
  if (failure) std::rethrow_exception(failure);
}

async::Task<> NopayFlowB::keep(QQuickItem* context, bool preferTrial, NpRegisterReason reason) {
  if (!engine_) co_return;
  const NopayPauseCause cause =
      engine_->view().signedIn ? NopayPauseCause::checkout : NopayPauseCause::signin;
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  // The captures live in this closure. paused() takes it by value, which keeps it alive in that
  // coroutine's frame until the action has finished.
  std::function<async::Task<>()> action = [this, alive, ctx, preferTrial,
                                           reason]() -> async::Task<> {
    // The pause is awaited before the action runs, so the controller may already be gone here.
    if (*alive) co_await NopayFlowA::keep(ctx, preferTrial, reason);
  };
  auto pausing = paused(cause, std::move(action));
  co_await std::move(pausing);
}

async::Task<> NopayFlowB::signIn(QQuickItem* context) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  std::function<async::Task<>()> action = [this, alive, ctx]() -> async::Task<> {
    if (*alive) co_await NopayFlowA::signIn(ctx);
  };
  auto pausing = paused(NopayPauseCause::signin, std::move(action));
  co_await std::move(pausing);
}

async::Task<> NopayFlowB::showEnd(QQuickItem* context, NopayEndInfo end) {
  if (endShown_ || !engine_) co_return;
  Guard guard(alive_, endShown_);
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  app::NavigatorState* nav = app::qelNavigator();
  if (!nav) co_return;
  auto showing = showNopayBcEndedPage(nav, *engine, std::move(end), false);
  const std::optional<QString> answer = co_await std::move(showing);
  if (!*alive || !engine) co_return;
  // Sent before the checks on context and answer, so the end is marked as seen even if the user
  // just closes the page or the home screen is gone. It is detached, so the keep flow does not
  // wait for it.
  if (NopayLiveEngine* live = nopayLiveOf(*engine)) async::detach(live->endSeen());
  if (!nopayMounted(ctx) || !answer) co_return;
  // Both answers lead to keep(); "card_trial" additionally sets preferTrial.
  if (*answer == QLatin1String("keep") || *answer == QLatin1String("card_trial"))
    co_await keep(ctx, *answer == QLatin1String("card_trial"));
}

}  // namespace tolvan::nopay
