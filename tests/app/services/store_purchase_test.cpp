// Store purchases against the in-memory store: one checkout per product, the
// account and time limits, refusals, store errors, verification that fails
// here, and the recovery and restore that take such purchases up later.

#include "platform/channels/channel_errors.h"
#include "tests/app/services/store_fixture.h"

namespace tolvan::services::testing {
namespace {

using sys::PurchaseStatus;
using sys::PurchaseUpdate;

const QString kSub = kP + "subscription.month";
const QString kOneTime = kP + "purchase.month";

// What one attempt told its caller, in order.
struct Calls {
  // The four callbacks write to one list, so a test can check their order against each other, as
  // in {"refused:launch_refused", "error:..."}, and not just that each was called.
  std::vector<QString> log;
  // Sampled inside the error callback, one entry per error, because the static marker is cleared
  // again once the callback returns. Reading it after the purchase would show nothing.
  std::vector<std::optional<QString>> keysDuringError;
  std::vector<StoreRefusal> refusals;
  MyPurch::OnError onError() {
    // The callbacks hold a pointer to this object, so a Calls must stay in place and outlive any
    // checkout that may still report to it.
    return [this](const QString& text) {
      log.push_back("error:" + text);
      keysDuringError.push_back(MyPurch::callbackFailureKey);
    };
  }
  MyPurch::OnResult onResult() {
    return [this](bool ok) { log.push_back(ok ? "result:true" : "result:false"); };
  }
  MyPurch::Callback onCanceled() {
    return [this] { log.push_back("canceled"); };
  }
  MyPurch::OnRefused onRefused() {
    return [this](const StoreRefusal& r) {
      log.push_back("refused:" + r.reason);
      refusals.push_back(r);
    };
  }
};

class StorePurchase : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store->products = {playSubscription(kSub, {phase("P1M", 4990000)}), playOneTime(kOneTime, 4.99)};
    load();
  }
  // Returns the task without awaiting it, so a test can change the account while the launch is
  // still under way. The ids "inv", "client" and "svc" matter only where the token is absent and
  // they are joined in its place.
  async::Task<> buy(const QString& id, Calls& calls, std::function<bool()> isCurrent = {},
                    std::optional<QString> token = QStringLiteral("tok-1")) {
    StoreBuyOptions options;
    options.onRefused = calls.onRefused();
    return MyPurch::buy(id, nullptr, "client", std::nullopt, std::nullopt, "inv", isCurrent,
                        calls.onCanceled(), calls.onError(), calls.onResult(), "svc", token,
                        options);
  }
  // Buys and waits until the store sheet is open (the time limit runs).
  void launched(const QString& id, Calls& calls, std::function<bool()> isCurrent = {}) {
    // The task ends with the launch, not with the purchase. Unless the launch itself was refused,
    // the log is still empty here, and the outcome comes later through deliver() or the clock.
    async::waitFor(buy(id, calls, std::move(isCurrent)));
  }
  // The same product and purchase id give an equal update, so a test can build it a second time to
  // compute the receipt key of one already delivered. Pending completion is set for every status,
  // errors and cancellations included, which lets a test count what was completed.
  static PurchaseUpdate update(const QString& id, PurchaseStatus status, const QString& purchase = "p1") {
    PurchaseUpdate u;
    u.productId = id;
    u.purchaseId = purchase;
    u.serverVerificationData = "receipt-" + purchase;
    u.status = status;
    u.kind = StoreKind::googlePlay;
    u.pendingCompletePurchase = true;
    return u;
  }
  static PurchaseUpdate storeError(const QString& code, const QString& message = "failed",
                                   std::optional<QString> details = std::nullopt) {
    // Always aimed at the subscription, so it can only end a checkout of kSub.
    PurchaseUpdate u = update(kSub, PurchaseStatus::error);
    u.error = sys::StoreError{"play", code, message, details};
    return u;
  }
  void deliver(PurchaseUpdate u) {
    store->deliver({std::move(u)});
    // One pass of the event loop is enough for the update to arrive, but verification and the
    // callbacks may need further passes. Tests that expect a callback therefore poll with
    // waitUntil.
    QCoreApplication::processEvents();
  }
};

