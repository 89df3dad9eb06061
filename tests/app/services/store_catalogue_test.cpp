// The store catalogue: the Linux store that has none, time limits, batches
// and their retries, offer selection, look-ups and the probe.

#include <set>

#include "tests/app/services/store_fixture.h"

namespace tolvan::services::testing {
namespace {

using sys::ProductQueryAnswer;

// Each test sets up what the store will answer, runs a load through MyPurch, the probe or the
// batch query, and reads the result from MyPurch's static fields, the captured logs and the
// store's own counters. Tests of time limits start the work without waiting for it, let it reach
// the store or the clock, and then move the clock by hand. The selection test skips the load and
// hands products straight to StoreOffers::select.
class StoreCatalogue : public StoreFixture {};

// A load that finds no store still ends as "loaded": the outcome says that the load came to an
// end, and catalogFailure says why nothing is for sale. An empty catalogue must therefore be
// judged by both values.
TEST_F(StoreCatalogue, TheLinuxStoreHasNothingToSell) {
  // Replaces the facility that SetUp installed. The fixture keeps its own pointer to the in-memory
  // store, so TearDown can still use that one.
  sys::StoreFacility::setInstanceForTesting(std::make_shared<sys::LinuxStoreFacility>());
  EXPECT_EQ(await(StoreCatalogProbe::load()), StoreCatalogOutcome::loaded);
  EXPECT_TRUE(logs.contains("❌ [IAP] Store not available on this device"));
  EXPECT_EQ(MyPurch::catalogFailure, StoreCatalogFailure::storeUnavailable);
  EXPECT_TRUE(MyPurch::offers.empty());
  EXPECT_TRUE(MyPurch::productDetailsList.empty());
  EXPECT_EQ(MyPurch::productIds.size(), 334u);
  // The set drops repeats, so an equal size shows that no id is listed twice.
  EXPECT_EQ(std::set<QString>(MyPurch::productIds.begin(), MyPurch::productIds.end()).size(), 334u);
  // The flag adds the hint to pay on the site after the reason. Without a recorded failure the
  // general "not available" key is used.
  EXPECT_EQ(emptyStoreCatalogKeys(MyPurch::catalogFailure, true),
            (QStringList{"products_store_unavailable", "products_pay_on_site"}));
  EXPECT_EQ(emptyStoreCatalogKeys(std::nullopt, false), QStringList{"products_not_available"});
  EXPECT_EQ(emptyStoreCatalogKeys(StoreCatalogFailure::queryFailed, false),
            QStringList{"products_query_failed"});
  EXPECT_EQ(emptyStoreCatalogKeys(StoreCatalogFailure::noProductsPublished, false),
            QStringList{"products_not_published"});

  // With no offers loaded, the two purchases fail on different paths: the subscription is reported
  // as missing from the store, while the gift id is reported as a changed offer and also leaves a
  // failure event.
  std::vector<QString> errors;
  auto onError = [&](const QString& e) { errors.push_back(e); };
  await(MyPurch::buy(kP + "subscription.month", nullptr, "c", std::nullopt, true, "i", {}, {},
                     onError, [](bool) { ADD_FAILURE(); }, "s", std::nullopt));
  await(MyPurch::buy(kP + "gift.1month.q1", nullptr, "c", std::nullopt, std::nullopt, "i", {}, {},
                     onError, [](bool) { ADD_FAILURE(); }, "s", std::nullopt));
  EXPECT_EQ(errors, (std::vector<QString>{"product_not_found_in_store", "store_offer_changed"}));
  EXPECT_EQ(lastEvent("store_purchase_failed")->reason, "offer_changed");

  std::optional<bool> done;
  // Started but not awaited, because restore ends only after a wait on the manual clock. The clock
  // may move only once that wait is registered; moved earlier, the 3 seconds would be spent before
  // the wait began and waitFor would not return.
  auto restoring = MyPurch::restore([](const QString& e) { ADD_FAILURE() << e.toStdString(); },
                                    [&](bool found) { done = found; });
  ASSERT_TRUE(waitUntil([&] { return clock->pending() == 1; })) << "the settle wait";
  clock->advance(std::chrono::seconds(3));
  async::waitFor(std::move(restoring));
  // An optional tells "called with false" from "never called": an empty one is not equal to false,
  // so a callback that did not run also fails here.
  EXPECT_EQ(done, false);
}

// Checks the limit from both sides: at 7999 ms the load must still be running, and 1 ms later, at
// 8000 ms, it must end as if there were no store.
TEST_F(StoreCatalogue, AStoreThatNeverAnswersCountsAsNoneAfterEightSeconds) {
  store->stallAvailability = true;
  auto loading = MyPurch::getPurchases();
  // Made while the first load is still open, so it joins that load instead of asking the store
  // again. The count of 1 below proves it.
  auto again = MyPurch::getPurchases();
  ASSERT_TRUE(waitUntil([&] { return store->availabilityCalls == 1; }));
  clock->advance(std::chrono::milliseconds(7999));
  // Gives a timer that fired too early the chance to finish the load; without it the check below
  // could pass merely because nothing had run yet.
  QCoreApplication::processEvents();
  EXPECT_FALSE(loading.isReady());
  clock->advance(std::chrono::milliseconds(1));
  async::waitFor(std::move(loading));
  async::waitFor(std::move(again));
  EXPECT_EQ(store->availabilityCalls, 1) << "one load for both callers";
  EXPECT_EQ(MyPurch::catalogFailure, StoreCatalogFailure::storeUnavailable);
  // The following load moves no clock, so the store has to answer by itself again.
  store->releaseStalls();
  load();
  EXPECT_EQ(store->availabilityCalls, 2) << "a call after completion loads again";
}

// 334 ids in batches of 20 give 16 full batches and one of 14, which makes 17. Sent four at a time
// they form four waves of 4 and a last wave of 1.
TEST_F(StoreCatalogue, BatchesOfTwentyGoInWavesOfFour) {
  store->products = {playOneTime(kP + "purchase.month", 4.99)};
  load();
  ASSERT_EQ(store->queriedBatches.size(), 17u);
  EXPECT_EQ(store->waves, (std::vector<int>{4, 4, 4, 4, 1}));
  EXPECT_EQ(store->queriedBatches.back().size(), 14u);
  EXPECT_EQ(store->queriedBatches.front().front(), kP + "purchase.month");
  // One published product among 334 ids is enough: ids the store does not know are no failure of
  // the catalogue.
  EXPECT_FALSE(MyPurch::catalogFailure);
  ASSERT_EQ(MyPurch::offers.size(), 1u);
  EXPECT_EQ(MyPurch::offers[0].price, "4.99 USD");
}

// Tests the batch query by itself first, with a function in place of the store, then the same
// rules through a whole load. A batch gets two attempts at most, and what is kept depends on both
// answers.
TEST_F(StoreCatalogue, FailedBatchesAreRetriedOnceAndMergedInOrder) {
  const std::vector<QString> ids{"a", "b", "c"};
  // Throws twice: a made-up failure with every id not found.
  int calls = 0;
  // The closure is a named local because the coroutine reads its captures through it, so it has to
  // outlive the task.
  auto throwing = [&](std::vector<QString>) -> async::Task<ProductQueryAnswer> {
    ++calls;
    throw std::runtime_error("down");
    // Never reached, but a co_return is what makes the lambda a coroutine. Its exception is then
    // stored in the task and appears when the query awaits it, not at the call.
    co_return ProductQueryAnswer{};
  };
  auto failed = await(queryStoreCatalog(ids, throwing));
  // The first attempt and a single retry. After both have thrown, the query itself does not throw:
  // it returns an error with fixed texts and lists the ids of the batch as not found, so "down"
  // does not show in the message.
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->source, "store_catalog");
  EXPECT_EQ(failed.error->code, "query_failed");
  EXPECT_EQ(failed.error->message, "Catalog batch could not be loaded");
  EXPECT_EQ(failed.notFoundIds, ids);

