/*
 * Passes purchase updates to subscribers, holds the facility the process uses, and gives the Linux
 * and scripted stores their behaviour. Subscribers from listen() receive what emitUpdates() and
 * emitError() send until they cancel. In the scripted store a query, launch or restore first
 * records itself, then waits, then answers from the script fields. The listener list, counters and
 * slot have no lock, so they must stay on one thread.
 */
#include "platform/sys/store_facility.h"

#include <QTimer>
#include <algorithm>
#include <set>

namespace tolvan::sys {

QString billingResponseName(BillingResponse code) {
  switch (code) {
    case BillingResponse::ok:
      return QStringLiteral("ok");
    case BillingResponse::itemNotOwned:
      return QStringLiteral("itemNotOwned");
    case BillingResponse::itemUnavailable:
      return QStringLiteral("itemUnavailable");
    case BillingResponse::developerError:
      return QStringLiteral("developerError");
    // Leaves the switch so that a value outside the enumerators gets the same name.
    case BillingResponse::error:
      break;
  }
  return QStringLiteral("error");
}

namespace {
std::shared_ptr<StoreFacility>& slot() {
  static std::shared_ptr<StoreFacility> facility;
  return facility;
}
}  // namespace

StoreFacility& StoreFacility::instance() {
  auto& s = slot();
  // Also runs after a test sets a null facility: the next call then builds a fresh Linux one.
  if (!s) s = std::make_shared<LinuxStoreFacility>();
  return *s;
}

// References taken from instance() before this dangle unless something else still owns the old
// facility.
void StoreFacility::setInstanceForTesting(std::shared_ptr<StoreFacility> facility) {
  slot() = std::move(facility);
}

// The list shares ownership of the subscription, so dropping the returned pointer does not stop
// delivery; only cancel() does.
PurchaseSubscriptionPtr StoreFacility::listen(OnUpdates onUpdates, OnStreamError onError) {
  auto subscription = std::make_shared<PurchaseSubscription>();
  listeners_.push_back({subscription, std::move(onUpdates), std::move(onError)});
  return subscription;
}

int StoreFacility::listenerCount() const {
  return int(std::count_if(listeners_.begin(), listeners_.end(),
                           [](const Listener& l) { return l.subscription->active(); }));
}

void StoreFacility::emitUpdates(const std::vector<PurchaseUpdate>& updates) {
  std::erase_if(listeners_, [](const Listener& l) { return !l.subscription->active(); });
  // A listener may subscribe or cancel while it is called: walk a copy.
  const auto listeners = listeners_;
  for (const auto& l : listeners) {
    // The copy shares its subscriptions with the list, so a cancel made by an earlier callback
    // takes effect within this round. A listener added meanwhile waits for the next one.
    if (l.subscription->active() && l.onUpdates) l.onUpdates(updates);
  }
}

void StoreFacility::emitError(std::exception_ptr error) {
  const auto listeners = listeners_;
  for (const auto& l : listeners) {
    if (l.subscription->active() && l.onError) l.onError(error);
  }
}

// --- Linux

async::Task<bool> LinuxStoreFacility::isAvailable() { co_return false; }
async::Task<ProductQueryAnswer> LinuxStoreFacility::queryProductDetails(std::vector<QString>) {
  throw StoreUnavailableError();
  // Never reached, but it makes the function a coroutine: the exception goes into the task instead
  // of straight out of the call.
  co_return ProductQueryAnswer{};
}
async::Task<QString> LinuxStoreFacility::countryCode() {
  throw StoreUnavailableError();
  co_return QString();
}
async::Task<bool> LinuxStoreFacility::buyNonConsumable(PurchaseParam) {
  throw StoreUnavailableError();
  co_return false;
}
async::Task<bool> LinuxStoreFacility::buyConsumable(PurchaseParam, bool) {
  throw StoreUnavailableError();
  co_return false;
}
async::Task<> LinuxStoreFacility::completePurchase(PurchaseUpdate) {
  throw StoreUnavailableError();
  co_return;
}
// Without a store there is nothing to restore: nothing is delivered.
async::Task<> LinuxStoreFacility::restorePurchases() { co_return; }
async::Task<BillingResponse> LinuxStoreFacility::consumePurchase(PurchaseUpdate) {
  throw StoreUnavailableError();
  co_return BillingResponse::error;
}
async::Task<bool> LinuxStoreFacility::reviewAvailable() { co_return false; }
async::Task<> LinuxStoreFacility::requestReview() {
  throw StoreUnavailableError();
  co_return;
}

// --- in memory

async::Task<> MemoryStoreFacility::nextTurn() {
  auto done = async::Completer<>::create();
  // Needs a running event loop. The lambda shares ownership of the completer until the timer
  // fires.
  QTimer::singleShot(0, [done] { done->complete(); });
  co_await *done;
}

void MemoryStoreFacility::releaseStalls() {
  stallAvailability = false;
  stallQueries = false;
  stallRestores = false;
  // Emptied before completing, so a call that stalls anew meanwhile joins a new list, not the one
  // being walked.
  auto stalls = std::move(stalls_);
  for (auto& s : stalls) s->complete();
}

async::Task<bool> MemoryStoreFacility::isAvailable() {
  ++availabilityCalls;
  if (stallAvailability) {
    auto wait = async::Completer<>::create();
    stalls_.push_back(wait);
    co_await *wait;
  } else {
    co_await nextTurn();
  }
  // Read after the wait, so a change made while the call was pending counts.
  co_return available;
}

async::Task<ProductQueryAnswer> MemoryStoreFacility::queryProductDetails(std::vector<QString> ids) {
  const int call = queryCalls++;
  queriedBatches.push_back(ids);
  // A query that starts with none running opens a new wave. Three overlapping queries, then one
  // after they finish, give waves {3, 1}.
  if (queriesInFlight_ == 0) waves.push_back(0);
  ++waves.back();
  maxQueriesInFlight = std::max(maxQueriesInFlight, ++queriesInFlight_);
  // Settled at the start, so failures go by call order: with queryThrows at 1 and two overlapping
  // queries, the first fails, whichever ends first.
  const bool throws = queryThrows > 0;
  if (throws) --queryThrows;
  if (stallQueries) {
    auto wait = async::Completer<>::create();
    stalls_.push_back(wait);
    co_await *wait;
  } else {
    co_await nextTurn();
  }
  // Comes before the throw, so a failed query does not stay counted as running.
  --queriesInFlight_;
  if (throws) throw std::runtime_error("query failed");
  if (query) co_return query(ids, call);
  ProductQueryAnswer answer;
  const std::set<QString> asked(ids.begin(), ids.end());
  std::set<QString> found;
  for (const auto& p : products) {
    if (asked.count(p.id)) {
      answer.products.push_back(p);
      found.insert(p.id);
    }
  }
  // Products come in script order, missing ids in asked order with repeats kept: with a and b
  // scripted, asking x, b, x finds b and reports x twice.
  for (const auto& id : ids) {
    if (!found.count(id)) answer.notFoundIds.push_back(id);
  }
  co_return answer;
}

async::Task<QString> MemoryStoreFacility::countryCode() {
  co_await nextTurn();
  co_return country;
}

// The reference stays valid across the wait because both buy methods await this while their own
// frame holds the parameter. Unlike queryThrows, launchThrows fails each launch until it is reset,
// and it wins over the launch script.
async::Task<bool> MemoryStoreFacility::launched(const PurchaseParam& param) {
  co_await nextTurn();
  if (launchThrows) std::rethrow_exception(*launchThrows);
  co_return launch ? launch(param) : true;
}

async::Task<bool> MemoryStoreFacility::buyNonConsumable(PurchaseParam param) {
  nonConsumableBuys.push_back(param);
  co_return co_await launched(param);
}

async::Task<bool> MemoryStoreFacility::buyConsumable(PurchaseParam param, bool autoConsume) {
  consumableBuys.emplace_back(param, autoConsume);
  co_return co_await launched(param);
}

async::Task<> MemoryStoreFacility::completePurchase(PurchaseUpdate update) {
  completed.push_back(std::move(update));
  co_return;
}

async::Task<> MemoryStoreFacility::restorePurchases() {
  ++restoreCalls;
  maxRestoresInFlight = std::max(maxRestoresInFlight, ++restoresInFlight_);
  if (stallRestores) {
    auto wait = async::Completer<>::create();
    stalls_.push_back(wait);
    co_await *wait;
  } else {
    co_await nextTurn();
  }
  // Lowered before delivery, so a restore started from a listener does not count as overlapping
  // this one.
  --restoresInFlight_;
  if (!restorable.empty()) {
    // The status is changed on a copy, leaving the script as the test wrote it. Listeners hear the
    // updates before this task finishes.
    auto updates = restorable;
    for (auto& u : updates) u.status = PurchaseStatus::restored;
    emitUpdates(updates);
  }
}

async::Task<BillingResponse> MemoryStoreFacility::consumePurchase(PurchaseUpdate update) {
  consumed.push_back(std::move(update));
  co_return consumeAnswer;
}

async::Task<bool> MemoryStoreFacility::reviewAvailable() {
  co_await nextTurn();
  co_return reviewIsAvailable;
}

async::Task<> MemoryStoreFacility::requestReview() {
  ++reviewRequests;
  co_await nextTurn();
  if (reviewThrows) throw std::runtime_error("review failed");
}

}  // namespace tolvan::sys
