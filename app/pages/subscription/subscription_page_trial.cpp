/*
 * Runs the free trial on the subscription page: it loads the offers, decides which card the form
 * shows, and moves the form into and out of the trial. An offer either comes with the page
 * (`inputTrialOffer_`) or is loaded for the form's card (`inlineTrialOffer_`) and becomes
 * `acceptedTrialOffer_` once taken. Accepting saves the form in `beforeTrial_`, and leaving
 * restores it. Whether the trial is in force rests on `trialOn_` together with the page's
 * `webAutoRenew_`, so the two are changed side by side. Promo codes compete with the trial: the
 * form either offers a choice between them or says that the code holds the trial back.
 */
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_page_slots.h"
#include "app/pages/subscription/subscription_page_tariff.h"

#include <QDate>
#include <QLocale>
#include <algorithm>

#include "app/features/checkout/checkout_limit.h"
#include "app/localization/translations.h"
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
  // A code that is not a JSON string is taken as its JSON text, so the number 50 becomes "50".
  return trialQs(c.is_string() ? c.get<std::string>() : c.dump()).trimmed();
}

// Whether one of the trial-capable methods on this platform.
bool trialCapable(const QString& id) {
  // Built on the first call and kept for the life of the process, so the platform's list is worked
  // out once.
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
  // The label is looked up by an ISO 8601 period: 3 months gives "P3M".
  return StoreTrialNoticeState::periodLabel(QStringLiteral("P%1M").arg(months));
}

// "May 3" in the page's locale, or none when the text is no date.
std::optional<QString> monthDay(const QString& text, const QString& language) {
  // Only the first ten characters are read, so a date followed by a time, such as
  // "2030-05-03T10:00:00Z", still parses.
  const QDate d = QDate::fromString(text.left(10), Qt::ISODate);
  if (!d.isValid()) return std::nullopt;
  const QLocale locale(language);
  // The locale's own order of month and day.
  QString pattern = locale.dateFormat(QLocale::LongFormat);
  const bool dayFirst = pattern.indexOf(QLatin1Char('d')) < pattern.indexOf(QLatin1Char('M'));
  return locale.toString(d, dayFirst ? QStringLiteral("d MMMM") : QStringLiteral("MMMM d"));
}

// The amount and currency charged at checkout win over the quote's own, each falling back
// separately. Totals are in hundredths: 1299 in "USD" reads "12.99 USD".
QString quoteAmount(const models::PromoQuote& q) {
  const auto minor = q.checkoutTotalMinor ? *q.checkoutTotalMinor : q.totalMinor;
  const std::string currency = q.checkoutCurrency ? *q.checkoutCurrency : q.currency;
  return QString::number(static_cast<double>(minor) / 100.0, 'f', 2) + QStringLiteral(" ") +
         trialQs(currency);
}

}  // namespace

// --- offers

SubscriptionPageState::OfferPtr SubscriptionTrialRoad::trialOffer() const {
  // An offer the page was opened with goes before one accepted in the form. On the shared tariff
  // it must convert, and if it does not the answer is none rather than the accepted offer. After a
  // withdrawal there is no offer at all, though `inputTrialOffer_` itself stays set.
  const OfferPtr base = trialWithdrawn_ ? nullptr : inputTrialOffer_;
  if (base) return page_.sharedTariff_ ? sharedTrialOfferFrom(base) : base;
  return trialWithdrawn_ ? nullptr : acceptedTrialOffer_;
}

// Until a term is picked, or given on entry, the trial leads into the one-month plan, or the first
// plan if none lasts a month. Without plans there is no answer.
std::optional<models::Pricing> SubscriptionTrialRoad::gatewayTrialPlan() const {
  if (trialTermPicked_ || page_.in_.initialTermMonths) return page_.selectedWebPlan();
  const auto plans = page_.webPlans();
  if (plans.empty()) return std::nullopt;
  for (const auto& p : plans)
    if (pricingMonths(p) == 1) return p;
  return plans.front();
}

