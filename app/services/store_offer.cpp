/*
 * Reduces raw store products to the offers the app can sell, for Google Play and Apple alike.
 * Selection first turns each product into an offer or drops it, then keeps one offer per product
 * id, and last one per sharing kind and duration for the standard list. Discounted introductory
 * offers do not pass this path and are looked up singly by monetaryOffer.
 */
#include "app/services/store_offer.h"

#include <algorithm>

#include "app/utils/store_product_mapping.h"

namespace tolvan::services {

using sys::RecurrenceMode;
using sys::StoreKind;
using sys::StoreProduct;
using sys::SubscriptionOfferDetails;

namespace {

QString offerOrNull(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }

// A Play product entry stands for one offer of its list, chosen by index; a missing or
// out-of-range index gives null, which callers must check.
const SubscriptionOfferDetails* playOfferAtIndex(const StoreProduct& p) {
  if (!p.subscriptionIndex) return nullptr;
  const int i = *p.subscriptionIndex;
  if (i < 0 || i >= int(p.subscriptionOffers.size())) return nullptr;
  return &p.subscriptionOffers[std::size_t(i)];
}

bool offerIsTrialId(const QString& id) { return utils::isStoreTrialProductId(id); }

// Returns a pointer into the container, valid only until the next insertion.
template <typename Map>
StoreOffer* offerIn(Map& map, const QString& id) {
  for (auto& [key, offer] : map) {
    if (key == id) return &offer;
  }
  return nullptr;
}

// The offer a subscription entry makes, if any.
std::optional<StoreOffer> subscriptionOfferOf(const StoreProduct& p, const AppleDetails& apple) {
  if (p.kind == StoreKind::googlePlay) {
    const auto* o = playOfferAtIndex(p);
    if (!o || o->installmentPlan || o->pricingPhases.empty()) return std::nullopt;
    const auto& last = o->pricingPhases.back();
    // The last phase is what the user keeps paying, so it must recur without end and cost
    // something.
    if (last.recurrenceMode != RecurrenceMode::infinite || last.priceAmountMicros <= 0)
      return std::nullopt;
    const auto& phases = o->pricingPhases;
    const bool trial = o->offerId == QStringLiteral("trial-7-days") && phases.size() == 2 &&
                       phases[0].priceAmountMicros == 0 && phases[0].billingCycleCount == 1 &&
                       phases[0].recurrenceMode == RecurrenceMode::finite &&
                       (phases[0].billingPeriod == "P7D" || phases[0].billingPeriod == "P1W");
    // Without a recognised trial only the bare base plan passes: no offer id and exactly one
    // phase.
    if (!trial && (o->offerId || phases.size() != 1)) return std::nullopt;
    StoreOffer offer{p, last.formattedPrice, last.billingPeriod, trial, {}, {}, {}};
    return offer;
  }
  const auto it = apple.find(p.id);
  if (it == apple.end()) return std::nullopt;
  const auto& d = it->second;
  const auto period = d.value("period");
  const auto price = d.value("price");
  // The types are checked because QVariant would otherwise convert other values silently. Below, a
  // trialDays of "7" as text means no trial, but the paid offer still stands.
  if (period.typeId() != QMetaType::QString || price.typeId() != QMetaType::QString)
    return std::nullopt;
  const auto eligible = d.value("eligible");
  const auto days = d.value("trialDays");
  const bool trial = eligible.typeId() == QMetaType::Bool && eligible.toBool() &&
                     days.typeId() == QMetaType::Int && days.toInt() == 7;
  return StoreOffer{p, price.toString(), period.toString(), trial, {}, {}, {}};
}

}  // namespace

QString StoreOffer::fingerprint() const {
  QString last = QStringLiteral("apple");
  if (details.kind == StoreKind::googlePlay) {
    const auto* o = playOfferAtIndex(details);
    last = o ? o->offerToken : QStringLiteral("null");
  }
  return QStringList{details.id,
                     price,
                     period,
                     trial ? QStringLiteral("true") : QStringLiteral("false"),
                     offerOrNull(offerId),
                     offerOrNull(nextPrice),
                     last}
      .join('|');
}

// Play amounts are split with integer arithmetic, so no rounding occurs: 4050000 micros gives
// "4.050000", where the padding keeps the leading zero of the fraction. Other products go by their
// raw price.
std::optional<QString> StoreOffer::recurringAmount() const {
  if (details.kind == StoreKind::googlePlay) {
    if (const auto* o = playOfferAtIndex(details)) {
      if (o->pricingPhases.empty()) return std::nullopt;
      const std::int64_t m = o->pricingPhases.back().priceAmountMicros;
      return QString::number(m / 1000000) + "." +
             QString::number(m % 1000000).rightJustified(6, QLatin1Char('0'));
    }
  }
  return utils::storePriceDecimalText(details.rawPrice);
}

int storePeriodMonths(const QString& period) {
  if (period == "P1M") return 1;
  if (period == "P3M") return 3;
  if (period == "P6M") return 6;
  if (period == "P12M" || period == "P1Y") return 12;
  // Zero marks a period that is not supported, and select() drops such subscriptions.
  return 0;
}

StoreOfferSelection StoreOffers::select(const std::vector<StoreProduct>& products,
                                        const AppleDetails& appleDetails,
                                        const std::set<QString>& subscriptionIds,
                                        bool allowTrials) {
  StoreOfferSelection s;
  for (const auto& p : products) {
    const bool subscription = subscriptionIds.count(p.id) > 0;
    std::optional<StoreOffer> offer;
    if (subscription)
      offer = subscriptionOfferOf(p, appleDetails);
    else
      offer = StoreOffer{p, p.price, QString(), false, {}, {}, {}};
    if (!offer) continue;
    if (!allowTrials && (offer->trial || offerIsTrialId(p.id))) continue;
    if (subscription) {
      const int months = storePeriodMonths(offer->period);
      // The store's period must agree with the duration the product id stands for; a P1M offer
      // under a three-month id is left out.
      if (months == 0 || months != utils::storeProductDurationMonths(p.id)) continue;
    }
    // paidById keeps the first offer without a trial, while byId lets a trial replace a paid one.
    // A paid entry followed by a trial for the same id leaves the paid one here and the trial in
    // byId.
    if (!offer->trial && !offerIn(s.paidById, p.id)) s.paidById.emplace_back(p.id, *offer);
    if (StoreOffer* held = offerIn(s.byId, p.id)) {
      if (offer->trial && !held->trial) *held = *offer;
    } else {
      s.byId.emplace_back(p.id, *offer);
    }
  }
  std::vector<StoreOffer> oneTime;
  std::vector<std::pair<std::pair<bool, int>, StoreOffer>> groups;
  for (const auto& [id, offer] : s.byId) {
    if (!subscriptionIds.count(id)) {
      if (!id.contains(".purchase.qty") && !id.contains(".shared.p.q")) oneTime.push_back(offer);
      continue;
    }
    if (utils::isStoreSubscriptionTierId(id)) continue;
    // An id meant for trials is not listed as standard when its offer carries none, though it
    // stays in byId.
    if (offerIsTrialId(id) && !offer.trial) continue;
    const std::pair<bool, int> key{utils::isSharedStoreProductId(id),
                                   utils::storeProductDurationMonths(id)};
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == key; });
    // The first offer of a group holds its place in the order; a later trial takes over its
    // content but not its position.
    if (g == groups.end())
      groups.emplace_back(key, offer);
    else if (!g->second.trial && offer.trial)
      g->second = offer;
  }
  s.standard = std::move(oneTime);
  for (auto& [key, offer] : groups) s.standard.push_back(std::move(offer));
  return s;
}

