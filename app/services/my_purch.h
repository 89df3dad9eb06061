#pragma once

// The app's driver of in-app store purchases, all static: the catalogue and
// its offers, buying a product for an order the server created, and the
// recovery of purchases that no checkout settled. On this platform the store
// answers that there is none, so every load ends `storeUnavailable` and
// nothing is sold; the same code runs against an in-memory store in tests.

#include <QElapsedTimer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "app/models/shared_store_quote.h"
#include "app/services/account_request_scope.h"
#include "app/services/store_clock.h"
#include "app/services/store_offer.h"
#include "app/services/store_refusal.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"
#include "platform/sys/store_facility.h"

namespace tolvan::services {

enum class StoreCatalogFailure { storeUnavailable, queryFailed, noProductsPublished };
enum class StoreCatalogOutcome { loaded, refused, unresponsive };

class StoreCatalogCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }
  int addCallback(std::function<void()> fn);
  void removeCallback(int id);

 private:
  bool cancelled_ = false;
  int next_ = 0;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
};

class StoreCatalogProbe {
 public:
  static constexpr std::chrono::seconds wait{20};
  static async::Task<StoreCatalogOutcome> load(std::shared_ptr<StoreCatalogCancel> cancel = nullptr);
};

QStringList emptyStoreCatalogKeys(std::optional<StoreCatalogFailure> failure, bool paySite);

// One batch's query, made by the catalogue load (the store, within 12 s).
using StoreBatchQuery = std::function<async::Task<sys::ProductQueryAnswer>(std::vector<QString>)>;
async::Task<sys::ProductQueryAnswer> queryStoreCatalog(std::vector<QString> ids,
                                                       StoreBatchQuery query);

// Key of one receipt: product id, purchase id and server verification data.
QString storeReceiptKey(const sys::PurchaseUpdate& update);

enum class StoreVerificationStage { checkout, recovery };

// The analytics detail of one server check of a store purchase; nothing on
// this platform makes one, as no receipt is checked with the server.
struct StoreVerificationObservation {
  std::optional<int> httpStatus;
  QString response;
  std::optional<QString> code;
  QString transport;
  // {"verification_stage", "verification_http_status"?, "verification_response",
  // "verification_code"?, "verification_transport"}
  nlohmann::ordered_json props(StoreVerificationStage stage) const;
};

// The purchase analytics of the store side: name, product id and details.
struct StorePurchaseEvent {
  std::string name;
  QString productId;
  std::optional<QString> detail;
  std::optional<QString> reason;
  std::optional<bool> ok;
  std::optional<qint64> elapsedMs;
  std::string stage = "checkout";
  std::optional<StoreVerificationObservation> verification = std::nullopt;
};
// {"placement", "product_id", "vpn_tier", "detail", "reason", "verification_stage"?, "ok",
// "elapsed_ms"} as the purchase analytics record them.
nlohmann::ordered_json storePurchaseEventProps(const StorePurchaseEvent& event);
// Hands the event to the analytics recorder for the current owner.
void recordStorePurchaseEvent(const StorePurchaseEvent& event);

struct RecoveryTally {
  int pending = 0;
  int seen = 0;
  int verified = 0;
  bool operator==(const RecoveryTally&) const = default;
};

// Unfinished purchases by receipt key, one verification at a time per key.
class StorePurchaseRecovery {
 public:
  std::function<bool(const QString& productId)> recoverable;
  std::function<bool()> signedIn;
  std::function<async::Task<bool>(sys::PurchaseUpdate)> verify;
  std::function<async::Task<>(sys::PurchaseUpdate)> complete;
  std::function<bool(const sys::PurchaseUpdate&)> consumeAfterDelivery;

  async::Task<bool> process(sys::PurchaseUpdate update);
  async::Task<bool> retryPending();
  void listen(sys::StoreFacility& store);
  RecoveryTally tally() const {
    return {int(pending_.size()), int(seen_.size()), int(verified_.size())};
  }
  void resetTally() {
    seen_.clear();
    verified_.clear();
  }
  bool listening() const { return subscription_ != nullptr; }
  void stopListening() {
    if (subscription_) subscription_->cancel();
    subscription_.reset();
  }