// Rewrites a personal offer for the shared tier: price, currency and length come from the shared
// quote and plan, while the other fields, such as the trial days, stay as they were. The quote
// must be on sale, allow a trial and allow renewal, since a trial turns into a renewing
// subscription.
SubscriptionPageState::OfferPtr SubscriptionTrialRoad::sharedTrialOfferFrom(
    const OfferPtr& offer) const {
  if (!offer || !page_.package_) return nullptr;
  const auto plan = gatewayTrialPlan();
  if (!plan) return nullptr;
  // The plan of the shared list carries its quote in the package's own entry.
  const models::SharedVpnQuote* q = nullptr;
  // The pointer leads into the page's package, so it must not be kept beyond this call.
  for (const auto& p : page_.package_->pricing)
    if (p.pricingId == plan->pricingId && p.sharedVpn) q = &*p.sharedVpn;
  if (!q || !q->available || !q->trialAvailable || !q->autoRenewAvailable) return nullptr;
  const QString currency = trialQs(q->currency).toUpper();
  // Both sides must be in US dollars; an offer in another currency is refused, not converted.
  if (currency != QLatin1String("USD") || currency != offer->offer.currency.toUpper())
    return nullptr;
  TrialOffer shared = *offer;
  shared.offer.price = formatSharedCatalogPrice(trialQs(q->price));
  shared.offer.currency = trialQs(q->currency);
  shared.offer.months = pricingMonths(*plan);
  // The stricter limit holds: an offer for 5 with a quote for 3 gives 3.
  shared.offer.maxQuantity =
      static_cast<int>(std::min<std::int64_t>(offer->offer.maxQuantity, q->maxQuantity));
  return std::make_shared<const TrialOffer>(std::move(shared));
}

SubscriptionPageState::OfferPtr SubscriptionTrialRoad::cardOffer() const {
  // On the shared tariff each successful call builds a new object, so its results cannot be
  // compared by pointer.
  return page_.sharedTariff_ ? sharedTrialOfferFrom(inlineTrialOffer_) : inlineTrialOffer_;
}

SubscriptionPageState::OfferPtr SubscriptionTrialRoad::formTrialOffer() const {
  // A taken offer goes first, so that a newly loaded card offer does not change the terms of a
  // trial already in the form.
  return acceptedTrialOffer_ ? acceptedTrialOffer_ : cardOffer();
}

// `trialOn_` alone is not enough: renewal must be on, an offer must exist and no refusal may have
// happened. A page opened for a trial shows it in its own checkout, so the form counts as having
// one there only after the withdrawal.
bool SubscriptionTrialRoad::formTrialOn() const {
  return trialOn_ && page_.webAutoRenew_ && formTrialOffer() && !trialRefused_ &&
         (trialWithdrawn_ || !page_.in_.trialOffer);
}

// A page opened for a trial or for an upgrade gets no inline trial. Otherwise one location is the
// limit, except for a pair checkout with exactly two.
bool SubscriptionTrialRoad::inlineTrialAllowedByEntry() const {
  if (page_.in_.trialOffer || page_.in_.initialUpgradeFromQuantity) return false;
  if (page_.locationCount() <= 1) return true;
  return page_.in_.nopayCheckout && page_.in_.nopayCheckout->pair && page_.locationCount() == 2;
}

// The card only advertises a trial not yet taken, so it gives way once the trial is on, accepted,
// refused or left. It also stays away from anything that would compete with it: a pending order
// with a promo code, crypto-only payment, or an upgrade.
bool SubscriptionTrialRoad::inlineTrialCardVisible() const {
  if (trialRefused_ || inlineTrialLeft_) return false;
  if (page_.pendingOrder_ && !page_.promoCode_.isEmpty()) return false;
  if (!cardOffer() || acceptedTrialOffer_) return false;
  if (formTrialOn()) return false;
  if (!inlineTrialAllowedByEntry()) return false;
  if (page_.cryptoOnly()) return false;
  // Free slots already paid for can take the location, so no trial is offered on top of them.
  if (!page_.sharedTariff_ && page_.freeSlots_->slots_.available > 0) return false;
  if (page_.upgradeFromQuantity_) return false;
  // On the shared tariff free slots hide the card only when they can really be used: at most one
  // location, and a pricing to order the slot with.
  if (page_.sharedTariff_ && page_.freeSlots_->offeredSharedSlots().available > 0 &&
      page_.locationCount() <= 1 && page_.freeSlots_->sharedSlotOrderPricing())
    return false;
  // Until the recurring subscriptions have loaded, an active one cannot be ruled out, so the card
  // waits.
  return page_.freeSlots_->recurringLoaded_ && !page_.freeSlots_->activeGatewaySubscription_;
}

bool SubscriptionTrialRoad::inlineTrialOverLimit() const {
  const OfferPtr offer = cardOffer();
  // Without renewal the count is taken as 1, which is also what accepting would set. With a limit
  // of 2, a count of 3 is over it under renewal and within it otherwise.
  return offer && offer->offer.maxQuantity < (page_.webAutoRenew_ ? page_.webQuantity_ : 1);
}

bool SubscriptionTrialRoad::inlineTrialInForm() const {
  const OfferPtr offer = trialOffer();
  // Compares pointers, not contents: it holds only when `trialOffer()` handed back the accepted
  // offer itself.
  return offer && (trialWithdrawn_ || !page_.in_.trialOffer) && offer == acceptedTrialOffer_;
}

