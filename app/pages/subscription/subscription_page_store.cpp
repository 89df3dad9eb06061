// The subscription page's store road. The start takes the web route and this
// platform's store has no catalogue, so none of this decides anything in the
// running program; it answers the same questions over any store the layer
// below is given.

#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_page_slots.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <set>

#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/promo_links.h"
#include "app/features/checkout/trial_at_checkout.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/models/store_quote_match.h"
#include "app/pages/locations/change_location_page.h"
#include "app/pages/subscription/subscription_page_tariff.h"
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/site_endpoint.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/store_price_format.h"
#include "app/utils/store_product_mapping.h"
#include "app/widgets/store/store_unavailable_sheet_state.h"
#include "platform/async/when_all.h"

namespace tolvan::app {

using services::MyAPI;
using OrderResult = services::DataOrFailure<models::OrderResponse>;

namespace {

// Shared terms are walked in this order, so the product list built from them comes out shortest
// term first without a sort.
constexpr int kStoreTermMonths[] = {1, 3, 6, 12};

// A platform missing from the map counts as not allowed. A quote that says nothing about this
// platform therefore keeps the sale closed.
bool storeAllowsOnPlay(const std::map<std::string, bool>& byPlatform) {
  const auto it = byPlatform.find(SubscriptionStoreRoad::kSharedStorePlatform);
  return it != byPlatform.end() && it->second;
}

// Tests that the shared quote exists as well as its flag. sharedQuoteFor() and
// sharedOfferAvailable() dereference `sharedVpn` right after this returns true, so it has to be
// asked first.
bool storeSharedOnSale(const models::Pricing& p) { return p.sharedVpn && p.sharedVpn->available; }

// Months of a pricing as the shared quote lookup reads them: a term that is no
// number counts as 1, any period beginning with "year" multiplies by 12.
int storeQuoteMonths(const models::Pricing& p) {
  bool ok = false;
  // Term "2" with period "Years" gives 24. An empty term with period "year" gives 1 × 12 = 12, and
  // "3" with "month" stays 3.
  int term = QString::fromStdString(p.term).trimmed().toInt(&ok);
  if (!ok) term = 1;
  if (QString::fromStdString(p.period).toLower().startsWith(QLatin1String("year"))) term *= 12;
  return term;
}

// The tag tells apart several offers of one product id, both in the quote map's key and in the
// quote request. Outside Google Play it is empty, as it is for a plain Play offer without an offer
// id. The trial test comes first, so a trial offer gets the fixed tag even when it carries an id
// of its own.
QString storeOfferTag(const services::StoreOffer& offer) {
  if (offer.details.kind != sys::StoreKind::googlePlay) return {};
  if (offer.trial) return QStringLiteral("trial-7-days");
  return offer.offerId.value_or(QString());
}

// Either sign is enough: the loaded offer's trial flag, or an id that the mapping recognises as a
// trial. An id can thus count as a trial even while no offer is loaded for it.
bool storeTrialProduct(const sys::StoreProduct& product) {
  const services::StoreOffer* offer = services::MyPurch::offerById(product.id);
  return (offer && offer->trial) || utils::isStoreTrialProductId(product.id);
}

QString storeText(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --- catalogue

void SubscriptionStoreRoad::selectStoreProduct(const QString& productId) {
  // From here on getProducts() treats the choice as the buyer's own and keeps it while the product
  // stays listed, instead of moving to the default term. The id is not checked against the list
  // here.
  storeProductsTouched_ = true;
  selectedProductId_ = productId;
  Q_EMIT page_.changed();
}

// Turning renewal on is silently refused while it is locked; turning it off goes through. The flag
// is set before getProducts() because the list is built from it, and getProducts() may still
// switch the flag back when the new mode has nothing to sell.
void SubscriptionStoreRoad::setStoreAutoRenew(bool autoRenew) {
  if (autoRenew && autoRenewalLocked()) return;
  storeAutoRenew_ = autoRenew;
  getProducts();
  Q_EMIT page_.changed();
}

// Rebuilds `products_` from the loaded store catalogue for the current tariff, route and renewal
// mode, then settles which product is selected. It may change `storeAutoRenew_` on the way. It
// emits nothing, so a caller that wants the page redrawn has to signal the change itself.
void SubscriptionStoreRoad::getProducts() {
  // A selection counts only if the product is in `products_` as just rebuilt; no selection counts
  // as not found.
  const auto has = [this](const std::optional<QString>& id) {
    return id && std::any_of(products_.begin(), products_.end(),
                             [&](const sys::StoreProduct& p) { return p.id == *id; });
  };
  if (!page_.sharedTariff_ || webCheckoutRoute_) {
    // A locked renewal is dropped before the wanted ids are chosen, because that choice reads
    // `storeAutoRenew_`. Done later, the list would still hold subscriptions.
    if (!page_.sharedTariff_ && !webCheckoutRoute_ && storeAutoRenew_ && autoRenewalLocked())
      storeAutoRenew_ = false;
    // The shared tariff reaches this branch only on the web route, and then lists one-time
    // products whatever the renewal flag says.
    const std::vector<QString>& wanted =
        page_.sharedTariff_ ? services::MyPurch::productIdsSharedOneTime()
        : storeAutoRenew_   ? services::MyPurch::personalSubscriptionIds()
                            : services::MyPurch::personalOneTimeIds();
    products_.clear();
    for (const auto& p : services::MyPurch::productDetailsList) {
      if (std::find(wanted.begin(), wanted.end(), p.id) == wanted.end()) continue;
      if (page_.sharedTariff_ && !sharedNativeProductAvailable(p)) continue;
      products_.push_back(p);
    }
    // Shortest term first, with equal terms left in catalogue order. The fallback below takes the
    // front of this list, which makes it the shortest term on sale.
    std::stable_sort(products_.begin(), products_.end(), [](const auto& a, const auto& b) {
      return utils::storeProductDurationMonths(a.id) < utils::storeProductDurationMonths(b.id);
    });
    // The default moves to one month only for a single new personal subscription whose one-month
    // product carries a trial. An upgrade, a quantity above 1 or a one-time purchase keeps the
    // 12-month default.
    const bool monthTrial =
        storeAutoRenew_ && !page_.sharedTariff_ && !page_.upgradeFromQuantity_ && quantity_ == 1 &&
        std::any_of(products_.begin(), products_.end(), [](const sys::StoreProduct& p) {
          return utils::storeProductDurationMonths(p.id) == 1 && storeTrialProduct(p);
        });
    // The term asked by the page's opener comes before both defaults.
    const int term = page_.in_.initialTermMonths.value_or(monthTrial ? 1 : 12);
    std::vector<QString> candidates;
    for (const auto& p : products_)
      if (utils::storeProductDurationMonths(p.id) == term) candidates.push_back(p.id);
    // The buyer's own pick outranks the default term, but only while it is still listed.
    if (storeProductsTouched_ && has(selectedProductId_)) return;
    // Only an unambiguous match replaces an earlier selection. With none or several products of
    // the term, a selection that is still listed stays, otherwise the first product is taken. For
    // a term of 12 and a list of 1 and 3 months, a selection no longer listed becomes the 1-month
    // product.
    if (candidates.size() == 1) {
      selectedProductId_ = candidates.front();
    } else if (!has(selectedProductId_)) {
      // An empty catalogue leaves no selection at all, which readers such as storeOneTimeMax() and
      // selectionSummary() handle.
      selectedProductId_ = products_.empty() ? std::nullopt : std::optional(products_.front().id);
    }
    return;
  }

  // The shared tariff on the store route.
  if (storeAutoRenew_ && !sharedQuotesLoading_ && !sharedStoreSubscriptionAvailable() &&
      sharedStoreOneTimeAvailable())
    storeAutoRenew_ = false;
  else if (!storeAutoRenew_ && !sharedStoreOneTimeAvailable() &&
           sharedStoreSubscriptionAvailable())
    storeAutoRenew_ = true;
  // The mode is settled before the list is rebuilt, since the flag decides which kind of offer
  // each term looks up. Renewal is not given up while quotes are loading, because availability may
  // still change when they arrive.
  products_.clear();
  for (const int months : kStoreTermMonths) {
    // Each term contributes at most one offer. For a subscription the trial variant is requested
    // only where this account may have the trial; for a one-time purchase the id is composed from
    // the term's word.
    const services::StoreOffer* offer =
        storeAutoRenew_
            ? services::MyPurch::sharedSubscriptionOffer(months, sharedTrialAllowedFor(months))
            : services::MyPurch::offerById(QStringLiteral("app.tolvanvpn.shared.purchase.") +
                                           utils::storeTermWord(months));
    // The check runs on the offer's own id, so a term that the plan, the quote or the trial rules
    // refuse is left out of the list.
    if (offer && sharedStoreSkuAllowed(offer->id())) products_.push_back(offer->details);
  }
  // The duration of the present selection is read before a new product is sought. A buyer who
  // picked the 6-month subscription and then switches to one-time lands on the 6-month one-time
  // product, though the two ids differ.
  std::optional<int> term;
  if (selectedProductId_) {
    const int m = utils::storeProductDurationMonths(*selectedProductId_);
    // A term of 0 or less means that no duration could be read from the id, so the default is used
    // instead.
    if (m > 0) term = m;
  }
  // An untouched selection does not hold its term: the default is worked out again at each
  // rebuild, so a trial that becomes available can still move it to one month.
  if (!storeProductsTouched_ || !term) {
    const bool monthTrial =
        std::any_of(products_.begin(), products_.end(), [](const sys::StoreProduct& p) {
          return utils::storeProductDurationMonths(p.id) == 1 && storeTrialProduct(p);
        });
    term = page_.in_.initialTermMonths.value_or(monthTrial ? 1 : 12);
  }
  if (storeProductsTouched_ && has(selectedProductId_)) return;
  // The first listed product of the term wins, even over an untouched selection that is still
  // listed.
  for (const auto& p : products_)
    if (utils::storeProductDurationMonths(p.id) == *term) {
      selectedProductId_ = p.id;
      return;
    }
  // No product has the term: a selection still in the list stays, otherwise the shortest term on
  // sale is taken, or nothing if the list is empty.
  if (!has(selectedProductId_))
    selectedProductId_ = products_.empty() ? std::nullopt : std::optional(products_.front().id);
}

// Returns a copy of the first on-sale quote with this duration. Later pricings of the same
// duration are not looked at, so their order in the package matters.
std::optional<models::SharedVpnQuote> SubscriptionStoreRoad::sharedQuoteFor(int months) const {
  if (!page_.package_) return std::nullopt;
  for (const auto& p : page_.package_->pricing)
    if (storeQuoteMonths(p) == months && storeSharedOnSale(p)) return *p.sharedVpn;
  return std::nullopt;
}

// Decides whether a trial may be offered for one shared term. An upgrade rules it out first, then
// the quote has to allow it, then the page has to carry a trial offer, and only then is the
// general checkout rule asked.
bool SubscriptionStoreRoad::sharedTrialAllowedFor(int months) const {
  if (sharedUpgradeFrom()) return false;
  const auto quote = sharedQuoteFor(months);
  if (!quote || !quote->trialAvailable) return false;
  // A withdrawn trial cancels only the offer the page was opened with; an inline offer still
  // counts.
  if (page_.trial_->inlineTrialOffer_ ||
      (!page_.trial_->trialWithdrawn_ && page_.trial_->inputTrialOffer_))
    return TrialAtCheckout::allowed();
  return false;
}

// The one gate for shared products in the store: getProducts(), offerFor() and both availability
// checks go through it. Any missing piece, be it plan, quote, platform entry or offer, answers no.
// `purchaseOffer` lets a caller test the very offer it holds instead of the one loaded under the
// id.
bool SubscriptionStoreRoad::sharedStoreSkuAllowed(const QString& productId, int count,
                                                  const services::StoreOffer* purchaseOffer) const {
  if (!page_.consumerCurrent() || !utils::isSharedStoreProductId(productId)) return false;
  const int months = utils::storeProductDurationMonths(productId);
  const auto quote = sharedQuoteFor(months);
  if (!quote || !storeAllowsOnPlay(quote->storeAvailableByPlatform)) return false;
  // A subscription needs its own platform flag on top of the general one, so one-time sales can be
  // open while subscriptions are closed.
  if (services::MyPurch::isSubscriptionProduct(productId) &&
      !storeAllowsOnPlay(quote->storeSubscriptionAvailableByPlatform))
    return false;
  // A trial can show in the id or only in the offer's flag, so the same permission is asked again
  // below once the offer is known.
  if (utils::isStoreTrialProductId(productId) && !sharedTrialAllowedFor(months)) return false;
  // Reads a size written into the id: a part ".shared.p.q3." gives 3, and an id without such a
  // part counts as 1.
  static const QRegularExpression tier(QStringLiteral("\\.shared\\.p\\.q(\\d+)\\."));
  const auto match = tier.match(productId);
  const int tierQuantity = match.hasMatch() ? match.captured(1).toInt() : 1;
  // The largest of the three counts is held against the plan's limit, so a size in the id cannot
  // be understated by the caller. A call with count 2 on an id of size 5 is checked as 5 and
  // refused where `maxQuantity` is 4.
  const int n = std::max({count, utils::storeProductQuantity(productId), tierQuantity});
  if (n > 1 &&
      (!storeAllowsOnPlay(quote->storeQuantityAvailableByPlatform) || quote->maxQuantity < n))
    return false;
  const services::StoreOffer* offer =
      purchaseOffer ? purchaseOffer : services::MyPurch::offerById(productId);
  if (!offer) return false;
  if (offer->trial && !sharedTrialAllowedFor(months)) return false;
  // Quantity limits are settled by now, so the plan match is made for one unit. That is also the
  // quantity under which refreshSharedNativeQuotes() files its quotes.
  return sharedOfferAvailable(*offer, 1);
}

// True as soon as one pricing of the package matches the store offer in identity, price,
// storefront and trial. Pricings that are not on sale here are passed over and do not end the
// search.
bool SubscriptionStoreRoad::sharedOfferAvailable(const services::StoreOffer& offer,
                                                 int purchaseQuantity) const {
  if (!page_.consumerCurrent() || !page_.package_) return false;
  const QString tag = storeOfferTag(offer);
  // The quote may be missing. The match is then still attempted, only without `match.quote`, and
  // the model's matching rule decides what that means.
  const auto quote = sharedQuotes_.find(sharedOfferKey(offer, purchaseQuantity));
  for (const auto& p : page_.package_->pricing) {
    if (!storeSharedOnSale(p) || !storeAllowsOnPlay(p.sharedVpn->storeAvailableByPlatform)) continue;
    models::NativePlanOffer match;
    match.pricing = p;
    match.currencyCode = offer.details.currencyCode;
    if (!tag.isEmpty()) match.offerId = tag;
    match.provider = QString::fromLatin1(kSharedStorePlatform);
    match.productId = offer.id();
    match.quantity = purchaseQuantity;
    // Both the price shown for this purchase and the recurring amount go into the match, as an
    // introductory or trial offer can differ between the two.
    match.rawPrice = offer.details.rawPrice;
    match.recurringPrice = offer.recurringAmount();
    if (quote != sharedQuotes_.end()) match.quote = quote->second;
    match.territory = sharedQuoteStorefront_;
    match.trial = offer.trial;
    if (models::sharedVpnNativePlanMatches(match)) return true;
  }
  return false;
}

bool SubscriptionStoreRoad::sharedNativeProductAvailable(const sys::StoreProduct& product) const {
  const services::StoreOffer* offer = services::MyPurch::offerById(product.id);
  return offer && sharedOfferAvailable(*offer);
}

// The key under which a quote is stored and found, so writers and readers must both build it here.
// A trial gives "id|trial-7-days", an untagged offer "id|", and an untagged one for two units
// "id||x2". Quantity 1 adds no suffix.
QString SubscriptionStoreRoad::sharedOfferKey(const services::StoreOffer& offer, int quantity) {
  QString key = offer.id() + QLatin1Char('|') + storeOfferTag(offer);
  if (quantity >= 2) key += QStringLiteral("|x") + QString::number(quantity);
  return key;
}

// Size of the shared store subscription that a purchase would upgrade, or empty when it would be a
// new one. The account's slot source answers first, and the cached services are counted only when
// it gives no positive quantity. The web route has no store upgrade, so it yields empty at once.
std::optional<int> SubscriptionStoreRoad::sharedUpgradeFrom() const {
  if (webCheckoutRoute_) return std::nullopt;
  if (const auto source = page_.freeSlots_->sharedSlots_.storeSource(kSharedStoreManagedBy);
      source && source->quantity > 0)
    return static_cast<int>(source->quantity);
  if (!sharedStoreSubscriptionHeld()) return std::nullopt;
  int held = 0;
  // Each service of the account's own under the shared subscription counts as one; guest entries
  // are left out because they belong to someone else's plan.
  for (const auto& s : services::ActiveServicesCacheService::instance().saved())
    if (!s.isGuest() && s.vpnTier == "shared" && s.billingMode == "subscription_apple") ++held;
  return held > 0 ? std::optional(held) : std::nullopt;
}

bool SubscriptionStoreRoad::sharedStoreSubscriptionHeld() const {
  const auto& cached = services::ActiveServicesCacheService::instance().saved();
  return std::any_of(cached.begin(), cached.end(), [](const models::ActiveService& s) {
    return !s.isGuest() && s.vpnTier == "shared" && s.billingMode == "subscription_apple";
  });
}

bool SubscriptionStoreRoad::sharedStoreSubscriptionAvailable() const {
  // Off the web route a held subscription gives sharedUpgradeFrom() a value, since both look at
  // the same cached services. The pair of conditions therefore blocks only on the web route, where
  // a held subscription cannot be upgraded.
  if (!sharedUpgradeFrom() && sharedStoreSubscriptionHeld()) return false;
  for (const int months : kStoreTermMonths) {
    // Asks for the offer without a trial, so a refused trial does not make the whole subscription
    // look unavailable.
    const services::StoreOffer* offer = services::MyPurch::sharedSubscriptionOffer(months, false);
    if (offer && sharedStoreSkuAllowed(offer->id(), 1, offer)) return true;
  }
  return false;
}

// One sellable term is enough. An id with no loaded offer is skipped before the fuller check.
bool SubscriptionStoreRoad::sharedStoreOneTimeAvailable() const {
  for (const int months : kStoreTermMonths) {
    const QString id = utils::sharedVpnStoreProductId(months);
    if (services::MyPurch::offerById(id) && sharedStoreSkuAllowed(id)) return true;
  }
  return false;
}

// Tells whether renewal must stay off because a subscription is already there. For the shared
// tariff the cached services decide; for the personal one it is the purchase remembered by
// storeBought(), and an upgrade lifts that lock.
bool SubscriptionStoreRoad::autoRenewalLocked() const {
  if (page_.sharedTariff_) return !sharedUpgradeFrom() && sharedStoreSubscriptionHeld();
  return storeSubscriptionBought_ && !page_.upgradeFromQuantity_;
}

bool SubscriptionStoreRoad::sharedStoreUpgrading() const {
  return page_.sharedTariff_ && !webCheckoutRoute_ && storeAutoRenew_ && sharedUpgradeFrom();
}

// Highest count the selected shared term can be bought with: 1 without a selection, a quote or the
// platform's quantity permission.
int SubscriptionStoreRoad::sharedSelectedMaxQuantity() const {
  if (!selectedProductId_) return 1;
  const auto quote = sharedQuoteFor(utils::storeProductDurationMonths(*selectedProductId_));
  if (!quote || !storeAllowsOnPlay(quote->storeQuantityAvailableByPlatform)) return 1;
  // Clamped while still 64-bit, so a huge value cannot overflow the cast. A limit of 35 gives 20,
  // and 0 gives 1.
  return static_cast<int>(std::clamp<std::int64_t>(quote->maxQuantity, 1, 20));
}

// Finds the plan id for a duration, and reads terms more strictly than storeQuoteMonths(): a term
// that is no number becomes 0 and only the exact period "year" multiplies. "1" with "year" matches
// 12; "1" with "years" matches 1. With no match the id is empty, and the quote refresh then skips
// the offer.
QString SubscriptionStoreRoad::pricingIdForDuration(int months) const {
  if (!page_.package_) return {};
  for (const auto& p : page_.package_->pricing) {
    bool ok = false;
    int term = storeText(p.term).trimmed().toInt(&ok);
    if (!ok) term = 0;
    if (p.period == "year") term *= 12;
    if (term == months) return storeText(p.pricingId);
  }
  return {};
}

// Turns a product id into the offer that would really be bought at the current mode and count,
// which may be an offer of another product id sized for several locations. Empty means that the
// selection cannot be bought as it stands.
std::optional<services::StoreOffer> SubscriptionStoreRoad::offerFor(
    const std::optional<QString>& productId) const {
  const auto some = [](const services::StoreOffer* offer) {
    return offer ? std::optional(*offer) : std::nullopt;
  };
  // `productId` is dereferenced right after this, so this check is also what has to turn an empty
  // id away.
  if (!services::MyPurch::matchesPurchaseMode(productId, storeAutoRenew_)) return std::nullopt;
  const int months = utils::storeProductDurationMonths(*productId);
  if (!page_.sharedTariff_) {
    // A single unit uses the product's own offer. A renewing quantity of 3 looks up the
    // subscription sized for 3, and a one-time count of 3 looks up the one-time offer for 3.
    if (storeAutoRenew_ || storeOneTimeCount() < 2) {
      if (!storeAutoRenew_ || quantity_ <= 1) return some(services::MyPurch::offerById(productId));
      return some(services::MyPurch::offerForQuantity(months, quantity_));
    }
    return some(services::MyPurch::offerForOneTime(months, storeOneTimeCount()));
  }
  // A shared product must also be in the list getProducts() last built, so a selection left over
  // from another tariff or mode resolves to nothing.
  if (!page_.tariff_->sharedSelectable() || !utils::isSharedStoreProductId(*productId) ||
      std::none_of(products_.begin(), products_.end(),
                   [&](const sys::StoreProduct& p) { return p.id == *productId; }))
    return std::nullopt;
  const int q = storeAutoRenew_ ? quantity_ : storeOneTimeCount();
  const services::StoreOffer* offer = nullptr;
  if (storeAutoRenew_)
    offer = q < 2 ? services::MyPurch::sharedSubscriptionOffer(months, sharedTrialAllowedFor(months))
                  : services::MyPurch::offerForQuantity(months, q, true);
  else
    offer = q < 2 ? services::MyPurch::offerById(productId)
                  : services::MyPurch::offerForOneTime(months, q, true);
  // A renewing offer passes count 1 because its size is read from its own id inside the check; a
  // one-time offer passes the real count. The trial and quantity rules are thus applied to the
  // offer found, not to the id that was asked for.
  if (!offer || !sharedStoreSkuAllowed(offer->id(), storeAutoRenew_ ? 1 : q)) return std::nullopt;
  return *offer;
}

// Price and period text for the bar; both are empty when the selection resolves to no offer. The
// period is filled in three steps, each able to overrule the one before: the billing period, the
// first-payment label, and nothing at all for a one-time purchase.
std::pair<QString, QString> SubscriptionStoreRoad::selectionAmount() const {
  const auto offer = selectedOffer();
  if (!offer) return {};
  // Stays empty for a billing period not named below, so the bar shows the price alone.
  QString period;
  if (offer->period == QLatin1String("P1M"))
    period = app::tr(QStringLiteral("store_period_month"));
  else if (offer->period == QLatin1String("P3M"))
    period = app::tr(QStringLiteral("store_period_3months"));
  else if (offer->period == QLatin1String("P6M"))
    period = app::tr(QStringLiteral("store_period_6months"));
  else if (offer->period == QLatin1String("P1Y") || offer->period == QLatin1String("P12M"))
    period = app::tr(QStringLiteral("store_period_year"));
  // An offer with an id has a price for its first payment only, so this label replaces the billing
  // period instead of implying that the price repeats.
  if (offer->offerId) period = app::tr(QStringLiteral("promo_first_payment"));
  if (!storeAutoRenew_) period.clear();
  // An App Store one-time product is bought with a quantity and priced for one unit.
  const bool times = !storeAutoRenew_ && storeOneTimeCount() > 1 &&
                     offer->details.kind == sys::StoreKind::appStore;
  // A one-time App Store product with a raw price of 4.99 and a count of 3 is shown as 14.97,
  // formatted after the store's own price text. In the other cases the offer's price text already
  // covers the whole purchase.
  const QString price =
      times ? utils::formatLikeStorePrice(offer->details.currencyCode, offer->price,
                                          offer->details.rawPrice * storeOneTimeCount())
            : offer->price;
  return {price, period};
}

QString SubscriptionStoreRoad::selectionSummary() const {
  QStringList parts;
  if (page_.sharedTariff_) parts << QStringLiteral("SHARED");
  // Without a selection the duration is 0 and that part is left out; the renewal or one-time part
  // is present in any case.
  const int months = selectedProductId_ ? utils::storeProductDurationMonths(*selectedProductId_) : 0;
  if (months > 0) parts << utils::planDurationLabel(months);
  // The count comes from a different place in each mode, the same split that offerFor() uses, so
  // the text names what would be bought.
  const int count = storeAutoRenew_ ? quantity_ : storeOneTimeCount();
  if (count > 1)
    parts << app::tr(QStringLiteral("checkout_summary_vpns"),
                     {{QStringLiteral("count"), QString::number(count)}});
  parts << app::tr(storeAutoRenew_ ? QStringLiteral("auto_renewal")
                                   : QStringLiteral("one_time_purchase"));
  return parts.join(QStringLiteral(" · "));
}

// --- one-time count

bool SubscriptionStoreRoad::oneTimeStepperAllowed() const {
  // The stepper is for a plain new purchase. A pending invoice, a checkout without payment, a
  // trial or an upgrade each fixes the count beforehand.
  return !page_.in_.pendingInvoiceId && !page_.in_.nopayCheckout &&
         !page_.trial_->inputTrialOffer_ && !page_.in_.trialOfferRequested &&
         !page_.in_.initialUpgradeFromQuantity;
}

// Count for a one-time purchase, at least the number of chosen locations. The maximum limits only
// what the stepper adds: with 2 locations, 5 asked and a maximum of 3 it gives 3, while 4
// locations with a maximum of 3 still give 4.
int SubscriptionStoreRoad::storeOneTimeCount() const {
  const int base = std::max(1, page_.locationCount());
  if (!oneTimeStepperAllowed()) return base;
  return std::max(base, std::min(page_.oneTimeQuantity_.value_or(base), storeOneTimeMax()));
}

// Searches downwards and stops at the first count the store has an offer for, so the result is the
// largest one even if smaller counts are missing: offers for 2 and 5 give 5. The start is the
// plan's limit for the shared tariff and 20 for the personal one.
int SubscriptionStoreRoad::storeOneTimeMax() const {
  if (!selectedProductId_) return 1;
  const int months = utils::storeProductDurationMonths(*selectedProductId_);
  const int top = page_.sharedTariff_ ? sharedSelectedMaxQuantity() : 20;
  for (int n = top; n >= 2; --n)
    if (services::MyPurch::offerForOneTime(months, n, page_.sharedTariff_)) return n;
  return 1;
}

// --- shared-tier store quotes

bool SubscriptionStoreRoad::sharedStoreSalesOpen() const {
  if (!page_.package_) return false;
  return std::any_of(
      page_.package_->pricing.begin(), page_.package_->pricing.end(), [](const auto& p) {
        return storeSharedOnSale(p) && storeAllowsOnPlay(p.sharedVpn->storeAvailableByPlatform);
      });
}

// Loads the server's quotes for the shared store offers in this account's storefront and publishes
// them batch by batch. Only the newest call may write results, and it ends by arming the timer for
// the next refresh.
async::Task<> SubscriptionStoreRoad::refreshSharedNativeQuotes() {
  // Raising the counter makes every earlier run stale, even if this call returns at once below.
  const int attempt = ++sharedQuoteAttempt_;
  if (!page_.consumerCurrent() || webCheckoutRoute_) co_return;
  // The page can go away during any wait. The shared flag is held by this coroutine and is read
  // before any member, because after that point `this` may no longer be usable.
  const std::shared_ptr<bool> life = page_.life_;
  const auto current = [this, life, attempt] {
    return *life && page_.consumerCurrent() && sharedQuoteAttempt_ == attempt;
  };
  sharedQuotesLoading_ = true;
  // New answers are laid over a copy of the present quotes, so an offer whose request fails keeps
  // the quote it had.
  std::map<QString, models::SharedStoreQuote> working = sharedQuotes_;
  std::optional<QString> storefront;
  bool failed = false;
  const std::vector<services::StoreOffer> loaded = services::MyPurch::loadedSharedOffers();
  // With nothing to quote, old quotes are dropped as well, so no later check can match against
  // them.
  if (loaded.empty() || !sharedStoreSalesOpen()) {
    if (current()) {
      sharedQuoteStorefront_.reset();
      sharedQuotes_.clear();
    }
    // Only the newest attempt clears the loading flag. An older one doing so would let
    // getProducts() give up renewal while the newer one still waits.
    if (sharedQuoteAttempt_ == attempt) sharedQuotesLoading_ = false;
    co_return;
  }
  QString country;
  // A storefront error is only logged. The country then stays empty, fails the two-letter test
  // below and takes the same path as an unusable answer.
  try {
    auto asking = services::MyPurch::storeCountryCode();
    country = (co_await std::move(asking)).trimmed().toUpper();
  } catch (const std::exception& e) {
    qDebug().noquote() << "[SHARED_QUOTES] storefront failed:" << e.what();
  }
  if (!current()) {
    if (*life && sharedQuoteAttempt_ == attempt) sharedQuotesLoading_ = false;
    co_return;
  }
  static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
  if (!twoLetters.match(country).hasMatch()) {
    qDebug().noquote() << "[SHARED_QUOTES] Native storefront unavailable";
    // Without a storefront no quote can be tied to a place, so everything is cleared further down
    // instead of keeping quotes of unknown territory.
    failed = true;
  } else {
    storefront = country;
    // Quotes never carry over to another storefront.
    if (sharedQuoteStorefront_ && *sharedQuoteStorefront_ != country) working.clear();
    std::vector<std::pair<QString, services::StoreOffer>> candidates;
    for (const auto& offer : loaded) {
      const int q = utils::storeProductQuantity(offer.id());
      // Apart from single units, only sizes within one step of a current count are quoted, which
      // covers the next press of a stepper. With `quantity_` 3 and a one-time count of 1, sizes 1
      // to 4 are asked for and size 6 is not.
      if (q != 1 && std::abs(q - quantity_) > 1 && std::abs(q - storeOneTimeCount()) > 1)
        continue;
      const QString key = sharedOfferKey(offer, 1);
      // Offers with the same key would ask for the same quote twice. The later one replaces the
      // earlier but keeps its place in the order.
      const auto same = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const auto& c) { return c.first == key; });
      if (same != candidates.end())
        same->second = offer;
      else
        candidates.emplace_back(key, offer);
    }
    // Single-unit offers go first, so their quotes come in the earliest batches and are on the
    // page while larger sizes still load.
    std::stable_partition(candidates.begin(), candidates.end(), [](const auto& c) {
      return utils::storeProductQuantity(c.second.id()) == 1;
    });
    // Account scope and location count are read once, so all batches of this run ask on the same
    // terms even if the page changes in between.
    const services::ScopePtr scope = page_.consumer_;
    const int others = page_.locationCount();
    // At most four requests run at a time: ten candidates go out as 4, 4 and 2.
    for (std::size_t from = 0; from < candidates.size(); from += 4) {
      std::vector<async::Task<std::optional<std::pair<QString, models::SharedStoreQuote>>>> batch;
      for (std::size_t i = from; i < std::min(candidates.size(), from + 4); ++i)
        batch.push_back(
            [](SubscriptionStoreRoad* self, services::ScopePtr scope, std::function<bool()> test,
               services::StoreOffer offer, QString storefront, int n, int places)
                -> async::Task<std::optional<std::pair<QString, models::SharedStoreQuote>>> {
              // Everything the request needs comes in as a parameter and so lives in this
              // coroutine's own frame, independent of the loop variables.
              const QString pricingId =
                  self->pricingIdForDuration(utils::storeProductDurationMonths(offer.id()));
              if (pricingId.isEmpty()) co_return std::nullopt;
              const QString tag = storeOfferTag(offer);
              const int q = utils::storeProductQuantity(offer.id());
              // For a subscription sized for several locations the server is told how many others
              // come along, but no more than the size leaves room for. Three places on a size of 2
              // give 1; on a size of 5 they give 2. A single place or another kind of product
              // gives 0.
              const int otherLocations = utils::isStoreSubscriptionTierId(offer.id()) && places >= 2
                                             ? std::clamp(places - 1, 0, std::max(0, q - 1))
                                             : 0;
              auto quoting = MyAPI::sharedStoreQuote(
                  scope, test, tag.isEmpty() ? std::nullopt : std::optional(tag), pricingId,
                  offer.id(), QString::fromLatin1(kSharedStorePlatform), std::nullopt, storefront,
                  n, otherLocations);
              const auto answer = co_await std::move(quoting);
              // An empty result means no news: the caller then leaves any earlier quote for this
              // offer in place.
              if (!test() || !answer.isSuccess() || !answer.data) co_return std::nullopt;
              const auto& data = *answer.data;
              // An answer that permits a sale has to name the same provider, storefront, plan and
              // product as the request, or it is dropped. A refusal is kept even without the
              // match, since it can only close a sale.
              const bool echoes = data.provider == kSharedStorePlatform &&
                                  storeText(data.territory) == storefront &&
                                  storeText(data.pricingId) == pricingId &&
                                  storeText(data.productId) == offer.id();
              if (!echoes && data.available) co_return std::nullopt;
              co_return std::pair{sharedOfferKey(offer, n), data};
            }(this, scope, current, candidates[i].second, country, 1, others));
      auto all = async::whenAll(std::move(batch));
      auto answers = co_await std::move(all);
      // Checked after every batch and before any write, so an outdated run cannot overwrite the
      // quotes of a newer one.
      if (!current()) {
        if (*life && sharedQuoteAttempt_ == attempt) sharedQuotesLoading_ = false;
        co_return;
      }
      for (auto& answer : answers)
        if (answer) working[answer->first] = std::move(answer->second);
      // Readers see the quotes received so far.
      sharedQuoteStorefront_ = storefront;
      sharedQuotes_ = working;
    }
  }
  if (failed) {
    working.clear();
    storefront.reset();
  }
  // Also reached after a failed storefront, when both values have been emptied: the old quotes
  // disappear and the timer is cleared with them.
  if (current()) {
    sharedQuoteStorefront_ = storefront;
    sharedQuotes_ = std::move(working);
    scheduleSharedQuoteRefresh();
  }
  if (*life && sharedQuoteAttempt_ == attempt) sharedQuotesLoading_ = false;
}

// Keeps at most one timer, aimed at the quote that expires first. The previous timer is cancelled
// before a new one is worked out, so repeated refreshes do not pile up.
void SubscriptionStoreRoad::scheduleSharedQuoteRefresh() {
  if (sharedQuoteTimer_ && page_.rescueClock_) page_.rescueClock_->cancel(*sharedQuoteTimer_);
  sharedQuoteTimer_.reset();
  std::optional<models::DateTime> earliest;
  for (const auto& [key, quote] : sharedQuotes_)
    if (quote.expiresAt && (!earliest || *quote.expiresAt < *earliest)) earliest = quote.expiresAt;
  // Quotes without an expiry need no recheck, so no timer is set when none has one.
  if (!earliest || !page_.rescueClock_) return;
  const auto left = std::chrono::duration_cast<CheckoutClock::Ms>(*earliest - models::DateTime::now());
  // Aims a little ahead of the expiry so the quote is replaced before it lapses. The floor matters
  // for a quote that is about to expire or already has: the time left would be near zero or
  // negative, and refreshes would follow each other without a pause.
  const CheckoutClock::Ms delay = std::max<CheckoutClock::Ms>(left - kQuoteRecheckLead,
                                                              kQuoteRecheckFloor);
  sharedQuoteTimer_ = page_.rescueClock_->schedule(delay, [this, life = page_.life_] {
    if (!*life) return;
    sharedQuoteTimer_.reset();
    // A refresh during a purchase could change the product list under the buyer. The timer is not
    // set again here; the next refreshSharedNativeQuotes() does that.
    if (!page_.consumerCurrent() || !page_.sharedTariff_ || purchasing_) return;
    async::detach([](SubscriptionStoreRoad* self, std::shared_ptr<bool> life) -> async::Task<> {
      auto refreshing = self->refreshSharedNativeQuotes();
      co_await std::move(refreshing);
      if (!*life || !self->page_.consumerCurrent()) co_return;
      // Which products are listed depends on the quotes, so the list is rebuilt before the page is
      // told to redraw.
      self->getProducts();
      Q_EMIT self->page_.changed();
    }(this, life));
  });
}

// --- the bar, its notes and messages

QString SubscriptionStoreRoad::storeUnavailableNotice() {
  return app::tr(QStringLiteral("checkout_store_unavailable"),
                 {{QStringLiteral("store"), QStringLiteral("Google Play")}});
}

// An empty text clears the notice just as no text does. The ticket ties the notice to an account
// revision, so it is dropped together with the text and noticeCurrent() can hide a notice that
// belongs to an earlier account.
void SubscriptionStoreRoad::setStoreError(std::optional<QString> text, int revision, bool info) {
  if (text && text->isEmpty()) text.reset();
  storeError_ = text;
  storeErrorIsInfo_ = info;
  storeErrorTicket_ = text ? std::optional(page_.takeTicket(revision)) : std::nullopt;
}

// Decides whether a notice may still be shown. Without a ticket it may; with one, the page must be
// mounted and the account revision unchanged. The caller's own test can hide it only by answering
// false: an empty answer counts as no objection.
bool SubscriptionStoreRoad::noticeCurrent(const std::optional<NoticeTicket>& ticket,
                                          const CurrentTest& current) const {
  if (!ticket) return true;
  if (!page_.mounted_ || ticket->revision != MyAPI::accountRevision().value()) return false;
  if (!current) return true;
  const std::optional<bool> says = current();
  return !says || *says;
}

// Starts loading the account and returns at once with an object that fills in later. The caller
// stores it in `accountInfoFuture_`; that pointer is also how a finished load knows whether it is
// still the one the bar shows.
SubscriptionStoreRoad::AccountInfoFuture SubscriptionStoreRoad::newAccountInfoFuture() {
  const NoticeTicket ticket = page_.takeTicket(
      page_.consumer_ ? page_.consumer_->expectedAccountRevision : page_.pageRevision_);
  // Replacing the ticket makes the `still` test of an earlier load false, so only the latest load
  // counts as current.
  accountInfoTicket_ = ticket;
  auto future = std::make_shared<AccountInfoLoad>();
  const std::shared_ptr<bool> life = page_.life_;
  const std::function<bool()> still = [this, life, ticket] {
    return *life && page_.consumerCurrent() && accountInfoTicket_ == ticket;
  };
  async::detach([](SubscriptionStoreRoad* self, AccountInfoFuture future,
                   std::shared_ptr<bool> life, std::function<bool()> still) -> async::Task<> {
    auto loading = MyAPI::getAccountInfo(self->page_.consumer_, false, still);
    auto result = co_await std::move(loading);
    // With the page gone the result is discarded and the future stays unfinished, because `self`
    // must not be touched any more.
    if (!*life) co_return;
    future->done = true;
    // Tracked: a load that succeeded is the one a later refresh may keep.
    if (!result.message && result.data) self->accountInfoOk_ = future;
    future->result = std::move(result);
    // Only the load shown by the bar triggers a redraw; a replaced one finishes quietly.
    if (self->accountInfoFuture_ == future) Q_EMIT self->page_.changed();
  }(this, future, life, still));
  return future;
}

// The new future is not finished yet, so the redraw takes the bar from its error back to waiting.
void SubscriptionStoreRoad::storeBarRetry() {
  accountInfoFuture_ = newAccountInfoFuture();
  Q_EMIT page_.changed();
}

std::optional<SubscriptionStoreRoad::StoreNote> SubscriptionStoreRoad::storeNote(
    CurrentTest current, bool geoAllowed, std::optional<QString> instead) const {
  // Text handed in by the caller takes the place of the stored store error for this note, but does
  // not erase it.
  const std::optional<QString> notice = instead ? instead : storeError_;
  // The hint about other ways to pay needs a refusal by the store and a gateway that is open,
  // either by the page's own state or by the account as passed in `geoAllowed`.
  const bool hint = storeRefusal_ && (page_.gatewayAllowed_ || geoAllowed);
  if (!notice && !hint) return std::nullopt;
  StoreNote note;
  note.cannotPayHint = hint;
  if (notice) {
    StoreNoticeLine line;
    line.text = *notice;
    line.current = std::move(current);
    // Replacement text gets its own reason and no ticket. The stored error brings its ticket and
    // its info flag, so it goes away when the account changes.
    if (instead) {
      line.reason = QStringLiteral("subscription_store_account_conflict");
    } else {
      line.reason = QStringLiteral("subscription_store_failed");
      line.ticket = storeErrorTicket_;
      line.info = storeErrorIsInfo_;
    }
    note.notice = std::move(line);
  }
  return note;
}

// Builds a snapshot of the purchase bar. The account load starts on the first call and is reused
// by later ones, so rebuilding the page does not repeat the request. There are three outcomes:
// still waiting, failed with a message, or ready with an offer and a button.
SubscriptionStoreRoad::StoreBar SubscriptionStoreRoad::storeActionBar() {
  if (!accountInfoFuture_) accountInfoFuture_ = newAccountInfoFuture();
  StoreBar bar;
  std::tie(bar.price, bar.period) = selectionAmount();
  bar.summary = selectionSummary();
  bar.future = accountInfoFuture_;
  bar.ticket = accountInfoTicket_;
  // All of these must hold before the result is read below, which dereferences it without another
  // check.
  bar.ready = !storeWaiting_ && page_.consumerCurrent() && bar.future->done &&
              bar.future->result.has_value();
  if (!bar.ready) {
    bar.note = storeNote();
    return bar;
  }
  const auto& result = *bar.future->result;
  // A message counts as a failure even when data came with it.
  if (result.message || !result.data) {
    bar.failed = true;
    StoreNote note;
    StoreNoticeLine line;
    line.text = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
    line.reason = QStringLiteral("subscription_account_load_failed");
    line.ticket = bar.ticket;
    const AccountInfoFuture future = bar.future;
    // Bound to this particular future, so the error vanishes as soon as storeBarRetry() puts a new
    // one in its place.
    line.current = [this, future]() -> std::optional<bool> {
      return future->done && accountInfoFuture_ == future;
    };
    note.notice = std::move(line);
    bar.note = std::move(note);
    return bar;
  }
  bar.offer = selectedOffer();
  const bool trial = bar.offer && bar.offer->trial;
  // Next to a trial the bar also carries the same term's ordinary offer, which storeBarBuy() uses
  // when the buyer asks for the standard purchase.
  if (trial && selectedProductId_)
    if (const services::StoreOffer* standard = services::MyPurch::standardOfferForDuration(
            utils::storeProductDurationMonths(*selectedProductId_), page_.sharedTariff_))
      bar.standardOffer = *standard;
  const bool upgrading = (page_.upgradeFromQuantity_ && storeAutoRenew_) || sharedStoreUpgrading();
  // The first match wins, so an upgrade is called an upgrade even when its offer has a trial, and
  // a trial label comes before the plain subscription label.
  bar.primaryLabel = app::tr(upgrading             ? QStringLiteral("subscription_upgrade_cta")
                             : trial               ? QStringLiteral("store_try_free")
                             : storeAutoRenew_     ? QStringLiteral("store_subscribe")
                             : page_.sharedTariff_ ? QStringLiteral("shared_vpn_buy")
                                                   : QStringLiteral("pay"));
  // A subscription is bought through its own sheet, never from this button.
  bar.primaryEnabled = bar.offer && !storeAutoRenew_ && !storePromoBusy_;
  bar.note = storeNote({}, false, std::nullopt);
  // The account's own permission can add the hint even where the page's gateway flag is off, so
  // the note is built again with it.
  if (const auto& info = *result.data; info.allowsGatewayCheckout())
    bar.note = storeNote({}, true, std::nullopt);
  return bar;
}

// The bar passed in may be older than the page. If its account future has been replaced since, for
// example by a retry, the press is ignored.
void SubscriptionStoreRoad::storeBarBuy(const StoreBar& bar, bool standard) {
  if (!page_.consumerCurrent() || bar.future != accountInfoFuture_) return;
  const std::optional<services::StoreOffer>& offer = standard ? bar.standardOffer : bar.offer;
  if (!offer) return;
  // The button state covers only the primary offer; the standard one needs nothing more than to
  // exist.
  if (!standard && !bar.primaryEnabled) return;
  // The offer goes along with its id, so performStorePurchase() resolves this very offer and not
  // whichever one is loaded under the id.
  async::detach(startPurchase(offer->id(), {}, nullptr, offer));
}

// --- the purchase

// The store confirms a subscription's eligibility on its own time; this waits a
// bounded while for it, ending early once the attempt is gone.
async::Task<bool> SubscriptionStoreRoad::awaitSubscriptionCheck(Check test) {
  const std::shared_ptr<CheckoutClock> clock = checkoutClock();
  // The wait is cut into short steps so that an attempt that has ended is noticed at the next step
  // and not after the full time.
  for (int step = 0; step < kSubscriptionCheckSteps; ++step) {
    if (!test()) break;
    auto done = async::Completer<>::create();
    clock->schedule(kSubscriptionCheckStep, [done] { done->complete(); });
    co_await *done;
  }
  co_return false;
}

// Hands a web checkout over to the store when Google Pay was chosen there. It goes on under the
// checkout's own token, so both halves count as one attempt and a newer attempt stops either.
async::Task<> SubscriptionStoreRoad::startGooglePayFromCheckout(models::Pricing plan,
                                                                bool subscribe, Check test,
                                                                Token owner) {
  if (!test() || page_.checkoutToken_ != owner) co_return;
  const QString productId = storeProductId(pricingMonths(plan), subscribe);
  // The account must have loaded, because startPurchase() takes the client id from it. Its own
  // message is shown if there is one.
  if (!page_.checkoutAccount_ || !page_.checkoutAccount_->data) {
    page_.setWebMessage(page_.checkoutAccount_ && page_.checkoutAccount_->message
                            ? *page_.checkoutAccount_->message
                            : app::tr(QStringLiteral("unexpected_error")));
    Q_EMIT page_.changed();
    co_return;
  }
  page_.setWebMessage(std::nullopt);
  // Set before the purchase starts, because the mode checks in performStorePurchase() compare the
  // product against this flag.
  storeAutoRenew_ = subscribe;
  Q_EMIT page_.changed();
  page_.recordCheckoutOpened("google_pay", plan, subscribe, std::nullopt);
  auto purchase = startPurchase(productId, test, owner);
  co_await std::move(purchase);
}

// Entry to a store purchase, from the bar or from the web checkout. It settles the plan and the
// attempt token, then runs performStorePurchase() inside a diagnostics attempt. Problems found
// before that point end in a message or a silent return, with no order made.
async::Task<> SubscriptionStoreRoad::startPurchase(
    QString productId, std::function<bool()> callerCurrent, Token paymentOwner,
    std::optional<services::StoreOffer> purchaseOffer) {
  // A missing caller test counts as consent, which is the bar's case.
  const auto callerSays = [callerCurrent] { return !callerCurrent || callerCurrent(); };
  if (!page_.consumerCurrent() || page_.checkoutHeld_ || !callerSays()) co_return;
  if (!page_.promoCode_.trimmed().isEmpty()) {
    // A store purchase never carries a typed code.
    page_.promoCode_.clear();
    page_.promoQuote_.reset();
    async::detach(PromoLinks::clear());
    page_.refreshPromoField();
  }
  // Tested before any plan is looked up, so a product that has left the catalogue ends here with a
  // message.
  if (!services::MyPurch::offerById(productId)) {
    qDebug().noquote() << QStringLiteral("[PRICING] no store offer for ") + productId;
    storeError_ = app::tr(QStringLiteral("cannot_find_pricing_id"));
    Q_EMIT page_.changed();
    co_return;
  }
  const int months = utils::storeProductDurationMonths(productId);
  // The plan is found by duration and not by product id: a 6-month product takes the first plan
  // that lasts 6 months.
  std::optional<models::Pricing> pricing;
  for (const auto& p : page_.package_ ? page_.package_->pricing : std::vector<models::Pricing>{})
    if (ChangeLocationPageState::pricingDurationMonths(p) == months) {
      pricing = p;
      break;
    }
  // Without a plan of the product's term there is nothing to order: a plan at the product's
  // place in the store's list would be another plan.
  if (!pricing) {
    qDebug().noquote() << QStringLiteral("[PRICING] no plan of ") + QString::number(months) +
                              QStringLiteral(" months for ") + productId;
    storeError_ = app::tr(QStringLiteral("cannot_find_pricing_id"));
    Q_EMIT page_.changed();
    co_return;
  }
  if (purchasing_) co_return;
  // A hand-over from a checkout attempt that a newer one replaced does nothing.
  if (paymentOwner && paymentOwner != page_.checkoutToken_) co_return;
  // A purchase from the bar gets a fresh token. Tokens are compared by identity, so storing this
  // one as the page's makes any earlier attempt outdated.
  const Token token = paymentOwner ? paymentOwner : std::make_shared<int>(0);
  page_.checkoutToken_ = token;
  const Check attempt = page_.attemptCheck(token);
  // The attempt stays valid only while both the page and the original caller agree; every later
  // step uses this combined test.
  const Check test = [attempt, callerSays] { return attempt() && callerSays(); };
  const QString clientId = page_.checkoutAccount_ && page_.checkoutAccount_->data
                               ? storeText(page_.checkoutAccount_->data->clientId)
                               : QString();
  // One random id per try groups the diagnostics recorded while this attempt runs.
  const std::string attemptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  auto run = [](SubscriptionStoreRoad* self, Token token, Check test, QString clientId,
                QString pricingId, QString productId,
                std::optional<services::StoreOffer> purchaseOffer) -> async::Task<> {
    services::ClientDiagnostics::record("checkout_attempt_started",
                                        {{"method", "googlepay"},
                                         {"pricing_id", pricingId.toStdString()},
                                         {"vpn_tier", "personal"},
                                         {"subscribe", self->storeAutoRenew_},
                                         {"trial", purchaseOffer ? purchaseOffer->trial : false}});
    // The attempt can have ended before its body starts. Recording that closes the "started" entry
    // with a reason.
    if (!test()) {
      services::ClientDiagnostics::record("checkout_attempt_blocked",
                                          {{"reason", "screen_closed"}, {"ok", false}});
      co_return;
    }
    auto body =
        self->performStorePurchase(token, test, clientId, pricingId, productId, purchaseOffer);
    co_await std::move(body);
  };
  auto attemptTask = services::ClientDiagnostics::attempt(attemptId, [&] {
    return run(this, token, test, clientId, storeText(pricing->pricingId), productId,
               purchaseOffer);
  });
  co_await std::move(attemptTask);
}

// The steps run in a fixed order: align the mode, lock the form, recheck the offer, commit, create
// the order, open the store. After each wait the page's life is checked before the attempt, and
// every early exit on a living page has to release `purchasing_` or the form stays locked.
async::Task<> SubscriptionStoreRoad::performStorePurchase(
    Token, Check test, QString clientId, QString pricingId, QString productId,
    std::optional<services::StoreOffer> purchaseOffer) {
  if (!test()) co_return;
  const std::shared_ptr<bool> life = page_.life_;
  const bool subscription = services::MyPurch::isSubscriptionProduct(productId);
  // If the product and the renewal flag disagree but the product is valid in its own mode, the
  // flag follows the product. The buyer then gets what was pressed even if the switch moved in
  // between.
  if (subscription != storeAutoRenew_ &&
      services::MyPurch::matchesPurchaseMode(productId, subscription)) {
    services::ClientDiagnostics::record(
        "checkout_attempt_mode_aligned",
        {{"kind", subscription ? "subscription" : "one_time"}, {"ok", true}});
    storeAutoRenew_ = subscription;
  }
  // Tested again here, directly before the lock is taken, so two attempts cannot both hold the
  // form.
  if (purchasing_) {
    services::ClientDiagnostics::record("checkout_attempt_blocked",
                                        {{"reason", "already_in_progress"}, {"ok", false}});
    co_return;
  }
  // Taken before the first wait. It stays set until the purchase ends, and the quote timer also
  // reads it to hold back a refresh.
  purchasing_ = true;
  // Notice and hint of an earlier try are cleared so they do not stand beside the new one.
  storeError_.reset();
  storeRefusal_.reset();
  Q_EMIT page_.changed();
  // Common ending for failures the buyer should see: unlock, show the text, redraw. The callers
  // record their own diagnostics first.
  const auto stop = [this](const QString& text) {
    purchasing_ = false;
    storeError_ = text;
    Q_EMIT page_.changed();
  };
  if (storeAutoRenew_) {
    auto checking = awaitSubscriptionCheck(test);
    co_await std::move(checking);
    if (!*life) co_return;
    if (!test()) {
      if (*life) purchasing_ = false;
      co_return;
    }
  }
  // Asked again after the wait, since the flag or the catalogue can have changed meanwhile.
  if (!services::MyPurch::matchesPurchaseMode(productId, storeAutoRenew_)) {
    services::ClientDiagnostics::record("checkout_attempt_blocked",
                                        {{"reason", "purchase_mode_unavailable"},
                                         {"kind", "product_mode_mismatch"},
                                         {"ok", false}});
    stop(app::tr(QStringLiteral("store_offer_changed")));
    co_return;
  }
  if (storeAutoRenew_) {
    // The store never confirmed the subscription within the wait above.
    services::ClientDiagnostics::record("checkout_attempt_blocked",
                                        {{"reason", "purchase_mode_unavailable"},
                                         {"kind", "subscription_check_pending"},
                                         {"ok", false}});
    stop(app::tr(QStringLiteral("checkout_subscription_check_pending")));
    co_return;
  }
  // The store's current version of the offer: the catalogue may have changed since the start.
  std::optional<services::StoreOffer> offer;
  if (purchaseOffer) {
    // An offer chosen in the bar is matched against the current catalogue. If it no longer
    // resolves, the purchase stops with a message and does not go through at other terms than
    // those shown.
    offer = services::MyPurch::resolveOffer(*purchaseOffer);
  } else if (const services::StoreOffer* loaded = services::MyPurch::offerById(productId)) {
    offer = *loaded;
  }
  if (!offer) {
    services::ClientDiagnostics::record("checkout_attempt_blocked",
                                        {{"reason", "store_offer_unavailable"}, {"ok", false}});
    stop(app::tr(QStringLiteral("store_offer_changed")));
    co_return;
  }
  // Comes before the order is created, so a failure here leaves no unpaid order behind.
  auto committing = page_.commitPurchaseDirect();
  const bool committed = co_await std::move(committing);
  if (!*life) co_return;
  if (!test()) {
    if (*life) purchasing_ = false;
    co_return;
  }
  if (!committed) {
    stop(app::tr(QStringLiteral("unexpected_error")));
    co_return;
  }
  services::OrderOptions options;
  options.accountScope = page_.consumer_;
  // The order request gets the same attempt test as the steps here.
  options.isCurrent = test;
  options.storeProductId = productId;
  options.quantity = 1;
  options.ruOpenCheck = true;
  // The order names the offer exactly as storeOfferTag() does for quotes, with the fixed tag for a
  // trial. Other stores send no offer id.
  if (offer->details.kind == sys::StoreKind::googlePlay)
    options.storeOfferId =
        offer->trial ? std::optional(QStringLiteral("trial-7-days")) : offer->offerId;
  // Copied out of the page because the order call runs later and captures these values instead of
  // `this`.
  const QString groupId = page_.in_.groupId;
  const QString cityId = page_.in_.cityId;
  const int revision = page_.pageRevision_;
  std::function<async::Task<OrderResult>(bool)> call = [pricingId, groupId, cityId, revision,
                                                        options](bool acceptClosed) {
    // The options are copied for each call, since the copy is moved into the request and the
    // function may be invoked again with the other answer about closed locations.
    services::OrderOptions o = options;
    o.acceptClosed = acceptClosed;
    return MyAPI::createOrder(pricingId, QStringLiteral("USD"), kGooglePayMethod, groupId, cityId,
                              revision, std::move(o));
  };
  // Reset before the store is opened, so the first success report of this purchase is accepted.
  storeSuccessShown_ = false;
  auto ordering = page_.createOrderAskingRuClosed(std::move(call), test, false);
  const std::optional<OrderResult> result = co_await std::move(ordering);
  if (!*life) co_return;
  // No result means that the question about the location was not accepted, so no order exists. It
  // is recorded as a refusal unless the checkout is being held for another reason.
  if (!result) {
    if (!*life) co_return;
    if (!page_.checkoutHeld_)
      services::ClientDiagnostics::record(
          "checkout_attempt_blocked",
          {{"reason", "location_confirmation_declined"}, {"ok", false}});
    purchasing_ = false;
    if (test()) Q_EMIT page_.changed();
    co_return;
  }
  // Runs before the attempt test: once the order call has answered, this bookkeeping happens even
  // if the buyer has moved on. A personal subscription is left out.
  if (!(storeAutoRenew_ && !page_.sharedTariff_)) {
    auto spending = page_.bundleOrdered(*result, test);
    co_await std::move(spending);
    if (!*life) co_return;
  }
  if (!test()) {
    if (*life) purchasing_ = false;
    co_return;
  }
  if (!result->isSuccess() || !result->data) {
    services::ClientDiagnostics::record(
        "checkout_attempt_failed", {{"reason", "order_creation_failed"},
                                    {"error", result->message.value_or(QString()).toStdString()},
                                    {"ok", false}});
    stop(result->message.value_or(app::tr(QStringLiteral("unexpected_error"))));
    co_return;
  }
  const auto& order = *result->data;
  services::ClientDiagnostics::record(
      "checkout_attempt_order_created",
      {{"service_id", order.serviceId}, {"invoice_id", order.invoiceId}, {"ok", true}});
  // Taken as separate strings for the store callbacks, which run after this function and its
  // result are gone.
  const QString invoiceId = storeText(order.invoiceId);
  const services::ScopePtr scope = page_.consumer_;
  // Details of the started checkout for the reminder; storeBought() reports it finished once the
  // purchase succeeds.
  CheckoutBreadcrumb crumb;
  crumb.startedAt = QDateTime::currentDateTime();
  crumb.serviceId = storeText(order.serviceId);
  crumb.price = offer->price;
  crumb.freeTrial = offer->trial;
  async::detach(ReminderScheduler::onCheckoutStarted(crumb));

  // The store layer calls these only while this checkout is its current one; the form stays
  // locked until one of them arrives.
  const std::shared_ptr<bool> alive = page_.life_;
  const bool trialOffer = offer->trial;
  const services::MyPurch::OnResult onResult = [this, alive, test, trialOffer, productId,
                                                scope](bool bought) {
    if (!*alive) return;
    // The attempt is over: only the lock is released, without a message or a redraw.
    if (!test()) {
      purchasing_ = false;
      return;
    }
    services::ClientDiagnostics::record("checkout_attempt_result",
                                        {{"kind", "store_callback"}, {"ok", bought}});
    // Not bought and not an error either: the form unlocks without a text, as errors come through
    // onError.
    if (!bought) {
      purchasing_ = false;
      Q_EMIT page_.changed();
      return;
    }
    // The store may report one purchase more than once: the first report takes the success.
    if (storeSuccessShown_) return;
    storeSuccessShown_ = true;
    async::detach(storeBought(test, trialOffer, productId, scope));
  };
  const services::MyPurch::OnError onError = [this, test, scope](const QString& text) {
    if (!test()) return;
    // The store has taken the payment step but the service is not active yet. This is recorded as
    // pending instead of failed, and the services are reloaded; the text is still shown to the
    // buyer.
    const bool pending =
        services::MyPurch::callbackFailureKey == QLatin1String("store_activation_pending");
    if (pending) {
      services::ClientDiagnostics::record(
          "checkout_attempt_pending",
          {{"reason", "store_activation_pending"}, {"state", "store_accepted"}});
      // The purchase may already have made a service.
      auto refreshing =
          services::ActiveServicesCacheService::instance().requestRefresh(scope, test);
      async::detach(std::move(refreshing));
    } else {
      services::ClientDiagnostics::record(
          "checkout_attempt_failed",
          {{"reason", "store_refused"}, {"error", text.toStdString()}, {"ok", false}});
    }
    purchasing_ = false;
    // Allows a success report that follows this error to be taken after all.
    storeSuccessShown_ = false;
    storeError_ = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    Q_EMIT page_.changed();
  };
  const services::MyPurch::OnRefused onRefused = [this, alive, test,
                                                  revision](const services::StoreRefusal& f) {
    // Only started here; storeRefused() makes its own checks of page, attempt and account
    // revision.
    if (*alive) async::detach(storeRefused(f, revision, test));
  };
  // A cancelled sheet leaves an unpaid order that nothing will pay: drop it.
  const services::MyPurch::Callback onCanceled = [this, test, scope, invoiceId] {
    // Sent even when the attempt is no longer current, because the unpaid order exists on the
    // server either way. Only the unlocking depends on the attempt.
    auto dismissing = MyAPI::dismissPendingOrder(invoiceId, scope, test);
    async::detach(std::move(dismissing));
    if (!test()) return;
    purchasing_ = false;
    Q_EMIT page_.changed();
  };
  std::optional<QString> accountToken;
  // An empty token is treated like a missing one, so the store is not given a blank value.
  if (order.storeAccountToken && !order.storeAccountToken->empty())
    accountToken = storeText(*order.storeAccountToken);
  // A port set on the page takes the place of the store layer and receives the same four
  // callbacks, so everything after the purchase runs unchanged.
  if (page_.ports_.buyFromStore) {
    auto buying = page_.ports_.buyFromStore(productId, onCanceled, onError, onResult, onRefused);
    async::detach(std::move(buying));
    co_return;
  }
  services::StoreBuyOptions buyOptions;
  buyOptions.quantity = 1;
  buyOptions.onRefused = onRefused;
  auto buying = services::MyPurch::buy(productId, scope, clientId, offer, storeAutoRenew_,
                                       invoiceId, test, onCanceled, onError, onResult,
                                       storeText(order.serviceId), accountToken, buyOptions);
  // Not awaited: this function ends while the store's sheet may still be open, and the callbacks
  // above carry the purchase to its end.
  async::detach(std::move(buying));
}

// --- the store's answers

async::Task<> SubscriptionStoreRoad::storeBought(Check test, bool trial, QString productId,
                                                 services::ScopePtr scope) {
  const std::shared_ptr<bool> life = page_.life_;
  // The services are reloaded before the form unlocks, so the new purchase can already be in the
  // cache when the page redraws and works out locks and upgrades.
  auto refreshing = services::ActiveServicesCacheService::instance().requestRefresh(scope, test);
  co_await std::move(refreshing);
  if (!*life || !test()) co_return;
  // This is what autoRenewalLocked() reads for the personal tariff, so a second subscription is
  // not offered on this page.
  if (services::MyPurch::isSubscriptionProduct(productId)) storeSubscriptionBought_ = true;
  purchasing_ = false;
  storeError_.reset();
  storeRefusal_.reset();
  Q_EMIT page_.changed();
  // The purchase is complete, so what was kept for it is cleared: the invoice to replace, the
  // pending referral plan and the checkout reminder.
  MyAPI::setReplacingInvoiceId(std::nullopt);
  async::detach(ReferralLinks::clearPendingPlan());
  async::detach(ReminderScheduler::onCheckoutFinished());
  page_.inviteOffer_.reset();
  // A trial bought in the store invites nobody.
  page_.inviteTrigger_ = trial ? std::nullopt : std::optional(InviteTrigger::appStore);
  // Prepared before the signal below, so whoever reacts to the purchase finds the invitation in
  // place. An old one was dropped first, which leaves none after a trial.
  if (page_.inviteTrigger_)
    page_.inviteOffer_.emplace(InviteAfterPayment::instance().prepare(
        *page_.inviteTrigger_, page_.sharedTariff_ ? "shared" : "personal"));
  Q_EMIT page_.purchased();
}

// Works out what the buyer can do after the store refused to sell: pay by gateway, try again, or
// use the site. Every wait is followed by a fresh check, because the answer is only of use to the
// same page, attempt and account.
async::Task<> SubscriptionStoreRoad::storeRefused(services::StoreRefusal refusal, int revision,
                                                  Check test) {
  const std::shared_ptr<bool> life = page_.life_;
  const auto still = [this, life, test] {
    return *life && page_.consumerCurrent() && test() &&
           MyAPI::accountRevision().value() == page_.pageRevision_;
  };
  if (!still()) co_return;
  // Stored at once so that storeNote() can show the hint while the steps below are still running.
  storeRefusal_ = refusal;
  Q_EMIT page_.changed();
  // The purchase analytics reach the server before the checkout context is read again.
  // The flush may outlive this attempt (the limit ends the wait, not the flush): what it
  // runs is a parameter, kept in its own frame.
  std::function<async::Task<bool>(std::function<async::Task<>()>)> flushing =
      [](std::function<async::Task<>()> flush) -> async::Task<bool> {
    auto flushed = flush ? flush() : services::TrialOfferAnalytics::flush();
    co_await std::move(flushed);
    co_return true;
  };
  const std::function<async::Task<>()> flush = page_.ports_.flushAnalytics;
  auto bounded = withinLimit(flushing(flush),
                             std::chrono::duration_cast<CheckoutClock::Ms>(kRefusalFlushLimit));
  // Empty when the time limit ran out first. The context is then not reloaded, and the decision
  // uses the account data already on the page.
  const std::optional<bool> flushed = co_await std::move(bounded);
  if (!*life) co_return;
  if (flushed) {
    if (!still()) co_return;
    auto refreshing = refreshRefusalContext();
    co_await std::move(refreshing);
  }
  if (!still()) co_return;
  const bool gateway = page_.checkoutAccount_ && page_.checkoutAccount_->data &&
                       page_.checkoutAccount_->data->allowsGatewayCheckout();
  services::StoreRefusalOutcome outcome = services::resolveStoreRefusal(refusal, gateway);
  // Local data was not enough to decide, so the server is asked. No answer is treated like a no:
  // the buyer gets the general text and the flow ends.
  if (outcome.askServer) {
    auto reporting = GatewayCheckoutAccess::reportBrokenStore(true);
    const std::optional<bool> allowed = co_await std::move(reporting);
    if (!still()) co_return;
    if (!allowed || !*allowed) {
      storeError_ = app::tr(QStringLiteral("store_error_please_try_again"));
      Q_EMIT page_.changed();
      co_return;
    }
    // The server's consent changes what the account may do, so the context is loaded again before
    // the refusal is resolved a second time, now with the gateway open.
    auto refreshing = refreshRefusalContext();
    co_await std::move(refreshing);
    if (!still()) co_return;
    outcome = services::resolveStoreRefusal(refusal, true);
  }
  if (outcome.gatewayAllowed) {
    // The context's reload may have cleared it.
    storeRefusal_ = refusal;
    Q_EMIT page_.changed();
  }
  if (!outcome.offerSite) co_return;
  // Waited for before the sheet opens, since the sheet carries a link to the site.
  auto site = services::SiteEndpoint::ready();
  co_await std::move(site);
  if (!*life || !page_.consumerCurrent() || !test()) co_return;
  auto sheet = openStoreUnavailableSheet(revision);
  co_await std::move(sheet);
}

// The new generation number is raised before the load starts, so this load can be told from one
// begun earlier.
async::Task<> SubscriptionStoreRoad::refreshRefusalContext() {
  ++page_.checkoutGeneration_;
  auto load = page_.checkoutCountryFor(page_.checkoutGeneration_);
  co_await std::move(load);
}

// Shows the ways left to pay when the store will not sell. The labels list every method by name,
// while paying inside the app is offered only when the checkout country is RU.
async::Task<> SubscriptionStoreRoad::openStoreUnavailableSheet(std::optional<int> noticeRevision) {
  if (!page_.consumerCurrent()) co_return;
  // Notices carry no ticket here, so the revision only gates the sheet itself.
  if (noticeRevision && *noticeRevision != MyAPI::accountRevision().value()) co_return;
  // Language or country is enough to put the methods in the Russian order; in-app payment further
  // down looks at the country alone.
  const bool russian =
      page_.languageCode() == QLatin1String("ru") || page_.checkoutCountry_ == QLatin1String("RU");
  // Every gateway method, Apple Pay dropped below.
  const WebMethods ordered = orderWebMethods(oneTimeWebMethods(), false, russian, russian,
                                             page_.checkoutCountry_ == QLatin1String("IR"));
  QStringList labels;
  std::vector<std::pair<QString, QString>> payMethods;
  QStringList keys;
  for (const auto& m : ordered) {
    // Methods that share a label appear once, and the first in the order stands for them.
    if (m.id == QLatin1String("stripe_applepay") || keys.contains(m.labelKey)) continue;
    keys << m.labelKey;
    labels << webMethodLabel(m);
    payMethods.emplace_back(m.id, webMethodLabel(m));
  }
  std::function<async::Task<>(std::optional<QString>)> payHere;
  if (page_.checkoutCountry_ == QLatin1String("RU")) {
    payHere = [this, life = page_.life_](std::optional<QString> method) -> async::Task<> {
      if (!*life) co_return;
      auto paying = payInAppAfterRefusal(std::move(method));
      co_await std::move(paying);
    };
  } else {
    // Without the in-app action the methods would have nothing to start, so only their labels go
    // to the sheet.
    payMethods.clear();
  }
  // On the web route the product is the one the Google Pay method would buy.
  const QString productId = selectedProductId_.value_or(storeProductId(
      page_.selectedWebPlan() ? pricingMonths(*page_.selectedWebPlan()) : 0, storeAutoRenew_));
  const QString site = storeSignInUrl(page_.languageCode());
  if (page_.ports_.showStoreUnavailable) {
    auto showing = page_.ports_.showStoreUnavailable(labels, payMethods, productId, site, payHere);
    co_await std::move(showing);
    co_return;
  }
  auto showing =
      showStoreUnavailableSheet(page_.host_, labels, payHere, payMethods, productId, site);
  co_await std::move(showing);
}

// Continues in the page's own form after a refusal: moves it to the web route, explains why, and
// preselects a method. It starts no payment itself.
async::Task<> SubscriptionStoreRoad::payInAppAfterRefusal(std::optional<QString> methodId) {
  if (!*page_.life_ || !page_.mounted_) co_return;
  const QString accountCountry =
      page_.checkoutAccount_ && page_.checkoutAccount_->data
          ? storeText(page_.checkoutAccount_->data->checkoutCountry).trimmed().toUpper()
          : QString();
  // Any one of three signs is enough: the checkout country, the account's country or the page's
  // language.
  const bool sbp = page_.checkoutCountry_ == QLatin1String("RU") ||
                   accountCountry == QLatin1String("RU") ||
                   page_.languageCode() == QLatin1String("ru");
  // The page's form is the web one already; the store's notice gives way to the reason.
  storeError_.reset();
  // Set before the methods are read below, so what follows sees the web route. It also empties
  // sharedUpgradeFrom() and limits a shared product list to one-time purchases.
  webCheckoutRoute_ = true;
  page_.setWebMessage(storeUnavailableNotice(), false, false);
  const WebMethods methods = page_.webMethods();
  // The method picked in the sheet comes first, provided the page offers it and it is not Google
  // Pay, which would lead back to the store that refused.
  if (methodId && *methodId != kGooglePayMethod && offersMethod(methods, *methodId)) {
    page_.webMethod_ = *methodId;
    page_.webMethodPicked_ = true;
  } else if (sbp && !(page_.webMethodPicked_ && page_.webMethod_ != kGooglePayMethod) &&
             offersMethod(methods, QStringLiteral("payssion_sbp_ru"))) {
    // The default applies only if the buyer had not already picked another method than Google Pay.
    // If neither branch fits, the page's present method stays.
    page_.webMethod_ = QStringLiteral("payssion_sbp_ru");
    page_.webMethodPicked_ = true;
  }
  // The route has changed, so the code field is brought up to date before the redraw.
  page_.refreshPromoField();
  Q_EMIT page_.changed();
}

}  // namespace tolvan::app
