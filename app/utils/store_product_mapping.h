#pragma once

// Store product ids: built from a term, a quantity and a kind, and read back
// to months, quantity and kind; the plain decimal text of a store price.
// Everything here is pure.

#include <QString>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvan::utils {

inline const QString kStoreIdPrefix = QStringLiteral("app.tolvanvpn.");

// A shared-tier id that cannot exist; `argument` names the rejected input.
class StoreIdArgumentError : public std::invalid_argument {
 public:
  StoreIdArgumentError(const char* argument, int value, const char* message)
      : std::invalid_argument(message), argument_(argument), value_(value) {}
  const char* argument() const { return argument_; }
  int value() const { return value_; }

 private:
  const char* argument_;
  int value_;
};

// The term word of 1, 3, 6 or 12 months; anything else reads as "month".
QString storeTermWord(int months);

QString storeProductIdForQuantity(int months, int quantity);
QString storeOneTimeProductId(int months, int quantity = 1, bool googlePlay = false);
QString sharedSubscriptionProductId(int months, int quantity = 1);
QString sharedTrialProductId(int months);
QString sharedVpnStoreProductId(int months);
QString sharedOneTimeProductId(int months, bool googlePlay, int quantity);

bool isSharedStoreProductId(const QString& id);
bool isSharedVpnStoreProductId(const QString& id);
bool isStoreTrialProductId(const QString& id);
bool isStoreSubscriptionTierId(const QString& id);
int storeProductDurationMonths(const QString& id);
int storeProductQuantity(const QString& id);

QString storePriceDecimalText(double price);
QString sharedStorePriceText(const std::optional<QString>& priceText, double price);

// The gift ids by term months (1, 3, 12), in that order.
const std::vector<std::pair<int, QString>>& giftStoreProductIds();
const std::vector<std::pair<int, QString>>& giftSubscriptionStoreProductIds();
bool isGiftStoreProduct(const QString& id);
bool isGiftSubscriptionStoreProduct(const QString& id);
// Months of a gift subscription id; 0 for any other id.
int giftSubscriptionMonths(const QString& id);

}  // namespace tolvan::utils
