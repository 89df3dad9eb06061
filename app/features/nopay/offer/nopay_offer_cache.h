#pragma once

// The last trial offer and the last price hint, kept in the preferences with
// a lifetime that depends on why the offer was made or refused.

#include <QDateTime>
#include <functional>
#include <optional>

#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/price/nopay_price.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

struct NopayCachedOffer {
  NopayOffer offer;
  QDateTime savedAt;
};
struct NopayCachedPrice {
  PriceHint hint;
  QDateTime savedAt;
};

// Seconds an offer may be cached; 0: never.
std::int64_t nopayOfferLifetime(const NopayOffer& offer);

// A stamp counts as fresh while it is less than `lifetimeMs` old; a stamp
// ahead of the clock is fresh only within that same lifetime (a clock once
// set ahead must not keep an entry alive until that date).
bool nopayStampFresh(std::int64_t nowMs, std::int64_t savedMs, std::int64_t lifetimeMs);

class NopayOfferCache {
 public:
  using WallClock = std::function<QDateTime()>;
  static constexpr const char* kOfferKey = "nopay_offer_cache";
  static constexpr const char* kPriceKey = "nopay_price_last";
  static constexpr const char* kEligibleKey = "nopay_last_offer_eligible";
  static constexpr const char* kArmKey = "nopay_last_offer_arm";
  static constexpr const char* kSeenKey = "nopay_offer_seen_enabled";
  static constexpr const char* kExposedKey = "nopay_offer_exposed_ms";

  explicit NopayOfferCache(WallClock wall = {});

  // A failed write reaches the caller.
  async::Task<> store(NopayOffer offer, QString account);
  async::Task<std::optional<NopayCachedOffer>> read(QString account);
  async::Task<std::optional<NopayCachedPrice>> lastPrice();
  async::Task<> clearOffer();
  async::Task<bool> lastOfferEligible();
  async::Task<std::optional<QString>> lastOfferArm();
  QDateTime now() const { return wall_(); }

 private:
  WallClock wall_;
};

}  // namespace tolvan::nopay