// The country chosen at checkout wins over the one in the card's offer, which wins over that of
// the offer the page was opened with. The result is trimmed and in upper case, or "" when unknown.
QString SubscriptionTrialRoad::effectiveGatewayTrialCountry() const {
  if (!page_.checkoutCountry_.trimmed().isEmpty())
    return page_.checkoutCountry_.trimmed().toUpper();
  if (const OfferPtr offer = cardOffer()) return offer->checkoutCountry.trimmed().toUpper();
  if (page_.in_.trialOffer) return page_.in_.trialOffer->checkoutCountry.trimmed().toUpper();
  return {};
}

bool SubscriptionTrialRoad::isRuGatewayCheckout() const {
  const QString country = effectiveGatewayTrialCountry();
  // A known country settles it. With none, the answer is yes for every method but
  // "stripe_applepay".
  if (!country.isEmpty()) return country == QLatin1String("RU");
  return page_.webMethod_ != QLatin1String("stripe_applepay");
}

QString SubscriptionTrialRoad::selectedWebMethodLabel() const {
  for (const auto& m : page_.webMethods())
    if (m.id == page_.webMethod_) return webMethodLabel(m);
  // An empty label means the selected method is not among those offered; the cards then use their
  // general gateway text.
  return {};
}

// None asks the loader for its default offer. It is the answer when no term was chosen, when the
// chosen plan lasts one month and when no plan is selected; a 12-month plan gives 12.
std::optional<int> SubscriptionTrialRoad::trialQuoteMonths() const {
  if (!trialTermPicked_ && !page_.in_.initialTermMonths) return std::nullopt;
  const auto plan = page_.selectedWebPlan();
  const int months = plan ? pricingMonths(*plan) : 1;
  return months == 1 ? std::nullopt : std::optional(months);
}

int SubscriptionTrialRoad::formTrialQuantity() const {
  if (!acceptedTrialOffer_) return page_.webQuantity_;
  const OfferPtr offer = formTrialOffer();
  // The inner maximum keeps the upper bound at 1 or more, as `std::clamp` needs. A count of 5 with
  // a limit of 3 gives 3.
  return std::clamp(page_.webQuantity_, 1, offer ? std::max(1, offer->offer.maxQuantity) : 1);
}

bool SubscriptionTrialRoad::promoFailedHere() const {
  // A failure counts only for the same cart and code, so changing either one clears it without a
  // reset.
  return page_.promoFailedCode_ ==
         page_.promoCartKey() + QStringLiteral("\n") + page_.promoCode_.trimmed().toUpper();
}

// The choice makes sense only when both sides exist: a code in an eligible, renewing form and a
// trial offer that was not refused. Picking the discount turns the trial off, so
// `promoTrialChosen_` keeps the choice on screen and the user can go back.
bool SubscriptionTrialRoad::promoTrialChoiceVisible() const {
  if (!page_.promoEligible() || page_.promoCode_.trimmed().isEmpty() || !page_.webAutoRenew_)
    return false;
  if (!formTrialOffer() || trialRefused_) return false;
  if (!trialWithdrawn_ && page_.in_.trialOffer) return false;
  if (!formTrialOn() && !promoTrialChosen_) return false;
  // A code that failed while the trial was selected brings up no choice, as there is no discount
  // to weigh.
  if (promoFailedHere() && !promoTrialChosen_) return false;
  if (page_.quotedPromo()) return true;
  if (promoTrialChosen_ && promoFailedHere()) return true;
  // No quote and no failure yet: the choice shows only for the code that was applied, not for one
  // still being typed.
  return page_.appliedPromo_ == page_.promoCode_.trimmed().toUpper();
}

// --- the cards

