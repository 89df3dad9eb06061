// Purchases that no checkout settled: kept by receipt, verified one at a
// time per receipt, bound to the account that owns them; recovery runs in
// one chain; and the user's restore of store purchases.

#include "app/services/translate.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/utils/store_product_mapping.h"
#include "platform/async/when_all.h"

namespace tolvan::services {

using sys::PurchaseStatus;
using sys::PurchaseUpdate;

// --- StorePurchaseRecovery

async::Task<bool> StorePurchaseRecovery::process(PurchaseUpdate update) {
  const bool bought =
      update.status == PurchaseStatus::purchased || update.status == PurchaseStatus::restored;
  if (!bought || !recoverable || !recoverable(update.productId)) co_return false;
  const QString key = storeReceiptKey(update);
  pending_[key] = update;
  seen_.insert(key);
  if (!signedIn || !signedIn()) co_return false;
  auto it = inFlight_.find(key);
  if (it == inFlight_.end()) {
    SharedTask<bool> run(verifyAndComplete(key, update));
    if (!run.isDone()) inFlight_.emplace(key, run);
    co_return co_await run.get();
  }
  auto shared = it->second;
  co_return co_await shared.get();
}

async::Task<bool> StorePurchaseRecovery::verifyAndComplete(QString key, PurchaseUpdate update) {
  bool ok = false;
  try {
    auto verifying = verify(update);
    const bool verified = co_await std::move(verifying);
    if (verified) {
      if (update.pendingCompletePurchase || (consumeAfterDelivery && consumeAfterDelivery(update))) {
        auto completing = complete(update);
        co_await std::move(completing);
      }
      pending_.erase(key);
      verified_.insert(key);
      ok = true;
    }
  } catch (...) {
    ok = false;
  }
  inFlight_.erase(key);
  co_return ok;
}

async::Task<bool> StorePurchaseRecovery::retryPending() {
  std::vector<async::Task<bool>> runs;
  const auto pending = pending_;
  for (const auto& [key, update] : pending) runs.push_back(process(update));
  auto all = async::whenAll(std::move(runs));
  const auto results = co_await std::move(all);
  co_return std::all_of(results.begin(), results.end(), [](bool ok) { return ok; });
}

void StorePurchaseRecovery::listen(sys::StoreFacility& store) {
  if (subscription_) return;
  subscription_ = store.listen(
      [this](const std::vector<PurchaseUpdate>& list) {
        for (const auto& u : list) async::detach(process(u));
      },
      [](std::exception_ptr) {});
}

// --- MyPurch

StorePurchaseRecovery& MyPurch::recovery() {
  static StorePurchaseRecovery r = [] {
    StorePurchaseRecovery r;
    r.recoverable = [](const QString& id) { return MyPurch::recoverable(id); };
    r.signedIn = [] { return MyAPI::auth(); };
    r.verify = [](PurchaseUpdate u) { return recoveryVerify(std::move(u)); };
    r.complete = [](PurchaseUpdate u) { return completeDeliveredPurchase(std::move(u)); };
    r.consumeAfterDelivery = [](const PurchaseUpdate& u) {
      return consumedAfterDelivery(u.productId);
    };
    return r;
  }();
  return r;
}

bool MyPurch::recoverable(const QString& productId) {
  const bool kind = isSubscriptionProduct(productId) || isSharedConsumable(productId) ||
                    utils::isGiftSubscriptionStoreProduct(productId) ||
                    consumedAfterDelivery(productId);
  return kind && !checkoutInFlight_.count(productId);
}

bool MyPurch::sameReceiptAccount(const ScopePtr& first, const ScopePtr& second) {
  if (first->isCurrent()) return true;
  return !first->owner.isEmpty() && first->owner == second->owner;
}

bool MyPurch::receiptBelongsTo(const PurchaseUpdate& update, const ScopePtr& scope) {
  if (!scope->isCurrent()) return false;
  const auto it = receiptOwners_.find(storeReceiptKey(update));
  if (it != receiptOwners_.end()) return sameReceiptAccount(it->second, scope);
  if (const auto owner = correlatedCheckout(update)) return sameReceiptAccount(owner->scope, scope);
  return true;
}

QString MyPurch::refusalKey(const ScopePtr& scope, const PurchaseUpdate& update) {
  return scope->owner + "|" + storeReceiptKey(update);
}

void MyPurch::noteRefusal(const PurchaseUpdate& update, const ScopePtr& scope,
                          const std::optional<QString>& reason) {
  // Only a server rejection marks a receipt; no product here is checked by the server.
  if (reason != QStringLiteral("store_purchase_rejected")) return;
  (void)update;
  (void)scope;
}

async::Task<bool> MyPurch::recoveryVerify(PurchaseUpdate update) {
  const ScopePtr active = activeRecoveryScope_;
  const IsCurrent activeIsCurrent = activeRecoveryIsCurrent_;
  const QString key = storeReceiptKey(update);
  if (!active && deferredReceipts_.count(key)) co_return false;
  const ScopePtr scope = active ? active : MyAPI::captureAccountRequestScope();
  auto stillOurs = [&] {
    return receiptBelongsTo(update, scope) && (!activeIsCurrent || activeIsCurrent());
  };
  if (stillOurs()) {
    if (refusedReceipts_.count(refusalKey(scope, update))) {
      lastRecoveryFailure = QStringLiteral("store_purchase_rejected");
      co_return false;
    }
    if (stillOurs()) {
      lastRecoveryFailure.reset();
      noteRefusal(update, scope, std::nullopt);
      // No receipt check with the server exists here: nothing ends verified.
      StorePurchaseEvent e{"purchase_verified", update.productId, std::nullopt,
                           QStringLiteral("recovery"), false, std::nullopt, "recovery"};
      if (recordPurchase) recordPurchase(e);
      co_return false;
    }
  }
  deferredReceipts_.insert(key);
  co_return false;
}

async::Task<> MyPurch::completeDeliveredPurchase(PurchaseUpdate update) {
  if (consumedAfterDelivery(update.productId) && update.kind == sys::StoreKind::googlePlay) {
    auto consuming = consumeDeliveredOneTime(update);
    co_await std::move(consuming);
    co_return;
  }
  if (update.pendingCompletePurchase) {
    auto completing = iap().completePurchase(update);
    co_await std::move(completing);
  }
}

async::Task<> MyPurch::consumeDeliveredOneTime(PurchaseUpdate update) {
  std::optional<QString> failure;
  if (update.pendingCompletePurchase) {
    std::exception_ptr error;
    try {
      auto completing = iap().completePurchase(update);
      co_await std::move(completing);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) failure = "acknowledge: " + errorDetail(error);
  }
  std::exception_ptr error;
  std::optional<sys::BillingResponse> code;
  try {
    auto consuming = iap().consumePurchase(update);
    code = co_await std::move(consuming);
  } catch (...) {
    error = std::current_exception();
  }
  if (!failure) {
    if (error)
      failure = "consume: " + errorDetail(error);
    else if (code && *code != sys::BillingResponse::ok && *code != sys::BillingResponse::itemNotOwned)
      failure = "consume: " + sys::billingResponseName(*code);
  }
  if (!failure) co_return;
  debug("[PURCHASE] " + *failure);
  ClientDiagnostics::record("app_error",
                            {{"source", "store_consume_after_delivery"},
                             {"error", ClientDiagnostics::text(*failure, 300).toStdString()},
                             {"error_code", "play_consume_pending"},
                             {"occurrence_count", 1},
                             {"ok", false}});
}

async::Task<> MyPurch::runRecovery(ScopePtr scope, std::function<async::Task<>()> body,
                                   IsCurrent isCurrent) {
  auto current = [scope, isCurrent] { return scope->isCurrent() && (!isCurrent || isCurrent()); };
  auto previous = recoveryRun_;
  const int id = ++recoveryRunId_;
  auto operation = [](std::optional<SharedTask<std::monostate>> previous, ScopePtr scope,
                      std::function<async::Task<>()> body, IsCurrent isCurrent,
                      std::function<bool()> current, int id) -> async::Task<std::monostate> {
    if (previous) {
      try {
        co_await previous->get();
      } catch (...) {
      }
    }
    std::exception_ptr failure;
    if (current()) {
      activeRecoveryScope_ = scope;
      activeRecoveryIsCurrent_ = isCurrent;
      try {
        auto running = body();
        co_await std::move(running);
      } catch (...) {
        failure = std::current_exception();
      }
      if (activeRecoveryScope_ == scope) {
        activeRecoveryScope_.reset();
        activeRecoveryIsCurrent_ = nullptr;
      }
    }
    if (recoveryRunId_ == id) {
      recoveryRun_.reset();
      recoveryRunScope_.reset();
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::monostate{};
  };
  SharedTask<std::monostate> run(operation(previous, scope, body, isCurrent, current, id));
  if (!run.isDone()) {
    recoveryRun_ = run;
    recoveryRunScope_ = scope;
  }
  co_await run.get();
}

void MyPurch::initializeRecovery() {
  if (recoveryInitialized_) return;
  recoveryInitialized_ = true;
  recovery().listen(iap());
  accountListener_ = MyAPI::accountRevision().addListener(
      [](const int&) { async::detach(recoverPendingPurchases()); });
}

async::Task<> MyPurch::recoverPendingPurchases() {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  if (recoveryRun_ && recoveryRunScope_ && recoveryRunScope_->isCurrent() && scope->isCurrent()) {
    auto joined = *recoveryRun_;
    co_await joined.get();
    co_return;
  }
  std::function<async::Task<>()> body = [scope] { return recoverCurrentPurchases(scope); };
  auto run = runRecovery(scope, body);
  co_await std::move(run);
}

async::Task<> MyPurch::recoverCurrentPurchases(ScopePtr scope) {
  try {
    initializeRecovery();
    if (!scope->isCurrent()) co_return;
    auto asking = iap().isAvailable();
    const bool available = co_await std::move(asking);
    if (!available || !scope->isCurrent()) co_return;
    auto restoring = iap().restorePurchases();
    co_await std::move(restoring);
    if (!scope->isCurrent()) co_return;
    auto retrying = recovery().retryPending();
    co_await std::move(retrying);
    if (!scope->isCurrent()) co_return;
    auto queueing = queueUnfinishedAppleTransactions(scope);
    co_await std::move(queueing);
  } catch (...) {
  }
}

async::Task<> MyPurch::queueUnfinishedAppleTransactions(ScopePtr) { co_return; }

std::optional<QString> MyPurch::restoreOutcomeMessage(const RecoveryTally& tally,
                                                      const std::optional<QString>& failure) {
  if (tally.seen == 0 || tally.pending == 0) return std::nullopt;
  if (failure == QStringLiteral("store_purchase_rejected"))
    return tr(QStringLiteral("store_purchase_rejected"));
  return activationPendingText();
}

async::Task<> MyPurch::restore(OnError onError, OnResult onDone) {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  IsCurrent current = [scope] { return scope->isCurrent(); };
  std::function<async::Task<>()> body = [scope, current, onError, onDone]() -> async::Task<> {
    if (!current()) co_return;
    std::optional<QString> failure;
    try {
      initializeRecovery();
      recovery().resetTally();
      lastRecoveryFailure.reset();
      auto queueing = queueUnfinishedAppleTransactions(scope);
      co_await std::move(queueing);
      if (!current()) co_return;
      auto restoring = iap().restorePurchases();
      co_await std::move(restoring);
      if (!current()) co_return;
      auto settling = clock().sleep(std::chrono::duration_cast<StoreClock::Ms>(restoreSettle));
      co_await std::move(settling);
      if (!current()) co_return;
      auto retrying = recovery().retryPending();
      co_await std::move(retrying);
      if (!current()) co_return;
      const auto message = restoreOutcomeMessage(recovery().tally(), lastRecoveryFailure);
      if (message) {
        if (onError) onError(*message);
        co_return;
      }
      auto refreshing = ActiveServicesCacheService::instance().requestRefresh(scope);
      co_await std::move(refreshing);
      if (current() && onDone) onDone(recovery().tally().seen > 0);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    } catch (...) {
      failure = QStringLiteral("restore failed");
    }
    if (failure && current() && onError) onError(*failure);
  };
  auto run = runRecovery(scope, body, current);
  co_await std::move(run);
}

void MyPurch::resetForTesting() {
  productIds.clear();
  clearCatalog();
  catalogFailure.reset();
  giftStore = nullptr;
  catalogLoad_.reset();
  selectedWithTrials_.reset();
  callbackFailureKey.reset();
  checkoutOwners_.clear();
  checkoutInFlight_.clear();
  issuedCheckouts_.clear();
  deferredReceipts_.clear();
  lastRecoveryFailure.reset();
  recoveryRun_.reset();
  recoveryRunScope_.reset();
  activeRecoveryScope_.reset();
  activeRecoveryIsCurrent_ = nullptr;
  receiptOwners_.clear();
  refusedReceipts_.clear();
  recovery().stopListening();
  recovery() = StorePurchaseRecovery{};
  recovery().recoverable = [](const QString& id) { return MyPurch::recoverable(id); };
  recovery().signedIn = [] { return MyAPI::auth(); };
  recovery().verify = [](PurchaseUpdate u) { return recoveryVerify(std::move(u)); };
  recovery().complete = [](PurchaseUpdate u) { return completeDeliveredPurchase(std::move(u)); };
  recovery().consumeAfterDelivery = [](const PurchaseUpdate& u) {
    return consumedAfterDelivery(u.productId);
  };
  recoveryInitialized_ = false;
  if (accountListener_) MyAPI::accountRevision().removeListener(*accountListener_);
  accountListener_.reset();
}

}  // namespace tolvan::services