 private:
  async::Task<bool> verifyAndComplete(QString key, sys::PurchaseUpdate update);
  std::map<QString, sys::PurchaseUpdate> pending_;
  std::map<QString, SharedTask<bool>> inFlight_;
  std::set<QString> seen_;
  std::set<QString> verified_;
  sys::PurchaseSubscriptionPtr subscription_;
};

// The checkout's trial policy, wired by the app (it lives above this layer).
struct StoreTrialPolicy {
  std::function<bool()> allowed = [] { return true; };
  std::function<async::Task<>()> ensureKnown;
  ValueNotifier<int>* changes = nullptr;
};

struct StoreBuyOptions {
  int quantity = 1;
  bool subscriptionUpgrade = false;
  std::optional<QString> androidUpgradeFrom;
  bool giftPurpose = false;
  std::function<void(const StoreRefusal&)> onRefused;
  // The server's quote of a shared-tier plan, passed on with the purchase.
  std::optional<models::SharedStoreQuote> sharedStoreQuote;
};

class MyPurch {
 public:
  using Callback = std::function<void()>;
  using OnError = std::function<void(const QString&)>;
  using OnResult = std::function<void(bool)>;
  using OnRefused = std::function<void(const StoreRefusal&)>;
  using IsCurrent = std::function<bool()>;

  // --- collaborators (tests replace them)
  static sys::StoreFacility& iap() { return sys::StoreFacility::instance(); }
  static StoreClock& clock();
  static void setClockForTesting(std::shared_ptr<StoreClock> clock);
  // Where the purchase analytics go; by default the analytics recorder.
  static inline std::function<void(const StorePurchaseEvent&)> recordPurchase =
      &recordStorePurchaseEvent;
  // The store-configuration hints and the other "[IAP]" / "[PURCHASE]" lines.
  static inline std::function<void(const QString&)> debugLog;
  static inline StoreTrialPolicy trialPolicy;

  // --- ids
  static const std::vector<QString>& personalOneTimeIds();
  static const std::vector<QString>& personalSubscriptionIds();
  static const std::vector<QString>& productIdsQuantityTiers();
  static const std::vector<QString>& productIdsOneTimeTiers();
  static const std::vector<QString>& productIdsSharedSubscription();
  static const std::vector<QString>& productIdsSharedQuantityTiers();
  static const std::vector<QString>& productIdsSharedOneTime();
  static const std::vector<QString>& productIdsSharedOneTimeTiers();
  static std::vector<QString> allSubscriptionProductIds();
  static bool isSubscriptionProduct(const QString& id);
  static bool isSharedConsumable(const QString& id);
  static bool matchesPurchaseMode(const std::optional<QString>& id, bool subscription);

  // --- catalogue
  static inline std::vector<QString> productIds;
  static inline std::vector<StoreOffer> offers;
  static inline std::vector<sys::StoreProduct> productDetailsList;
  static inline std::optional<StoreCatalogFailure> catalogFailure;
  static constexpr std::chrono::seconds availabilityWait{8};
  static constexpr std::chrono::seconds batchWait{12};

  static async::Task<> getPurchases();
  static const StoreOffer* offerById(const std::optional<QString>& id);
  static const StoreOffer* offerForQuantity(int months, int quantity, bool shared = false);
  static const StoreOffer* offerForOneTime(int months, int quantity, bool shared = false);
  static const StoreOffer* sharedSubscriptionOffer(int months, bool trial);
  static const StoreOffer* standardOfferForDuration(int months, bool shared = false);
  static std::vector<StoreOffer> loadedSharedOffers();
  static std::optional<StoreOffer> resolveOffer(const StoreOffer& offer);
  static std::optional<StoreOffer> promoOffer(const QString& id, const QString& basePlanId,
                                              const QString& offerId);
  static std::optional<sys::StoreProduct> productDetailsById(const QString& id);
  static async::Task<QString> storeCountryCode();
  static std::map<QString, StoreOffer> selectGiftSubscriptionOffers(
      const std::vector<sys::StoreProduct>& products, const AppleDetails& appleDetails);
  static const std::vector<sys::StoreProduct>& allStoreProducts() { return allStoreProducts_; }
  // App Store detail maps; nothing on this platform fills them.
  static AppleDetails& appleDetails() { return appleDetails_; }
  static AppleDetails& giftAppleDetails() { return giftAppleDetails_; }