  // An error answer, then a worse one: the first stands.
  calls = 0;
  auto worse = [&](std::vector<QString> batch) -> async::Task<ProductQueryAnswer> {
    ProductQueryAnswer a;
    // The counter is read here and raised on the next line, so the first call answers "first" with
    // one product and the second answers "second" with none.
    a.error = sys::StoreError{"store", calls == 0 ? "first" : "second", "m", std::nullopt};
    if (calls++ == 0) a.products.push_back(playOneTime(batch[0], 1));
    co_return a;
  };
  auto kept = await(queryStoreCatalog(ids, worse));
  EXPECT_EQ(kept.error->code, "first");
  // The product of the first attempt survives the retry; taking the last answer would have lost
  // it.
  EXPECT_EQ(kept.products.size(), 1u);

  // Through the load: the first batch throws on both attempts.
  const QString firstId = kP + "purchase.month";
  // Throws only for the batch that starts with the first product id; the others succeed with
  // nothing in them. The id is captured by value, as the store keeps a copy of this function.
  auto firstBatchThrows = [firstId](const std::vector<QString>& batch, int) {
    if (batch.front() == firstId) throw std::runtime_error("down");
    return ProductQueryAnswer{};
  };
  store->query = firstBatchThrows;
  load();
  // One failed batch outweighs 16 empty ones: the missing products might have been in it, so the
  // result is "query failed" and not "nothing published".
  EXPECT_EQ(MyPurch::catalogFailure, StoreCatalogFailure::queryFailed);
  EXPECT_EQ(store->queryCalls, 18) << "17 batches, the first one twice";
  // Without a query function the store answers from its product list, which is still empty here.
  // The load then ends as "loaded" with noProductsPublished, in contrast to the failed query
  // below, which the probe reports as "refused".
  store->query = nullptr;
  EXPECT_EQ(await(StoreCatalogProbe::load()), StoreCatalogOutcome::loaded)
      << "the next load starts without the failure";
  EXPECT_EQ(MyPurch::catalogFailure, StoreCatalogFailure::noProductsPublished);
  store->query = firstBatchThrows;
  EXPECT_EQ(await(StoreCatalogProbe::load()), StoreCatalogOutcome::refused);