TEST_F(StorePurchase, ASecondBuyOfAHeldProductAnswersActivationPending) {
  Calls first, second;
  launched(kSub, first);
  EXPECT_TRUE(MyPurch::checkoutHeld(kSub));
  // The first checkout is still open, so this attempt is answered without a second launch: the
  // store has recorded one buy, and the first caller has heard nothing.
  launched(kSub, second);
  EXPECT_EQ(second.log, std::vector<QString>{"error:store_activation_pending"});
  EXPECT_EQ(second.keysDuringError, (std::vector<std::optional<QString>>{"store_activation_pending"}));
  EXPECT_FALSE(MyPurch::callbackFailureKey) << "reset after the call";
  EXPECT_TRUE(first.log.empty());
  EXPECT_EQ(store->nonConsumableBuys.size(), 1u);
  EXPECT_EQ(store->nonConsumableBuys[0].applicationUserName, "tok-1");

  // Bought: no receipt check here, so verification fails and nothing is completed.
  deliver(update(kSub, PurchaseStatus::purchased));
  // Verification runs asynchronously after the update, so the answer has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return !first.log.empty(); }));
  EXPECT_EQ(first.log, std::vector<QString>{"error:server_verification_failed"});
  EXPECT_EQ(first.keysDuringError, (std::vector<std::optional<QString>>{std::nullopt}))
      << "the same words without the marker are no activation notice";
  EXPECT_TRUE(store->completed.empty());
  EXPECT_TRUE(store->consumed.empty());
  // The two records part ways here. The hold goes, so the product can be bought again, while the
  // issued checkout stays at 1 because the purchase was paid for but not verified.
  EXPECT_FALSE(MyPurch::checkoutHeld(kSub));
  EXPECT_EQ(MyPurch::issuedCheckoutCount(kSub), 1) << "kept for recovery";
  EXPECT_EQ(eventNames().back(), "store_purchase_completed");
}

TEST_F(StorePurchase, AnAccountChangedBeforeTheSheetReportsNothing) {
  Calls calls;
  bool current = true;
  // The check reads the local variable by reference, so the assignment below changes the answer
  // for an attempt that has already begun.
  auto buying = buy(kSub, calls, [&] { return current; });
  current = false;  // the launch is still on its way
  async::waitFor(std::move(buying));
  deliver(update(kSub, PurchaseStatus::purchased));
  // No callback is expected, so the log can't tell when the update has been handled. The deferred
  // receipt is the sign to wait for; without it the empty log below would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return MyPurch::receiptDeferred(storeReceiptKey(update(kSub, PurchaseStatus::purchased))); }));
  EXPECT_TRUE(calls.log.empty());
  EXPECT_FALSE(MyPurch::checkoutHeld(kSub)) << "a stale attempt still settles";
  // Running out the whole time limit shows that the timer does not report to the stale caller
  // either.
  clock->advance(MyPurch::storePurchaseTimeout);
  QCoreApplication::processEvents();
  EXPECT_TRUE(calls.log.empty());

  // Stale before registration: not even the store is asked.
  Calls early;
  current = false;
  launched(kOneTime, early, [&] { return current; });
  EXPECT_TRUE(early.log.empty());
  EXPECT_TRUE(store->consumableBuys.empty());
}

TEST_F(StorePurchase, APendingUpdateWaitsForTheTimeLimitAndALateErrorIsNotDeliveredTwice) {
  Calls calls;
  launched(kSub, calls);
  // A purchase of a different product, which must not settle the open checkout although its status
  // is purchased.
  deliver(update(kP + "subscription.3months", PurchaseStatus::purchased));
  deliver(update(kSub, PurchaseStatus::pending));
  // The limit is 300 seconds: at 299 nothing has been reported, and one more second brings the
  // timeout with an elapsed time of 300000 ms. A pending update neither ends nor restarts the
  // count.
  clock->advance(std::chrono::seconds(299));
  QCoreApplication::processEvents();
  EXPECT_TRUE(calls.log.empty()) << "another product and a pending update leave it open";
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(calls.log, std::vector<QString>{"error:store_purchase_timeout"});
  EXPECT_EQ(lastEvent("store_purchase_failed")->reason, "timeout");
  EXPECT_EQ(lastEvent("store_purchase_failed")->elapsedMs, 300000);
  // Both late failures, one as an update and one as an error of the stream itself, arrive after
  // the caller has had its answer, so the log must stay at one entry.
  deliver(storeError("BillingResponse.error"));
  store->failStream(std::make_exception_ptr(std::runtime_error("late")));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.log.size(), 1u);
  // An error during an open checkout brings this count to 0, but after a timeout the late error
  // leaves the issued checkout in place.
  EXPECT_EQ(MyPurch::issuedCheckoutCount(kSub), 1);
}