  // --- purchase
  static constexpr std::chrono::seconds storePurchaseTimeout{300};
  static inline std::optional<QString> callbackFailureKey;

  using BuyOptions = StoreBuyOptions;
  static async::Task<> buy(QString productId, ScopePtr scope, QString clientId,
                           std::optional<StoreOffer> offer, std::optional<bool> recurring,
                           QString invoiceId, IsCurrent isCurrent, Callback onCanceled,
                           OnError onError, OnResult onResult, QString serviceId,
                           std::optional<QString> storeAccountToken, BuyOptions options = {});
  static sys::PurchaseParam purchaseParamFor(const QString& accountName,
                                             const sys::StoreProduct& product, int quantity);
  static QString errorDetail(std::exception_ptr error);
  static QString errorDetail(const sys::StoreError& error);
  static std::optional<QString> storeRefusalDetail(const std::optional<sys::StoreError>& error);
  static QString activationPendingText();
  static bool consumedAfterDelivery(const QString& productId);
  static bool checkoutHeld(const QString& productId) { return checkoutInFlight_.count(productId); }
  static int issuedCheckoutCount(const QString& productId);
  static bool receiptDeferred(const QString& key) { return deferredReceipts_.count(key); }

  // The backend's gift intent as a gift buy takes it.
  struct GiftIntent {
    std::int64_t giftId = 0;
    QString invoiceId;
    QString productId;
    QString storeAccountToken;
    QString basePlanId;  // Google Play subscriptions
    QString status;
  };
  // One gift buy as the store that sells gifts receives it.
  struct GiftBuy {
    enum class Kind { appleOnce, appleSubscription, googleOnce, googleSubscription };
    Kind kind = Kind::appleOnce;
    ScopePtr scope;
    QString clientId;
    GiftIntent intent;  // the one-time buys carry the invoice id and the token only
    IsCurrent isCurrent;
    StoreOffer offer;
    Callback onCanceled;
    OnError onError;
    OnResult onCompleted;
    QString quote;  // Google Play one-time: the backend's price quote as JSON text
  };
  // The store that sells gifts. None here, where every gift buy fails as
  // "store_offer_changed"; tests put an in-memory store in its place.
  static inline std::function<void(GiftBuy)> giftStore;

  static void buyGiftApple(ScopePtr scope, QString clientId, QString invoiceId, IsCurrent isCurrent,
                           StoreOffer offer, Callback onCanceled, OnError onError,
                           OnResult onCompleted, QString storeAccountToken);
  static void buyGiftSubscriptionApple(ScopePtr scope, QString clientId, GiftIntent intent,
                                       IsCurrent isCurrent, StoreOffer offer, Callback onCanceled,
                                       OnError onError, OnResult onCompleted);
  static void buyGiftGoogle(ScopePtr scope, QString clientId, QString invoiceId,
                            IsCurrent isCurrent, StoreOffer offer, Callback onCanceled,
                            OnError onError, OnResult onCompleted, QString quote,
                            QString storeAccountToken);
  static void buyGiftSubscriptionGoogle(ScopePtr scope, QString clientId, GiftIntent intent,
                                        IsCurrent isCurrent, StoreOffer offer,
                                        Callback onCanceled, OnError onError,
                                        OnResult onCompleted);

  // --- recovery and restore
  static constexpr std::chrono::seconds restoreSettle{3};
  static inline std::optional<QString> lastRecoveryFailure;
  static StorePurchaseRecovery& recovery();
  static void initializeRecovery();
  static async::Task<> recoverPendingPurchases();
  static async::Task<> restore(OnError onError, OnResult onDone);
  static std::optional<QString> restoreOutcomeMessage(const RecoveryTally& tally,
                                                      const std::optional<QString>& failure);
  static bool recoverable(const QString& productId);
  static bool receiptBelongsTo(const sys::PurchaseUpdate& update, const ScopePtr& scope);
  static bool sameReceiptAccount(const ScopePtr& first, const ScopePtr& second);