  // A partial catalogue with a personal offer counts as loaded.
  store->products = {playOneTime(kP + "purchase.month", 4.99)};
  // Each batch answers with an error and also with those of its ids that the store has, so the
  // load sees products and failures side by side. The product list is read at the time of the
  // call.
  store->query = [this](const std::vector<QString>& batch, int) {
    ProductQueryAnswer a;
    for (const auto& p : store->products)
      if (std::count(batch.begin(), batch.end(), p.id)) a.products.push_back(p);
    a.error = sys::StoreError{"play", "DEVELOPER_ERROR", "bad", std::nullopt};
    return a;
  };
  load();
  // An offer that can be sold wins over the error, which is left to the log. DEVELOPER_ERROR gets
  // a line that points to the store configuration.
  EXPECT_FALSE(MyPurch::catalogFailure);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                          [](const QString& l) { return l.contains("store configuration"); }));

  // The offer found just before must not hide an empty answer: each load judges its own result.
  store->query = [](const std::vector<QString>&, int) { return ProductQueryAnswer{}; };
  load();
  EXPECT_EQ(MyPurch::catalogFailure, StoreCatalogFailure::noProductsPublished);
}

// Runs the selection on products given directly, so no store, clock or load takes part. The table
// covers Google Play entries, the part after it App Store ones.
TEST_F(StoreCatalogue, OffersAreSelectedByTheirPhasesAndTerms) {
  // The list is fetched once inside the lambda so that begin and end come from the same vector;
  // two separate calls could return two different ones.
  const std::set<QString> subs = [] {
    auto ids = MyPurch::allSubscriptionProductIds();
    return std::set<QString>(ids.begin(), ids.end());
  }();
  // Seven free days, once, then 4.99 for each month: the shape that counts as a trial in this
  // table.
  const auto trialPhases = std::vector<PricingPhase>{phase("P7D", 0, RecurrenceMode::finite, 1),
                                                     phase("P1M", 4990000)};
  // byId holds the offer shown for an id and whether it is a trial; paid holds the ids that can be
  // bought without one. With a trial and a base plan on the same id, the trial takes byId and the
  // base plan goes to paid. The period must fit the id: P1Y equals 12 months and is accepted
  // there, but is dropped on the 6-month id. Rows with two empty lists are products that must
  // yield no offer at all.
  struct Case {
    const char* name;
    std::vector<StoreProduct> products;
    bool trials;
    std::vector<std::pair<QString, bool>> byId;  // id, trial
    std::vector<QString> paid;
  } cases[] = {
      {"a base plan with two phases",
       {playSubscription(kP + "subscription.month",
                         {phase("P1M", 990000, RecurrenceMode::finite, 1), phase("P1M", 4990000)})},
       true, {}, {}},
      {"a free infinite phase", {playSubscription(kP + "subscription.month", {phase("P1M", 0)})},
       true, {}, {}},
      {"trials not allowed",
       {playSubscription(kP + "subscription.trial.month", trialPhases, "trial-7-days")}, false, {},
       {}},
      {"a trial, then the base plan",
       {playSubscription(kP + "subscription.month", trialPhases, "trial-7-days"),
        playSubscription(kP + "subscription.month", {phase("P1M", 4990000)})},
       true, {{kP + "subscription.month", true}}, {kP + "subscription.month"}},
      {"P1Y on a 12-month id", {playSubscription(kP + "subscription.12months", {phase("P1Y", 1)})},
       true, {{kP + "subscription.12months", false}}, {kP + "subscription.12months"}},
      {"P1Y on a 6-month id", {playSubscription(kP + "subscription.6months", {phase("P1Y", 1)})},
       true, {}, {}},
      {"an offer id on a single phase",
       {playSubscription(kP + "subscription.month", {phase("P1M", 1)}, "intro")}, true, {}, {}},
  };
  for (const auto& c : cases) {
    // The empty second argument stands for "no Apple details", which the Play entries do not need.
    const auto s = StoreOffers::select(c.products, {}, subs, c.trials);
    std::vector<std::pair<QString, bool>> byId;
    for (const auto& [id, o] : s.byId) byId.emplace_back(id, o.trial);
    std::vector<QString> paid;
    for (const auto& [id, o] : s.paidById) paid.push_back(id);
    EXPECT_EQ(byId, c.byId) << c.name;
    EXPECT_EQ(paid, c.paid) << c.name;
  }

  // App Store details and the standard list: one offer per tier and term,
  // quantity tiers and one-time tiers left out.
  AppleDetails apple{{kP + "subscription.3months", {{"period", "P3M"}, {"price", "9.99 €"}}},
                     {kP + "subscription.trial.3months",
                      {{"period", "P3M"}, {"price", "9.99 €"}, {"eligible", true}, {"trialDays", 7}}},
                     {kP + "subscription.qty2.3months", {{"period", "P3M"}, {"price", "18 €"}}}};
  // The three App Store products share price and currency and differ only in their id. Period,
  // trial and eligibility come from the details map above, looked up by that id.
  StoreProduct a3{kP + "subscription.3months", "", "9.99 €", 9.99, "EUR", StoreKind::appStore, {}, {}};
  StoreProduct t3 = a3;
  t3.id = kP + "subscription.trial.3months";
  StoreProduct q3 = a3;
  q3.id = kP + "subscription.qty2.3months";
  // The plain 3-month product comes before the trial one and still loses its place to it, so the
  // choice does not simply take the first entry for a term. Of the five products two remain.
  const auto s = StoreOffers::select(
      {playOneTime(kP + "purchase.qty2.month", 9), playOneTime(kP + "purchase.month", 5), a3, t3, q3},
      apple, subs, true);
  std::vector<QString> standard;
  // Joins id and trial flag in one text, so a single comparison checks the order, the ids and the
  // flags.
  for (const auto& o : s.standard) standard.push_back(o.id() + (o.trial ? "+trial" : ""));
  EXPECT_EQ(standard, (std::vector<QString>{kP + "purchase.month",
                                            kP + "subscription.trial.3months+trial"}));
}

