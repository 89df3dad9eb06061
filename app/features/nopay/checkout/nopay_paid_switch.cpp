// The end of a purchase that followed a free test: the checkout's result,
// the hand-over from the test's tunnel to the bought VPN, and the split
// intent that tells the backend the user's direct-routing choice.

#include <QDateTime>

#include "app/features/nopay/checkout/nopay_after_payment.h"
#include "app/features/nopay/checkout/nopay_keep_flow.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/services/my_api.h"

namespace tolvan::nopay {

bool nopayMounted(const QPointer<QQuickItem>& context);

using services::MyAPI;
using services::ScopePtr;

// The purchase is recognised by counting: ownBefore must be the number of own VPNs taken before
// the checkout opened, and it is compared with the count after the reload. With 1 before and 2
// after, a purchase happened; with 1 and 1, the user merely came back and the result stays
// "returned".
async::Task<> NopayKeepFlow::afterCheckout(QPointer<QQuickItem> context,
                                           std::optional<NopayOrderPlan> plan, ScopePtr scope,
                                           int ownBefore, bool homeDirect) {
  requireCurrent(scope);
  if (guest()) {
    ui().checkoutResult(QStringLiteral("returned"), QStringLiteral("external"));
    co_return;
  }
  if (host_.resetAndReload) co_await host_.resetAndReload();
  // Checked a second time because the account can change while the reload is awaited.
  requireCurrent(scope);
  const bool grew = host_.ownVpnCount && ownBefore < host_.ownVpnCount();
  QString result = QStringLiteral("returned");
  if (grew) {
    // The order decides: a chosen trial wins over the rest, and coming from the keep page counts
    // as "paid" even when a one-time flag is set. "one_time" needs fromKeep false and at least one
    // of the two flags true.
    if (NopayCheckoutBridge::trialChosen)
      result = QStringLiteral("card_trial");
    else if (entry_.fromKeep || (!entry_.oneTime && !NopayCheckoutBridge::oneTime))
      result = QStringLiteral("paid");
    else
      result = QStringLiteral("one_time");
  }
  ui().checkoutResult(result, QStringLiteral("external"));
  // The result above is reported even if the page has gone; the switch itself also needs a mounted
  // page.
  if (grew && nopayMounted(context))
    co_await switchToPaid(context, std::move(plan), homeDirect, scope);
}

// Hands over from the test to the bought VPN, at most once per flow. Everything after an await
// must look at the alive flag first, since the flow may have been destroyed in the meantime.
async::Task<> NopayKeepFlow::switchToPaid(QQuickItem* contextItem,
                                          std::optional<NopayOrderPlan> plan, bool homeDirect,
                                          ScopePtr accountScope) {
  QPointer<QQuickItem> context = contextItem;
  if (!engine_) co_return;
  std::shared_ptr<bool> alive = alive_;
  QPointer<NopayEngine> engine = engine_;
  NopayLiveEngine* live = nopayLiveOf(*engine_);
  // The caller gave no scope and the flow's own one belongs to a session that has ended. Nothing
  // is switched then: the stale scope's split is dropped, the error is reported and the lists are
  // reloaded for the present account.
  if (!accountScope && scope_ && !scope_->isCurrentNativeSession()) {
    const ScopePtr stale = std::exchange(scope_, nullptr);
    checkoutOpened_ = false;
    dropSplitOf(stale);
    ui().error(QStringLiteral("checkout"), QStringLiteral("account_changed"),
               QStringLiteral("switch_to_paid"));
    if (live) co_await live->ownVpnFound();
    if (*alive && host_.resetAndReload) co_await host_.resetAndReload();
    co_return;
  }
  const ScopePtr scope =
      accountScope ? accountScope : (scope_ ? scope_ : MyAPI::captureAccountRequestScope());
  if (!current(scope)) co_return;
  if (live) async::detach(live->forgetTestCart());
  // The test cart is forgotten even on a repeated call; all that follows runs for the first call
  // alone.
  if (switched_) co_return;
  switched_ = true;
  // Remembered so that a busy state set by someone else is not cleared at the end.
  const bool wasBusy = busy_;
  setBusy(true);
  const QDateTime began = freshTiming_.now();
  std::exception_ptr failure;
  try {
    // The body runs once. Leaving it with break, not co_return, leads to the code below that
    // clears the busy state.
    for (;;) {
      if (live) co_await live->handOverTunnel();
      if (!*alive || !current(scope)) break;
      try {
        MyAPI::dropPooledConnections();
      } catch (...) {
      }
      const std::function<bool()> stillHere = [alive, context, scope] {
        return *alive && nopayMounted(context) && scope->isCurrentNativeSession();
      };
      // Without a hook the attempt answers false, as calling an empty std::function would throw.
      const std::function<async::Task<bool>()> connect =
          host_.connectOwn ? host_.connectOwn
                           : []() -> async::Task<bool> { co_return false; };
      const bool ok = co_await nopayConnectFreshVpn(stillHere, connect, freshTiming_);
      if (!*alive || !current(scope)) break;
      ui().serviceSwitched(ok ? std::nullopt : std::optional(QStringLiteral("connect_failed")),
                           began.msecsTo(freshTiming_.now()), ok);
      if (live) async::detach(live->paid());
      if (ok) async::detach(resendSplit());
      // The engine is held by a QPointer because it can be deleted during the awaits; without a
      // plan no page opens.
      if (plan && nopayMounted(context) && engine) {
        auto yours = NopayKeepPages::yours
                         ? NopayKeepPages::yours(context, *engine, *plan, ok, homeDirect)
                         : openNopayAfterPayment(context, *engine, *plan, ok, homeDirect);
        co_await std::move(yours);
      }
      break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Clearing comes before the rethrow, so a failed switch does not leave the flow busy.
  if (*alive && !wasBusy) setBusy(false);
  if (failure) std::rethrow_exception(failure);
}

async::Task<> NopayKeepFlow::split(NopayOrderPlan plan, bool homeDirect, ScopePtr scope,
                                   bool proven, std::optional<services::NopayCarryoverSession> session) {
  if (!current(scope)) co_return;
  // One intent in flight per flow: a newer choice waits and replaces any older waiting one,
  // so answers arriving late can never put an older choice back.
  wantedSplit_ = Split{std::move(plan), homeDirect, scope, std::move(session), proven};
  // The running loop picks up the choice just stored. If A is being sent while B and then C
  // arrive, C overwrites B, and only C goes out after A's answer.
  if (splitSending_) co_return;
  splitSending_ = true;
  std::shared_ptr<bool> alive = alive_;
  while (wantedSplit_) {
    Split sending = std::move(*wantedSplit_);
    // Emptied before the await, so a value found there afterwards is certain to be a newer choice.
    wantedSplit_.reset();
    if (!current(sending.scope)) continue;
    if (sending.proven && !sending.session)
      ui().error(QStringLiteral("checkout"), QStringLiteral("split_intent_unproven"),
                 QStringLiteral("ordinary_intent"));
    services::SplitIntent intent;
    intent.homeDirect = sending.homeDirect;
    intent.nopayCarryover = sending.session;
    intent.entryPackageId = QString::fromStdString(sending.plan.package.id);
    if (sending.plan.pair && sending.plan.singleFallback)
      intent.exitPackageId = QString::fromStdString(sending.plan.singleFallback->package.id);
    const ScopePtr sentScope = sending.scope;
    bool taken = false;
    try {
      const std::function<bool()> still = [sentScope] {
        return sentScope->isCurrentNativeSession();
      };
      taken = co_await MyAPI::setSplitIntent(sentScope, intent, still);
    } catch (...) {
      taken = false;
    }
    // The members are gone with the flow, so not even splitSending_ may be touched here.
    if (!*alive) co_return;
    if (!current(sentScope)) continue;
    // Only the latest choice keeps a record: a newer one waiting decides on its own answer.
    if (wantedSplit_) continue;
    // An accepted choice clears the record; a refused or failed one is kept for resendSplit.
    if (taken)
      pendingSplit_.reset();
    else
      pendingSplit_ = std::move(sending);
  }
  splitSending_ = false;
}

// Sends the kept choice again once the bought VPN is connected. The record is taken out first, and
// split stores it anew if this attempt fails too; a choice whose account is no longer current is
// dropped.
async::Task<> NopayKeepFlow::resendSplit() {
  if (!pendingSplit_) co_return;
  Split kept = std::move(*pendingSplit_);
  pendingSplit_.reset();
  if (!current(kept.scope)) co_return;
  ui().error(QStringLiteral("checkout"), QStringLiteral("split_intent_unsent"),
             QStringLiteral("retry_after_paid"));
  co_await split(std::move(kept.plan), kept.homeDirect, kept.scope, kept.proven,
                 std::move(kept.session));
}

}  // namespace tolvan::nopay
