// The subscription page's store route: the store products it offers and the
// one selected, the shared tier's store rules and server quotes, the one-time
// count, and the bar at the bottom of the store form with its notes.
//
// The start takes the web route and this platform's store has no catalogue,
// so none of this decides anything in the running program; it answers the
// same questions over any store the layer below is given.

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>
#include <set>

#include "app/features/checkout/trial_at_checkout.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/models/store_quote_match.h"
#include "app/pages/subscription/subscription_page.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/my_api.h"
#include "app/utils/store_price_format.h"
#include "app/utils/store_product_mapping.h"
#include "platform/async/when_all.h"

namespace tolvan::app {

namespace {

constexpr int kStoreTermMonths[] = {1, 3, 6, 12};

bool storeAllowsOnPlay(const std::map<std::string, bool>& byPlatform) {
  const auto it = byPlatform.find(SubscriptionPageState::kSharedStorePlatform);
  return it != byPlatform.end() && it->second;
}

bool storeSharedOnSale(const models::Pricing& p) { return p.sharedVpn && p.sharedVpn->available; }

// Months of a pricing as the shared quote lookup reads them: a term that is no
// number counts as 1, any period beginning with "year" multiplies by 12.
int storeQuoteMonths(const models::Pricing& p) {
  bool ok = false;
  int term = QString::fromStdString(p.term).trimmed().toInt(&ok);
  if (!ok) term = 1;
  if (QString::fromStdString(p.period).toLower().startsWith(QLatin1String("year"))) term *= 12;
  return term;
}

QString storeOfferTag(const services::StoreOffer& offer) {
  if (offer.details.kind != sys::StoreKind::googlePlay) return {};
  if (offer.trial) return QStringLiteral("trial-7-days");
  return offer.offerId.value_or(QString());
}

bool storeTrialProduct(const sys::StoreProduct& product) {
  const services::StoreOffer* offer = services::MyPurch::offerById(product.id);
  return (offer && offer->trial) || utils::isStoreTrialProductId(product.id);
}

QString storeText(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --- catalogue

void SubscriptionPageState::selectStoreProduct(const QString& productId) {
  storeProductsTouched_ = true;
  selectedProductId_ = productId;
  Q_EMIT changed();
}

void SubscriptionPageState::setStoreAutoRenew(bool autoRenew) {
  if (autoRenew && autoRenewalLocked()) return;
  storeAutoRenew_ = autoRenew;
  getProducts();
  Q_EMIT changed();
}

void SubscriptionPageState::getProducts() {
  const auto has = [this](const std::optional<QString>& id) {
    return id && std::any_of(products_.begin(), products_.end(),
                             [&](const sys::StoreProduct& p) { return p.id == *id; });
  };
  if (!sharedTariff_ || webCheckoutRoute_) {
    if (!sharedTariff_ && !webCheckoutRoute_ && storeAutoRenew_ && autoRenewalLocked())
      storeAutoRenew_ = false;
    const std::vector<QString>& wanted =
        sharedTariff_     ? services::MyPurch::productIdsSharedOneTime()
        : storeAutoRenew_ ? services::MyPurch::personalSubscriptionIds()
                          : services::MyPurch::personalOneTimeIds();
    products_.clear();
    for (const auto& p : services::MyPurch::productDetailsList) {
      if (std::find(wanted.begin(), wanted.end(), p.id) == wanted.end()) continue;
      if (sharedTariff_ && !sharedNativeProductAvailable(p)) continue;
      products_.push_back(p);
    }
    std::stable_sort(products_.begin(), products_.end(), [](const auto& a, const auto& b) {
      return utils::storeProductDurationMonths(a.id) < utils::storeProductDurationMonths(b.id);
    });
    const bool monthTrial =
        storeAutoRenew_ && !sharedTariff_ && !upgradeFromQuantity_ && quantity_ == 1 &&
        std::any_of(products_.begin(), products_.end(), [](const sys::StoreProduct& p) {
          return utils::storeProductDurationMonths(p.id) == 1 && storeTrialProduct(p);
        });
    const int term = in_.initialTermMonths.value_or(monthTrial ? 1 : 12);
    std::vector<QString> candidates;
    for (const auto& p : products_)
      if (utils::storeProductDurationMonths(p.id) == term) candidates.push_back(p.id);
    if (storeProductsTouched_ && has(selectedProductId_)) return;
    if (candidates.size() == 1) {
      selectedProductId_ = candidates.front();
    } else if (!has(selectedProductId_)) {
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
  products_.clear();
  for (const int months : kStoreTermMonths) {
    const services::StoreOffer* offer =
        storeAutoRenew_
            ? services::MyPurch::sharedSubscriptionOffer(months, sharedTrialAllowedFor(months))
            : services::MyPurch::offerById(QStringLiteral("app.tolvanvpn.shared.purchase.") +
                                           utils::storeTermWord(months));
    if (offer && sharedStoreSkuAllowed(offer->id())) products_.push_back(offer->details);
  }
  std::optional<int> term;
  if (selectedProductId_) {
    const int m = utils::storeProductDurationMonths(*selectedProductId_);
    if (m > 0) term = m;
  }
  if (!storeProductsTouched_ || !term) {
    const bool monthTrial =
        std::any_of(products_.begin(), products_.end(), [](const sys::StoreProduct& p) {
          return utils::storeProductDurationMonths(p.id) == 1 && storeTrialProduct(p);
        });
    term = in_.initialTermMonths.value_or(monthTrial ? 1 : 12);
  }
  if (storeProductsTouched_ && has(selectedProductId_)) return;
  for (const auto& p : products_)
    if (utils::storeProductDurationMonths(p.id) == *term) {
      selectedProductId_ = p.id;
      return;
    }
  if (!has(selectedProductId_))
    selectedProductId_ = products_.empty() ? std::nullopt : std::optional(products_.front().id);
}

std::optional<models::SharedVpnQuote> SubscriptionPageState::sharedQuoteFor(int months) const {
  if (!package_) return std::nullopt;
  for (const auto& p : package_->pricing)
    if (storeQuoteMonths(p) == months && storeSharedOnSale(p)) return *p.sharedVpn;
  return std::nullopt;
}

bool SubscriptionPageState::sharedTrialAllowedFor(int months) const {
  if (sharedUpgradeFrom()) return false;
  const auto quote = sharedQuoteFor(months);
  if (!quote || !quote->trialAvailable) return false;
  if (inlineTrialOffer_ || (!trialWithdrawn_ && inputTrialOffer_))
    return TrialAtCheckout::allowed();
  return false;
}

bool SubscriptionPageState::sharedStoreSkuAllowed(const QString& productId, int count,
                                                  const services::StoreOffer* purchaseOffer) const {
  if (!consumerCurrent() || !utils::isSharedStoreProductId(productId)) return false;
  const int months = utils::storeProductDurationMonths(productId);
  const auto quote = sharedQuoteFor(months);
  if (!quote || !storeAllowsOnPlay(quote->storeAvailableByPlatform)) return false;
  if (services::MyPurch::isSubscriptionProduct(productId) &&
      !storeAllowsOnPlay(quote->storeSubscriptionAvailableByPlatform))
    return false;
  if (utils::isStoreTrialProductId(productId) && !sharedTrialAllowedFor(months)) return false;
  static const QRegularExpression tier(QStringLiteral("\\.shared\\.p\\.q(\\d+)\\."));
  const auto match = tier.match(productId);
  const int tierQuantity = match.hasMatch() ? match.captured(1).toInt() : 1;
  const int n = std::max({count, utils::storeProductQuantity(productId), tierQuantity});
  if (n > 1 &&
      (!storeAllowsOnPlay(quote->storeQuantityAvailableByPlatform) || quote->maxQuantity < n))
    return false;
  const services::StoreOffer* offer =
      purchaseOffer ? purchaseOffer : services::MyPurch::offerById(productId);
  if (!offer) return false;
  if (offer->trial && !sharedTrialAllowedFor(months)) return false;
  return sharedOfferAvailable(*offer, 1);
}

bool SubscriptionPageState::sharedOfferAvailable(const services::StoreOffer& offer,
                                                 int purchaseQuantity) const {
  if (!consumerCurrent() || !package_) return false;
  const QString tag = storeOfferTag(offer);
  const auto quote = sharedQuotes_.find(sharedOfferKey(offer, purchaseQuantity));
  for (const auto& p : package_->pricing) {
    if (!storeSharedOnSale(p) || !storeAllowsOnPlay(p.sharedVpn->storeAvailableByPlatform)) continue;
    models::NativePlanOffer match;
    match.pricing = p;
    match.currencyCode = offer.details.currencyCode;
    if (!tag.isEmpty()) match.offerId = tag;
    match.provider = QString::fromLatin1(kSharedStorePlatform);
    match.productId = offer.id();
    match.quantity = purchaseQuantity;
    match.rawPrice = offer.details.rawPrice;
    match.recurringPrice = offer.recurringAmount();
    if (quote != sharedQuotes_.end()) match.quote = quote->second;
    match.territory = sharedQuoteStorefront_;
    match.trial = offer.trial;
    if (models::sharedVpnNativePlanMatches(match)) return true;
  }
  return false;
}

bool SubscriptionPageState::sharedNativeProductAvailable(const sys::StoreProduct& product) const {
  const services::StoreOffer* offer = services::MyPurch::offerById(product.id);
  return offer && sharedOfferAvailable(*offer);
}

QString SubscriptionPageState::sharedOfferKey(const services::StoreOffer& offer, int quantity) {
  QString key = offer.id() + QLatin1Char('|') + storeOfferTag(offer);
  if (quantity >= 2) key += QStringLiteral("|x") + QString::number(quantity);
  return key;
}

std::optional<int> SubscriptionPageState::sharedUpgradeFrom() const {
  if (webCheckoutRoute_) return std::nullopt;
  if (const auto source = sharedSlots_.storeSource(kSharedStoreManagedBy);
      source && source->quantity > 0)
    return static_cast<int>(source->quantity);
  if (!sharedStoreSubscriptionHeld()) return std::nullopt;
  int held = 0;
  for (const auto& s : services::ActiveServicesCacheService::instance().saved())
    if (!s.isGuest() && s.vpnTier == "shared" && s.billingMode == "subscription_apple") ++held;
  return held > 0 ? std::optional(held) : std::nullopt;
}

bool SubscriptionPageState::sharedStoreSubscriptionHeld() const {
  const auto& cached = services::ActiveServicesCacheService::instance().saved();
  return std::any_of(cached.begin(), cached.end(), [](const models::ActiveService& s) {
    return !s.isGuest() && s.vpnTier == "shared" && s.billingMode == "subscription_apple";
  });
}

bool SubscriptionPageState::sharedStoreSubscriptionAvailable() const {
  if (!sharedUpgradeFrom() && sharedStoreSubscriptionHeld()) return false;
  for (const int months : kStoreTermMonths) {
    const services::StoreOffer* offer = services::MyPurch::sharedSubscriptionOffer(months, false);
    if (offer && sharedStoreSkuAllowed(offer->id(), 1, offer)) return true;
  }
  return false;
}

bool SubscriptionPageState::sharedStoreOneTimeAvailable() const {
  for (const int months : kStoreTermMonths) {
    const QString id = utils::sharedVpnStoreProductId(months);
    if (services::MyPurch::offerById(id) && sharedStoreSkuAllowed(id)) return true;
  }
  return false;
}

bool SubscriptionPageState::autoRenewalLocked() const {
  if (sharedTariff_) return !sharedUpgradeFrom() && sharedStoreSubscriptionHeld();
  return storeSubscriptionBought_ && !upgradeFromQuantity_;
}

bool SubscriptionPageState::sharedStoreUpgrading() const {
  return sharedTariff_ && !webCheckoutRoute_ && storeAutoRenew_ && sharedUpgradeFrom();
}

int SubscriptionPageState::sharedSelectedMaxQuantity() const {
  if (!selectedProductId_) return 1;
  const auto quote = sharedQuoteFor(utils::storeProductDurationMonths(*selectedProductId_));
  if (!quote || !storeAllowsOnPlay(quote->storeQuantityAvailableByPlatform)) return 1;
  return static_cast<int>(std::clamp<std::int64_t>(quote->maxQuantity, 1, 20));
}

QString SubscriptionPageState::pricingIdForDuration(int months) const {
  if (!package_) return {};
  for (const auto& p : package_->pricing) {
    bool ok = false;
    int term = storeText(p.term).trimmed().toInt(&ok);
    if (!ok) term = 0;
    if (p.period == "year") term *= 12;
    if (term == months) return storeText(p.pricingId);
  }
  return {};
}

std::optional<services::StoreOffer> SubscriptionPageState::offerFor(
    const std::optional<QString>& productId) const {
  const auto some = [](const services::StoreOffer* offer) {
    return offer ? std::optional(*offer) : std::nullopt;
  };
  if (!services::MyPurch::matchesPurchaseMode(productId, storeAutoRenew_)) return std::nullopt;
  const int months = utils::storeProductDurationMonths(*productId);
  if (!sharedTariff_) {
    if (storeAutoRenew_ || storeOneTimeCount() < 2) {
      if (!storeAutoRenew_ || quantity_ <= 1) return some(services::MyPurch::offerById(productId));
      return some(services::MyPurch::offerForQuantity(months, quantity_));
    }
    return some(services::MyPurch::offerForOneTime(months, storeOneTimeCount()));
  }
  if (!sharedSelectable() || !utils::isSharedStoreProductId(*productId) ||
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
  if (!offer || !sharedStoreSkuAllowed(offer->id(), storeAutoRenew_ ? 1 : q)) return std::nullopt;
  return *offer;
}

std::pair<QString, QString> SubscriptionPageState::selectionAmount() const {
  const auto offer = selectedOffer();
  if (!offer) return {};
  QString period;
  if (offer->period == QLatin1String("P1M"))
    period = app::tr(QStringLiteral("store_period_month"));
  else if (offer->period == QLatin1String("P3M"))
    period = app::tr(QStringLiteral("store_period_3months"));
  else if (offer->period == QLatin1String("P6M"))
    period = app::tr(QStringLiteral("store_period_6months"));
  else if (offer->period == QLatin1String("P1Y") || offer->period == QLatin1String("P12M"))
    period = app::tr(QStringLiteral("store_period_year"));
  if (offer->offerId) period = app::tr(QStringLiteral("promo_first_payment"));
  if (!storeAutoRenew_) period.clear();
  // An App Store one-time product is bought with a quantity and priced for one unit.
  const bool times = !storeAutoRenew_ && storeOneTimeCount() > 1 &&
                     offer->details.kind == sys::StoreKind::appStore;
  const QString price =
      times ? utils::formatLikeStorePrice(offer->details.currencyCode, offer->price,
                                          offer->details.rawPrice * storeOneTimeCount())
            : offer->price;
  return {price, period};
}

QString SubscriptionPageState::selectionSummary() const {
  QStringList parts;
  if (sharedTariff_) parts << QStringLiteral("SHARED");
  const int months = selectedProductId_ ? utils::storeProductDurationMonths(*selectedProductId_) : 0;
  if (months > 0) parts << utils::planDurationLabel(months);
  const int count = storeAutoRenew_ ? quantity_ : storeOneTimeCount();
  if (count > 1)
    parts << app::tr(QStringLiteral("checkout_summary_vpns"),
                     {{QStringLiteral("count"), QString::number(count)}});
  parts << app::tr(storeAutoRenew_ ? QStringLiteral("auto_renewal")
                                   : QStringLiteral("one_time_purchase"));
  return parts.join(QStringLiteral(" · "));
}

// --- one-time count

bool SubscriptionPageState::oneTimeStepperAllowed() const {
  return !in_.pendingInvoiceId && !in_.nopayCheckout && !inputTrialOffer_ &&
         !in_.trialOfferRequested && !in_.initialUpgradeFromQuantity;
}

int SubscriptionPageState::storeOneTimeCount() const {
  const int base = std::max(1, locationCount());
  if (!oneTimeStepperAllowed()) return base;
  return std::max(base, std::min(oneTimeQuantity_.value_or(base), storeOneTimeMax()));
}

int SubscriptionPageState::storeOneTimeMax() const {
  if (!selectedProductId_) return 1;
  const int months = utils::storeProductDurationMonths(*selectedProductId_);
  const int top = sharedTariff_ ? sharedSelectedMaxQuantity() : 20;
  for (int n = top; n >= 2; --n)
    if (services::MyPurch::offerForOneTime(months, n, sharedTariff_)) return n;
  return 1;
}

// --- shared-tier store quotes

bool SubscriptionPageState::sharedStoreSalesOpen() const {
  if (!package_) return false;
  return std::any_of(package_->pricing.begin(), package_->pricing.end(), [](const auto& p) {
    return storeSharedOnSale(p) && storeAllowsOnPlay(p.sharedVpn->storeAvailableByPlatform);
  });
}

async::Task<> SubscriptionPageState::refreshSharedNativeQuotes() {
  const int attempt = ++sharedQuoteAttempt_;
  if (!consumerCurrent() || webCheckoutRoute_) co_return;
  const std::shared_ptr<bool> life = life_;
  const auto current = [this, life, attempt] {
    return *life && consumerCurrent() && sharedQuoteAttempt_ == attempt;
  };
  sharedQuotesLoading_ = true;
  std::map<QString, models::SharedStoreQuote> working = sharedQuotes_;
  std::optional<QString> storefront;
  bool failed = false;
  const std::vector<services::StoreOffer> loaded = services::MyPurch::loadedSharedOffers();
  if (loaded.empty() || !sharedStoreSalesOpen()) {
    if (current()) {
      sharedQuoteStorefront_.reset();
      sharedQuotes_.clear();
    }
    if (sharedQuoteAttempt_ == attempt) sharedQuotesLoading_ = false;
    co_return;
  }
  QString country;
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
    failed = true;
  } else {
    storefront = country;
    // Quotes never carry over to another storefront.
    if (sharedQuoteStorefront_ && *sharedQuoteStorefront_ != country) working.clear();
    std::vector<std::pair<QString, services::StoreOffer>> candidates;
    for (const auto& offer : loaded) {
      const int q = utils::storeProductQuantity(offer.id());
      if (q != 1 && std::abs(q - quantity_) > 1 && std::abs(q - storeOneTimeCount()) > 1)
        continue;
      const QString key = sharedOfferKey(offer, 1);
      const auto same = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const auto& c) { return c.first == key; });
      if (same != candidates.end())
        same->second = offer;
      else
        candidates.emplace_back(key, offer);
    }
    std::stable_partition(candidates.begin(), candidates.end(), [](const auto& c) {
      return utils::storeProductQuantity(c.second.id()) == 1;
    });
    const services::ScopePtr scope = consumer_;
    const int others = locationCount();
    for (std::size_t from = 0; from < candidates.size(); from += 4) {
      std::vector<async::Task<std::optional<std::pair<QString, models::SharedStoreQuote>>>> batch;
      for (std::size_t i = from; i < std::min(candidates.size(), from + 4); ++i)
        batch.push_back(
            [](SubscriptionPageState* self, services::ScopePtr scope, std::function<bool()> test,
               services::StoreOffer offer, QString storefront, int n, int places)
                -> async::Task<std::optional<std::pair<QString, models::SharedStoreQuote>>> {
              const QString pricingId =
                  self->pricingIdForDuration(utils::storeProductDurationMonths(offer.id()));
              if (pricingId.isEmpty()) co_return std::nullopt;
              const QString tag = storeOfferTag(offer);
              const int q = utils::storeProductQuantity(offer.id());
              const int otherLocations = utils::isStoreSubscriptionTierId(offer.id()) && places >= 2
                                             ? std::clamp(places - 1, 0, std::max(0, q - 1))
                                             : 0;
              auto quoting = MyAPI::sharedStoreQuote(
                  scope, test, tag.isEmpty() ? std::nullopt : std::optional(tag), pricingId,
                  offer.id(), QString::fromLatin1(kSharedStorePlatform), std::nullopt, storefront,
                  n, otherLocations);
              const auto answer = co_await std::move(quoting);
              if (!test() || !answer.isSuccess() || !answer.data) co_return std::nullopt;
              const auto& data = *answer.data;
              const bool echoes = data.provider == kSharedStorePlatform &&
                                  storeText(data.territory) == storefront &&
                                  storeText(data.pricingId) == pricingId &&
                                  storeText(data.productId) == offer.id();
              if (!echoes && data.available) co_return std::nullopt;
              co_return std::pair{sharedOfferKey(offer, n), data};
            }(this, scope, current, candidates[i].second, country, 1, others));
      auto all = async::whenAll(std::move(batch));
      auto answers = co_await std::move(all);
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
  if (current()) {
    sharedQuoteStorefront_ = storefront;
    sharedQuotes_ = std::move(working);
    scheduleSharedQuoteRefresh();
  }
  if (*life && sharedQuoteAttempt_ == attempt) sharedQuotesLoading_ = false;
}

void SubscriptionPageState::scheduleSharedQuoteRefresh() {
  if (sharedQuoteTimer_ && rescueClock_) rescueClock_->cancel(*sharedQuoteTimer_);
  sharedQuoteTimer_.reset();
  std::optional<models::DateTime> earliest;
  for (const auto& [key, quote] : sharedQuotes_)
    if (quote.expiresAt && (!earliest || *quote.expiresAt < *earliest)) earliest = quote.expiresAt;
  if (!earliest || !rescueClock_) return;
  const auto left = std::chrono::duration_cast<CheckoutClock::Ms>(*earliest - models::DateTime::now());
  const CheckoutClock::Ms delay = std::max<CheckoutClock::Ms>(left - kQuoteRecheckLead,
                                                              kQuoteRecheckFloor);
  sharedQuoteTimer_ = rescueClock_->schedule(delay, [this, life = life_] {
    if (!*life) return;
    sharedQuoteTimer_.reset();
    if (!consumerCurrent() || !sharedTariff_ || purchasing_) return;
    async::detach([](SubscriptionPageState* self, std::shared_ptr<bool> life) -> async::Task<> {
      auto refreshing = self->refreshSharedNativeQuotes();
      co_await std::move(refreshing);
      if (!*life || !self->consumerCurrent()) co_return;
      self->getProducts();
      Q_EMIT self->changed();
    }(this, life));
  });
}

// --- the bar, its notes and messages

QString SubscriptionPageState::storeUnavailableNotice() {
  return app::tr(QStringLiteral("checkout_store_unavailable"),
                 {{QStringLiteral("store"), QStringLiteral("Google Play")}});
}

void SubscriptionPageState::setStoreError(std::optional<QString> text, int revision, bool info) {
  if (text && text->isEmpty()) text.reset();
  storeError_ = text;
  storeErrorIsInfo_ = info;
  storeErrorTicket_ = text ? std::optional(takeTicket(revision)) : std::nullopt;
}

bool SubscriptionPageState::noticeCurrent(const std::optional<NoticeTicket>& ticket,
                                          const CurrentTest& current) const {
  if (!ticket) return true;
  if (!mounted_ || ticket->revision != MyAPI::accountRevision().value()) return false;
  if (!current) return true;
  const std::optional<bool> says = current();
  return !says || *says;
}

SubscriptionPageState::AccountInfoFuture SubscriptionPageState::newAccountInfoFuture() {
  const NoticeTicket ticket =
      takeTicket(consumer_ ? consumer_->expectedAccountRevision : pageRevision_);
  accountInfoTicket_ = ticket;
  auto future = std::make_shared<AccountInfoLoad>();
  const std::shared_ptr<bool> life = life_;
  const std::function<bool()> still = [this, life, ticket] {
    return *life && consumerCurrent() && accountInfoTicket_ == ticket;
  };
  async::detach([](SubscriptionPageState* self, AccountInfoFuture future,
                   std::shared_ptr<bool> life, std::function<bool()> still) -> async::Task<> {
    auto loading = MyAPI::getAccountInfo(self->consumer_, false, still);
    auto result = co_await std::move(loading);
    if (!*life) co_return;
    future->done = true;
    // Tracked: a load that succeeded is the one a later refresh may keep.
    if (!result.message && result.data) self->accountInfoOk_ = future;
    future->result = std::move(result);
    if (self->accountInfoFuture_ == future) Q_EMIT self->changed();
  }(this, future, life, still));
  return future;
}

void SubscriptionPageState::storeBarRetry() {
  accountInfoFuture_ = newAccountInfoFuture();
  Q_EMIT changed();
}

std::optional<SubscriptionPageState::StoreNote> SubscriptionPageState::storeNote(
    CurrentTest current, bool geoAllowed, std::optional<QString> instead) const {
  const std::optional<QString> notice = instead ? instead : storeError_;
  const bool hint = storeRefusal_ && (gatewayAllowed_ || geoAllowed);
  if (!notice && !hint) return std::nullopt;
  StoreNote note;
  note.cannotPayHint = hint;
  if (notice) {
    StoreNoticeLine line;
    line.text = *notice;
    line.current = std::move(current);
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

SubscriptionPageState::StoreBar SubscriptionPageState::storeActionBar() {
  if (!accountInfoFuture_) accountInfoFuture_ = newAccountInfoFuture();
  StoreBar bar;
  std::tie(bar.price, bar.period) = selectionAmount();
  bar.summary = selectionSummary();
  bar.future = accountInfoFuture_;
  bar.ticket = accountInfoTicket_;
  bar.ready = !storeWaiting_ && consumerCurrent() && bar.future->done && bar.future->result.has_value();
  if (!bar.ready) {
    bar.note = storeNote();
    return bar;
  }
  const auto& result = *bar.future->result;
  if (result.message || !result.data) {
    bar.failed = true;
    StoreNote note;
    StoreNoticeLine line;
    line.text = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
    line.reason = QStringLiteral("subscription_account_load_failed");
    line.ticket = bar.ticket;
    const AccountInfoFuture future = bar.future;
    line.current = [this, future]() -> std::optional<bool> {
      return future->done && accountInfoFuture_ == future;
    };
    note.notice = std::move(line);
    bar.note = std::move(note);
    return bar;
  }
  bar.offer = selectedOffer();
  const bool trial = bar.offer && bar.offer->trial;
  if (trial && selectedProductId_)
    if (const services::StoreOffer* standard = services::MyPurch::standardOfferForDuration(
            utils::storeProductDurationMonths(*selectedProductId_), sharedTariff_))
      bar.standardOffer = *standard;
  const bool upgrading = (upgradeFromQuantity_ && storeAutoRenew_) || sharedStoreUpgrading();
  bar.primaryLabel = app::tr(upgrading         ? QStringLiteral("subscription_upgrade_cta")
                             : trial           ? QStringLiteral("store_try_free")
                             : storeAutoRenew_ ? QStringLiteral("store_subscribe")
                             : sharedTariff_   ? QStringLiteral("shared_vpn_buy")
                                               : QStringLiteral("pay"));
  // A subscription is bought through its own sheet, never from this button.
  bar.primaryEnabled = bar.offer && !storeAutoRenew_ && !storePromoBusy_;
  bar.note = storeNote({}, false, std::nullopt);
  if (const auto& info = *result.data; info.allowsGatewayCheckout())
    bar.note = storeNote({}, true, std::nullopt);
  return bar;
}

void SubscriptionPageState::storeBarBuy(const StoreBar& bar, bool standard) {
  if (!consumerCurrent() || bar.future != accountInfoFuture_) return;
  const std::optional<services::StoreOffer>& offer = standard ? bar.standardOffer : bar.offer;
  if (!offer) return;
  if (!standard && !bar.primaryEnabled) return;
  async::detach(startPurchase(offer->id(), {}, nullptr, offer));
}

}  // namespace tolvan::app
