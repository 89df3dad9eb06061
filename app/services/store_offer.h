#pragma once

// A store offer as the app shows and buys it, and the selection that turns
// the store's product entries into offers.

#include <QString>
#include <QVariantMap>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/sys/store_facility.h"

namespace tolvan::services {

struct StoreOffer {
  sys::StoreProduct details;
  QString price;
  QString period;  // ISO-8601; "" for one-time products
  bool trial = false;
  std::optional<QString> offerId;
  std::optional<QString> basePlanId;
  std::optional<QString> nextPrice;

  const QString& id() const { return details.id; }
  // Identifies a displayed offer: same fingerprint, same offer to the user.
  QString fingerprint() const;
  // The recurring price as plain decimal text.
  std::optional<QString> recurringAmount() const;
};

// App Store details by product id: "period" and "price" (texts), "eligible"
// (bool) and "trialDays" (int).
using AppleDetails = std::map<QString, QVariantMap>;

struct StoreOfferSelection {
  std::vector<StoreOffer> standard;
  // In insertion order, as the standard list is built from them.
  std::vector<std::pair<QString, StoreOffer>> byId;
  std::vector<std::pair<QString, StoreOffer>> paidById;
};

// ISO period to months: "P1M" 1, "P3M" 3, "P6M" 6, "P12M" and "P1Y" 12, else 0.
int storePeriodMonths(const QString& period);

class StoreOffers {
 public:
  static StoreOfferSelection select(const std::vector<sys::StoreProduct>& products,
                                    const AppleDetails& appleDetails,
                                    const std::set<QString>& subscriptionIds, bool allowTrials);
  // An introductory-price Play offer of that base plan and offer id.
  static std::optional<StoreOffer> monetaryOffer(const std::vector<sys::StoreProduct>& products,
                                                 const QString& id, const QString& basePlanId,
                                                 const QString& offerId);
};

}  // namespace tolvan::services