TEST_F(StorePurchase, ARefusedLaunchCallsOnRefusedBeforeOnError) {
  // The store answers false instead of opening its sheet. The request still reaches it, which is
  // why one buy is recorded below.
  store->launch = [](const sys::PurchaseParam&) { return false; };
  Calls calls;
  launched(kOneTime, calls);
  EXPECT_EQ(calls.log,
            (std::vector<QString>{"refused:launch_refused", "error:failure_to_buy_please_try_again"}));
  // The sheet never opened, so neither an issued checkout nor a hold may remain; a leftover hold
  // would answer the next attempt with store_activation_pending.
  EXPECT_EQ(MyPurch::issuedCheckoutCount(kOneTime), 0);
  EXPECT_FALSE(MyPurch::checkoutHeld(kOneTime));
  ASSERT_EQ(store->consumableBuys.size(), 1u);
  EXPECT_FALSE(store->consumableBuys[0].second) << "a one-time purchase is not consumed by the store";

  // Takes back the false answer, so that the second attempt fails through the exception alone.
  store->launch = nullptr;
  store->launchThrows = std::make_exception_ptr(
      channels::PlatformException("BillingResponse.serviceUnavailable", std::string("down")));
  Calls thrown;
  launched(kOneTime, thrown);
  ASSERT_EQ(thrown.refusals.size(), 1u);
  EXPECT_EQ(thrown.refusals[0].reason, "platform_exception");
  // The detail joins the exception's code and message with a colon. The caller's error text is the
  // same as for a plain refusal, so only the refusal tells the two apart.
  EXPECT_EQ(thrown.refusals[0].detail, "BillingResponse.serviceUnavailable: down");
  EXPECT_TRUE(thrown.refusals[0].storeSaysUnavailable());
  EXPECT_EQ(thrown.log.back(), "error:failure_to_buy_please_try_again");
}

TEST_F(StorePurchase, StoreErrorsAndCancellations) {
  // Each row is a stream update, the exact calls expected and the reason logged. The text in
  // brackets is the details if present, else the message: "bad key" for the first row, "failed"
  // for the second. A cancellation is recognised by the code or by the message, and then no
  // refusal is reported; the canceled status does report one, between "canceled" and the result.
  struct Case {
    PurchaseUpdate update;
    std::vector<QString> log;
    const char* reason;
  } cases[] = {
      {storeError("DEVELOPER_ERROR", "", "bad key"),
       {"refused:stream_error", "error:product_not_found_in_store (bad key)"}, "stream_error"},
      {storeError("12"), {"refused:stream_error", "error:product_not_found_in_store (failed)"},
       "stream_error"},
      {storeError("BillingResponse.error", "failed"),
       {"refused:stream_error", "error:failure_to_buy_please_try_again (failed)"}, "stream_error"},
      {storeError("purchase_cancelled"), {"canceled", "result:false"}, "error_canceled"},
      {storeError("other", "Payment cancelled by the user"), {"canceled", "result:false"},
       "error_canceled"},
      {update(kSub, PurchaseStatus::canceled), {"canceled", "refused:canceled", "result:false"},
       "canceled"},
  };
  // The rows share one product, so each checkout must have released its hold before the next
  // begins. Otherwise the following row would get store_activation_pending instead of its own
  // outcome.
  for (auto& c : cases) {
    Calls calls;
    launched(kSub, calls);
    deliver(c.update);
    // Waits for the number of calls first, then compares their content, so a missing call shows up
    // as a failed comparison with the row's reason instead of a bare timeout.
    EXPECT_TRUE(waitUntil([&] { return calls.log.size() == c.log.size(); }));
    EXPECT_EQ(calls.log, c.log) << c.reason;
    EXPECT_EQ(lastEvent("store_purchase_failed")->reason, c.reason);
    EXPECT_EQ(MyPurch::issuedCheckoutCount(kSub), 0) << c.reason;
    EXPECT_FALSE(MyPurch::checkoutHeld(kSub)) << c.reason;
  }
  // Failed and canceled updates carry a pending completion too, and each is completed once: six
  // rows, six completions.
  EXPECT_EQ(store->completed.size(), std::size(cases)) << "a pending completion is finished";
}

