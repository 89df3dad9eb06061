// The gateway trial inside the subscription page's web form: the inline
// card that offers it, its acceptance and re-quotes, the trial-on card, and
// the choice between the trial and a quoted promo code, which one order
// cannot both take.

#include <QDate>
#include <QLocale>
#include <algorithm>

#include "app/features/checkout/checkout_limit.h"
#include "app/localization/translations.h"
#include "app/pages/subscription/subscription_page.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/promo_terms.h"
#include "app/widgets/store/store_trial_notice_state.h"

namespace tolvan::app {

using services::MyAPI;
using services::TrialOfferAnalytics;

namespace {

using Json = nlohmann::ordered_json;

QString trialQs(const std::string& s) {
  return QString::fromStdString(s);
}

// A suggestion's code as text, trimmed; "" when it has none.
QString offerCode(const Json& offer) {
  if (!offer.is_object() || !offer.contains("code")) return {};
  const Json& c = offer["code"];
  if (c.is_null()) return {};
  return trialQs(c.is_string() ? c.get<std::string>() : c.dump()).trimmed();
}

// Whether one of the trial-capable methods on this platform.
bool trialCapable(const QString& id) {
  static const WebMethods methods = availableWebMethods({
      {QStringLiteral("stripe_applepay"), QStringLiteral("checkout_method_apple_pay")},
      {QStringLiteral("stripe_card"), QStringLiteral("checkout_method_card")},
      {QStringLiteral("paypal"), QStringLiteral("checkout_method_paypal")},
      {QStringLiteral("payssion_bankcard_ru"), QStringLiteral("checkout_method_card_ru")},
      {QStringLiteral("payssion_yoomoney_ru"), QStringLiteral("checkout_method_yoomoney")},
      {QStringLiteral("payssion_sbp_ru"), QStringLiteral("checkout_method_sbp")},
      {QStringLiteral("payssion_sberpay_ru"), QStringLiteral("checkout_method_sberpay")},
  });
  return std::any_of(methods.begin(), methods.end(), [&](const auto& m) { return m.id == id; });
}

QString firstTrialCapable() {
  return QStringLiteral("stripe_card");  // Apple Pay, listed first, is not offered here
}

Json cardFields(const TrialOffer& offer) {
  Json fields = trialOfferEventFields(offer);
  fields["placement"] = "purchase_page_card";
  return fields;
}

QString periodOf(int months) {
  return StoreTrialNoticeState::periodLabel(QStringLiteral("P%1M").arg(months));
}

// "May 3" in the page's locale, or none when the text is no date.
std::optional<QString> monthDay(const QString& text, const QString& language) {
  const QDate d = QDate::fromString(text.left(10), Qt::ISODate);
  if (!d.isValid()) return std::nullopt;
  const QLocale locale(language);
  // The locale's own order of month and day.
  QString pattern = locale.dateFormat(QLocale::LongFormat);
  const bool dayFirst = pattern.indexOf(QLatin1Char('d')) < pattern.indexOf(QLatin1Char('M'));
  return locale.toString(d, dayFirst ? QStringLiteral("d MMMM") : QStringLiteral("MMMM d"));
}

QString quoteAmount(const models::PromoQuote& q) {
  const auto minor = q.checkoutTotalMinor ? *q.checkoutTotalMinor : q.totalMinor;
  const std::string currency = q.checkoutCurrency ? *q.checkoutCurrency : q.currency;
  return QString::number(static_cast<double>(minor) / 100.0, 'f', 2) + QStringLiteral(" ") +
         trialQs(currency);
}

}  // namespace

// --- offers

SubscriptionPageState::OfferPtr SubscriptionPageState::trialOffer() const {
  const OfferPtr base = trialWithdrawn_ ? nullptr : inputTrialOffer_;
  if (base) return sharedTariff_ ? sharedTrialOfferFrom(base) : base;
  return trialWithdrawn_ ? nullptr : acceptedTrialOffer_;
}

std::optional<models::Pricing> SubscriptionPageState::gatewayTrialPlan() const {
  if (trialTermPicked_ || in_.initialTermMonths) return selectedWebPlan();
  const auto plans = webPlans();
  if (plans.empty()) return std::nullopt;
  for (const auto& p : plans)
    if (pricingMonths(p) == 1) return p;
  return plans.front();
}

SubscriptionPageState::OfferPtr SubscriptionPageState::sharedTrialOfferFrom(
    const OfferPtr& offer) const {
  if (!offer || !package_) return nullptr;
  const auto plan = gatewayTrialPlan();
  if (!plan) return nullptr;
  // The plan of the shared list carries its quote in the package's own entry.
  const models::SharedVpnQuote* q = nullptr;
  for (const auto& p : package_->pricing)
    if (p.pricingId == plan->pricingId && p.sharedVpn) q = &*p.sharedVpn;
  if (!q || !q->available || !q->trialAvailable || !q->autoRenewAvailable) return nullptr;
  const QString currency = trialQs(q->currency).toUpper();
  if (currency != QLatin1String("USD") || currency != offer->offer.currency.toUpper())
    return nullptr;
  TrialOffer shared = *offer;
  shared.offer.price = formatSharedCatalogPrice(trialQs(q->price));
  shared.offer.currency = trialQs(q->currency);
  shared.offer.months = pricingMonths(*plan);
  shared.offer.maxQuantity =
      static_cast<int>(std::min<std::int64_t>(offer->offer.maxQuantity, q->maxQuantity));
  return std::make_shared<const TrialOffer>(std::move(shared));
}

SubscriptionPageState::OfferPtr SubscriptionPageState::cardOffer() const {
  return sharedTariff_ ? sharedTrialOfferFrom(inlineTrialOffer_) : inlineTrialOffer_;
}

SubscriptionPageState::OfferPtr SubscriptionPageState::formTrialOffer() const {
  return acceptedTrialOffer_ ? acceptedTrialOffer_ : cardOffer();
}

bool SubscriptionPageState::formTrialOn() const {
  return trialOn_ && webAutoRenew_ && formTrialOffer() && !trialRefused_ &&
         (trialWithdrawn_ || !in_.trialOffer);
}

bool SubscriptionPageState::inlineTrialAllowedByEntry() const {
  if (in_.trialOffer || in_.initialUpgradeFromQuantity) return false;
  if (locationCount() <= 1) return true;
  return in_.nopayCheckout && in_.nopayCheckout->pair && locationCount() == 2;
}

bool SubscriptionPageState::inlineTrialCardVisible() const {
  if (trialRefused_ || inlineTrialLeft_) return false;
  if (pendingOrder_ && !promoCode_.isEmpty()) return false;
  if (!cardOffer() || acceptedTrialOffer_) return false;
  if (formTrialOn()) return false;
  if (!inlineTrialAllowedByEntry()) return false;
  if (cryptoOnly()) return false;
  if (!sharedTariff_ && slots_.available > 0) return false;
  if (upgradeFromQuantity_) return false;
  if (sharedTariff_ && offeredSharedSlots().available > 0 && locationCount() <= 1 &&
      sharedSlotOrderPricing())
    return false;
  return recurringLoaded_ && !activeGatewaySubscription_;
}

bool SubscriptionPageState::inlineTrialOverLimit() const {
  const OfferPtr offer = cardOffer();
  return offer && offer->offer.maxQuantity < (webAutoRenew_ ? webQuantity_ : 1);
}

bool SubscriptionPageState::inlineTrialInForm() const {
  const OfferPtr offer = trialOffer();
  return offer && (trialWithdrawn_ || !in_.trialOffer) && offer == acceptedTrialOffer_;
}

QString SubscriptionPageState::effectiveGatewayTrialCountry() const {
  if (!checkoutCountry_.trimmed().isEmpty()) return checkoutCountry_.trimmed().toUpper();
  if (const OfferPtr offer = cardOffer()) return offer->checkoutCountry.trimmed().toUpper();
  if (in_.trialOffer) return in_.trialOffer->checkoutCountry.trimmed().toUpper();
  return {};
}

bool SubscriptionPageState::isRuGatewayCheckout() const {
  const QString country = effectiveGatewayTrialCountry();
  if (!country.isEmpty()) return country == QLatin1String("RU");
  return webMethod_ != QLatin1String("stripe_applepay");
}

QString SubscriptionPageState::selectedWebMethodLabel() const {
  for (const auto& m : webMethods())
    if (m.id == webMethod_) return webMethodLabel(m);
  return {};
}

std::optional<int> SubscriptionPageState::trialQuoteMonths() const {
  if (!trialTermPicked_ && !in_.initialTermMonths) return std::nullopt;
  const auto plan = selectedWebPlan();
  const int months = plan ? pricingMonths(*plan) : 1;
  return months == 1 ? std::nullopt : std::optional(months);
}

int SubscriptionPageState::formTrialQuantity() const {
  if (!acceptedTrialOffer_) return webQuantity_;
  const OfferPtr offer = formTrialOffer();
  return std::clamp(webQuantity_, 1, offer ? std::max(1, offer->offer.maxQuantity) : 1);
}

bool SubscriptionPageState::promoFailedHere() const {
  return promoFailedCode_ == promoCartKey() + QStringLiteral("\n") + promoCode_.trimmed().toUpper();
}

bool SubscriptionPageState::promoTrialChoiceVisible() const {
  if (!promoEligible() || promoCode_.trimmed().isEmpty() || !webAutoRenew_) return false;
  if (!formTrialOffer() || trialRefused_) return false;
  if (!trialWithdrawn_ && in_.trialOffer) return false;
  if (!formTrialOn() && !promoTrialChosen_) return false;
  if (promoFailedHere() && !promoTrialChosen_) return false;
  if (quotedPromo()) return true;
  if (promoTrialChosen_ && promoFailedHere()) return true;
  return appliedPromo_ == promoCode_.trimmed().toUpper();
}

// --- the cards

QVariantMap SubscriptionPageState::trialCard() const {
  if (!inlineTrialCardVisible()) return {};
  const OfferPtr offer = cardOffer();
  const QString days = QString::number(offer->offer.days);
  const QString label = selectedWebMethodLabel();
  const QString tier =
      sharedTariff_ ? QStringLiteral("shared_trial_card_") : QStringLiteral("purchase_trial_card_");
  QString body;
  if (webMethod_ == QLatin1String("stripe_applepay"))
    body = tier + QStringLiteral("apple_pay_body");
  else if (!label.isEmpty())
    body = tier + QStringLiteral("method_body");
  else if (isRuGatewayCheckout())
    body = tier + QStringLiteral("gateway_body");
  else
    body = tier + QStringLiteral("gateway_intl_body");
  return {
      {"key", inlineTrialCollapsed_ ? QStringLiteral("purchase-trial-card-compact")
                                    : QStringLiteral("purchase-trial-card")},
      {"compact", inlineTrialCollapsed_},
      {"title", app::tr(QStringLiteral("purchase_trial_card_title"), {{"days", days}})},
      {"body", app::tr(body, {{"days", days}, {"method", label}})},
      {"button", inlineTrialOverLimit()
                     ? app::tr(QStringLiteral("purchase_trial_card_reduce"),
                               {{"max", QString::number(offer->offer.maxQuantity)}})
                     : app::tr(QStringLiteral("store_try_free"))},
  };
}

QVariantMap SubscriptionPageState::trialOnCard() const {
  if (!formTrialOn()) return {};
  const OfferPtr offer = formTrialOffer();
  const int count = formTrialQuantity();
  const auto plan = selectedWebPlan();
  QString then;
  if (!plan) {
    then = trialRenewalText(*offer);
  } else {
    const QString date =
        monthDay(offer->offer.firstCharge, languageCode()).value_or(offer->offer.firstCharge);
    then =
        app::tr(QStringLiteral("purchase_trial_on_then"),
                {{"date", date},
                 {"price", webTotal(*plan, count) + QStringLiteral(" ") + trialQs(plan->currency)},
                 {"period", periodOf(pricingMonths(*plan))}});
  }
  return {
      {"title", app::tr(QStringLiteral("purchase_trial_card_title"),
                        {{"days", QString::number(offer->offer.days)}})},
      {"today", app::tr(QStringLiteral("purchase_trial_on_today"))},
      {"then", then},
      {"quantity", count > 1 ? app::tr(QStringLiteral("trial_checkout_quantity"),
                                       {{"quantity", QString::number(count)}})
                             : QString()},
      {"cancel", trialCancelText(*offer)},
  };
}

QVariantMap SubscriptionPageState::promoTrialChoice() const {
  if (!promoTrialChoiceVisible()) return {};
  const OfferPtr offer = formTrialOffer();
  const QString code = promoCode_.trimmed().toUpper();
  const bool trialSelected = trialOn_ && webAutoRenew_;
  const auto quote = quotedPromo();
  QString trialBody = trialRenewalText(*offer);
  if (const auto plan = selectedWebPlan())
    trialBody = app::tr(QStringLiteral("store_trial_then"),
                        {{"price", webTotal(*plan, formTrialQuantity()) + QStringLiteral(" ") +
                                       trialQs(plan->currency)},
                         {"period", periodOf(pricingMonths(*plan))}});
  const bool chips = promoChoiceShowsChips();
  QVariantList chipList;
  if (!quote && chips)
    for (const Json& offer : promoChoiceSuggestions()) {
      const QString chip = offerCode(offer);
      chipList.push_back(QVariantMap{{"code", chip},
                                     {"key", QStringLiteral("promo-choice-offer-") + chip},
                                     {"label", trialQs(utils::promoOfferLabel(offer))}});
    }
  QString discountBody;
  if (quote) {
    const QString today =
        monthDay(QDate::currentDate().toString(Qt::ISODate), languageCode()).value_or(QString());
    discountBody = app::tr(QStringLiteral("promo_choice_discount_body"),
                           {{"amount", quoteAmount(*quote)}, {"date", today}});
  } else if (chips) {
    discountBody = app::tr(QStringLiteral("promo_choice_discount_suggested"));
  } else if (promoRetryCode_ == promoCartKey() + QStringLiteral("\n") + code) {
    discountBody = app::tr(QStringLiteral("promo_requote_failed"));
  } else if (promoFailedHere()) {
    discountBody = app::tr(QStringLiteral("promo_choice_discount_unavailable"));
  } else {
    discountBody = app::tr(QStringLiteral("promo_choice_discount_checking"));
  }
  return {
      {"title", app::tr(QStringLiteral("promo_choice_title"), {{"code", code}})},
      {"trial", QVariantMap{{"selected", trialSelected},
                            {"title", app::tr(QStringLiteral("promo_choice_trial"),
                                              {{"days", QString::number(offer->offer.days)}})},
                            {"body", trialBody},
                            {"note", app::tr(QStringLiteral("trial_option_note"))}}},
      {"discount",
       QVariantMap{{"selected", !trialSelected},
                   {"enabled", quote.has_value() || chips},
                   {"chips", chipList},
                   {"title", app::tr(QStringLiteral("promo_choice_discount"), {{"code", code}})},
                   {"body", discountBody}}},
  };
}

std::vector<Json> SubscriptionPageState::promoChoiceSuggestions() const {
  std::vector<Json> out;
  if (!promoSuggestionsCartKey_ || *promoSuggestionsCartKey_ != promoCartKey()) return out;
  const QString typed = promoCode_.trimmed().toUpper();
  for (const Json& offer : promoSuggestions_) {
    const QString code = offerCode(offer);
    if (code.isEmpty() || code.toUpper() == typed) continue;
    out.push_back(offer);
  }
  return out;
}

bool SubscriptionPageState::promoChoiceShowsChips() const {
  return promoTrialChoiceVisible() && !quotedPromo() && promoFailedHere() &&
         !promoChoiceSuggestions().empty();
}

bool SubscriptionPageState::applyPromoSuggestion(const QString& code) {
  if (webBusy_ || promoFieldBusy() || !promoController_) return false;
  return promoController_->applyChip(code);
}

QVariantMap SubscriptionPageState::promoReplacesTrial() const {
  if (promoTrialChoiceVisible() || !(trialOn_ && webAutoRenew_)) return {};
  const auto quote = quotedPromo();
  if (!quote) return {};
  const QString amount = quoteAmount(*quote);
  return {
      {"title", app::tr(QStringLiteral("promo_trial_held"), {{"code", trialQs(quote->code)}})},
      {"body", app::tr(QStringLiteral("promo_trial_held_body"), {{"amount", amount}})},
      {"button", app::tr(QStringLiteral("promo_trial_pay_now"), {{"amount", amount}})},
  };
}

// --- the actions

void SubscriptionPageState::pay() {
  if (in_.nopayCheckout && in_.nopayCheckout->signIn && !MyAPI::auth()) {
    async::detach(signInThenPay());
    return;
  }
  if (acceptedTrialOffer_ && trialOn_ && webAutoRenew_) {
    async::detach(startGatewayTrial(selectedWebPlan()));
    return;
  }
  async::detach(startWebCheckout());
}

async::Task<> SubscriptionPageState::signInThenPay() {
  if (nopaySigningIn_ || webBusy_) co_return;
  nopaySigningIn_ = true;
  const std::shared_ptr<bool> life = life_;
  const NopayCheckoutContextPtr context = in_.nopayCheckout;
  services::ScopePtr fresh;
  try {
    auto signing = context->signIn(host_);
    fresh = co_await std::move(signing);
  } catch (...) {
    fresh = nullptr;
  }
  if (!*life) co_return;
  nopaySigningIn_ = false;
  if (!fresh || !mounted_ || !MyAPI::auth()) co_return;
  // The order goes on under the account just signed in: its checkout
  // account, checkout country and referral balance are loaded again first,
  // waiting at most the country's limit for them.
  consumer_ = fresh;
  pageRevision_ = MyAPI::accountRevision().value();
  ++checkoutGeneration_;
  countryLoad_.reset();
  checkoutAccount_.reset();
  const int generation = checkoutGeneration_;
  async::detach(loadReferralBonus());
  Q_EMIT changed();
  auto loading = withinLimit(checkoutCountryFor(generation),
                             std::chrono::duration_cast<CheckoutClock::Ms>(kCountryLimit));
  co_await std::move(loading);
  if (!*life || !mounted_ || !contextCurrent(generation)) co_return;
  Q_EMIT changed();
  pay();
}

async::Task<> SubscriptionPageState::loadInlineTrialOffer() {
  if (!inlineTrialAllowedByEntry()) co_return;
  const std::shared_ptr<bool> life = life_;
  std::optional<TrialOffer> offer;
  try {
    const std::optional<int> months = trialQuoteMonths();
    auto loading =
        ports_.loadTrialOffer ? ports_.loadTrialOffer(months) : TrialWelcome::loadOffer(months);
    offer = co_await std::move(loading);
  } catch (...) {
    co_return;
  }
  if (!*life || !mounted_) co_return;
  const auto* context = in_.nopayCheckout.get();
  if (!offer) {
    if (context && trialOn_ && !trialOffer()) {
      trialOn_ = false;
      acceptedTrialOffer_.reset();
      Q_EMIT changed();
    }
    co_return;
  }
  inlineTrialOffer_ = std::make_shared<const TrialOffer>(std::move(*offer));
  if (context && !sharedTariff_ && webAutoRenew_ && !inlineTrialOffer_->cryptoOnly() &&
      !cryptoOnly() && !activeGatewaySubscription_) {
    const bool prefer = in_.preferTrial || context->preferTrial;
    // A context's engine view says whether its price inputs allow the trial at all.
    const bool eligible = context->view.trialAvailable.value_or(false) || inlineTrialOffer_;
    trialOn_ = (prefer || eligible) ? !trialRefused_ : false;
    if (prefer && trialOn_) acceptedTrialOffer_ = inlineTrialOffer_;
  }
  Q_EMIT changed();
}

void SubscriptionPageState::recordTrialCardShown() {
  if (inlineTrialCardRecorded_ || !inlineTrialCardVisible()) return;
  inlineTrialCardRecorded_ = true;
  async::detach(TrialOfferAnalytics::record("trial_offer_shown", cardFields(*cardOffer())));
}

void SubscriptionPageState::acceptInlineTrial() {
  const OfferPtr offer = cardOffer();
  if (!offer || webBusy_) return;
  async::detach(TrialOfferAnalytics::record("trial_offer_started", cardFields(*offer)));
  acceptedTrialOffer_ = offer;
  store_->storeError_.reset();
  setWebMessage(std::nullopt);
  beforeTrial_ = BeforeTrial{webMethod_, webPricingId_, webQuantity_, webAutoRenew_};
  webQuantity_ =
      std::clamp(webAutoRenew_ ? webQuantity_ : 1, 1, std::max(1, offer->offer.maxQuantity));
  webAutoRenew_ = true;
  trialOn_ = true;
  if (!trialCapable(webMethod_)) webMethod_ = firstTrialCapable();
  gatewayTrialMethodSet_ = false;
  const auto plan = sharedTariff_ ? gatewayTrialPlan() : selectedWebPlan();
  if (plan) webPricingId_ = trialQs(plan->pricingId);
  trialPricingId_ = webPricingId_;
  refreshPromoField();
  Q_EMIT changed();
  std::optional<int> months;
  if (sharedTariff_) {
    months = trialQuoteMonths();
  } else if (const auto selected = selectedWebPlan()) {
    months = pricingMonths(*selected);
  }
  if (months && *months != offer->offer.months) async::detach(requoteAcceptedTrial(offer, *months));
}

async::Task<> SubscriptionPageState::requoteAcceptedTrial(OfferPtr offer, int months) {
  const int revision = MyAPI::accountRevision().value();
  // A later re-quote (another term picked meanwhile) makes this one's answer stale.
  const int serial = ++trialRequoteSerial_;
  const std::shared_ptr<bool> life = life_;
  auto loading =
      ports_.loadTrialOffer ? ports_.loadTrialOffer(months) : TrialWelcome::loadOffer(months);
  auto bounded = withinLimit(std::move(loading),
                             std::chrono::duration_cast<CheckoutClock::Ms>(kTrialQuoteLimit));
  const std::optional<std::optional<TrialOffer>> result = co_await std::move(bounded);
  if (!*life || !mounted_ || !result || !*result) co_return;
  if (revision != MyAPI::accountRevision().value() || acceptedTrialOffer_ != offer) co_return;
  if (serial != trialRequoteSerial_) co_return;
  acceptedTrialOffer_ = std::make_shared<const TrialOffer>(std::move(**result));
  Q_EMIT changed();
}

void SubscriptionPageState::dismissInlineTrialCard() {
  if (const OfferPtr offer = cardOffer())
    async::detach(TrialOfferAnalytics::record("trial_offer_dismissed", cardFields(*offer)));
  TrialWelcome::markDeferred();
  inlineTrialCollapsed_ = true;
  Q_EMIT changed();
}

void SubscriptionPageState::expandInlineTrialCard() {
  if (const OfferPtr offer = cardOffer())
    async::detach(TrialOfferAnalytics::record("trial_offer_expanded", cardFields(*offer)));
  inlineTrialCollapsed_ = false;
  Q_EMIT changed();
}

void SubscriptionPageState::autoChooseDiscount() {
  if (!mounted_ || !promoTrialChoiceVisible() || !(trialOn_ && webAutoRenew_)) return;
  const auto quote = quotedPromo();
  if (!quote || autoDiscount_ == trialQs(quote->code)) return;
  autoDiscount_ = trialQs(quote->code);
  choosePromoOrTrial(false, true);
}

void SubscriptionPageState::choosePromoOrTrial(bool trial, bool automatic) {
  if (webBusy_ || store_->purchasing_) return;
  const bool inForce = trialOn_ && webAutoRenew_;
  if (trial == inForce) return;
  async::detach(TrialOfferAnalytics::recordEvent(
      "promo_trial_choice", {{"placement", "purchase_page_form"},
                             {"auto", automatic},
                             {"choice", trial ? "trial" : "discount"},
                             {"code", promoCode_.trimmed().toUpper().toStdString()}}));
  if (trial) {
    async::detach(TrialOfferAnalytics::recordEvent(
        "trial_toggled", {{"placement", "promo_trial_choice"}, {"on", true}, {"auto", false}}));
    promoTrialChosen_ = false;
    webAutoRenew_ = true;
    trialOn_ = true;
    setWebMessage(std::nullopt);
    refreshPromoField();
    Q_EMIT changed();
    return;
  }
  if (!quotedPromo()) return;
  payNowWithoutTrial(QStringLiteral("promo_trial_choice"), automatic, true);
  promoTrialChosen_ = true;
  Q_EMIT changed();
}

void SubscriptionPageState::payNowWithoutTrial(const QString& source, bool automatic,
                                               bool keepCart) {
  if (webBusy_ || store_->purchasing_) return;
  async::detach(TrialOfferAnalytics::recordEvent(
      "trial_toggled", {{"placement", source.toStdString()}, {"on", false}, {"auto", automatic}}));
  if (!acceptedTrialOffer_ || keepCart) {
    if (!keepCart) {
      acceptedTrialOffer_.reset();
      beforeTrial_.reset();
      trialPricingId_.reset();
    }
    trialOn_ = false;
    setWebMessage(std::nullopt);
    store_->storeError_.reset();
    refreshPromoField();
    Q_EMIT changed();
    return;
  }
  leaveInlineTrial(false);
}

void SubscriptionPageState::leaveInlineTrial(bool dismiss) {
  if (!acceptedTrialOffer_ || webBusy_ || store_->purchasing_) return;
  if (dismiss)
    async::detach(
        TrialOfferAnalytics::record("trial_offer_closed", cardFields(*acceptedTrialOffer_)));
  acceptedTrialOffer_.reset();
  if (dismiss) inlineTrialLeft_ = true;
  trialOn_ = false;
  setWebMessage(std::nullopt);
  store_->storeError_.reset();
  if (beforeTrial_) {
    webAutoRenew_ = beforeTrial_->autoRenew;
    webMethod_ = beforeTrial_->method;
    webQuantity_ = beforeTrial_->quantity;
    // A plan picked since the trial was taken stays.
    if (!trialPricingId_ || webPricingId_ == trialPricingId_)
      webPricingId_ = beforeTrial_->pricingId;
  }
  beforeTrial_.reset();
  trialPricingId_.reset();
  refreshPromoField();
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::startGatewayTrial(std::optional<models::Pricing> plan) {
  const OfferPtr offer = trialOffer();
  if (offer && services::MyPurch::recordPurchase) {
    services::StorePurchaseEvent initiated;
    initiated.name = "purchase_initiated";
    initiated.productId = offer->productId();
    services::MyPurch::recordPurchase(initiated);
  }
  if (plan) webPricingId_ = trialQs(plan->pricingId);
  webAutoRenew_ = true;
  trialOn_ = true;
  webQuantity_ = std::clamp(webQuantity_, 1, offer ? std::max(1, offer->offer.maxQuantity) : 1);
  refreshPromoField();
  Q_EMIT changed();
  co_await startWebCheckout();
}

// --- the gateway trial checkout of a page opened for a trial

async::Task<> SubscriptionPageState::loadRequestedTrialOffer() {
  if (!requestedTrialLoading_) co_return;
  const std::shared_ptr<bool> life = life_;
  std::optional<TrialOffer> offer;
  try {
    auto loading = ports_.loadTrialOffer ? ports_.loadTrialOffer(std::nullopt)
                                         : TrialWelcome::loadOffer(std::nullopt);
    offer = co_await std::move(loading);
  } catch (...) {
    // No offer: the page sells the plans without the trial.
  }
  if (!*life) co_return;
  requestedTrialLoading_ = false;
  if (offer) {
    in_.trialOffer = offer;
    inputTrialOffer_ = std::make_shared<const TrialOffer>(std::move(*offer));
  }
  Q_EMIT changed();
}

bool SubscriptionPageState::trialTabsShown() const {
  return in_.trialOffer && (sharedTariff_ || sharedSelectable());
}

void SubscriptionPageState::trialCheckoutBuilt() {
  if (gatewayTrialMethodSet_ || view() != QLatin1String("trial")) return;
  gatewayTrialMethodSet_ = true;
  const WebMethods methods = webMethods();
  if (methods.empty() || webMethod_ == methods.front().id) return;
  webMethod_ = methods.front().id;
  Q_EMIT changed();
}

QVariantMap SubscriptionPageState::trialCheckout() const {
  if (view() != QLatin1String("trial")) return {};
  const OfferPtr offer = trialOffer();
  const auto plan = gatewayTrialPlan();
  const int count = std::clamp(webQuantity_, 1, std::max(1, offer->offer.maxQuantity));
  const QString label = selectedWebMethodLabel();
  QString body;
  if (webMethod_ == QLatin1String("stripe_applepay"))
    body = QStringLiteral("trial_welcome_apple_pay_body");
  else if (!label.isEmpty())
    body = QStringLiteral("trial_welcome_method_body");
  else if (isRuGatewayCheckout())
    body = QStringLiteral("trial_welcome_gateway_body");
  else
    body = QStringLiteral("trial_welcome_gateway_intl_body");
  const QString then =
      plan ? app::tr(
                 QStringLiteral("store_trial_then"),
                 {{"price", webTotal(*plan, count) + QStringLiteral(" ") + trialQs(plan->currency)},
                  {"period", periodOf(pricingMonths(*plan))}})
           : trialRenewalText(*offer);
  return {
      {"title", app::tr(sharedTariff_ ? QStringLiteral("shared_trial_checkout_title")
                                      : QStringLiteral("trial_welcome_checkout_title"))},
      {"body", app::tr(body, {{"days", QString::number(offer->offer.days)},
                              {"date", offer->offer.firstCharge},
                              {"method", label}})},
      {"today", app::tr(QStringLiteral("trial_welcome_today"))},
      {"free", app::tr(QStringLiteral("trial_welcome_free"))},
      {"quantity", count > 1 ? app::tr(QStringLiteral("trial_checkout_quantity"),
                                       {{"quantity", QString::number(count)}})
                             : QString()},
      {"then", then},
      {"cancel", trialCancelText(*offer)},
      {"tabsShown", trialTabsShown()},
      {"canConfirm", plan.has_value()},
      // Accepted inline, the trial is left rather than the page closed.
      {"backLeavesTrial", !in_.trialOffer.has_value()},
  };
}

void SubscriptionPageState::manageTrial() {
  const OfferPtr offer = trialOffer();
  async::detach(manageTrialSubscription(offer ? std::optional(*offer) : std::nullopt));
}

void SubscriptionPageState::withdrawRefusedTrial() {
  trialRefused_ = true;
  trialWithdrawn_ = true;
  acceptedTrialOffer_.reset();
  beforeTrial_.reset();
  inlineTrialOffer_.reset();
  trialOn_ = false;
  webAutoRenew_ = true;
}

}  // namespace tolvan::app
