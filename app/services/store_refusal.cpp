/*
 * Weighs the store's error text, the refusal reason and the gateway flag to pick a way out of a
 * refused purchase. Offering the site needs the gateway allowed and asking the server needs it not
 * allowed, so one refusal never yields both.
 */
#include "app/services/store_refusal.h"

namespace tolvan::services {

bool StoreRefusal::storeSaysUnavailable() const {
  static const char* const markers[] = {"billingunavailable",    "billing unavailable",
                                        "billing_unavailable",   "itemunavailable",
                                        "serviceunavailable",    "not available in your",
                                        "storekiterror",         "unknown: storekit"};
  // A missing detail becomes an empty text, which matches no marker; the markers are lower case.
  const QString text = detail.value_or(QString()).toLower();
  for (const char* m : markers) {
    if (text.contains(QLatin1String(m))) return true;
  }
  return false;
}

bool StoreRefusal::shouldAskServer(bool gatewayAllowed) const {
  return !gatewayAllowed && storeSaysUnavailable();
}

bool StoreRefusal::shouldOfferSite(bool gatewayAllowed) const {
  return gatewayAllowed && (storeSaysUnavailable() || reason == QLatin1String("canceled"));
}

StoreRefusalOutcome resolveStoreRefusal(const StoreRefusal& refusal, bool gatewayAllowed) {
  return {refusal.shouldOfferSite(gatewayAllowed), gatewayAllowed,
          refusal.shouldAskServer(gatewayAllowed)};
}

}  // namespace tolvan::services