TEST_F(StorePurchase, OfferChangesEndAtOnce) {
  // Three ways to disagree with the loaded offer: a gift purpose, a fifth argument of false, and
  // an offer passed in with another price. Each ends with the same error before the store is
  // asked.
  Calls gift, mode, offer;
  StoreBuyOptions giftOptions;
  giftOptions.giftPurpose = true;
  async::waitFor(MyPurch::buy(kSub, nullptr, "c", std::nullopt, std::nullopt, "i", {}, {},
                              gift.onError(), gift.onResult(), "s", std::nullopt, giftOptions));
  async::waitFor(MyPurch::buy(kSub, nullptr, "c", std::nullopt, false, "i", {}, {},
                              mode.onError(), mode.onResult(), "s", std::nullopt));
  // A copy of the loaded offer with nothing but the price altered, which shows that a matching
  // product id is not enough.
  StoreOffer changed = *MyPurch::offerById(kSub);
  changed.price = "1.00 USD";
  async::waitFor(MyPurch::buy(kSub, nullptr, "c", changed, true, "i", {}, {}, offer.onError(),
                              offer.onResult(), "s", std::nullopt));
  for (const auto* c : {&gift, &mode, &offer})
    EXPECT_EQ(c->log, std::vector<QString>{"error:store_offer_changed"});
  EXPECT_TRUE(store->nonConsumableBuys.empty());

  // An empty token goes to the store as it is; none joins the order's ids.
  Calls empty, joined;
  async::waitFor(buy(kSub, empty, {}, QString()));
  deliver(storeError("purchase_cancelled"));
  // The cancellation must have released the product before it is bought again, or the second buy
  // would never reach the store and the index below would be out of range.
  ASSERT_TRUE(waitUntil([] { return !MyPurch::checkoutHeld(kSub); }));
  async::waitFor(buy(kSub, joined, {}, std::nullopt));
  ASSERT_EQ(store->nonConsumableBuys.size(), 2u);
  EXPECT_EQ(store->nonConsumableBuys[0].applicationUserName, "");
  EXPECT_EQ(store->nonConsumableBuys[1].applicationUserName, "inv|client|svc");
}

TEST_F(StorePurchase, RecoveryTakesABoughtPurchaseUpLaterAndRestoreEndsPending) {
  Calls calls;
  launched(kOneTime, calls);
  // Kept in a variable because the restore further down must deliver the very same receipt, not a
  // new purchase.
  const PurchaseUpdate bought = update(kOneTime, PurchaseStatus::purchased);
  deliver(bought);
  ASSERT_TRUE(waitUntil([&] { return !calls.log.empty(); }));
  EXPECT_EQ(calls.log, std::vector<QString>{"error:server_verification_failed"});
  EXPECT_TRUE(store->consumed.empty());
  EXPECT_EQ(MyPurch::recovery().tally().seen, 0) << "held while its checkout ran";

  // The user restores: the store delivers it again, recovery verifies it and keeps it pending.
  store->restorable = {bought};
  std::vector<QString> errors;
  std::optional<bool> done;
  auto restoring = MyPurch::restore([&](const QString& e) { errors.push_back(e); },
                                    [&](bool found) { done = found; });
  // The settle wait must be registered before the clock moves. If the clock were advanced first,
  // the wait would start from the later time and nothing would end it.
  ASSERT_TRUE(waitUntil([&] { return clock->pending() > 0; }));
  clock->advance(MyPurch::restoreSettle);
  async::waitFor(std::move(restoring));
  EXPECT_EQ(errors, std::vector<QString>{"store_activation_pending"});
  // This tests whether the optional is set, not the flag in it: the result callback was not called
  // at all, as the error took its place.
  EXPECT_FALSE(done);
  // The tally reads pending, seen, finished. Recovery saw the receipt once, could not verify it
  // and keeps it pending.
  EXPECT_EQ(MyPurch::recovery().tally(), (RecoveryTally{1, 1, 0}));
  const auto* verified = lastEvent("purchase_verified");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->ok, false);
  EXPECT_EQ(verified->stage, "recovery");
  EXPECT_EQ(verified->reason, "recovery");
  EXPECT_TRUE(store->consumed.empty()) << "never consumed before a verified delivery";
  // A given failure key wins over the pending count; with nothing pending and no key there is no
  // message.
  EXPECT_EQ(MyPurch::restoreOutcomeMessage({1, 1, 0}, QStringLiteral("store_purchase_rejected")),
            "store_purchase_rejected");
  EXPECT_FALSE(MyPurch::restoreOutcomeMessage({0, 1, 0}, std::nullopt));
}

TEST_F(StorePurchase, ARestoreWhoseAccountChangesDuringTheSettleReportsNothing) {
  store->restorable = {update(kSub, PurchaseStatus::restored)};
  bool called = false;
  // Both callbacks set the same flag, since neither an error nor a result may reach the account
  // that has taken over.
  auto restoring = MyPurch::restore([&](const QString&) { called = true; },
                                    [&](bool) { called = true; });
  ASSERT_TRUE(waitUntil([&] { return clock->pending() > 0; }));
  switchAccount();
  clock->advance(MyPurch::restoreSettle);
  async::waitFor(std::move(restoring));
  // Lets queued callbacks run before the check that none came; without this pass a late one could
  // go unnoticed.
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
}

