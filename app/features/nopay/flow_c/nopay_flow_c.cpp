/*
 * Steers a test from the tap to its second segment. A connect opens the drive page; when a guest's
 * first segment expires, showEnd() or a later card tap leads to gate(), whose choice goes on to
 * sign-in, keep or nowhere. signInForStage2() takes a snapshot before the sign-in and hands it to
 * stage2(), which resumes the test or uses a resume that already ran. A wait may outlast this
 * controller, the engine or the page, so alive_ and weak pointers are copied before it and tested
 * after it.
 */
#include "app/features/nopay/flow_c/nopay_flow_c.h"

#include <QQuickWindow>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_ended_page.h"
#include "app/features/nopay/flow_c/nopay_c_checks_page.h"
#include "app/features/nopay/flow_c/nopay_c_gate_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/utils/link_pages.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::nopay {

namespace {

// The second segment's word reaches only a window with the app's snack bar.
void snack(QQuickItem* context, const QString& key, const QString& text) {
  QQuickWindow* window = context ? context->window() : nullptr;
  if (!window || !window->contentItem() ||
      !window->contentItem()->findChild<QObject*>(QStringLiteral("appSnackBar")))
    return;
  app::SnackBars::instance().showFor(text, "nopay-snackbar-" + key, 4000);
}

}  // namespace

QString memberName(LoginAutoStart provider) {
  return provider == LoginAutoStart::apple ? QStringLiteral("apple") : QStringLiteral("google");
}

NopayFlowC::NopayFlowC(NopayEngine& engine, app::NopayHomeCallbacks callbacks)
    : NopayFlowA(engine, std::move(callbacks)) {}

NopayFlowC::~NopayFlowC() = default;

NopayBcEvents& NopayFlowC::log() {
  // Made at first use from the engine's sink, so engine_ must still be there at that call.
  if (!log_) log_ = std::make_unique<NopayBcEvents>(engine_->sink());
  return *log_;
}

// Flow A's sequence without the offer check: the engine's start checks the
// offer itself and a refusal comes back as its result.
async::Task<> NopayFlowC::startTapped(QQuickItem* context, NpTarget target) {
  if (starting_ || !engine_) co_return;
  Guard guard(alive_, starting_);
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  const QString attempt = newAttempt();
  ui().tap(target);
  // The attempt exists by now, so it has to be dropped when the page has gone.
  if (!nopayMounted(ctx)) {
    dropAttempt(attempt);
    co_return;
  }
  std::optional<Json> disclosure;
  if (NopayLiveEngine* live = nopayLiveOf(*engine)) disclosure = live->disclosureProps();
  ui().disclosureShown(disclosure);
  ui().disclosureAccepted();
  co_await run(ctx, attempt);
}

async::Task<> NopayFlowC::onConnected(QQuickItem* context, NopayStartResult) {
  // Detached because openDrive() completes when the page closes; awaiting it would hold the caller
  // for as long as the page is open.
  if (nopayMounted(context)) async::detach(openDrive(context));
  co_return;
}

async::Task<> NopayFlowC::warning(QQuickItem*, std::int64_t) {
  co_return;
}

async::Task<> NopayFlowC::openDrive(QQuickItem* context) {
  // With a page already open a second call returns at once, so there is one drive page at a time.
  if (!engine_ || driveRoute_ || !nopayMounted(context)) co_return;
  app::NavigatorState* nav = app::qelNavigator();
  if (!nav) co_return;
  std::shared_ptr<bool> alive = alive_;
  NopayCChecksActions actions;
  // Both act on the page's own context, which outlives the home page's taps.
  actions.onKeep = [this, alive](QQuickItem* page) {
    if (*alive) async::detach(keep(page));
  };
  actions.onSignIn = [this, alive](QQuickItem* page) {
    if (*alive) async::detach(signInForStage2(page));
  };
  auto pushed = nav->push(app::routes::kNopayTestDrive, nopayCChecksPage(*engine_, actions));
  // Read after the push and before the wait, while the new page is the current one.
  QPointer<QQuickItem> page = nav->currentPage();
  driveRoute_ = page;
  co_await std::move(pushed);
  // showEnd() may have cleared driveRoute_ and a newer page may have taken it, so it is reset only
  // while it still points at this page.
  if (*alive && driveRoute_ == page) driveRoute_ = nullptr;
}

