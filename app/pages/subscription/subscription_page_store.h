#pragma once

// The subscription page's store road: the store products it offers and the one
// selected, the shared tier's store rules and server quotes, the one-time
// count, the bar at the bottom of the store form with its notes, and the
// purchase with the store's answers to it.
//
// The start takes the web route and nothing takes it back, as no store sells
// here; the catalogue, quotes and bar are what the page would run over one
// (tests run them over an in-memory store). The page draws only the web form,
// bar included: it has no store form.

#include "app/pages/subscription/subscription_page.h"

namespace tolvan::app {

// Owned by the page, whose state it reads and writes through `page_`.
class SubscriptionStoreRoad {
 public:
  using NoticeTicket = SubscriptionPageState::NoticeTicket;
  using Token = SubscriptionPageState::Token;
  using Check = SubscriptionPageState::Check;

  explicit SubscriptionStoreRoad(SubscriptionPageState& page) : page_(page) {}

  static constexpr std::chrono::seconds kRefusalFlushLimit{6};
  // A store subscription is checked for at most this many steps of kSubscriptionCheckStep.
  static constexpr int kSubscriptionCheckSteps = 50;
  static constexpr std::chrono::milliseconds kSubscriptionCheckStep{100};

  bool webCheckoutRoute() const { return webCheckoutRoute_; }
  void takeStoreRouteForTesting() { webCheckoutRoute_ = false; }
  using CurrentTest = std::function<std::optional<bool>()>;
  struct StoreNoticeLine {
    QString text;
    QString reason;  // the impression's reason key
    std::optional<NoticeTicket> ticket;
    bool info = false;  // light blue, else red
    CurrentTest current;
  };
  struct StoreNote {
    std::optional<StoreNoticeLine> notice;
    bool cannotPayHint = false;  // "checkout_cannot_pay", opening the store-unavailable sheet
  };
  // The account-info load of the store bar.
  struct AccountInfoLoad {
    bool done = false;
    std::optional<services::DataOrFailure<models::AccountInfo>> result;
  };
  using AccountInfoFuture = std::shared_ptr<AccountInfoLoad>;
  struct StoreBar {
    QString summary;
    QString price;
    QString period;
    bool ready = false;
    bool failed = false;  // the "get_user_data" retry in the primary place
    QString primaryLabel;
    bool primaryEnabled = false;
    std::optional<services::StoreOffer> offer;
    std::optional<services::StoreOffer> standardOffer;  // the "store_pay_now" button's
    std::optional<StoreNote> note;
    AccountInfoFuture future;
    std::optional<NoticeTicket> ticket;
  };
  static constexpr const char* kSharedStorePlatform = "google_play";
  static constexpr const char* kSharedStoreManagedBy = "apple";
  static constexpr std::chrono::seconds kQuoteRecheckLead{60};
  static constexpr std::chrono::seconds kQuoteRecheckFloor{15};

