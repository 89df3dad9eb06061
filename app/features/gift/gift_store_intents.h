#pragma once

// The backend's store purchase intents for gifts and the Google Play price
// quote. Read strictly: a refused answer throws JsonFormatError with the
// reader's message, which the gift API reports as "gift_bad_response". The
// app acts on an intent only once every check passed.

#include <QString>

#include "app/features/gift/gift_records.h"
#include "app/services/store_offer.h"

namespace tolvan::app {

struct GiftAppleIntent {
  std::int64_t giftId = 0;
  QString invoiceId;
  QString productId;
  QString storeAccountToken;
  QString status;
  bool isSettled() const;
  static GiftAppleIntent fromJson(const Json& map);
};

// What Google Play says a one-time product costs; the store product record
// of this platform carries no such details.
struct GiftPlayOneTimeOffer {
  std::int64_t priceAmountMicros = 0;
  QString currencyCode;
};

struct GiftGoogleQuote {
  QString productId;
  QString currency;
  QString region;
  QString priceBasis;
  std::int64_t termMonths = 0;
  std::int64_t amountMicros = 0;
  DateTime observedAt;  // UTC
  DateTime expiresAt;   // UTC
  static GiftGoogleQuote fromJson(const Json& map);
  // The loaded store offer charges exactly this quote, in `region`, at `now` (UTC).
  bool admits(const services::StoreOffer& offer, const std::optional<GiftPlayOneTimeOffer>& oneTime,
              const QString& region, const DateTime& now) const;
};

struct GiftGoogleIntent {
  std::int64_t giftId = 0;
  GiftGoogleQuote quote;
  QString invoiceId;
  QString productId;
  QString storeAccountToken;
  QString status;
  bool isSettled() const;
  static GiftGoogleIntent fromJson(const Json& map);
};

struct GiftGoogleSubscriptionIntent {
  std::int64_t giftId = 0;
  QString invoiceId;
  QString productId;
  QString storeAccountToken;
  QString basePlanId;
  QString status;
  bool isSettled() const;
  static GiftGoogleSubscriptionIntent fromJson(const Json& map);
};

}  // namespace tolvan::app