// One loaded catalogue serves the look-ups by id, by months and quantity, and by shared tier. It
// is then reloaded with changed prices, to show that an offer a user has already seen is not
// silently replaced by a dearer or cheaper one.
TEST_F(StoreCatalogue, LookUpsAndAChangedPriceResolvesToNone) {
  store->products = {
      playSubscription(kP + "subscription.month", {phase("P1M", 4990000)}),
      playSubscription(kP + "shared.sub.month", {phase("P1M", 2990000)}),
      playSubscription(kP + "subscription.qty3.month", {phase("P1M", 12990000)}),
      playOneTime(kP + "purchase.qty3.month", 12.99),
      playSubscription(kP + "gift.sub.3months", {phase("P3M", 9990000)}),
      playSubscription(kP + "subscription.6months",
                       {phase("P6M", 9990000, RecurrenceMode::finite, 1), phase("P6M", 24990000)},
                       "intro6", "tok6"),
  };
  load();
  ASSERT_TRUE(MyPurch::offerById(kP + "subscription.month"));
  EXPECT_FALSE(MyPurch::offerById(std::nullopt));
  // Arguments are months, then quantity. The same pair gives the subscription here and the
  // one-time product on the next line.
  EXPECT_EQ(MyPurch::offerForQuantity(1, 3)->id(), kP + "subscription.qty3.month");
  EXPECT_EQ(MyPurch::offerForOneTime(1, 3)->id(), kP + "purchase.qty3.month");
  EXPECT_EQ(MyPurch::standardOfferForDuration(1)->id(), kP + "subscription.month");
  // The flag picks the shared tier; without it the same duration gives the personal product.
  EXPECT_EQ(MyPurch::standardOfferForDuration(1, true)->id(), kP + "shared.sub.month");
  EXPECT_EQ(MyPurch::sharedSubscriptionOffer(1, true)->id(), kP + "shared.sub.month");
  EXPECT_EQ(MyPurch::loadedSharedOffers().size(), 2u) << "once by id, once as paid";
  // The amount is written with six decimals: 4990000 micros become "4.990000", not "4.99".
  EXPECT_EQ(MyPurch::offerById(kP + "subscription.month")->recurringAmount(), "4.990000");
  EXPECT_EQ(MyPurch::offerById(kP + "subscription.month")->fingerprint(),
            kP + "subscription.month|4.99 USD|P1M|false|null|null|tok");
  // A promotion is found only by product, base plan and offer id together; the wrong offer id
  // below finds nothing. Its price is that of the first phase, 9.99, and nextPrice that of the
  // phase after it, 24.99.
  const auto promo = MyPurch::promoOffer(kP + "subscription.6months", "base", "intro6");
  ASSERT_TRUE(promo);
  EXPECT_EQ(promo->price, "9.99 USD");
  EXPECT_EQ(promo->nextPrice, "24.99 USD");
  EXPECT_FALSE(MyPurch::promoOffer(kP + "subscription.6months", "base", "other"));
  // Quantity tiers stay out of the general list although offerForQuantity has just found one.
  for (const auto& o : MyPurch::offers) EXPECT_FALSE(o.id().contains(".qty")) << o.id().toStdString();

  // Copied, so that it keeps the old price when the reload below replaces the offers.
  const StoreOffer shown = *MyPurch::offerById(kP + "subscription.month");
  EXPECT_TRUE(MyPurch::resolveOffer(shown));
  EXPECT_TRUE(MyPurch::resolveOffer(*promo));
  // Indexes follow the list at the top of the test: 0 is the monthly subscription, 5 the 6-month
  // promotion. For the promotion only the price text changes while its micros stay as they were,
  // so a changed text alone must be enough to refuse it.
  store->products[0] = playSubscription(kP + "subscription.month", {phase("P1M", 5990000)});
  store->products[5].subscriptionOffers[0].pricingPhases[0].formattedPrice = "8.99 USD";
  load();
  EXPECT_FALSE(MyPurch::resolveOffer(shown));
  EXPECT_FALSE(MyPurch::resolveOffer(*promo));
  // The id is still on sale; only the offer with the old price no longer resolves.
  EXPECT_TRUE(MyPurch::resolveOffer(*MyPurch::offerById(kP + "subscription.month")));
}

