// The catalogue half of the store service: ids, the load with its time
// limits and batches, offer selection and look-ups, and the probe.

#include <QDebug>
#include <algorithm>

#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/utils/store_product_mapping.h"
#include "platform/async/when_all.h"

namespace tolvan::services {

using sys::ProductQueryAnswer;
using sys::StoreKind;
using sys::StoreProduct;
using namespace tolvan::utils;

namespace {

// Builds the list of store ids, loads their products and keeps the offers that the rest of the app
// looks up. getPurchases() lets concurrent callers share one load, which checks that the store is
// available, queries the ids in batches, waits for the trial policy and then selects offers from
// the raw products. Those raw products are kept, so a change of trial policy or account can select
// again without asking the store. The look-ups read the selected maps, and StoreCatalogProbe wraps
// a load with a time limit and cancellation.
const int kCatalogTerms[] = {1, 3, 6, 12};

// Calls the builder once per term in rising order, and the ids keep that order. Look-ups that take
// the first match depend on it.
std::vector<QString> idsPerTerm(const std::function<void(std::vector<QString>&, int)>& perTerm) {
  std::vector<QString> ids;
  for (int months : kCatalogTerms) perTerm(ids, months);
  return ids;
}

// Makes one id for each quantity from 2 to 20 and each term, so 19 times 4, or 76 ids. With
// "purchase.qty", quantity 3 gives the prefix, "purchase.qty3." and the term word. A single unit
// has no tier id.
std::vector<QString> tierIds(const QString& middle) {
  return idsPerTerm([&](std::vector<QString>& ids, int months) {
    for (int n = 2; n <= 20; ++n)
      ids.push_back(kStoreIdPrefix + middle + QString::number(n) + "." + storeTermWord(months));
  });
}

bool idIn(const std::vector<QString>& ids, const QString& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Returns a pointer into the map, not a copy. It is valid only until the offers are selected again
// or cleared, so do not hold it across a co_await.
template <typename Map>
const StoreOffer* offerLookUp(const Map& map, const QString& id) {
  for (const auto& [key, offer] : map) {
    if (key == id) return &offer;
  }
  return nullptr;
}

// With no ensureKnown hook the policy counts as known at once. The empty value exists so that the
// task can be shared by several waiters.
async::Task<std::monostate> catalogTrialKnown() {
  if (MyPurch::trialPolicy.ensureKnown) {
    auto known = MyPurch::trialPolicy.ensureKnown();
    co_await std::move(known);
  }
  co_return std::monostate{};
}

// Lists the whole batch as not found and sets an error, so the merged answer still accounts for
// every id that was asked for.
ProductQueryAnswer failedCatalogBatch(const std::vector<QString>& batch) {
  ProductQueryAnswer answer;
  answer.notFoundIds = batch;
  answer.error = sys::StoreError{QStringLiteral("store_catalog"), QStringLiteral("query_failed"),
                                 QStringLiteral("Catalog batch could not be loaded"), std::nullopt};
  return answer;
}

// One batch, tried twice at most.
async::Task<ProductQueryAnswer> queryCatalogBatch(std::vector<QString> batch, StoreBatchQuery query) {
  // Stays empty if the first try throws, which is different from an answer that carries an error.
  // Either case leads to one more try.
  std::optional<ProductQueryAnswer> first;
  try {
    auto attempt = query(batch);
    first = co_await std::move(attempt);
  } catch (...) {
  }
  if (!first) {
    std::optional<ProductQueryAnswer> second;
    try {
      auto attempt = query(batch);
      second = co_await std::move(attempt);
    } catch (...) {
    }
    co_return second ? std::move(*second) : failedCatalogBatch(batch);
  }
  // An answer without an error is final, even if some of its ids were not found.
  if (!first->error) co_return std::move(*first);
  std::optional<ProductQueryAnswer> second;
  try {
    auto attempt = query(batch);
    second = co_await std::move(attempt);
  } catch (...) {
  }
  if (!second) co_return std::move(*first);
  // When both tries report errors, the one with more products wins. With 12 products first and 9
  // second the first is kept; with 12 and 12 the second is. A second answer without an error is
  // taken whatever its size.
  if (second->error && second->products.size() < first->products.size()) co_return std::move(*first);
  co_return std::move(*second);
}

bool catalogDeveloperError(const QString& code) {
  return code.contains("12") || code.contains("DEVELOPER_ERROR") ||
         code.contains("developer_error");
}

}  // namespace

// --- ids

const std::vector<QString>& MyPurch::personalOneTimeIds() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The other id lists work the same way.
  static const auto ids = idsPerTerm([](auto& ids, int m) {
    ids.push_back(kStoreIdPrefix + "purchase." + storeTermWord(m));
  });
  return ids;
}

const std::vector<QString>& MyPurch::personalSubscriptionIds() {
  static const auto ids = [] {
    auto ids = idsPerTerm([](auto& ids, int m) {
      ids.push_back(kStoreIdPrefix + "subscription." + storeTermWord(m));
    });
    // The trial ids follow after all the plain ones, which gives eight ids in two groups of four.
    for (int m : kCatalogTerms) ids.push_back(kStoreIdPrefix + "subscription.trial." + storeTermWord(m));
    return ids;
  }();
  return ids;
}

const std::vector<QString>& MyPurch::productIdsQuantityTiers() {
  static const auto ids = tierIds("subscription.qty");
  return ids;
}
const std::vector<QString>& MyPurch::productIdsOneTimeTiers() {
  static const auto ids = tierIds("purchase.qty");
  return ids;
}
const std::vector<QString>& MyPurch::productIdsSharedSubscription() {
  // Here the plain and the trial id of each term stand side by side, unlike the personal list.
  // Code that wants only paid products must filter the trial ids out.
  static const auto ids = idsPerTerm([](auto& ids, int m) {
    ids.push_back(kStoreIdPrefix + "shared.sub." + storeTermWord(m));
    ids.push_back(kStoreIdPrefix + "shared.sub.trial." + storeTermWord(m));
  });
  return ids;
}
const std::vector<QString>& MyPurch::productIdsSharedQuantityTiers() {
  static const auto ids = tierIds("shared.sub.q");
  return ids;
}
const std::vector<QString>& MyPurch::productIdsSharedOneTime() {
  static const auto ids = idsPerTerm([](auto& ids, int m) {
    ids.push_back(kStoreIdPrefix + "shared.purchase." + storeTermWord(m));
  });
  return ids;
}
const std::vector<QString>& MyPurch::productIdsSharedOneTimeTiers() {
  static const auto ids = tierIds("shared.p.q");
  return ids;
}

// Returns a fresh copy, because the lists are joined; the lists themselves stay unchanged.
std::vector<QString> MyPurch::allSubscriptionProductIds() {
  std::vector<QString> ids = personalSubscriptionIds();
  for (const auto* set : {&productIdsQuantityTiers(), &productIdsSharedSubscription(),
                          &productIdsSharedQuantityTiers()})
    ids.insert(ids.end(), set->begin(), set->end());
  return ids;
}

// Tests membership in the known lists, not the form of the id. The gift lists are not consulted
// here.
bool MyPurch::isSubscriptionProduct(const QString& id) {
  return idIn(personalSubscriptionIds(), id) || idIn(productIdsQuantityTiers(), id) ||
         idIn(productIdsSharedSubscription(), id) ||
         idIn(productIdsSharedQuantityTiers(), id);
}

bool MyPurch::isSharedConsumable(const QString& id) {
  return idIn(productIdsSharedOneTime(), id) || idIn(productIdsSharedOneTimeTiers(), id);
}

// An id in none of the lists fits neither mode, so false for one mode does not mean that the other
// one applies. A missing id is false too.
bool MyPurch::matchesPurchaseMode(const std::optional<QString>& id, bool subscription) {
  if (!id) return false;
  if (subscription) return isSubscriptionProduct(*id);
  return idIn(personalOneTimeIds(), *id) || idIn(productIdsOneTimeTiers(), *id) ||
         isSharedConsumable(*id);
}

// --- collaborators

namespace {
// A static inside a function is created on first use, so the clock can be asked for while other
// globals are still being set up.
std::shared_ptr<StoreClock>& storeClockSlot() {
  static std::shared_ptr<StoreClock> clock;
  return clock;
}
}  // namespace

StoreClock& MyPurch::clock() {
  auto& c = storeClockSlot();
  // The system clock is put in on demand. Passing null to setClockForTesting() therefore brings it
  // back on the next call.
  if (!c) c = StoreClock::system();
  return *c;
}

void MyPurch::setClockForTesting(std::shared_ptr<StoreClock> clock) { storeClockSlot() = std::move(clock); }

void MyPurch::debug(const QString& line) {
  qDebug().noquote() << line;
  if (debugLog) debugLog(line);
}

// --- the load

async::Task<> MyPurch::getPurchases() {
  // Callers that arrive while a load is running join it. A finished load is not kept, so the next
  // call asks the store again.
  if (!catalogLoad_) {
    // Numbers the loads so that one finishing late clears only its own slot and not that of a
    // newer load.
    static int generation = 0;
    const int mine = ++generation;
    // The number is passed as a parameter because a coroutine copies its parameters into its own
    // frame, while captures would be lost with the lambda object.
    auto run = [](int mine) -> async::Task<std::monostate> {
      std::exception_ptr failure;
      try {
        co_await loadPurchases();
      } catch (...) {
        failure = std::current_exception();
      }
      // Cleared before the result is handed over, and on failure too, so a failed load does not
      // block later attempts.
      if (generation == mine) catalogLoad_.reset();
      if (failure) std::rethrow_exception(failure);
      co_return std::monostate{};
    };
    catalogLoad_.emplace(run(mine));
    // A load that ended at once has already cleared nothing: clear it now.
    if (catalogLoad_->isDone()) {
      // Copied out first, because resetting the slot would otherwise destroy the handle whose
      // result, or exception, is still to be collected.
      auto done = *catalogLoad_;
      catalogLoad_.reset();
      co_await done.get();
      co_return;
    }
  }
  // Waits on a copy, as the running load empties the shared slot before this await returns.
  auto load = *catalogLoad_;
  co_await load.get();
}

async::Task<> MyPurch::loadPurchases() {
  // Recovery is set up before its pending receipts are retried. The retry is detached and does not
  // delay the catalogue.
  initializeRecovery();
  listenToTrialPolicy();
  async::detach(recovery().retryPending());
  // Shared because both the steps and this method wait for it. The steps return early when the
  // store is unavailable, so the await below makes sure the task is still finished and its error
  // seen.
  SharedTask<std::monostate> trial(catalogTrialKnown());
  std::exception_ptr failure;
  try {
    co_await loadPurchasesSteps(trial);
  } catch (...) {
    failure = std::current_exception();
  }
  // A load that throws leaves an empty catalogue rather than a mixture of old and new data.
  if (failure) clearCatalog();
  try {
    co_await trial.get();
  } catch (...) {
    // The first failure is the one passed on. If the steps already threw the trial policy's error,
    // meeting it again here changes nothing.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

async::Task<> MyPurch::loadPurchasesSteps(SharedTask<std::monostate> trial) {
  catalogFailure.reset();
  productIds.clear();
  // Skips ids that are already listed, so overlapping lists do not make the store query the same
  // id twice. The first position is kept.
  auto add = [](const std::vector<QString>& ids) {
    for (const auto& id : ids) {
      if (!idIn(productIds, id)) productIds.push_back(id);
    }
  };
  add(personalOneTimeIds());
  for (const auto& [months, id] : giftStoreProductIds()) add({id});
  for (const auto& [months, id] : giftSubscriptionStoreProductIds()) add({id});
  add(productIdsSharedOneTime());
  add(productIdsSharedSubscription());
  add(productIdsSharedQuantityTiers());
  add(personalSubscriptionIds());
  add(productIdsQuantityTiers());
  add(productIdsOneTimeTiers());
  add(productIdsSharedOneTimeTiers());

  bool available = false;
  try {
    // No answer within the limit counts as an unavailable store. Other exceptions are not caught
    // here and make the load fail.
    auto asked = clock().within(iap().isAvailable(), availabilityWait);
    available = co_await std::move(asked);
  } catch (const async::TimeoutError&) {
    available = false;
  }
  if (!available) {
    debug(QStringLiteral("❌ [IAP] Store not available on this device"));
    // clearCatalog() does not touch catalogFailure, so the reason outlives the clearing on the
    // next line.
    catalogFailure = StoreCatalogFailure::storeUnavailable;
    clearCatalog();
    co_return;
  }

  debug(QStringLiteral("[IAP] asking the store for %1 products").arg(productIds.size()));
  // The limit applies to each try of a batch, not to the whole catalogue. A timeout is thrown into
  // queryCatalogBatch(), which tries once more, so a batch can take up to twice batchWait.
  StoreBatchQuery query = [](std::vector<QString> ids) -> async::Task<ProductQueryAnswer> {
    auto asked = clock().within(iap().queryProductDetails(std::move(ids)), batchWait);
    co_return co_await std::move(asked);
  };
  auto merged = queryStoreCatalog(productIds, query);
  ProductQueryAnswer answer = co_await std::move(merged);
  // An error does not stop the load: the products of the batches that did answer are still used,
  // and the failure may be withdrawn after the selection.
  if (answer.error) {
    catalogFailure = StoreCatalogFailure::queryFailed;
    debug(QStringLiteral("[IAP] query error %1: %2").arg(answer.error->code, answer.error->message));
    if (catalogDeveloperError(answer.error->code)) {
      debug(QStringLiteral(
          "[IAP] store configuration: check that the products are published and active, that "
          "the build is signed with the release key, that the package name matches, and that "
          "the tester account is licensed"));
    }
  }
  QStringList missingOneTime, missingSubscriptions;
  for (const auto& id : answer.notFoundIds)
    (isSubscriptionProduct(id) ? missingSubscriptions : missingOneTime) << id;
  if (!missingOneTime.isEmpty())
    debug(QStringLiteral("[IAP] one-time ids not found: ") + missingOneTime.join(", "));
  if (!missingSubscriptions.isEmpty())
    debug(QStringLiteral("[IAP] subscription ids not found: ") + missingSubscriptions.join(", "));

  appleDetails_.clear();
  giftAppleDetails_.clear();
  // selectOffers() reads trialPolicy.allowed(), so the policy must be known first; otherwise
  // trials could be offered or hidden on a guess. No co_await follows, so the new products and
  // their offers appear together.
  co_await trial.get();
  allStoreProducts_ = std::move(answer.products);
  for (const auto& p : allStoreProducts_)
    debug(QStringLiteral("[IAP] loaded %1 (%2) %3").arg(p.id, p.title, p.price));
  selectOffers();

  // A partial failure is forgiven if at least one offer that is not shared was loaded. With only
  // shared offers the failure stays, and the probe reports the catalogue as refused.
  if (catalogFailure == StoreCatalogFailure::queryFailed &&
      std::any_of(offers.begin(), offers.end(),
                  [](const StoreOffer& o) { return !isSharedStoreProductId(o.id()); }))
    catalogFailure.reset();
  // Reached without a recorded failure, an empty list means the store answered but had nothing to
  // sell. A failure forgiven just above cannot end up here, since each entry in offers also has
  // one in productDetailsList.
  if (productDetailsList.empty() && !catalogFailure) {
    catalogFailure = StoreCatalogFailure::noProductsPublished;
    debug(QStringLiteral("[IAP] empty answer: %1 entries, %2 not found")
              .arg(allStoreProducts_.size())
              .arg(answer.notFoundIds.size()));
  }
}

// Drops the raw products as well, so the policy listener has nothing to select from until the next
// load. Pointers from earlier look-ups become invalid.
void MyPurch::clearCatalog() {
  productDetailsList.clear();
  offers.clear();
  allStoreProducts_.clear();
  offersById_.clear();
  paidOffersById_.clear();
  giftSubscriptionOffers_.clear();
  appleDetails_.clear();
  giftAppleDetails_.clear();
}

// Derives all the offers from the raw products without asking the store, which is why it can be
// run again whenever the trial policy changes.
void MyPurch::selectOffers() {
  const bool allowed = trialPolicy.allowed();
  giftSubscriptionOffers_ = selectGiftSubscriptionOffers(allStoreProducts_, giftAppleDetails_);
  std::vector<StoreProduct> products;
  // Gift subscriptions have their own selection above and are kept out of the general one, so they
  // do not turn up as ordinary offers.
  for (const auto& p : allStoreProducts_) {
    if (!isGiftSubscriptionStoreProduct(p.id)) products.push_back(p);
  }
  const auto subscriptionIds = allSubscriptionProductIds();
  auto selection = StoreOffers::select(
      products, appleDetails_, std::set<QString>(subscriptionIds.begin(), subscriptionIds.end()),
      allowed);
  // Remembers which policy this selection was made under; the listener compares it to see whether
  // a new one is needed.
  selectedWithTrials_ = allowed;
  offers.clear();
  productDetailsList.clear();
  for (const auto& o : selection.standard) {
    // A one-time gift is left out of the offers but keeps its details in productDetailsList, so
    // productDetailsById() can still find it.
    if (!isGiftStoreProduct(o.id())) offers.push_back(o);
    productDetailsList.push_back(o.details);
  }
  offersById_ = std::move(selection.byId);
  paidOffersById_ = std::move(selection.paidById);
}

void MyPurch::listenToTrialPolicy() {
  // Listeners are added once for the life of the program. Every load calls this, and without the
  // flag each would add another pair.
  if (trialPolicyListening_) return;
  trialPolicyListening_ = true;
  auto reselect = [](const int&) {
    // Does nothing before the first loaded catalogue, or when the policy gives the same answer as
    // at the last selection, so pointers to offers are not invalidated needlessly.
    if (!allStoreProducts_.empty() && selectedWithTrials_ &&
        *selectedWithTrials_ != trialPolicy.allowed())
      selectOffers();
  };
  if (trialPolicy.changes) trialPolicy.changes->addListener(reselect);
  // An account change can alter the answer of the trial policy as well, so it triggers the same
  // check.
  MyAPI::accountRevision().addListener(reselect);
}

async::Task<ProductQueryAnswer> queryStoreCatalog(std::vector<QString> ids, StoreBatchQuery query) {
  std::vector<std::vector<QString>> batches;
  // Cuts the ids into groups of at most 20: 50 ids give batches of 20, 20 and 10. No ids give no
  // batches and an empty answer.
  for (std::size_t i = 0; i < ids.size(); i += 20)
    batches.emplace_back(ids.begin() + long(i), ids.begin() + long(std::min(ids.size(), i + 20)));
  ProductQueryAnswer merged;
  // Runs up to four batches at a time and waits for all of them before the next wave, so six
  // batches take a wave of four and one of two.
  for (std::size_t w = 0; w < batches.size(); w += 4) {
    std::vector<async::Task<ProductQueryAnswer>> wave;
    for (std::size_t b = w; b < std::min(batches.size(), w + 4); ++b)
      wave.push_back(queryCatalogBatch(batches[b], query));
    auto all = async::whenAll(std::move(wave));
    auto answers = co_await std::move(all);
    for (auto& a : answers) {
      merged.products.insert(merged.products.end(), a.products.begin(), a.products.end());
      merged.notFoundIds.insert(merged.notFoundIds.end(), a.notFoundIds.begin(),
                                a.notFoundIds.end());
      // Only the first error is kept, but the products of all answers are merged. Query exceptions
      // are already turned into answers by queryCatalogBatch(), so one bad batch does not discard
      // the others.
      if (a.error && !merged.error) merged.error = a.error;
    }
  }
  co_return merged;
}

// --- look-ups

const StoreOffer* MyPurch::offerById(const std::optional<QString>& id) {
  // Null means no id was given or no such offer is loaded. The pointer lasts until the next
  // selection.
  return id ? offerLookUp(offersById_, *id) : nullptr;
}

const StoreOffer* MyPurch::offerForQuantity(int months, int quantity, bool shared) {
  return offerLookUp(offersById_, shared ? sharedSubscriptionProductId(months, quantity)
                                    : storeProductIdForQuantity(months, quantity));
}

const StoreOffer* MyPurch::offerForOneTime(int months, int quantity, bool shared) {
  return offerLookUp(offersById_, shared ? sharedOneTimeProductId(months, true, quantity)
                                    : storeOneTimeProductId(months, quantity, true));
}

// Prefers the separate trial product, then the plain product if its loaded offer has a trial. If
// neither has one, the paid offer is returned, so a caller asking for a trial must still look at
// the offer's trial flag.
const StoreOffer* MyPurch::sharedSubscriptionOffer(int months, bool trial) {
  if (trial) {
    for (const auto& id : {sharedTrialProductId(months), sharedSubscriptionProductId(months)}) {
      const StoreOffer* o = offerLookUp(offersById_, id);
      if (o && o->trial) return o;
    }
  }
  return offerLookUp(paidOffersById_, sharedSubscriptionProductId(months));
}

const StoreOffer* MyPurch::standardOfferForDuration(int months, bool shared) {
  // Takes the first loaded match in list order. Trial ids are skipped by name, and the search uses
  // the paid map, so the offer found is the full-price one.
  for (const auto& id : shared ? productIdsSharedSubscription() : personalSubscriptionIds()) {
    if (isStoreTrialProductId(id) || storeProductDurationMonths(id) != months) continue;
    if (const StoreOffer* o = offerLookUp(paidOffersById_, id)) return o;
  }
  return nullptr;
}

std::vector<StoreOffer> MyPurch::loadedSharedOffers() {
  std::vector<StoreOffer> out;
  // Collects from both maps, so an id held in each gives two entries: its selected offer and its
  // paid one.
  for (const auto* map : {&offersById_, &paidOffersById_}) {
    for (const auto& [id, offer] : *map) {
      if (isSharedStoreProductId(id)) out.push_back(offer);
    }
  }
  return out;
}

// Finds the current version of an offer that may come from an earlier load. The result is empty if
// it is gone or its fingerprint differs, which buy() reports as a changed offer.
std::optional<StoreOffer> MyPurch::resolveOffer(const StoreOffer& offer) {
  std::optional<StoreOffer> candidate;
  if (isGiftSubscriptionStoreProduct(offer.id())) {
    const auto it = giftSubscriptionOffers_.find(offer.id());
    if (it != giftSubscriptionOffers_.end()) candidate = it->second;
  } else if (!offer.offerId) {
    const StoreOffer* held = offerLookUp(offersById_, offer.id());
    // An offer without an offer id is either a trial or the plain price. The held trial is taken
    // first, and otherwise the paid offer; the fingerprint below then rejects it if the caller had
    // the other kind.
    if (!(held && held->trial)) held = offerLookUp(paidOffersById_, offer.id());
    if (held) candidate = *held;
  } else {
    candidate = promoOffer(offer.id(), offer.basePlanId.value_or(QString()), *offer.offerId);
  }
  if (candidate && candidate->fingerprint() == offer.fingerprint()) return candidate;
  return std::nullopt;
}

std::optional<StoreOffer> MyPurch::promoOffer(const QString& id, const QString& basePlanId,
                                              const QString& offerId) {
  // Searches the raw products, because promotional offers are not kept in the selected maps.
  return StoreOffers::monetaryOffer(allStoreProducts_, id, basePlanId, offerId);
}

// Returns a copy, so the caller can keep it across a co_await while the catalogue is reloaded. The
// list is searched second and supplies products that have no selected offer under their id.
std::optional<StoreProduct> MyPurch::productDetailsById(const QString& id) {
  if (const StoreOffer* o = offerLookUp(offersById_, id)) return o->details;
  for (const auto& p : productDetailsList) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

async::Task<QString> MyPurch::storeCountryCode() { co_return co_await iap().countryCode(); }

std::map<QString, StoreOffer> MyPurch::selectGiftSubscriptionOffers(
    const std::vector<StoreProduct>& products, const AppleDetails& appleDetails) {
  std::map<QString, StoreOffer> out;
  for (const auto& p : products) {
    const int term = giftSubscriptionMonths(p.id);
    // A term of zero marks a product that is not a gift subscription. Once an id has an offer,
    // later entries with the same id are skipped.
    if (term == 0 || out.count(p.id)) continue;
    // On Google Play a product may carry several offers, and the index says which one this entry
    // stands for. A missing or out-of-range index drops the entry before the vector is read.
    if (p.kind == StoreKind::googlePlay) {
      if (!p.subscriptionIndex || *p.subscriptionIndex < 0 ||
          *p.subscriptionIndex >= int(p.subscriptionOffers.size()))
        continue;
      const auto& o = p.subscriptionOffers[std::size_t(*p.subscriptionIndex)];
      // A gift must have one plain price: no promotional offer, no instalments and no introductory
      // phase.
      if (o.offerId || o.installmentPlan || o.pricingPhases.size() != 1) continue;
      const auto& phase = o.pricingPhases.front();
      // The single phase must be paid and cover the whole term in one billing period. A
      // three-month gift billed monthly is dropped, as its price would be for one month only.
      if (phase.recurrenceMode != sys::RecurrenceMode::infinite || phase.priceAmountMicros <= 0 ||
          storePeriodMonths(phase.billingPeriod) != term)
        continue;
      out.emplace(p.id, StoreOffer{p, phase.formattedPrice, phase.billingPeriod, false, {},
                                   o.basePlanId, {}});
      continue;
    }
    const auto it = appleDetails.find(p.id);
    if (it == appleDetails.end()) continue;
    const auto& d = it->second;
    const auto period = d.value("period");
    const auto price = d.value("price");
    // A missing key gives an invalid QVariant, whose type is not QString, so this rejects absent
    // values as well as those of the wrong type.
    if (period.typeId() != QMetaType::QString || price.typeId() != QMetaType::QString) continue;
    if (storePeriodMonths(period.toString()) != term) continue;
    const auto days = d.value("trialDays");
    // Only a whole number other than zero counts as a trial and excludes the product. A missing
    // value passes.
    if (days.typeId() == QMetaType::Int && days.toInt() != 0) continue;
    if (p.rawPrice <= 0) continue;
    out.emplace(p.id, StoreOffer{p, price.toString(), period.toString(), false, {}, {}, {}});
  }
  return out;
}

// --- probe and keys

void StoreCatalogCancel::cancel() {
  // The flag is set before the callbacks run, so code they call already sees the cancelled state.
  cancelled_ = true;
  // Runs over a copy, because a callback may add or remove entries and that would invalidate the
  // loop.
  auto callbacks = callbacks_;
  for (auto& [id, fn] : callbacks) fn();
}

int StoreCatalogCancel::addCallback(std::function<void()> fn) {
  // Ids start at 1, which leaves 0 free to mean that no callback was added, as the probe uses it.
  callbacks_.emplace_back(++next_, std::move(fn));
  return next_;
}

void StoreCatalogCancel::removeCallback(int id) {
  std::erase_if(callbacks_, [id](const auto& e) { return e.first == id; });
}

async::Task<StoreCatalogOutcome> StoreCatalogProbe::load(std::shared_ptr<StoreCatalogCancel> cancel) {
  // An operation cancelled beforehand ends here without starting a load or a timer.
  if (cancel && cancel->cancelled()) co_return StoreCatalogOutcome::unresponsive;
  // The cancel callback, the timer and the load all report through this one completer, and the
  // method waits only for that.
  auto decided = async::Completer<StoreCatalogOutcome>::create();
  auto decide = [decided](StoreCatalogOutcome outcome) { decided->complete(outcome); };
  const int callback =
      cancel ? cancel->addCallback([decide] { decide(StoreCatalogOutcome::unresponsive); }) : 0;
  const int timer = MyPurch::clock().schedule(
      std::chrono::duration_cast<StoreClock::Ms>(wait),
      [decide] { decide(StoreCatalogOutcome::unresponsive); });
  // Gets the decision function as a parameter, so it lives in the coroutine's frame and outlasts
  // the lambda object.
  auto watch = [](std::function<void(StoreCatalogOutcome)> decide) -> async::Task<> {
    try {
      co_await MyPurch::getPurchases();
      // Only a failed query counts as refused. An unavailable store or an empty catalogue is
      // reported as loaded, and catalogFailure holds the reason.
      decide(MyPurch::catalogFailure == StoreCatalogFailure::queryFailed
                 ? StoreCatalogOutcome::refused
                 : StoreCatalogOutcome::loaded);
    } catch (...) {
      decide(StoreCatalogOutcome::unresponsive);
    }
  };
  // The load is detached, so it goes on after a timeout or a cancellation and may still fill the
  // catalogue later.
  async::detach(watch(decide));
  const StoreCatalogOutcome outcome = co_await *decided;
  // Both other sources are withdrawn once there is an outcome, or the cancel object would keep a
  // callback for a probe that has ended.
  MyPurch::clock().cancel(timer);
  if (cancel) cancel->removeCallback(callback);
  co_return outcome;
}

QStringList emptyStoreCatalogKeys(std::optional<StoreCatalogFailure> failure, bool paySite) {
  // Stands when the catalogue is empty and no cause was recorded.
  QString key = QStringLiteral("products_not_available");
  if (failure) {
    switch (*failure) {
      case StoreCatalogFailure::storeUnavailable:
        key = QStringLiteral("products_store_unavailable");
        break;
      case StoreCatalogFailure::queryFailed:
        key = QStringLiteral("products_query_failed");
        break;
      case StoreCatalogFailure::noProductsPublished:
        key = QStringLiteral("products_not_published");
        break;
    }
  }
  QStringList keys{key};
  // Added after the reason, not in place of it, so the first key is the cause in either case.
  if (paySite) keys << QStringLiteral("products_pay_on_site");
  return keys;
}

}  // namespace tolvan::services