QVariantMap SubscriptionTrialRoad::trialCard() const {
  // An empty map stands for no card. Past this line `cardOffer()` is set, as visibility requires
  // it.
  if (!inlineTrialCardVisible()) return {};
  const OfferPtr offer = cardOffer();
  const QString days = QString::number(offer->offer.days);
  const QString label = selectedWebMethodLabel();
  const QString tier = page_.sharedTariff_ ? QStringLiteral("shared_trial_card_")
                                           : QStringLiteral("purchase_trial_card_");
  QString body;
  // Apple Pay has its own wording; any other offered method is named in the text. Only without a
  // label does the country decide between the two gateway texts.
  if (page_.webMethod_ == QLatin1String("stripe_applepay"))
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

// Says what is paid today and what follows. With a plan selected, the later price is that plan's
// total for the trial's count, so it follows the form; otherwise the offer's own renewal text is
// used.
QVariantMap SubscriptionTrialRoad::trialOnCard() const {
  if (!formTrialOn()) return {};
  const OfferPtr offer = formTrialOffer();
  const int count = formTrialQuantity();
  const auto plan = page_.selectedWebPlan();
  QString then;
  if (!plan) {
    then = trialRenewalText(*offer);
  } else {
    const QString date =
        monthDay(offer->offer.firstCharge, page_.languageCode()).value_or(offer->offer.firstCharge);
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

// Builds both options of the choice. The discount can be picked when it has a quote, or when
// suggested codes can replace a failed one.
QVariantMap SubscriptionTrialRoad::promoTrialChoice() const {
  if (!promoTrialChoiceVisible()) return {};
  const OfferPtr offer = formTrialOffer();
  const QString code = page_.promoCode_.trimmed().toUpper();
  // The same test `choosePromoOrTrial()` uses, so the marked option is the one in force.
  const bool trialSelected = trialOn_ && page_.webAutoRenew_;
  const auto quote = page_.quotedPromo();
  QString trialBody = trialRenewalText(*offer);
  if (const auto plan = page_.selectedWebPlan())
    trialBody = app::tr(QStringLiteral("store_trial_then"),
                        {{"price", webTotal(*plan, formTrialQuantity()) + QStringLiteral(" ") +
                                       trialQs(plan->currency)},
                         {"period", periodOf(pricingMonths(*plan))}});
  const bool chips = promoChoiceShowsChips();
  QVariantList chipList;
  // Suggestions appear only in place of a missing quote; with a quote in hand the typed code
  // works.
  if (!quote && chips)
    for (const Json& offer : promoChoiceSuggestions()) {
      const QString chip = offerCode(offer);
      chipList.push_back(QVariantMap{{"code", chip},
                                     {"key", QStringLiteral("promo-choice-offer-") + chip},
                                     {"label", trialQs(utils::promoOfferLabel(offer))}});
    }
  QString discountBody;
  // The order sets which state is told: a quote first, then suggestions, then a quote that could
  // be retried, then a failure. What remains is a code still being checked.
  if (quote) {
    const QString today = monthDay(QDate::currentDate().toString(Qt::ISODate), page_.languageCode())
                              .value_or(QString());
    discountBody = app::tr(QStringLiteral("promo_choice_discount_body"),
                           {{"amount", quoteAmount(*quote)}, {"date", today}});
  } else if (chips) {
    discountBody = app::tr(QStringLiteral("promo_choice_discount_suggested"));
  } else if (page_.promoRetryCode_ == page_.promoCartKey() + QStringLiteral("\n") + code) {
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

std::vector<Json> SubscriptionTrialRoad::promoChoiceSuggestions() const {
  std::vector<Json> out;
  // Suggestions are tied to the cart they were loaded for; after a change of cart they count as
  // none.
  if (!page_.promoSuggestionsCartKey_ || *page_.promoSuggestionsCartKey_ != page_.promoCartKey())
    return out;
  const QString typed = page_.promoCode_.trimmed().toUpper();
  for (const Json& offer : page_.promoSuggestions_) {
    const QString code = offerCode(offer);
    // The typed code is what the user needs an alternative to, so it is not suggested again,
    // whatever its letter case.
    if (code.isEmpty() || code.toUpper() == typed) continue;
    out.push_back(offer);
  }
  return out;
}

bool SubscriptionTrialRoad::promoChoiceShowsChips() const {
  return promoTrialChoiceVisible() && !page_.quotedPromo() && promoFailedHere() &&
         !promoChoiceSuggestions().empty();
}

bool SubscriptionTrialRoad::applyPromoSuggestion(const QString& code) {
  // Nothing is applied during a payment or while the promo field is at work, so two codes cannot
  // be in progress at once.
  if (page_.webBusy_ || page_.promoFieldBusy() || !page_.promoController_) return false;
  return page_.promoController_->applyChip(code);
}

// The counterpart of the choice card: a quote exists and the trial is on, but the choice cannot be
// offered, as on a page opened for a trial. The two cards are never shown together.
QVariantMap SubscriptionTrialRoad::promoReplacesTrial() const {
  if (promoTrialChoiceVisible() || !(trialOn_ && page_.webAutoRenew_)) return {};
  const auto quote = page_.quotedPromo();
  if (!quote) return {};
  const QString amount = quoteAmount(*quote);
  return {
      {"title", app::tr(QStringLiteral("promo_trial_held"), {{"code", trialQs(quote->code)}})},
      {"body", app::tr(QStringLiteral("promo_trial_held_body"), {{"amount", amount}})},
      {"button", app::tr(QStringLiteral("promo_trial_pay_now"), {{"amount", amount}})},
  };
}

// --- the actions

async::Task<> SubscriptionTrialRoad::loadInlineTrialOffer() {
  if (!inlineTrialAllowedByEntry()) co_return;
  // Copied before the wait, because the page, and this object with it, can be gone when the load
  // returns.
  const std::shared_ptr<bool> life = page_.life_;
  std::optional<TrialOffer> offer;
  // Covers both starting the load and waiting for it. A failure leaves the form as it was, unlike
  // an answer of no offer.
  try {
    const std::optional<int> months = trialQuoteMonths();
    auto loading = page_.ports_.loadTrialOffer ? page_.ports_.loadTrialOffer(months)
                                               : TrialWelcome::loadOffer(months);
    offer = co_await std::move(loading);
  } catch (...) {
    co_return;
  }
  // `*life` is tested first; once it is false, `page_` must not be touched.
  if (!*life || !page_.mounted_) co_return;
  const auto* context = page_.in_.nopayCheckout.get();
  if (!offer) {
    // A checkout context can have turned the trial on before any offer was known. With none to
    // back it, the trial is switched off again.
    if (context && trialOn_ && !trialOffer()) {
      trialOn_ = false;
      acceptedTrialOffer_.reset();
      Q_EMIT page_.changed();
    }
    co_return;
  }
  inlineTrialOffer_ = std::make_shared<const TrialOffer>(std::move(*offer));
  // Only a checkout context on the personal tariff turns the trial on by itself, and only if the
  // form renews, takes more than crypto and has no active subscription. Elsewhere the loaded offer
  // just feeds the card.
  if (context && !page_.sharedTariff_ && page_.webAutoRenew_ && !inlineTrialOffer_->cryptoOnly() &&
      !page_.cryptoOnly() && !page_.freeSlots_->activeGatewaySubscription_) {
    const bool prefer = page_.in_.preferTrial || context->preferTrial;
    // A context's engine view says whether its price inputs allow the trial at all.
    const bool eligible = context->view.trialAvailable.value_or(false) || inlineTrialOffer_;
    trialOn_ = (prefer || eligible) ? !trialRefused_ : false;
    // A stated preference also accepts the offer, so that `trialOffer()` returns it; otherwise the
    // trial is merely on in the form.
    if (prefer && trialOn_) acceptedTrialOffer_ = inlineTrialOffer_;
  }
  Q_EMIT page_.changed();
}

void SubscriptionTrialRoad::recordTrialCardShown() {
  // Counted once for this object, however often the card is redrawn or hidden and shown again.
  if (inlineTrialCardRecorded_ || !inlineTrialCardVisible()) return;
  inlineTrialCardRecorded_ = true;
  async::detach(TrialOfferAnalytics::record("trial_offer_shown", cardFields(*cardOffer())));
}

// Puts the form into the trial: it saves the present choices, then forces renewal, a count within
// the offer's limit and a method that can carry a trial. The price shown may be for another term
// at first; the re-quote at the end corrects that.
void SubscriptionTrialRoad::acceptInlineTrial() {
  const OfferPtr offer = cardOffer();
  if (!offer || page_.webBusy_) return;
  async::detach(TrialOfferAnalytics::record("trial_offer_started", cardFields(*offer)));
  acceptedTrialOffer_ = offer;
  page_.store_->storeError_.reset();
  page_.setWebMessage(std::nullopt);
  // Saved before the lines below change these four fields; `leaveInlineTrial()` puts them back.
  beforeTrial_ =
      BeforeTrial{page_.webMethod_, page_.webPricingId_, page_.webQuantity_, page_.webAutoRenew_};
  // A form without renewal starts the trial with 1, whatever its count was. With renewal, 4
  // against a limit of 2 gives 2.
  page_.webQuantity_ = std::clamp(page_.webAutoRenew_ ? page_.webQuantity_ : 1, 1,
                                  std::max(1, offer->offer.maxQuantity));
  page_.webAutoRenew_ = true;
  trialOn_ = true;
  if (!trialCapable(page_.webMethod_)) page_.webMethod_ = firstTrialCapable();
  // Lets `trialCheckoutBuilt()` choose the method once more if the trial checkout is drawn next.
  gatewayTrialMethodSet_ = false;
  // The shared offer was priced from `gatewayTrialPlan()`, so the form must select that same plan
  // for the price to match.
  const auto plan = page_.sharedTariff_ ? gatewayTrialPlan() : page_.selectedWebPlan();
  if (plan) page_.webPricingId_ = trialQs(plan->pricingId);
  // Remembers which plan the trial started with, so that leaving can tell whether the user has
  // picked another since.
  trialPricingId_ = page_.webPricingId_;
  page_.refreshPromoField();
  Q_EMIT page_.changed();
  std::optional<int> months;
  if (page_.sharedTariff_) {
    months = trialQuoteMonths();
  } else if (const auto selected = page_.selectedWebPlan()) {
    months = pricingMonths(*selected);
  }
  // An offer for 1 month with a 12-month plan selected is asked for again at 12. The form stays
  // usable with the old offer meanwhile.
  if (months && *months != offer->offer.months) async::detach(requoteAcceptedTrial(offer, *months));
}

// Takes the offer by value so that the pointer outlives the caller. It also serves as the ticket:
// the answer is used only while this very offer is still the accepted one.
async::Task<> SubscriptionTrialRoad::requoteAcceptedTrial(OfferPtr offer, int months) {
  const int revision = MyAPI::accountRevision().value();
  // A later re-quote (another term picked meanwhile) makes this one's answer stale.
  const int serial = ++trialRequoteSerial_;
  const std::shared_ptr<bool> life = page_.life_;
  auto loading = page_.ports_.loadTrialOffer ? page_.ports_.loadTrialOffer(months)
                                             : TrialWelcome::loadOffer(months);
  auto bounded = withinLimit(std::move(loading),
                             std::chrono::duration_cast<CheckoutClock::Ms>(kTrialQuoteLimit));
  const std::optional<std::optional<TrialOffer>> result = co_await std::move(bounded);
  // Two layers of optional: the bounded wait must have a result, and that result must hold an
  // offer. Failing either, the accepted offer stays.
  if (!*life || !page_.mounted_ || !result || !*result) co_return;
  // A changed account, or a trial left or replaced during the wait, makes the answer worthless.
  if (revision != MyAPI::accountRevision().value() || acceptedTrialOffer_ != offer) co_return;
  if (serial != trialRequoteSerial_) co_return;
  acceptedTrialOffer_ = std::make_shared<const TrialOffer>(std::move(**result));
  Q_EMIT page_.changed();
}

// Dismissing only folds the card to its compact form, from which it can be expanded again;
// `inlineTrialLeft_` is what hides it for good.
void SubscriptionTrialRoad::dismissInlineTrialCard() {
  if (const OfferPtr offer = cardOffer())
    async::detach(TrialOfferAnalytics::record("trial_offer_dismissed", cardFields(*offer)));
  TrialWelcome::markDeferred();
  inlineTrialCollapsed_ = true;
  Q_EMIT page_.changed();
}

void SubscriptionTrialRoad::expandInlineTrialCard() {
  if (const OfferPtr offer = cardOffer())
    async::detach(TrialOfferAnalytics::record("trial_offer_expanded", cardFields(*offer)));
  inlineTrialCollapsed_ = false;
  Q_EMIT page_.changed();
}

// Moves from the trial to the discount without a click once a code has its quote.
void SubscriptionTrialRoad::autoChooseDiscount() {
  if (!page_.mounted_ || !promoTrialChoiceVisible() || !(trialOn_ && page_.webAutoRenew_)) return;
  const auto quote = page_.quotedPromo();
  if (!quote || autoDiscount_ == trialQs(quote->code)) return;
  // Remembering the code limits this to once per code, so a user who goes back to the trial is not
  // moved off it again by the same quote.
  autoDiscount_ = trialQs(quote->code);
  choosePromoOrTrial(false, true);
}

void SubscriptionTrialRoad::choosePromoOrTrial(bool trial, bool automatic) {
  if (page_.webBusy_ || page_.store_->purchasing_) return;
  const bool inForce = trialOn_ && page_.webAutoRenew_;
  // Picking what is already in force does nothing and records no event.
  if (trial == inForce) return;
  async::detach(TrialOfferAnalytics::recordEvent(
      "promo_trial_choice", {{"placement", "purchase_page_form"},
                             {"auto", automatic},
                             {"choice", trial ? "trial" : "discount"},
                             {"code", page_.promoCode_.trimmed().toUpper().toStdString()}}));
  // Going back needs no new offer, because the discount branch kept the accepted one.
  if (trial) {
    async::detach(TrialOfferAnalytics::recordEvent(
        "trial_toggled", {{"placement", "promo_trial_choice"}, {"on", true}, {"auto", false}}));
    promoTrialChosen_ = false;
    page_.webAutoRenew_ = true;
    trialOn_ = true;
    page_.setWebMessage(std::nullopt);
    page_.refreshPromoField();
    Q_EMIT page_.changed();
    return;
  }
  // The discount can be taken only with a quote; without one the trial stays on.
  if (!page_.quotedPromo()) return;
  // `keepCart` leaves the accepted offer and the saved form in place, which makes the way back to
  // the trial possible.
  payNowWithoutTrial(QStringLiteral("promo_trial_choice"), automatic, true);
  promoTrialChosen_ = true;
  // The call above has already emitted, but before `promoTrialChosen_` was set; this second signal
  // lets the choice be drawn with it.
  Q_EMIT page_.changed();
}

void SubscriptionTrialRoad::payNowWithoutTrial(const QString& source, bool automatic,
                                               bool keepCart) {
  if (page_.webBusy_ || page_.store_->purchasing_) return;
  async::detach(TrialOfferAnalytics::recordEvent(
      "trial_toggled", {{"placement", source.toStdString()}, {"on", false}, {"auto", automatic}}));
  // With nothing accepted, or with the cart to be kept, only the trial is switched off and plan,
  // count and method stay. Otherwise the whole form goes back to what it was before the trial.
  if (!acceptedTrialOffer_ || keepCart) {
    if (!keepCart) {
      acceptedTrialOffer_.reset();
      beforeTrial_.reset();
      trialPricingId_.reset();
    }
    trialOn_ = false;
    page_.setWebMessage(std::nullopt);
    page_.store_->storeError_.reset();
    page_.refreshPromoField();
    Q_EMIT page_.changed();
    return;
  }
  leaveInlineTrial(false);
}

// `dismiss` separates closing the trial from paying now: only closing records the event and keeps
// the card from coming back.
void SubscriptionTrialRoad::leaveInlineTrial(bool dismiss) {
  if (!acceptedTrialOffer_ || page_.webBusy_ || page_.store_->purchasing_) return;
  if (dismiss)
    async::detach(
        TrialOfferAnalytics::record("trial_offer_closed", cardFields(*acceptedTrialOffer_)));
  acceptedTrialOffer_.reset();
  if (dismiss) inlineTrialLeft_ = true;
  trialOn_ = false;
  page_.setWebMessage(std::nullopt);
  page_.store_->storeError_.reset();
  // Renewal, method and count always go back to the saved values. The plan goes back only if it is
  // still the one the trial started with: if the trial set the 1-month plan and the user then
  // chose 12 months, the 12 months remain.
  if (beforeTrial_) {
    page_.webAutoRenew_ = beforeTrial_->autoRenew;
    page_.webMethod_ = beforeTrial_->method;
    page_.webQuantity_ = beforeTrial_->quantity;
    // A plan picked since the trial was taken stays.
    if (!trialPricingId_ || page_.webPricingId_ == trialPricingId_)
      page_.webPricingId_ = beforeTrial_->pricingId;
  }
  beforeTrial_.reset();
  trialPricingId_.reset();
  page_.refreshPromoField();
  Q_EMIT page_.changed();
}

async::Task<> SubscriptionTrialRoad::startGatewayTrial(std::optional<models::Pricing> plan) {
  const OfferPtr offer = trialOffer();
  // `recordPurchase` is a replaceable hook that can be empty, so it is tested before the call.
  if (offer && services::MyPurch::recordPurchase) {
    services::StorePurchaseEvent initiated;
    initiated.name = "purchase_initiated";
    initiated.productId = offer->productId();
    services::MyPurch::recordPurchase(initiated);
  }
  // The form is brought in line with the trial before checkout starts, because
  // `startWebCheckout()` takes no arguments and works from the page's state.
  if (plan) page_.webPricingId_ = trialQs(plan->pricingId);
  page_.webAutoRenew_ = true;
  trialOn_ = true;
  // Without an offer the count falls to 1.
  page_.webQuantity_ =
      std::clamp(page_.webQuantity_, 1, offer ? std::max(1, offer->offer.maxQuantity) : 1);
  page_.refreshPromoField();
  Q_EMIT page_.changed();
  co_await page_.startWebCheckout();
}

// --- the gateway trial checkout of a page opened for a trial

async::Task<> SubscriptionTrialRoad::loadRequestedTrialOffer() {
  // Runs only while the page is waiting for its trial offer. It always asks for the default term.
  if (!requestedTrialLoading_) co_return;
  const std::shared_ptr<bool> life = page_.life_;
  std::optional<TrialOffer> offer;
  try {
    auto loading = page_.ports_.loadTrialOffer ? page_.ports_.loadTrialOffer(std::nullopt)
                                               : TrialWelcome::loadOffer(std::nullopt);
    offer = co_await std::move(loading);
  } catch (...) {
    // No offer: the page sells the plans without the trial.
  }
  if (!*life) co_return;
  // Cleared after a failure too, which is why the catch block above does not return: the page
  // would otherwise go on waiting.
  requestedTrialLoading_ = false;
  if (offer) {
    // Copied here first, since the next line moves the offer away.
    page_.in_.trialOffer = offer;
    inputTrialOffer_ = std::make_shared<const TrialOffer>(std::move(*offer));
  }
  Q_EMIT page_.changed();
}

bool SubscriptionTrialRoad::trialTabsShown() const {
  // Once on the shared tariff the tabs stay, so the user can switch back even if it is no longer
  // selectable.
  return page_.in_.trialOffer && (page_.sharedTariff_ || page_.tariff_->sharedSelectable());
}

void SubscriptionTrialRoad::trialCheckoutBuilt() {
  if (gatewayTrialMethodSet_ || page_.view() != QLatin1String("trial")) return;
  // Set before the signal below, so that a redraw calling this again returns at once. Later
  // choices of method by the user are then left alone.
  gatewayTrialMethodSet_ = true;
  const WebMethods methods = page_.webMethods();
  if (methods.empty() || page_.webMethod_ == methods.front().id) return;
  page_.webMethod_ = methods.front().id;
  Q_EMIT page_.changed();
}

QVariantMap SubscriptionTrialRoad::trialCheckout() const {
  if (page_.view() != QLatin1String("trial")) return {};
  // The offer is used below without a test, so `view()` may answer "trial" only while
  // `trialOffer()` returns one.
  const OfferPtr offer = trialOffer();
  const auto plan = gatewayTrialPlan();
  const int count = std::clamp(page_.webQuantity_, 1, std::max(1, offer->offer.maxQuantity));
  const QString label = selectedWebMethodLabel();
  QString body;
  if (page_.webMethod_ == QLatin1String("stripe_applepay"))
    body = QStringLiteral("trial_welcome_apple_pay_body");
  else if (!label.isEmpty())
    body = QStringLiteral("trial_welcome_method_body");
  else if (isRuGatewayCheckout())
    body = QStringLiteral("trial_welcome_gateway_body");
  else
    body = QStringLiteral("trial_welcome_gateway_intl_body");
  // With a plan, the later charge is its total for the chosen count; without one, the offer's own
  // renewal text stands in and the checkout cannot be confirmed.
  const QString then =
      plan ? app::tr(
                 QStringLiteral("store_trial_then"),
                 {{"price", webTotal(*plan, count) + QStringLiteral(" ") + trialQs(plan->currency)},
                  {"period", periodOf(pricingMonths(*plan))}})
           : trialRenewalText(*offer);
  return {
      {"title", app::tr(page_.sharedTariff_ ? QStringLiteral("shared_trial_checkout_title")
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
      {"backLeavesTrial", !page_.in_.trialOffer.has_value()},
  };
}

void SubscriptionTrialRoad::manageTrial() {
  const OfferPtr offer = trialOffer();
  async::detach(manageTrialSubscription(offer ? std::optional(*offer) : std::nullopt));
}

// Takes back the trial after a refusal, for as long as this object lives. `inputTrialOffer_` and
// the page's input keep their values; `trialWithdrawn_` is what makes the other methods pass over
// them, and it lets a page opened for a trial act as a plain form. Renewal stays on, so the form
// goes on selling the subscription.
void SubscriptionTrialRoad::withdrawRefusedTrial() {
  trialRefused_ = true;
  trialWithdrawn_ = true;
  acceptedTrialOffer_.reset();
  beforeTrial_.reset();
  inlineTrialOffer_.reset();
  trialOn_ = false;
  page_.webAutoRenew_ = true;
}

// --- the page's bindings

QVariantMap SubscriptionPageState::trialCard() const {
  return trial_->trialCard();
}
QVariantMap SubscriptionPageState::trialOnCard() const {
  return trial_->trialOnCard();
}
QVariantMap SubscriptionPageState::promoTrialChoice() const {
  return trial_->promoTrialChoice();
}
QVariantMap SubscriptionPageState::promoReplacesTrial() const {
  return trial_->promoReplacesTrial();
}
bool SubscriptionPageState::trialPayNowShown() const {
  return trial_->trialPayNowShown();
}
QVariantMap SubscriptionPageState::trialCheckout() const {
  return trial_->trialCheckout();
}
bool SubscriptionPageState::applyPromoSuggestion(const QString& code) {
  return trial_->applyPromoSuggestion(code);
}
void SubscriptionPageState::trialCheckoutBuilt() {
  trial_->trialCheckoutBuilt();
}
void SubscriptionPageState::confirmGatewayTrial() {
  trial_->confirmGatewayTrial();
}
void SubscriptionPageState::manageTrial() {
  trial_->manageTrial();
}
void SubscriptionPageState::acceptInlineTrial() {
  trial_->acceptInlineTrial();
}
void SubscriptionPageState::dismissInlineTrialCard() {
  trial_->dismissInlineTrialCard();
}
void SubscriptionPageState::expandInlineTrialCard() {
  trial_->expandInlineTrialCard();
}
void SubscriptionPageState::choosePromoOrTrial(bool trial, bool automatic) {
  trial_->choosePromoOrTrial(trial, automatic);
}
void SubscriptionPageState::payNowWithoutTrial(const QString& source, bool automatic,
                                               bool keepCart) {
  trial_->payNowWithoutTrial(source, automatic, keepCart);
}
void SubscriptionPageState::leaveInlineTrial(bool dismiss) {
  trial_->leaveInlineTrial(dismiss);
}

}  // namespace tolvan::app
