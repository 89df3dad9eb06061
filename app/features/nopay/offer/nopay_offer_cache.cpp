/*
 * Keeps the last offer, the last price hint and a few facts about offers under separate preference
 * keys, so that each can outlive the others. store() writes them one after another and throws at
 * the first failed write, while the readers turn an exception into none or false. An offer comes
 * back only for the account it was saved under and while its lifetime, worked out again from the
 * offer itself, still runs. The price hint is kept without an account or an expiry.
 */
#include "app/features/nopay/offer/nopay_offer_cache.h"

#include <stdexcept>

#include "app/services/shared_preferences.h"

namespace tolvan::nopay {

std::int64_t nopayOfferLifetime(const NopayOffer& offer) {
  std::int64_t base = 0;
  if (!offer.contractSupported()) return 0;
  if (offer.eligible) {
    base = 86400;
  } else if (offer.reason) {
    switch (*offer.reason) {
      case NopayOfferReason::used:
      case NopayOfferReason::control:
        base = 600;
        break;
      case NopayOfferReason::disabled:
      case NopayOfferReason::country:
      case NopayOfferReason::platform:
      case NopayOfferReason::minBuild:
        base = 3600;
        break;
      // Other reasons, busy and hasService among them, are not cached, so the next load asks
      // again.
      default:
        base = 0;
    }
  }
  // The offer's own TTL can only shorten the base: an eligible offer with 300 lives 300 seconds,
  // with 100000 it stays at 86400. Zero or less is ignored, and a base of 0 stays 0.
  if (offer.offerTtlS > 0 && offer.offerTtlS < base) return offer.offerTtlS;
  return base;
}

bool nopayStampFresh(std::int64_t nowMs, std::int64_t savedMs, std::int64_t lifetimeMs) {
  const std::int64_t age = nowMs - savedMs;
  // With a lifetime of 600000 ms, an age of 599999 is fresh and 600000 is not; a stamp 600000 ms
  // ahead of the clock is not fresh either.
  return age < lifetimeMs && -age < lifetimeMs;
}

NopayOfferCache::NopayOfferCache(WallClock wall)
    : wall_(wall ? std::move(wall) : WallClock([] { return QDateTime::currentDateTimeUtc(); })) {}

namespace {
// Throwing ends store() at the first failed write; the keys written before it keep their new
// values.
void mustWrite(bool ok) {
  if (!ok) throw std::runtime_error("nopay offer cache: preference write failed");
}
}  // namespace

async::Task<> NopayOfferCache::store(NopayOffer offer, QString account) {
  auto* prefs = co_await app::SharedPreferences::getInstance();
  const std::int64_t nowMs = wall_().toMSecsSinceEpoch();
  // An offer without a hint leaves the former price in place, so the stored price can be older
  // than the stored offer.
  if (offer.priceHint) {
    const Json price{{"saved_at", nowMs}, {"hint", PriceHint::fromJson(*offer.priceHint).toJson()}};
    mustWrite(co_await prefs->setString(kPriceKey, q(price.dump())));
  }
  mustWrite(co_await prefs->setBool(kEligibleKey, offer.eligible));
  if (offer.contractSupported() && offer.arm && !offer.arm->isEmpty())
    mustWrite(co_await prefs->setString(kArmKey, *offer.arm));
  // Only true is written here, so a later disabled answer does not clear the mark.
  if (offer.contractSupported() && offer.reason != NopayOfferReason::disabled)
    mustWrite(co_await prefs->setBool(kSeenKey, true));
  if (nopayOfferLifetime(offer) > 0) {
    const Json entry{
        {"v", 2}, {"saved_at", nowMs}, {"account", s(account)}, {"offer", offer.toJson()}};
    mustWrite(co_await prefs->setString(kOfferKey, q(entry.dump())));
  } else {
    // An answer that may not be cached also removes the entry before it; otherwise read() could
    // still return the outdated offer.
    mustWrite(co_await prefs->remove(kOfferKey));
  }
}

async::Task<std::optional<NopayCachedOffer>> NopayOfferCache::read(QString account) {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    const auto text = prefs->getString(kOfferKey);
    if (!text) co_return std::nullopt;
    // With exceptions off, broken text parses to a discarded value, which the object check then
    // rejects.
    const Json j = Json::parse(s(*text), nullptr, false);
    if (!j.is_object()) co_return std::nullopt;
    if (jInt(j, "v") != 2) {
      co_await prefs->remove(kOfferKey);
      co_return std::nullopt;
    }
    const auto saved = jInt(j, "saved_at");
    const auto offerJson = jObject(j, "offer");
    if (!saved || !offerJson) co_return std::nullopt;
    // An entry without an account counts as saved under the empty key. Another account's entry is
    // left in place and merely not returned.
    if (jString(j, "account").value_or(QString()) != account) co_return std::nullopt;
    NopayOffer offer = NopayOffer::fromJson(*offerJson);
    const std::int64_t lifetime = nopayOfferLifetime(offer);
    // The lifetime is in seconds and the stamps are in milliseconds.
    if (lifetime == 0 || !nopayStampFresh(wall_().toMSecsSinceEpoch(), *saved, lifetime * 1000))
      co_return std::nullopt;
    co_return NopayCachedOffer{std::move(offer), QDateTime::fromMSecsSinceEpoch(*saved, Qt::UTC)};
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<std::optional<NopayCachedPrice>> NopayOfferCache::lastPrice() {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    const auto text = prefs->getString(kPriceKey);
    if (!text) co_return std::nullopt;
    const Json j = Json::parse(s(*text), nullptr, false);
    if (!j.is_object()) co_return std::nullopt;
    const Json& saved = jMember(j, "saved_at");
    const auto hint = jObject(j, "hint");
    // The age is not checked here; savedAt goes along so that the caller can tell how old the
    // price is.
    if (!saved.is_number_integer() || !hint) co_return std::nullopt;
    co_return NopayCachedPrice{PriceHint::fromJson(*hint),
                               QDateTime::fromMSecsSinceEpoch(saved.get<std::int64_t>(), Qt::UTC)};
  } catch (...) {
    co_return std::nullopt;
  }
}

async::Task<> NopayOfferCache::clearOffer() {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->remove(kOfferKey);
  } catch (...) {
  }
}

async::Task<bool> NopayOfferCache::lastOfferEligible() {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    co_return prefs->getBool(kEligibleKey).value_or(false);
  } catch (...) {
    co_return false;
  }
}

async::Task<std::optional<QString>> NopayOfferCache::lastOfferArm() {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    auto arm = prefs->getString(kArmKey);
    if (!arm || arm->isEmpty()) co_return std::nullopt;
    co_return arm;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace tolvan::nopay
