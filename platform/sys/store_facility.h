#pragma once

// The in-app store and its review request. Linux has neither: the store says
// it is unavailable, every other store call fails at once, and the review
// request is unavailable. MemoryStoreFacility plays a store for tests, with
// Google Play and App Store entries, scripted answers, stalls and call counts.

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::sys {

enum class StoreKind { googlePlay, appStore, other };
enum class RecurrenceMode { infinite, finite, nonRecurring };

struct PricingPhase {
  int billingCycleCount = 0;
  QString billingPeriod;  // ISO-8601
  QString formattedPrice;
  std::int64_t priceAmountMicros = 0;
  RecurrenceMode recurrenceMode = RecurrenceMode::infinite;
};

struct SubscriptionOfferDetails {
  QString basePlanId;
  std::optional<QString> offerId;  // none: the base plan itself
  QString offerToken;
  bool installmentPlan = false;
  std::vector<PricingPhase> pricingPhases;
};

struct StoreProduct {
  QString id;
  QString title;
  QString price;  // display text
  double rawPrice = 0;
  QString currencyCode;
  StoreKind kind = StoreKind::other;
  // Google Play: the product's subscription offers and the one this entry stands for.
  std::vector<SubscriptionOfferDetails> subscriptionOffers;
  std::optional<int> subscriptionIndex;
};

struct StoreError {
  QString source;
  QString code;
  QString message;
  std::optional<QString> details;
};

struct ProductQueryAnswer {
  std::vector<StoreProduct> products;
  std::vector<QString> notFoundIds;
  std::optional<StoreError> error;
};

enum class PurchaseStatus { pending, purchased, restored, error, canceled };

struct PurchaseUpdate {
  QString productId;
  std::optional<QString> purchaseId;
  QString localVerificationData;
  QString serverVerificationData;
  std::optional<QString> transactionDate;  // epoch milliseconds as text
  PurchaseStatus status = PurchaseStatus::pending;
  std::optional<StoreError> error;
  bool pendingCompletePurchase = false;
  // The account name the purchase was launched with (App Store and Play only).
  std::optional<QString> storeIdentity;
  StoreKind kind = StoreKind::other;
};

// The server's quote a shared-tier purchase was priced by, handed to the
// store with the purchase; no store on this platform reads it.
struct StoreQuoteTerms {
  QString quoteId;
  QString territory;
  QString productId;
  bool operator==(const StoreQuoteTerms&) const = default;
};

struct PurchaseParam {
  StoreProduct product;
  QString applicationUserName;
  std::optional<int> quantity;  // App Store only
  std::optional<StoreQuoteTerms> serverQuote;
};

enum class BillingResponse { ok, itemNotOwned, itemUnavailable, developerError, error };
QString billingResponseName(BillingResponse code);

// A store error thrown or delivered on the purchase stream.
class StoreErrorException : public std::runtime_error {
 public:
  explicit StoreErrorException(StoreError error)
      : std::runtime_error((error.code + ": " + error.message).toStdString()),
        error_(std::move(error)) {}
  const StoreError& error() const { return error_; }

 private:
  StoreError error_;
};

// What a store call throws when the store cannot be reached.
class StoreUnavailableError : public std::runtime_error {
 public:
  StoreUnavailableError() : std::runtime_error("Store not available") {}
};

// One listener of the purchase stream; cancel() stops delivery.
class PurchaseSubscription {
 public:
  void cancel() { active_ = false; }
  bool active() const { return active_; }

 private:
  bool active_ = true;
};
using PurchaseSubscriptionPtr = std::shared_ptr<PurchaseSubscription>;

class StoreFacility {
 public:
  using OnUpdates = std::function<void(const std::vector<PurchaseUpdate>&)>;
  using OnStreamError = std::function<void(std::exception_ptr)>;

  virtual ~StoreFacility() = default;
  virtual async::Task<bool> isAvailable() = 0;
  virtual async::Task<ProductQueryAnswer> queryProductDetails(std::vector<QString> ids) = 0;
  virtual async::Task<QString> countryCode() = 0;
  // Each answers whether the store accepted the launch of its sheet.
  virtual async::Task<bool> buyNonConsumable(PurchaseParam param) = 0;
  virtual async::Task<bool> buyConsumable(PurchaseParam param, bool autoConsume) = 0;
  virtual async::Task<> completePurchase(PurchaseUpdate update) = 0;
  // Re-delivers the account's purchases on the stream as restored updates.
  virtual async::Task<> restorePurchases() = 0;
  virtual async::Task<BillingResponse> consumePurchase(PurchaseUpdate update) = 0;
  virtual async::Task<bool> reviewAvailable() = 0;
  virtual async::Task<> requestReview() = 0;

  PurchaseSubscriptionPtr listen(OnUpdates onUpdates, OnStreamError onError = {});
  int listenerCount() const;

  // The process's facility: the Linux one unless a test put another in place.
  static StoreFacility& instance();
  static void setInstanceForTesting(std::shared_ptr<StoreFacility> facility);

 protected:
  void emitUpdates(const std::vector<PurchaseUpdate>& updates);
  void emitError(std::exception_ptr error);

 private:
  struct Listener {
    PurchaseSubscriptionPtr subscription;
    OnUpdates onUpdates;
    OnStreamError onError;
  };
  std::vector<Listener> listeners_;
};

// This platform: no store, no review; a restore finds nothing.
class LinuxStoreFacility final : public StoreFacility {
 public:
  async::Task<bool> isAvailable() override;
  async::Task<ProductQueryAnswer> queryProductDetails(std::vector<QString> ids) override;
  async::Task<QString> countryCode() override;
  async::Task<bool> buyNonConsumable(PurchaseParam param) override;
  async::Task<bool> buyConsumable(PurchaseParam param, bool autoConsume) override;
  async::Task<> completePurchase(PurchaseUpdate update) override;
  async::Task<> restorePurchases() override;
  async::Task<BillingResponse> consumePurchase(PurchaseUpdate update) override;
  async::Task<bool> reviewAvailable() override;
  async::Task<> requestReview() override;
};

// A scripted store. Calls answer on the next turn of the event loop (so the
// batches of one wave overlap), or wait while a stall is set.
class MemoryStoreFacility final : public StoreFacility {
 public:
  using QueryScript = std::function<ProductQueryAnswer(const std::vector<QString>& ids, int call)>;
  using LaunchScript = std::function<bool(const PurchaseParam& param)>;

  // --- script
  bool available = true;
  bool stallAvailability = false;  // the availability question never answers
  std::vector<StoreProduct> products;
  // Replaces the default answer (the products whose ids were asked, the rest not found).
  QueryScript query;
  // How many of the next queries throw.
  int queryThrows = 0;
  bool stallQueries = false;
  LaunchScript launch;  // none: every launch is accepted
  std::optional<std::exception_ptr> launchThrows;
  std::vector<PurchaseUpdate> restorable;  // delivered as restored by restorePurchases()
  bool stallRestores = false;
  bool reviewIsAvailable = true;
  bool reviewThrows = false;
  QString country = "US";
  BillingResponse consumeAnswer = BillingResponse::ok;

  // --- record
  int availabilityCalls = 0;
  int queryCalls = 0;
  std::vector<std::vector<QString>> queriedBatches;
  std::vector<int> waves;  // batches started while others ran, per burst
  int maxQueriesInFlight = 0;
  std::vector<PurchaseParam> nonConsumableBuys;
  std::vector<std::pair<PurchaseParam, bool>> consumableBuys;  // with autoConsume
  std::vector<PurchaseUpdate> completed;
  std::vector<PurchaseUpdate> consumed;
  int restoreCalls = 0;
  int maxRestoresInFlight = 0;
  int reviewRequests = 0;

  // Delivers one list of updates to every listener.
  void deliver(std::vector<PurchaseUpdate> updates) { emitUpdates(updates); }
  void failStream(std::exception_ptr error) { emitError(error); }
  // Ends every stalled call (queries with their scripted answer).
  void releaseStalls();

  async::Task<bool> isAvailable() override;
  async::Task<ProductQueryAnswer> queryProductDetails(std::vector<QString> ids) override;
  async::Task<QString> countryCode() override;
  async::Task<bool> buyNonConsumable(PurchaseParam param) override;
  async::Task<bool> buyConsumable(PurchaseParam param, bool autoConsume) override;
  async::Task<> completePurchase(PurchaseUpdate update) override;
  async::Task<> restorePurchases() override;
  async::Task<BillingResponse> consumePurchase(PurchaseUpdate update) override;
  async::Task<bool> reviewAvailable() override;
  async::Task<> requestReview() override;

 private:
  async::Task<> nextTurn();
  async::Task<bool> launched(const PurchaseParam& param);
  std::vector<std::shared_ptr<async::Completer<>>> stalls_;
  int queriesInFlight_ = 0;
  int restoresInFlight_ = 0;
};

}  // namespace tolvan::sys
