/*
 * Works out the trial offer to show, with its card state and price. load() answers from the cache
 * while the entry is fresh and otherwise joins or starts a fetch; an offer from either route
 * passes through finish(), which adds the price and records the exposure. Loads carry the account
 * scope they began with and compare it again after waiting, so that a change of account gives an
 * empty state and not the former account's offer. API errors with a known reason become refusal
 * offers and are handled like an answer, while others return the last price with the error.
 */
#include "app/features/nopay/offer/nopay_offer_service.h"

#include <variant>

#include "app/features/nopay/events/nopay_feed.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"

namespace tolvan::nopay {

// A missing "open" or "bonus_available" reads as false, so an empty object gives a closed window.
NopayReturnWindow NopayReturnWindow::fromJson(const Json& j) {
  NopayReturnWindow w;
  w.open = jBoolOr(j, "open", false);
  w.endedAt = jTime(j, "ended_at");
  w.usedS = jInt(j, "used_s");
  w.mode = modeFromWire(jString(j, "mode"));
  if (const auto exit = jObject(j, "exit")) w.exit = NopayRouteNode::fromJson(*exit);
  if (const auto entry = jObject(j, "entry")) w.entry = NopayRouteNode::fromJson(*entry);
  w.bonusAvailable = jBoolOr(j, "bonus_available", false);
  w.closesAt = jTime(j, "closes_at");
  return w;
}

NopayReturnWindow NopayReturnWindow::of(const NopayOffer& offer) {
  return offer.returnWindow ? fromJson(*offer.returnWindow) : NopayReturnWindow{};
}

// Optional fields without a value are left out, and fromJson() reads them back as absent.
Json NopayReturnWindow::toJson() const {
  Json j{{"open", open}};
  if (endedAt) j["ended_at"] = s(nopayTimeString(*endedAt));
  if (usedS) j["used_s"] = *usedS;
  if (mode) j["mode"] = s(wireWord(*mode));
  if (exit) j["exit"] = exit->toJson();
  if (entry) j["entry"] = entry->toJson();
  j["bonus_available"] = bonusAvailable;
  if (closesAt) j["closes_at"] = s(nopayTimeString(*closesAt));
  return j;
}

// The exit must name some place to return to: one non-empty field out of cid, country, city name
// and label is enough.
bool NopayReturnWindow::actionable() const {
  if (!open || !exit) return false;
  return (exit->cid && !exit->cid->isEmpty()) || !exit->country.isEmpty() ||
         !exit->cityName.isEmpty() || !exit->label.isEmpty();
}

// The order matters: an eligible offer shows its card even if it also carries a reason. A used
// test shows one only while its return window can be acted on.
NopayCardState nopayCardStateFor(const NopayOffer& offer) {
  if (!offer.contractSupported()) return NopayCardState::hidden;
  if (offer.eligible) return NopayCardState::offer;
  if (offer.reason == NopayOfferReason::busy) return NopayCardState::busy;
  if (offer.reason == NopayOfferReason::used)
    return NopayReturnWindow::of(offer).actionable() ? NopayCardState::returnWindow
                                                     : NopayCardState::hidden;
  return NopayCardState::hidden;
}

// The price text is cut to 16 characters for the event.
Json NopayDisclosure::eventProps() const {
  return Json{{"price_state", s(wireWord(priceState))},
              {"price_age_h", priceAgeH},
              {"wait_ms", waitMs},
              {"price_currency", s(priceCurrency)},
              {"price_one", s(priceOne.left(16))},
              {"trial_available", trialAvailable},
              {"pair_shown", pairShown}};
}

// Without a hint there are no inputs at all; without a store lookup the three store prices keep
// their defaults.
std::optional<NopayPriceInputs> NopayOfferState::priceInputs(const QString& storeName,
                                                             const QString& countryCode,
                                                             bool applePayAvailable) const {
  if (!hint) return std::nullopt;
  NopayPriceInputs in;
  in.hint = *hint;
  in.storeName = storeName;
  if (storePrice) {
    const NopayStorePriceResult& r = storePrice->present();
    in.storeOne = r.one;
    in.storePair = r.pair;
    in.storeTrial = r.trial;
  }
  in.countryCode = countryCode;
  in.applePayAvailable = applePayAvailable;
  return in;
}

std::optional<NopayDisclosure> NopayOfferState::disclosure(const QDateTime& now,
                                                           const QString& storeName) const {
  const auto in = priceInputs(storeName);
  if (!in) return std::nullopt;
  NopayDisclosure d;
  // On the store route the state and the waiting time come from the lookup, and the price counts
  // as missing when none was begun.
  if (hint->route == NopayPriceRoute::store) {
    d.priceState = storePrice ? storePrice->present().state : NopayPriceState::missing;
    d.waitMs = storePrice ? storePrice->present().waitMs : 0;
  } else if (freshPrice) {
    d.priceState = NopayPriceState::fresh;
  } else {
    d.priceState = NopayPriceState::cached;
    // The age is in whole hours: a price saved 5400 seconds ago gives 1, and a stamp ahead of the
    // clock gives 0.
    if (cachedPrice)
      d.priceAgeH = std::max<std::int64_t>(0, cachedPrice->savedAt.secsTo(now) / 3600);
  }
  d.priceCurrency = hint->currency;
  d.priceOne = in->onePrice().value_or(QString());
  d.trialAvailable = in->trialAvailable();
  d.pairShown = hint->pairAvailable;
  return d;
}

// One fetch pass shared by every load that asks for the same account in the same scope.
struct NopayOfferService::Fetching {
  QString key;
  std::int64_t scope = 0;
  // Index 0 means the pass is still running, 1 holds its state and 2 the exception it ended with.
  std::variant<std::monostate, NopayOfferState, std::exception_ptr> result;
  std::vector<std::shared_ptr<async::Completer<NopayOfferState>>> waiters;
};

NopayOfferService::NopayOfferService(Fetch fetch, NopayOfferCache& cache,
                                     NopayApi::IdentityProvider identity, Log log,
                                     NopayStorePrices& storePrices, AccountKey accountKey,
                                     std::int64_t build)
    : fetch_(std::move(fetch)),
      cache_(cache),
      identity_(std::move(identity)),
      log_(std::move(log)),
      storePrices_(storePrices),
      accountKey_(std::move(accountKey)),
      build_(build) {}

NopayOfferService::NopayOfferService(NopayObservedApi& api, NopayOfferCache& cache,
                                     NopayApi::IdentityProvider identity, NopayFeed& feed,
                                     NopayStorePrices& storePrices, AccountKey accountKey,
                                     std::int64_t build)
    : NopayOfferService([&api](NopayApi::IdentityProvider id) { return api.fetchOffer(id); }, cache,
                        std::move(identity),
                        [&feed](const QString& name, const Json& props) { feed.log(name, props); },
                        storePrices, std::move(accountKey), build) {}

// Detached work holds alive_ weakly and sees it expire once this member is released, so it can
// tell that the service is gone.
NopayOfferService::~NopayOfferService() {
  *alive_ = false;
}

// Each change of key seen here raises the scope, which also catches a switch there and back:
// account A at scope 0, B at 1, A again at 2. A load begun under the first A is then stale
// although the key matches. The first key read sets the starting point and raises nothing.
QString NopayOfferService::readKey() {
  const QString key = accountKey_ ? accountKey_() : QString();
  if (!lastKey_) {
    lastKey_ = key;
  } else if (*lastKey_ != key) {
    lastKey_ = key;
    ++scope_;
  }
  return key;
}

std::int64_t NopayOfferService::accountScope() {
  readKey();
  return scope_;
}

// The key is read anew, so this call can itself notice an account change and raise the scope.
bool NopayOfferService::isCurrent(const NopayOfferState& state) {
  return accountScope() == state.accountScope;
}

async::Task<> NopayOfferService::forgetOffer() {
  co_await cache_.clearOffer();
}

// The state carries no offer, only the scope it was asked under, which isCurrent() will reject.
NopayOfferState NopayOfferService::discarded(std::int64_t scope) {
  NopayOfferState st;
  st.accountScope = scope;
  return st;
}

// The TTL of 86400 does not extend a refusal, because nopayOfferLifetime() takes the smaller
// value: a country refusal is cached for 3600 seconds, a busy one not at all.
NopayOffer NopayOfferService::refusal(NopayOfferReason reason) {
  NopayOffer o;
  o.contract = QStringLiteral("nopay-1");
  o.eligible = false;
  o.reason = reason;
  o.offerTtlS = 86400;
  o.doorsScope = NopayDoorsScope::nopay;
  o.returnWindow = NopayReturnWindow{}.toJson();
  return o;
}

async::Task<NopayOfferState> NopayOfferService::load(bool force) {
  // The key is read before scope_, since reading it may raise the scope.
  const QString key = readKey();
  const std::int64_t scope = scope_;
  if (!force) {
    const auto cached = co_await cache_.read(key);
    if (accountScope() != scope) co_return discarded(scope);
    // A day is the longest lifetime the cache grants, so this limit only cuts in if those
    // lifetimes grow.
    if (cached && nopayStampFresh(cache_.now().toMSecsSinceEpoch(),
                                  cached->savedAt.toMSecsSinceEpoch(), 86'400'000)) {
      NopayOfferState st = co_await finish(cached->offer, true, scope);
      // A cached refusal that shows no card is returned at once, while a detached recheck asks the
      // API whether it still holds. The flag keeps a second recheck from starting beside the
      // first.
      if (st.card == NopayCardState::hidden && !cached->offer.eligible && !recheckRunning_)
        async::detach(recheck());
      co_return st;
    }
  }
  co_return co_await fetch(key, scope);
}

async::Task<NopayOfferState> NopayOfferService::fetch(QString key, std::int64_t scope) {
  std::shared_ptr<Fetching> running = fetching_;
  // A pass is joined only while it is unfinished and was started for the same key and scope;
  // otherwise a new one takes its place, and the old one still answers its own waiters.
  if (!running || running->key != key || running->scope != scope || running->result.index() != 0) {
    running = std::make_shared<Fetching>();
    running->key = key;
    running->scope = scope;
    fetching_ = running;
    std::weak_ptr<bool> alive = alive_;
    auto pass = [](NopayOfferService* self, std::shared_ptr<Fetching> f,
                   std::weak_ptr<bool> alive) -> async::Task<> {
      try {
        f->result = co_await self->fetchPass(f->key, f->scope);
      } catch (...) {
        f->result = std::current_exception();
      }
      // The slot is cleared before the waiters resume, so that a load they start begins a new
      // pass. A newer pass already in the slot is left alone, and self is not touched once the
      // service is gone.
      if (!alive.expired() && self->fetching_ == f) self->fetching_.reset();
      // The list is taken out first, so the loop does not run over a vector that a resumed waiter
      // could change.
      for (auto& w : std::exchange(f->waiters, {})) {
        if (f->result.index() == 1)
          w->complete(std::get<1>(f->result));
        else
          w->fail(std::get<2>(f->result));
      }
    };
    async::detach(pass(this, running, alive));
  }
  // If the pass finished while it was being detached, its waiters have already been served, and
  // one added now would never be completed.
  if (running->result.index() == 1) co_return std::get<1>(running->result);
  if (running->result.index() == 2) std::rethrow_exception(std::get<2>(running->result));
  auto waiter = async::Completer<NopayOfferState>::create();
  running->waiters.push_back(waiter);
  co_return co_await *waiter;
}

async::Task<NopayOfferState> NopayOfferService::fetchPass(QString key, std::int64_t scope) {
  std::optional<NopayOffer> offer;
  std::optional<NopayError> failure;
  try {
    offer = co_await fetch_(identity_);
  } catch (const NopayError& e) {
    // The error is only kept here, because C++ does not allow co_await inside a catch handler.
    // Exceptions of other types leave the pass and reach every waiter.
    failure = e;
  }
  if (failure) {
    if (accountScope() != scope) co_return discarded(scope);
    std::optional<NopayOfferReason> reason;
    switch (failure->code) {
      case NopayErrorCode::disabled:
      case NopayErrorCode::contractMismatch:
        reason = NopayOfferReason::disabled;
        break;
      case NopayErrorCode::country:
        reason = NopayOfferReason::country;
        break;
      case NopayErrorCode::platform:
        reason = NopayOfferReason::platform;
        break;
      case NopayErrorCode::minBuild:
        reason = NopayOfferReason::minBuild;
        break;
      case NopayErrorCode::hasService:
        reason = NopayOfferReason::hasService;
        break;
      case NopayErrorCode::busy:
        reason = NopayOfferReason::busy;
        break;
      default:
        break;
    }
    // A failure without a matching reason is not stored, so a cached offer survives it. The state
    // then has the error and the last known price but no offer.
    if (!reason) {
      const auto last = co_await cache_.lastPrice();
      NopayOfferState st;
      st.accountScope = scope;
      st.cachedPrice = last;
      if (last) st.hint = last->hint;
      st.error = failure;
      co_return st;
    }
    offer = refusal(*reason);
  }
  // An offer that needs a key is replaced by a disabled refusal, and that refusal is what gets
  // stored.
  if (offer->needsKey()) offer = refusal(NopayOfferReason::disabled);
  // This check stands before the write because there is a single offer entry: a late answer for
  // the former account would overwrite the new account's.
  if (accountScope() != scope) co_return discarded(scope);
  co_await cache_.store(*offer, key);
  co_return co_await finish(*offer, false, scope);
}

async::Task<NopayOfferState> NopayOfferService::finish(NopayOffer offer, bool cached,
                                                       std::int64_t scope) {
  if (accountScope() != scope) co_return discarded(scope);
  const auto last = co_await cache_.lastPrice();
  // Checked again because the account can change while the price is being read.
  if (accountScope() != scope) co_return discarded(scope);
  NopayOfferState st;
  st.accountScope = scope;
  st.cachedPrice = last;
  if (offer.priceHint)
    st.hint = PriceHint::fromJson(*offer.priceHint);
  else if (last)
    st.hint = last->hint;
  st.card = nopayCardStateFor(offer);
  // The store is asked only for cards that show a price to act on. The lookup begins before the
  // exposure is recorded, so it need not wait for that.
  if (st.hint && st.hint->route == NopayPriceRoute::store &&
      (st.card == NopayCardState::offer || st.card == NopayCardState::returnWindow))
    st.storePrice = storePrices_.begin(*st.hint);
  co_await recordExposure(offer, cached);
  if (accountScope() != scope) {
    // The discarded state does not carry the lookup along, so it is disposed of here.
    if (st.storePrice) st.storePrice->dispose();
    co_return discarded(scope);
  }
  // Only a hint that came with this very fetch counts as fresh; one taken from the cache or from
  // the last price is disclosed as cached.
  st.freshPrice = !cached && offer.priceHint.has_value();
  st.offer = std::move(offer);
  co_return st;
}

async::Task<> NopayOfferService::recordExposure(const NopayOffer& offer, bool cached) {
  const bool hasArm = offer.arm && !offer.arm->isEmpty();
  // An offer that is neither eligible nor assigned an arm is not an exposure.
  if (!hasArm && !offer.eligible) co_return;
  const std::int64_t nowMs = cache_.now().toMSecsSinceEpoch();
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    const auto last = prefs->getInt(NopayOfferCache::kExposedKey);
    // One event a day at most while the stamp can be read and written. The stamp belongs to no
    // account, so switching accounts within the day logs no second event.
    if (last && nopayStampFresh(nowMs, *last, 86'400'000)) co_return;
    // The stamp is written before the event is logged; if the preferences throw, the event is
    // still logged.
    co_await prefs->setInt(NopayOfferCache::kExposedKey, nowMs);
  } catch (...) {
  }
  std::optional<PriceHint> own;
  if (offer.priceHint) own = PriceHint::fromJson(*offer.priceHint);
  const Json props{{"arm", orNull(offer.arm)},
                   {"eligible", offer.eligible},
                   {"reason", offer.reason ? Json(s(wireWord(*offer.reason))) : Json(nullptr)},
                   {"flow", offer.flow ? Json(s(wireWord(*offer.flow))) : Json(nullptr)},
                   {"cached", cached},
                   {"price_currency", own ? Json(s(own->currency)) : Json(nullptr)},
                   {"price_route", own ? Json(s(wireWord(own->route))) : Json(nullptr)},
                   {"pair_available", own ? Json(own->pairAvailable) : Json(nullptr)},
                   {"build", build_}};
  if (log_) log_(QStringLiteral("nopay_offer_exposed"), props);
}

async::Task<> NopayOfferService::recheck() {
  // Set before the first wait, so that a load arriving meanwhile sees the recheck running.
  recheckRunning_ = true;
  std::weak_ptr<bool> alive = alive_;
  try {
    const QString key = readKey();
    NopayOfferState st = co_await fetch(key, scope_);
    if (alive.expired()) co_return;
    // Discarded and failed states have no offer and are dropped here, as is an answer for an
    // account that is no longer the current one.
    if (st.offer && readKey() == key && onRecheck) onRecheck(std::move(st));
  } catch (...) {
  }
  // The flag is a member, so it is cleared only while the service still exists; this also runs
  // after an exception, which lets a later load recheck again.
  if (!alive.expired()) recheckRunning_ = false;
}

}  // namespace tolvan::nopay
