#pragma once

// The server's trial offer as the home screen's card sees it: fetched per
// account (or read from the cache), its card state, its price hint with the
// store price lookup, and its exposure recorded once a day. Every result is
// tied to the account scope it began in; a result overtaken by an account
// change comes back discarded.

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/models/nopay_routes.h"
#include "app/features/nopay/offer/nopay_offer_cache.h"
#include "app/features/nopay/price/nopay_price.h"

namespace tolvan::nopay {

class NopayFeed;

// The chance to test again after an earlier test ended.
struct NopayReturnWindow {
  bool open = false;
  std::optional<QDateTime> endedAt;
  std::optional<std::int64_t> usedS;
  std::optional<NopayMode> mode;
  std::optional<NopayRouteNode> exit, entry;
  bool bonusAvailable = false;
  std::optional<QDateTime> closesAt;
  static NopayReturnWindow fromJson(const Json& j);
  static NopayReturnWindow of(const NopayOffer& offer);
  Json toJson() const;
  bool actionable() const;
};

enum class NopayCardState { hidden, offer, busy, returnWindow };
NopayCardState nopayCardStateFor(const NopayOffer& offer);

// The price disclosure reported when a test starts.
struct NopayDisclosure {
  NopayPriceState priceState = NopayPriceState::skeleton;
  std::int64_t priceAgeH = 0;
  std::int64_t waitMs = 0;
  QString priceCurrency;
  QString priceOne;
  bool trialAvailable = false;
  bool pairShown = false;
  Json eventProps() const;
};

struct NopayOfferState {
  std::optional<NopayOffer> offer;
  NopayCardState card = NopayCardState::hidden;
  std::optional<PriceHint> hint;
  bool freshPrice = false;
  std::optional<NopayCachedPrice> cachedPrice;
  std::shared_ptr<NopayStorePriceHandle> storePrice;
  std::optional<NopayError> error;
  std::int64_t accountScope = 0;

  std::optional<NopayPriceInputs> priceInputs(const QString& storeName,
                                              const QString& countryCode = {},
                                              bool applePayAvailable = false) const;
  std::optional<NopayDisclosure> disclosure(const QDateTime& now, const QString& storeName) const;
};

class NopayOfferService {
 public:
  using Fetch = std::function<async::Task<NopayOffer>(NopayApi::IdentityProvider)>;
  using AccountKey = std::function<QString()>;
  using Log = std::function<void(const QString& name, const Json& props)>;

  NopayOfferService(Fetch fetch, NopayOfferCache& cache, NopayApi::IdentityProvider identity,
                    Log log, NopayStorePrices& storePrices, AccountKey accountKey,
                    std::int64_t build);
  // Over the observed API and the feed.
  NopayOfferService(NopayObservedApi& api, NopayOfferCache& cache,
                    NopayApi::IdentityProvider identity, NopayFeed& feed,
                    NopayStorePrices& storePrices, AccountKey accountKey, std::int64_t build);
  ~NopayOfferService();

  async::Task<NopayOfferState> load(bool force = false);
  std::int64_t accountScope();
  bool isCurrent(const NopayOfferState& state);
  async::Task<> forgetOffer();

  // Receives the state of a background recheck that found an offer.
  std::function<void(NopayOfferState)> onRecheck;

  static NopayOffer refusal(NopayOfferReason reason);

 private:
  struct Fetching;
  QString readKey();
  async::Task<NopayOfferState> fetch(QString key, std::int64_t scope);
  async::Task<NopayOfferState> fetchPass(QString key, std::int64_t scope);
  async::Task<NopayOfferState> finish(NopayOffer offer, bool cached, std::int64_t scope);
  async::Task<> recordExposure(const NopayOffer& offer, bool cached);
  async::Task<> recheck();
  static NopayOfferState discarded(std::int64_t scope);

  Fetch fetch_;
  NopayOfferCache& cache_;
  NopayApi::IdentityProvider identity_;
  Log log_;
  NopayStorePrices& storePrices_;
  AccountKey accountKey_;
  std::int64_t build_;
  std::optional<QString> lastKey_;
  std::int64_t scope_ = 0;
  bool recheckRunning_ = false;
  std::shared_ptr<Fetching> fetching_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
