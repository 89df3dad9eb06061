#pragma once

// The gateway trial inside the subscription page's web form: the inline card
// that offers it, its acceptance and re-quotes, the trial-on card, the trial
// checkout of a page opened for a trial, and the choice between the trial and
// a quoted promo code, which one order cannot both take.

#include "app/pages/subscription/subscription_page.h"

namespace tolvan::app {

// Owned by the page, whose state it reads and writes through `page_`.
class SubscriptionTrialRoad {
 public:
  using OfferPtr = SubscriptionPageState::OfferPtr;

  explicit SubscriptionTrialRoad(SubscriptionPageState& page) : page_(page) {}

  static constexpr std::chrono::seconds kTrialQuoteLimit{6};
  OfferPtr inlineTrialOffer() const { return inlineTrialOffer_; }
  OfferPtr acceptedTrialOffer() const { return acceptedTrialOffer_; }
  OfferPtr trialOffer() const;
  OfferPtr sharedTrialOfferFrom(const OfferPtr& offer) const;
  OfferPtr cardOffer() const;
  OfferPtr formTrialOffer() const;
  std::optional<models::Pricing> gatewayTrialPlan() const;
  bool trialOn() const { return trialOn_; }
  bool formTrialOn() const;
  bool inlineTrialAllowedByEntry() const;
  bool inlineTrialCardVisible() const;
  bool inlineTrialOverLimit() const;
  bool inlineTrialInForm() const;
  bool promoTrialChoiceVisible() const;
  bool promoTrialChosen() const { return promoTrialChosen_; }
  QString effectiveGatewayTrialCountry() const;
  bool isRuGatewayCheckout() const;
  QString selectedWebMethodLabel() const;
  std::optional<int> trialQuoteMonths() const;
  int formTrialQuantity() const;
  QVariantMap trialCard() const;
  QVariantMap trialOnCard() const;
  QVariantMap promoTrialChoice() const;
  QVariantMap promoReplacesTrial() const;
  // The loaded suggestions of the current cart, without the code already typed.
  std::vector<nlohmann::ordered_json> promoChoiceSuggestions() const;
  bool promoChoiceShowsChips() const;
  // A suggestion chip of the choice: the code goes into the promo field, applied as a chip.
  bool applyPromoSuggestion(const QString& code);
  bool trialPayNowShown() const { return formTrialOn() && !page_.webBusy_; }
  QVariantMap trialCheckout() const;
  bool trialTabsShown() const;
  // The trial checkout was built: its default method is taken once per accepted offer.
  void trialCheckoutBuilt();
  void confirmGatewayTrial() { async::detach(startGatewayTrial(gatewayTrialPlan())); }
  void manageTrial();
  void acceptInlineTrial();
  void dismissInlineTrialCard();
  void expandInlineTrialCard();
  void choosePromoOrTrial(bool trial, bool automatic = false);
  void payNowWithoutTrial(const QString& source, bool automatic = false, bool keepCart = false);
  void leaveInlineTrial(bool dismiss = true);
  async::Task<> requoteAcceptedTrial(OfferPtr offer, int months);
  async::Task<> startGatewayTrial(std::optional<models::Pricing> plan);
  async::Task<> loadInlineTrialOffer();
  async::Task<> loadRequestedTrialOffer();
  bool promoFailedHere() const;
  void autoChooseDiscount();
  void withdrawRefusedTrial();
  // The first time the inline card shows on the page, it is recorded as shown.
  void recordTrialCardShown();

  // The form as it was before the trial took it, given back when the trial is left.
  struct BeforeTrial {
    QString method;
    std::optional<QString> pricingId;
    int quantity = 1;
    bool autoRenew = true;
  };
  bool trialOn_ = false;
  bool trialRefused_ = false;
  bool trialWithdrawn_ = false;
  OfferPtr inputTrialOffer_;
  OfferPtr inlineTrialOffer_;
  OfferPtr acceptedTrialOffer_;
  std::optional<BeforeTrial> beforeTrial_;
  std::optional<QString> trialPricingId_;
  bool inlineTrialCardRecorded_ = false;
  bool inlineTrialCollapsed_ = false;
  bool inlineTrialLeft_ = false;
  bool trialTermPicked_ = false;
  bool promoTrialChosen_ = false;
  bool gatewayTrialMethodSet_ = false;
  bool requestedTrialLoading_ = false;
  std::optional<QString> autoDiscount_;
  // Each re-quote of the accepted offer takes the next number; only the latest may answer.
  int trialRequoteSerial_ = 0;

 private:
  SubscriptionPageState& page_;
};

}  // namespace tolvan::app