TEST_F(StorePurchase, AccountChangesScheduleRunsThatNeverOverlap) {
  MyPurch::initializeRecovery();
  // Keeps the first run open inside the store, so that the next two account changes arrive while
  // it is still going.
  store->stallRestores = true;
  switchAccount();
  ASSERT_TRUE(waitUntil([&] { return store->restoreCalls == 1; }));
  switchAccount();
  switchAccount();
  QCoreApplication::processEvents();
  EXPECT_EQ(store->restoreCalls, 1) << "later runs wait for the running one";
  store->releaseStalls();
  // Holds the second run as well, so the count is read while that run is in flight. Three account
  // changes give two restore calls: the middle run is stale by the time its turn comes.
  store->stallRestores = true;
  ASSERT_TRUE(waitUntil([&] { return store->restoreCalls == 2; }));
  store->releaseStalls();
  // Joins the last run, which is current.
  async::waitFor(MyPurch::recoverPendingPurchases());
  EXPECT_EQ(store->maxRestoresInFlight, 1);
  EXPECT_EQ(store->restoreCalls, 2) << "the run that went stale before its turn did nothing";
}

// The recovery core on its own collaborators.
class RecoveryCore : public ::testing::Test {
 protected:
  // The collaborators read the fixture's fields on each call, so a test can change signedIn or
  // verifyAnswer between two steps without installing them again.
  void SetUp() override {
    r.recoverable = [](const QString&) { return true; };
    r.signedIn = [this] { return signedIn; };
    r.verify = [this](PurchaseUpdate) -> async::Task<bool> {
      // Counted before the gate, so a second verification would show even while the first is held.
      // The coroutine reads its capture again after the wait, so r.verify must not be replaced
      // meanwhile.
      ++verifications;
      if (gate) co_await *gate;
      co_return verifyAnswer;
    };
    r.complete = [this](PurchaseUpdate) -> async::Task<> {
      ++completions;
      co_return;
    };
    r.consumeAfterDelivery = [](const PurchaseUpdate&) { return false; };
  }
  static PurchaseUpdate bought(const QString& id = "p") {
    PurchaseUpdate u;
    u.productId = kP + "subscription.month";
    u.purchaseId = id;
    u.status = PurchaseStatus::purchased;
    u.pendingCompletePurchase = true;
    return u;
  }
  StorePurchaseRecovery r;
  bool signedIn = false;
  bool verifyAnswer = true;
  int verifications = 0;
  int completions = 0;
  std::shared_ptr<async::Completer<>> gate;
};

TEST_F(RecoveryCore, SignedOutPurchasesStayPendingUntilARetry) {
  // Signed out, the purchase is counted as seen and pending, but the verifier is not asked. The
  // retry after sign-in moves the tally from {1, 1, 0} to {0, 1, 1}: it isn't seen a second time.
  EXPECT_FALSE(async::waitFor(r.process(bought())));
  EXPECT_EQ(r.tally(), (RecoveryTally{1, 1, 0}));
  EXPECT_EQ(verifications, 0);
  signedIn = true;
  EXPECT_TRUE(async::waitFor(r.retryPending()));
  EXPECT_EQ(r.tally(), (RecoveryTally{0, 1, 1}));
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(async::waitFor(r.retryPending())) << "nothing pending";
  r.resetTally();
  EXPECT_EQ(r.tally(), (RecoveryTally{0, 0, 0}));

  auto restored = bought("q");
  // Despite the variable's name the status is pending, so process() answers false and leaves the
  // freshly reset tally alone.
  restored.status = PurchaseStatus::pending;
  EXPECT_FALSE(async::waitFor(r.process(restored)));
  EXPECT_EQ(r.tally().seen, 0) << "only bought or restored purchases count";
}

TEST_F(RecoveryCore, TwoCallsForOneReceiptShareOneVerification) {
  signedIn = true;
  // Holds the verification open so that the second call arrives before the first has an answer.
  // Both then get true from one run of the verifier.
  gate = async::Completer<>::create();
  auto a = r.process(bought());
  auto b = r.process(bought());
  gate->complete();
  EXPECT_TRUE(async::waitFor(std::move(a)));
  EXPECT_TRUE(async::waitFor(std::move(b)));
  EXPECT_EQ(verifications, 1);
  verifyAnswer = false;
  gate.reset();
  // A new purchase id makes this a different receipt, so the earlier true answer cannot serve for
  // it.
  EXPECT_FALSE(async::waitFor(r.process(bought("x"))));
  EXPECT_EQ(r.tally().pending, 1) << "a failed verification stays pending";
}

}  // namespace
}  // namespace tolvan::services::testing