  // Empties every static state (tests).
  static void resetForTesting();

 private:
  struct CheckoutOwner {
    ScopePtr scope;
    IsCurrent isCurrent;
    QString storeAccountName;
    bool upgrade = false;
    QDateTime startedAt;
    bool current() const { return scope->isCurrent() && (!isCurrent || isCurrent()); }
  };
  using OwnerPtr = std::shared_ptr<CheckoutOwner>;
  struct Attempt;
  friend struct Attempt;

  // catalogue
  static async::Task<> loadPurchases();
  static async::Task<> loadPurchasesSteps(SharedTask<std::monostate> trial);
  static void clearCatalog();
  static void selectOffers();
  static void listenToTrialPolicy();
  static inline std::vector<sys::StoreProduct> allStoreProducts_;
  static inline AppleDetails appleDetails_;
  static inline AppleDetails giftAppleDetails_;
  static inline std::vector<std::pair<QString, StoreOffer>> offersById_;
  static inline std::vector<std::pair<QString, StoreOffer>> paidOffersById_;
  static inline std::map<QString, StoreOffer> giftSubscriptionOffers_;
  static inline std::optional<SharedTask<std::monostate>> catalogLoad_;
  static inline std::optional<bool> selectedWithTrials_;
  static inline bool trialPolicyListening_ = false;

  // purchase
  static void storeFailed(const QString& productId, const QString& reason,
                          std::optional<QString> detail = std::nullopt,
                          const QElapsedTimer* opened = nullptr);
  static void releaseCheckout(const QString& productId, const OwnerPtr& owner);
  static void forgetIssuedCheckout(const QString& productId, const OwnerPtr& owner);
  static std::optional<QString> storeIdentity(const sys::PurchaseUpdate& update);
  static QString normalizeStoreIdentity(const QString& name);
  static OwnerPtr correlatedCheckout(const sys::PurchaseUpdate& update);
  static bool madeDuringCheckout(const sys::PurchaseUpdate& update, const CheckoutOwner& owner);
  static bool appleUpgradeKeepsOldToken(const sys::PurchaseUpdate& update, const OwnerPtr& owner);
  static bool checkoutMayVerify(const sys::PurchaseUpdate& update, const OwnerPtr& owner);
  static void debug(const QString& line);
  static inline std::map<QString, OwnerPtr> checkoutOwners_;
  static inline std::set<QString> checkoutInFlight_;
  static inline std::map<QString, std::vector<OwnerPtr>> issuedCheckouts_;
  static inline std::set<QString> deferredReceipts_;

  // recovery
  static async::Task<> runRecovery(ScopePtr scope, std::function<async::Task<>()> body,
                                   IsCurrent isCurrent = {});
  static async::Task<> recoverCurrentPurchases(ScopePtr scope);
  static async::Task<> queueUnfinishedAppleTransactions(ScopePtr scope);
  static async::Task<bool> recoveryVerify(sys::PurchaseUpdate update);
  static async::Task<> completeDeliveredPurchase(sys::PurchaseUpdate update);
  static async::Task<> consumeDeliveredOneTime(sys::PurchaseUpdate update);
  static void noteRefusal(const sys::PurchaseUpdate& update, const ScopePtr& scope,
                          const std::optional<QString>& reason);
  static QString refusalKey(const ScopePtr& scope, const sys::PurchaseUpdate& update);
  static inline bool recoveryInitialized_ = false;
  static inline std::optional<int> accountListener_;
  static inline std::optional<SharedTask<std::monostate>> recoveryRun_;
  static inline ScopePtr recoveryRunScope_;
  static inline int recoveryRunId_ = 0;
  static inline ScopePtr activeRecoveryScope_;
  static inline IsCurrent activeRecoveryIsCurrent_;
  static inline std::map<QString, ScopePtr> receiptOwners_;
  static inline std::set<QString> refusedReceipts_;
};

}  // namespace tolvan::services