async::Task<> NopayFlowC::ctaTapped(QQuickItem* context) {
  if (!engine_) co_return;
  const NopayHomeView view = engine_->view();
  if (view.stage == NopayHomeStage::returnWindow && view.bc && view.bc->stage2Offer &&
      !view.signedIn) {
    ui().tap(NpTarget::card);
    co_await gate(context);
    co_return;
  }
  co_await NopayFlowA::ctaTapped(context);
}

async::Task<> NopayFlowC::gate(QQuickItem* context) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  app::NavigatorState* nav = app::qelNavigator();
  if (!engine || !nav) co_return;
  auto showing = showNopayCGatePage(nav, *engine);
  const std::optional<NopayGateChoice> choice = co_await std::move(showing);
  if (!*alive || !engine) co_return;
  if (NopayLiveEngine* live = nopayLiveOf(*engine)) {
    // A sign-in must find the end already seen, so the second segment is what resumes.
    if (choice && nopayGateSignsIn(*choice))
      co_await live->endSeen();
    else
      async::detach(live->endSeen());
  }
  // Without a choice the route went away by itself: endSeen() has been called, and nothing else
  // follows.
  if (!*alive || !nopayMounted(ctx) || !choice) co_return;
  switch (*choice) {
    // signUp is read only when no provider is given, so among the choices it matters to email,
    // which takes the default of true.
    case NopayGateChoice::apple:
      co_await signInForStage2(ctx, LoginAutoStart::apple, false);
      break;
    case NopayGateChoice::google:
      co_await signInForStage2(ctx, LoginAutoStart::google, false);
      break;
    case NopayGateChoice::email:
      co_await signInForStage2(ctx);
      break;
    case NopayGateChoice::keep:
      co_await keep(ctx);
      break;
    case NopayGateChoice::later:
      break;
  }
}

async::Task<> NopayFlowC::signInForStage2(QQuickItem* context,
                                          std::optional<LoginAutoStart> provider, bool signUp) {
  if (!engine_) co_return;
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  ui().registerShown(NpRegisterReason::bonus);
  // The sign-in's own refresh may run the second segment before this flow
  // asks: its answer stands, with what ran before the sign-in.
  NopayLiveEngine* live = nopayLiveOf(*engine);
  // Taken before the sign-in so stage2() can compare: 0 runs here and 1 afterwards means the test
  // was already resumed, and it is not resumed twice.
  Stage2Before before{engine->view().stage == NopayHomeStage::running,
                      live ? live->bc().stage2Runs() : 0};
  if (!provider) {
    if (callbacks_.openSignIn) co_await callbacks_.openSignIn(signUp);
  } else if (callbacks_.openSignInAutoStart) {
    co_await callbacks_.openSignInAutoStart(memberName(*provider));
  }
  if (!*alive || !engine || !nopayMounted(ctx)) co_return;
  // The view decides, not the callback's return: a sign-in page closed without signing in ends
  // here.
  if (engine->view().signedIn) co_await stage2(ctx, before);
}