  // Catalogue and offers.
  void getProducts();
  const std::vector<sys::StoreProduct>& products() const { return products_; }
  std::optional<QString> selectedProductId() const { return selectedProductId_; }
  // The user picks a store product.
  void selectStoreProduct(const QString& productId);
  // The store form's purchase mode toggle; auto-renewal stays off while it is locked.
  void setStoreAutoRenew(bool autoRenew);
  bool storeAutoRenew() const { return storeAutoRenew_; }
  int storeQuantity() const { return quantity_; }
  bool sharedStoreSkuAllowed(const QString& productId, int count = 1,
                             const services::StoreOffer* purchaseOffer = nullptr) const;
  bool sharedOfferAvailable(const services::StoreOffer& offer, int purchaseQuantity = 1) const;
  bool sharedNativeProductAvailable(const sys::StoreProduct& product) const;
  bool sharedTrialAllowedFor(int months) const;
  std::optional<models::SharedVpnQuote> sharedQuoteFor(int months) const;
  static QString sharedOfferKey(const services::StoreOffer& offer, int quantity = 1);
  std::optional<int> sharedUpgradeFrom() const;
  bool sharedStoreSubscriptionHeld() const;
  bool sharedStoreSubscriptionAvailable() const;
  bool sharedStoreOneTimeAvailable() const;
  bool autoRenewalLocked() const;
  bool sharedStoreUpgrading() const;
  int sharedSelectedMaxQuantity() const;
  QString pricingIdForDuration(int months) const;
  std::optional<services::StoreOffer> offerFor(const std::optional<QString>& productId) const;
  std::optional<services::StoreOffer> selectedOffer() const { return offerFor(selectedProductId_); }
  std::pair<QString, QString> selectionAmount() const;
  QString selectionSummary() const;
  // One-time purchases in the store.
  bool oneTimeStepperAllowed() const;
  int storeOneTimeCount() const;
  int storeOneTimeMax() const;
  // Shared-tier store quotes.
  bool sharedStoreSalesOpen() const;
  async::Task<> refreshSharedNativeQuotes();
  void scheduleSharedQuoteRefresh();
  const std::map<QString, models::SharedStoreQuote>& sharedQuotes() const { return sharedQuotes_; }
  std::optional<QString> sharedQuoteStorefront() const { return sharedQuoteStorefront_; }
  int sharedQuoteAttempt() const { return sharedQuoteAttempt_; }
  bool sharedQuotesLoading() const { return sharedQuotesLoading_; }
  bool sharedQuoteTimerSet() const { return sharedQuoteTimer_.has_value(); }
  // The bar, its notes and messages.
  StoreBar storeActionBar();
  void storeBarBuy(const StoreBar& bar, bool standard = false);
  void storeBarRetry();
  std::optional<StoreNote> storeNote(CurrentTest current = {}, bool geoAllowed = false,
                                     std::optional<QString> instead = std::nullopt) const;
  // Whether a notice with this ticket still counts as shown.
  bool noticeCurrent(const std::optional<NoticeTicket>& ticket, const CurrentTest& current) const;
  static QString storeUnavailableNotice();
  void setStoreError(std::optional<QString> text, int revision, bool info = false);
  std::optional<NoticeTicket> storeErrorTicket() const { return storeErrorTicket_; }
  std::optional<NoticeTicket> accountInfoTicket() const { return accountInfoTicket_; }
  const AccountInfoFuture& accountInfoFuture() const { return accountInfoFuture_; }
  async::Task<> cannotPay() { return openStoreUnavailableSheet(std::nullopt); }
  QString storeError() const { return storeError_.value_or(QString()); }
  bool purchasing() const { return purchasing_; }
  // The store refused the last purchase: its reason ("canceled", "stream_error" …) or "".
  QString storeRefusal() const { return storeRefusal_ ? storeRefusal_->reason : QString(); }
  bool storeSubscriptionBought() const { return storeSubscriptionBought_; }

  // The store purchase of a product, entered from the web form's Google Pay
  // method; without a store offer for it the attempt ends at its pricing.
  // `paymentOwner`: the checkout attempt that hands over; it must still be the page's latest.
  async::Task<> startPurchase(QString productId, std::function<bool()> callerCurrent = {},
                              std::shared_ptr<int> paymentOwner = nullptr,
                              std::optional<services::StoreOffer> purchaseOffer = std::nullopt);
  AccountInfoFuture newAccountInfoFuture();
  // The store's answers to one attempt.
  async::Task<> storeBought(Check test, bool trial, QString productId, services::ScopePtr scope);
  async::Task<> storeRefused(services::StoreRefusal refusal, int revision, Check test);
  async::Task<> refreshRefusalContext();
  async::Task<> openStoreUnavailableSheet(std::optional<int> noticeRevision);
  async::Task<> payInAppAfterRefusal(std::optional<QString> methodId);
  async::Task<> performStorePurchase(Token token, Check test, QString clientId, QString pricingId,
                                     QString productId,
                                     std::optional<services::StoreOffer> purchaseOffer);
  async::Task<> startGooglePayFromCheckout(models::Pricing plan, bool subscribe, Check test,
                                           Token owner);
  async::Task<bool> awaitSubscriptionCheck(Check test);

  bool purchasing_ = false;
  bool storeAutoRenew_ = true;
  std::optional<QString> storeError_;
  std::optional<services::StoreRefusal> storeRefusal_;
  // One success page for an attempt, however often the store reports it.
  bool storeSuccessShown_ = false;
  bool storeSubscriptionBought_ = false;
  bool webCheckoutRoute_ = true;
  std::vector<sys::StoreProduct> products_;
  std::optional<QString> selectedProductId_;
  bool storeProductsTouched_ = false;
  int quantity_ = 1;
  bool storeWaiting_ = false;
  bool storePromoBusy_ = false;
  bool storeErrorIsInfo_ = false;
  std::optional<NoticeTicket> storeErrorTicket_;
  std::optional<NoticeTicket> accountInfoTicket_;
  AccountInfoFuture accountInfoFuture_;
  AccountInfoFuture accountInfoOk_;
  std::map<QString, models::SharedStoreQuote> sharedQuotes_;
  std::optional<QString> sharedQuoteStorefront_;
  int sharedQuoteAttempt_ = 0;
  bool sharedQuotesLoading_ = false;
  std::optional<int> sharedQuoteTimer_;

 private:
  SubscriptionPageState& page_;
};

}  // namespace tolvan::app