// Trials are switched off after a load. The offers have to follow from the products already in
// memory, without a new query.
TEST_F(StoreCatalogue, TheTrialPolicyReselectsWithoutAskingTheStore) {
  bool allowed = true;
  ValueNotifier<int> changes{0};
  MyPurch::trialPolicy.allowed = [&] { return allowed; };
  MyPurch::trialPolicy.changes = &changes;
  store->products = {playSubscription(kP + "subscription.trial.month",
                                      {phase("P7D", 0, RecurrenceMode::finite, 1),
                                       phase("P1M", 4990000)},
                                      "trial-7-days")};
  load();
  ASSERT_TRUE(MyPurch::offerById(kP + "subscription.trial.month"));
  // Taken after the load, so the comparison at the end counts only queries caused by the new
  // selection.
  const int queries = store->queryCalls;
  allowed = false;
  // The listener was installed once per process; an account change also re-selects.
  switchAccount();
  EXPECT_FALSE(MyPurch::offerById(kP + "subscription.trial.month"));
  EXPECT_EQ(store->queryCalls, queries);
}

// A probe has three ways to end: the load finishes, 20 seconds pass, or its token is cancelled.
// The last two both give "unresponsive", and neither stops the load underneath.
TEST_F(StoreCatalogue, TheProbeEndsOnceByLoadTimerOrCancel) {
  auto cancelled = std::make_shared<StoreCatalogCancel>();
  cancelled->cancel();
  // A token cancelled beforehand ends the probe before it touches the store, hence the count of 0
  // below.
  EXPECT_EQ(await(StoreCatalogProbe::load(cancelled)), StoreCatalogOutcome::unresponsive);
  EXPECT_EQ(store->availabilityCalls, 0) << "no load started";

  store->stallAvailability = true;
  auto timed = StoreCatalogProbe::load();
  // Makes sure that the probe is really waiting on the store before the clock jumps.
  ASSERT_TRUE(waitUntil([&] { return store->availabilityCalls == 1; }));
  clock->advance(std::chrono::seconds(20));
  EXPECT_EQ(async::waitFor(std::move(timed)), StoreCatalogOutcome::unresponsive);

  auto token = std::make_shared<StoreCatalogCancel>();
  auto cancelling = StoreCatalogProbe::load(token);
  // Lets the probe start, so that this cancel meets a running probe, unlike the token above that
  // was cancelled in advance.
  QCoreApplication::processEvents();
  token->cancel();
  EXPECT_EQ(async::waitFor(std::move(cancelling)), StoreCatalogOutcome::unresponsive);
  store->releaseStalls();
  load();  // the load itself was not cancelled: let it end
}

}  // namespace
}  // namespace tolvan::services::testing