async::Task<> NopayFlowC::stage2(QQuickItem* context, std::optional<Stage2Before> before) {
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  NopayLiveEngine* live = engine ? nopayLiveOf(*engine) : nullptr;
  if (!live) co_return;
  // Without the snapshot, a test resumed during the sign-in would look as if it had been running
  // all along, and the drive page would not open.
  const bool wasRunning =
      before ? before->running : engine->view().stage == NopayHomeStage::running;
  bool resumed = false;
  if (before && live->bc().stage2Runs() != before->runs) {
    resumed = live->bc().lastStage2();
  } else {
    auto resuming = live->bc().resumeStage2();
    resumed = co_await std::move(resuming);
  }
  if (!*alive || !engine || !nopayMounted(ctx)) co_return;
  const NopayHomeView view = engine->view();
  if (!resumed) {
    snack(ctx, QStringLiteral("stage2_failed"), npBcTr(QStringLiteral("stage2_failed")));
    co_return;
  }
  // A resume that leaves the ladder below stage 2 brought no second segment, so nothing is
  // announced or opened.
  if (!view.bc || view.bc->ladderStage < 2) co_return;
  log().stage2Snackbar();
  const QString key = wasRunning ? QStringLiteral("c6_snack_more") : QStringLiteral("c6_snack");
  snack(ctx, key, npBcTr(key, {{"m", QString::number(view.bc->bonusMinutes)}}));
  if (!wasRunning) async::detach(openDrive(ctx));
}

async::Task<> NopayFlowC::changeCountry(QQuickItem* context) {
  if (!engine_) co_return;
  const NopayHomeView view = engine_->view();
  if (view.firstFailed() && (view.switchesUnlimited || view.switchesLeft > 0)) {
    co_await NopayFlowA::changeCountry(context);
    co_return;
  }
  const int ladder = view.bc ? view.bc->ladderStage : 1;
  // A guest on the first segment with 120 s or less goes to sign-in; at 121 s, or with the time
  // unknown, the tap opens the drive page. Without bc the ladder counts as 1.
  if (view.stage == NopayHomeStage::running && view.secondsLeft && *view.secondsLeft <= 120 &&
      ladder <= 1 && !view.signedIn) {
    ui().tap(NpTarget::bonusHint, view.secondsLeft);
    co_await signInForStage2(context);
    co_return;
  }
  ui().tap(NpTarget::card, view.secondsLeft);
  co_await openDrive(context);
}

async::Task<> NopayFlowC::showEnd(QQuickItem* context, NopayEndInfo end) {
  if (endShown_ || !engine_) co_return;
  Guard guard(alive_, endShown_);
  std::shared_ptr<bool> alive = alive_;
  QPointer<QQuickItem> ctx = context;
  QPointer<NopayEngine> engine = engine_;
  app::NavigatorState* nav = app::qelNavigator();
  if (!nav) co_return;
  // The drive page goes before the gate or the ended page is shown, and clearing driveRoute_ lets
  // stage2() open a new one.
  if (driveRoute_) {
    nav->removeRouteOf(driveRoute_.data());
    driveRoute_ = nullptr;
  }
  const NopayHomeView view = engine->view();
  if (view.bc && !view.signedIn && end.reason == QLatin1String("expired") &&
      view.bc->ladderStage <= 1 && view.bonusAvailable) {
    co_await gate(ctx);
    co_return;
  }
  auto showing = showNopayBcEndedPage(nav, *engine, std::move(end), true);
  const std::optional<QString> word = co_await std::move(showing);
  if (!*alive || !engine) co_return;
  NopayLiveEngine* live = nopayLiveOf(*engine);
  // endSeen() finishes before the resume, as in gate(). No snapshot is passed, so stage2() asks
  // for the resume itself.
  if (word == QLatin1String("bonus")) {
    if (live) co_await live->endSeen();
    if (*alive && nopayMounted(ctx)) co_await stage2(ctx);
    co_return;
  }
  if (live) async::detach(live->endSeen());
  if (!nopayMounted(ctx)) co_return;
  // A missing word equals none of these, so closing the page without one goes no further than
  // endSeen().
  if (word == QLatin1String("keep") || word == QLatin1String("card_trial"))
    co_await keep(ctx, word == QLatin1String("card_trial"));
}

}  // namespace tolvan::nopay