// Finds an introductory offer with a paid, cheaper first cycle, then the regular price over the
// same billing period. Phases of 1990000 and 4990000 micros, both P1M, pass; a free first phase or
// equal prices do not. The result carries the first price as its price and the regular one as
// nextPrice.
std::optional<StoreOffer> StoreOffers::monetaryOffer(const std::vector<StoreProduct>& products,
                                                     const QString& id, const QString& basePlanId,
                                                     const QString& offerId) {
  for (const auto& p : products) {
    if (p.kind != StoreKind::googlePlay || p.id != id) continue;
    const auto* o = playOfferAtIndex(p);
    if (!o || o->basePlanId != basePlanId || o->offerId != offerId || o->installmentPlan) continue;
    const auto& ph = o->pricingPhases;
    if (ph.size() != 2) continue;
    if (ph[0].recurrenceMode != RecurrenceMode::finite || ph[0].billingCycleCount != 1 ||
        ph[1].recurrenceMode != RecurrenceMode::infinite || ph[0].priceAmountMicros <= 0 ||
        ph[0].priceAmountMicros >= ph[1].priceAmountMicros ||
        ph[0].billingPeriod != ph[1].billingPeriod)
      continue;
    return StoreOffer{p, ph[0].formattedPrice, ph[0].billingPeriod, false, offerId, basePlanId,
                      ph[1].formattedPrice};
  }
  return std::nullopt;
}

}  // namespace tolvan::services
