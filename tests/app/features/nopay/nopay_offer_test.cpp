// The price hint and price texts, the store price lookup, the offer cache's
// lifetimes and accounts, and the offer service's loads, sharing, discards
// and exposure record, on an injected wall clock and scheduler.

#include <gtest/gtest.h>

#include "app/features/nopay/offer/nopay_offer_service.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using tolvan::testing::spinUntil;

// Both steps are needed: a new store alone would leave the shared instance holding the values it
// loaded from the old one.
void freshPrefs() {
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  app::SharedPreferences::resetInstance();
}

PriceHint hint(const Json& j) {
  return PriceHint::fromJson(j);
}

// The defaults describe a buyer with no known country, no Apple Pay and no store price, so each
// case names just what it changes.
NopayPriceStrings strings(const Json& h, QString country = {}, bool applePay = false,
                          bool homeEntry = true, std::optional<QString> storeOne = {},
                          bool storeTrial = false) {
  NopayPriceInputs in;
  in.hint = hint(h);
  in.storeName = "Store";
  in.countryCode = country;
  in.applePayAvailable = applePay;
  in.storeOne = storeOne;
  in.storeTrial = storeTrial;
  return NopayPriceStrings(in, homeEntry);
}

// Gives "-" for a missing line, so a wrong result shows up as a failed comparison instead of a
// read from an empty optional.
QString keyOf(const std::optional<NopayPriceLine>& line) {
  return line ? line->key : QStringLiteral("-");
}

TEST(NopayPriceHint, ReadsWithDefaultsAndWritesAllKeys) {
  const PriceHint h = hint(Json{{"route", "gateway"}, {"one", "5"}});
  EXPECT_EQ(h.currency, "USD");
  EXPECT_EQ(h.trialDays, 7);
  NopayPriceInputs in;
  in.hint = h;
  // A price text is the amount followed by the hint's currency, here the default. The pair has no
  // amount, so it has no price at all rather than a bare "USD".
  EXPECT_EQ(in.onePrice(), QString("5 USD"));
  EXPECT_EQ(in.pairPrice(), std::nullopt);
  const Json out = h.toJson();
  // Writing puts out all eight keys, with null for the absent products, so the result can be read
  // back to an equal hint.
  EXPECT_EQ(out.size(), 8u);
  EXPECT_TRUE(out["store_products"].is_null());
  // A route that is not known reads as none instead of failing.
  EXPECT_EQ(hint(Json{{"route", "bitcoin"}}).toJson()["route"], "none");
  EXPECT_EQ(hint(out), h);
  const PriceHint store =
      hint(Json{{"route", "store"}, {"store_products", {{"one", "p1"}, {"pair", "p2"}}}});
  ASSERT_TRUE(store.storeProducts);
  // The trial offer missing from the input is written as an object with null members, not left
  // out.
  EXPECT_EQ(store.toJson()["store_products"],
            (Json{{"one", "p1"},
                  {"one_trial", {{"ios", nullptr}, {"android_offer", nullptr}}},
                  {"pair", "p2"}}));
}

TEST(NopayPriceStrings, TrialLineFollowsTheGatewayAndItsLength) {
  const Json gw{{"route", "gateway"},
                {"one", "5"},
                {"pair", "9"},
                {"currency", "EUR"},
                {"trial_available", true},
                {"pair_available", true}};
  struct Row {
    QString country;
    bool applePay;
    const char* trial;
    const char* pairTrial;
  } rows[] = {
      {"ru", false, "nopay.a1.price_trial_gateway", "nopay.a1.price_pair_trial"},
      {"", false, "nopay.a1.price_trial_gateway", "nopay.a1.price_pair_trial"},
      {"DE", false, "nopay.a1.price_trial_gateway_card", "nopay.a1.price_pair_trial_card"},
      {"DE", true, "nopay.a1.price_trial_apple_pay", "nopay.a1.price_pair_trial_apple_pay"},
      {" ru ", true, "nopay.a1.price_trial_gateway", "nopay.a1.price_pair_trial"},
  };
  // The card form needs a known country other than ru, and Apple Pay replaces it when available.
  // An empty country gets the plain gateway form. The last row shows that the code is trimmed and
  // that Apple Pay makes no difference for ru.
  for (const Row& r : rows) {
    const auto st = strings(gw, r.country, r.applePay);
    EXPECT_EQ(keyOf(st.trial()), r.trial) << r.country.toStdString();
    EXPECT_EQ(keyOf(st.pairTrial()), r.pairTrial) << r.country.toStdString();
  }
  EXPECT_EQ(strings(gw, "DE").trial()->filledRu(),
            "Или 7 дней без оплаты: привяжете карту, первое списание через 7 дней — 5 EUR в "
            "месяц. Отменить можно в любой момент.");
  // The lines promise a first charge after seven days: none for another length.
  Json fortnight = gw;
  // Just the two trial lines go away with a 14-day trial; the ordinary price line stays.
  fortnight["trial_days"] = 14;
  EXPECT_EQ(strings(fortnight, "DE").trial(), std::nullopt);
  EXPECT_EQ(strings(fortnight, "DE").pairTrial(), std::nullopt);
  EXPECT_TRUE(strings(fortnight, "DE").keepOne());
  Json noTrial = gw;
  noTrial["trial_available"] = false;
  EXPECT_EQ(strings(noTrial).trial(), std::nullopt);
  const Json st{{"route", "store"}, {"trial_available", true}};
  // On the store route the hint's trial flag is not enough: the store itself must report a trial
  // too, as the next line shows by turning that off.
  EXPECT_EQ(keyOf(strings(st, {}, false, true, QString("4,99 €"), true).trial()),
            "nopay.a1.price_trial_store");
  EXPECT_EQ(strings(st, {}, false, true, QString("4,99 €"), false).trial(), std::nullopt);
  EXPECT_EQ(strings(st, {}, false, true, QString("4,99 €"), true).pairTrial(), std::nullopt);
}

TEST(NopayPriceStrings, UnknownPricesAndTheHomeEntryForm) {
  // An empty amount counts as unknown. The main line then falls back to a text saying the store
  // will show the price, while the lines that are nothing without a price are left out.
  const auto noOne = strings(Json{{"route", "gateway"}, {"one", ""}});
  EXPECT_EQ(keyOf(noOne.keepOne()), "nopay.a1.price_keep_one_missing");
  EXPECT_EQ(noOne.keepOne()->filledRu(),
            "Личный VPN в той же стране · цену покажет Store перед оплатой");
  EXPECT_EQ(noOne.perMonthOne(), std::nullopt);
  EXPECT_EQ(noOne.afterTestOne(), std::nullopt);
  // A store price of blanks is no price.
  const auto blanks = strings(Json{{"route", "store"}}, {}, false, true, QString("   "));
  EXPECT_EQ(blanks.inputs().onePrice(), std::nullopt);
  EXPECT_EQ(keyOf(blanks.keepOne()), "nopay.a1.price_keep_one_missing");

  // The pair has a price but is not on offer. That removes the footnote, yet the lines for keeping
  // a pair still show the price.
  const Json pair{{"route", "gateway"}, {"one", "5"}, {"pair", "9"}, {"pair_available", false}};
  EXPECT_EQ(strings(pair).pairFootnote(), std::nullopt);
  // The last argument turns off the home entry, which selects the wording for an entry near the
  // user.
  const auto near = strings(pair, {}, false, false);
  EXPECT_EQ(keyOf(near.keepPair()), "nopay.a1.price_keep_pair_near");
  EXPECT_EQ(near.keepPair()->filledRu(), "Вход рядом с вами и выход · 2 VPN · 9 USD в месяц");
  EXPECT_EQ(keyOf(strings(pair).keepPair()), "nopay.a1.price_keep_pair");
  EXPECT_EQ(keyOf(strings(Json{{"route", "none"}}).keepPairShort()),
            "nopay.a1.price_keep_pair_short_unknown");
  const auto perMonth = strings(pair).perMonthPair();
  ASSERT_TRUE(perMonth);
  EXPECT_EQ(perMonth->filledRu(), "9 USD/мес");
  EXPECT_EQ(perMonth->toString(), "NopayPriceLine(nopay.a1.price_per_month_pair: 9 USD/мес)");
  // The line's text in the app's language, with its values.
  EXPECT_TRUE(npPrice(*perMonth).contains("9 USD")) << npPrice(*perMonth).toStdString();
  // The translated text must have its placeholder filled in, whatever the language.
  EXPECT_FALSE(npPrice(*perMonth).contains("{price}"));
}

TEST(NopayPriceShown, WritesEightKeys) {
  NopayPriceShown shown{hint(Json{{"route", "gateway"}, {"one", "5"}, {"pair_available", true}}),
                        true, std::nullopt, std::nullopt};
  // A price the hint lacks is written as an empty string, while a missing store price is written
  // as null.
  EXPECT_EQ(shown.toJson(), (Json{{"currency", "USD"},
                                  {"one", "5"},
                                  {"pair", ""},
                                  {"route", "gateway"},
                                  {"trial_available", true},
                                  {"pair_shown", true},
                                  {"store_price_one", nullptr},
                                  {"store_price_pair", nullptr}}));
}

struct StorePrices : ::testing::Test {
  fakes::FakeTime time;
  // Scheduler and clock share one fake time, so advancing the scheduler also moves the waits that
  // are measured. Time must be declared first, as both are built from it.
  fakes::FakeScheduler scheduler{time};
  NopayClock clock{time.stopwatch(), time.wallClock()};
  void SetUp() override { freshPrefs(); }
};

TEST_F(StorePrices, EndsMissingOrCachedWithoutAStore) {
  // No store query is passed in, so the lookup can end in two ways: missing, or with the prices
  // saved earlier.
  NopayStorePrices prices(clock, scheduler);
  auto handle = prices.begin(hint(Json{{"route", "store"}}));
  auto result = async::waitFor(handle->settled());
  EXPECT_EQ(result.state, NopayPriceState::missing);
  EXPECT_LT(result.waitMs, 1000);
  EXPECT_EQ(handle->present(), result);

  // A cache holding the single price alone is enough for a cached result, and it comes with no
  // wait at all.
  async::waitFor(NopayStorePriceCache::write({QString("4,99 €"), std::nullopt}));
  auto again = prices.begin(hint(Json{{"route", "store"}}));
  result = async::waitFor(again->settled());
  EXPECT_EQ(result.state, NopayPriceState::cached);
  EXPECT_EQ(result.one, QString("4,99 €"));
  EXPECT_EQ(result.waitMs, 0);
}

TEST_F(StorePrices, AStoreAnswerIsCachedAndASlowOneGivesUpAt10s) {
  // Stands for the store's answer. The query below waits on it, so the test chooses when the store
  // replies.
  auto slow = async::Completer<std::optional<NopayStorePriceResult>>::create();
  NopayStorePrices prices(
      clock, scheduler,
      [slow](PriceHint, NopayStorePriceCache,
             std::function<std::int64_t()>) -> async::Task<std::optional<NopayStorePriceResult>> {
        std::optional<NopayStorePriceResult> r = co_await *slow;
        co_return r;
      });
  auto handle = prices.begin(hint(Json{{"route", "store"}}));
  async::waitFor(NopayStorePriceCache::read());  // lets the lookup reach its query
  scheduler.advance(1000ms);
  // While the lookup is open, present() already gives a usable picture: no price, with the time
  // waited so far. It is not settled, so waiters are still held.
  EXPECT_EQ(handle->present().state, NopayPriceState::missing);
  EXPECT_EQ(handle->present().waitMs, 1000);
  EXPECT_FALSE(handle->isSettled());
  scheduler.advance(9000ms);
  // 1 s and 9 s make the 10 s limit. The handle settles without a price, so a screen waiting on it
  // can go on.
  EXPECT_TRUE(handle->isSettled());
  EXPECT_EQ(handle->present().waitMs, 10000);
  slow->complete(
      NopayStorePriceResult{NopayPriceState::fresh, QString("3 €"), QString("5 €"), true, 12});
  // An answer after the limit is still taken: the settled handle changes to fresh, and both prices
  // are saved for the next lookup.
  tolvan::testing::spinUntil([&] { return handle->present().state == NopayPriceState::fresh; });
  EXPECT_EQ(handle->present().one, QString("3 €"));
  const auto cached = async::waitFor(NopayStorePriceCache::read());
  EXPECT_EQ(cached.one, QString("3 €"));
  EXPECT_EQ(cached.pair, QString("5 €"));
}

// Preferences that load only when the case lets them.
struct GatedPrefs : app::PreferencesStore {
  std::shared_ptr<async::Completer<>> gate = async::Completer<>::create();
  async::Task<app::PrefsMap> getAllWithParameters(std::string) override {
    // The local copy keeps the completer alive in the coroutine while it is suspended, even if the
    // store object is replaced meanwhile.
    auto g = gate;
    co_await *g;
    co_return app::PrefsMap{};
  }
  async::Task<bool> setValue(std::string, std::string, nlohmann::ordered_json) override {
    co_return true;
  }
  async::Task<bool> remove(std::string) override { co_return true; }
};

TEST_F(StorePrices, ADisposedHandleHearsNothing) {
  auto prefs = std::make_unique<GatedPrefs>();
  // Taken before the store is moved away, since the test cannot reach it afterwards.
  auto gate = prefs->gate;
  app::PreferencesStore::setInstance(std::move(prefs));
  app::SharedPreferences::resetInstance();
  NopayStorePrices prices(clock, scheduler);
  auto handle = prices.begin(hint(Json{{"route", "store"}}));
  int heard = 0;
  handle->value().addListener([&](const NopayStorePriceResult&) { ++heard; });
  // Disposed while the lookup is still held at the preferences, so everything that follows would
  // be a late update.
  handle->dispose();
  gate->complete();
  // Waits for the preferences to load, which gives the held lookup its chance to continue.
  // Advancing 11 s then passes the 10 s limit as well.
  async::waitFor(NopayStorePriceCache::read());
  scheduler.advance(11s);
  EXPECT_EQ(heard, 0);
  // Neither the loaded cache nor the time limit may touch a disposed handle, so it stays in its
  // first state and does not settle.
  EXPECT_EQ(handle->present().state, NopayPriceState::skeleton);
  EXPECT_FALSE(handle->isSettled());
}

// A server that answers the offer requests the case scripts, counting them.
struct ScriptedOffers {
  std::function<NopayOffer()> answer = [] { return NopayOffer{}; };
  std::shared_ptr<async::Completer<>> gate;
  int requests = 0;
  NopayOfferService::Fetch fetch() {
    // Captures this and reads answer and gate on each request, so a test can change them after the
    // service is built. The object must outlive the service.
    return [this](NopayApi::IdentityProvider) -> async::Task<NopayOffer> {
      // Counted before the gate, so a test can wait for the request to arrive while its answer is
      // still held back.
      ++requests;
      if (gate) {
        auto g = gate;
        co_await *g;
      }
      // An answer that throws does so inside the coroutine, so the service meets it as a failed
      // request.
      co_return answer();
    };
  }
};

NopayOffer eligibleOffer(std::int64_t ttl = 86400) {
  return NopayOffer::fromJson(Json{{"contract", "nopay-1"},
                                   {"eligible", true},
                                   {"arm", "arm-1"},
                                   {"flow", "a"},
                                   {"offer_id", "o-1"},
                                   {"offer_ttl_s", ttl},
                                   {"price_hint", {{"route", "gateway"}, {"one", "5"}}}});
}

struct OfferService : ::testing::Test {
  fakes::FakeTime time;
  fakes::FakeScheduler scheduler{time};
  NopayClock clock{time.stopwatch(), time.wallClock()};
  NopayStorePrices prices{clock, scheduler};
  NopayOfferCache cache{time.wallClock()};
  ScriptedOffers server;
  QString account = "acc-1";
  std::vector<std::pair<QString, Json>> events;
  // Declared last so that it is destroyed before the server, cache, prices and clock it works
  // with.
  std::unique_ptr<NopayOfferService> service;

  void SetUp() override {
    freshPrefs();
    makeService();
  }
  void makeService() {
    // Building it again stands for a restart: the new service has no memory of its own, but the
    // preferences remain. The account is read through a lambda, so a test can switch it during a
    // load.
    service = std::make_unique<NopayOfferService>(
        server.fetch(), cache,
        []() -> async::Task<NopayDeviceIdentity> { co_return NopayDeviceIdentity{}; },
        [this](const QString& n, const Json& p) { events.emplace_back(n, p); }, prices,
        [this] { return account; }, 417);
  }
  NopayOfferState load(bool force = false) { return async::waitFor(service->load(force)); }
  int exposures() const {
    return int(std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.first == "nopay_offer_exposed"; }));
  }
};

TEST_F(OfferService, CachesByLifetime) {
  struct Row {
    std::int64_t ttl;
    std::int64_t lives;
  } rows[] = {{120, 120}, {0, 86400}, {90000, 86400}};
  // A lifetime of 120 s is used as given, 0 becomes a day, and 90000 s is cut to a day. The entry
  // answers up to one second before its end, and at the exact end the server is asked again.
  for (const Row& r : rows) {
    freshPrefs();
    server.answer = [&] { return eligibleOffer(r.ttl); };
    server.requests = 0;
    const QDateTime start = time.wall;
    EXPECT_EQ(load().card, NopayCardState::offer);
    time.wall = start.addSecs(r.lives - 1);
    EXPECT_EQ(load().card, NopayCardState::offer);
    EXPECT_EQ(server.requests, 1) << r.ttl;
    time.wall = start.addSecs(r.lives);
    load();
    EXPECT_EQ(server.requests, 2) << r.ttl;
    // The clock goes back to the start so that each row measures from the same time, with
    // preferences cleared at the top of the loop.
    time.wall = start;
  }
}

TEST_F(OfferService, RefusalsAndTheirLifetimes) {
  struct Row {
    NopayErrorCode code;
    NopayOfferReason reason;
    NopayCardState card;
    bool cached;
  } rows[] = {
      {NopayErrorCode::busy, NopayOfferReason::busy, NopayCardState::busy, false},
      {NopayErrorCode::hasService, NopayOfferReason::hasService, NopayCardState::hidden, false},
      {NopayErrorCode::contractMismatch, NopayOfferReason::disabled, NopayCardState::hidden, true},
      {NopayErrorCode::country, NopayOfferReason::country, NopayCardState::hidden, true},
  };
  for (const Row& r : rows) {
    freshPrefs();
    server.requests = 0;
    // The code is copied into the lambda, which stays in the server after this row's variable is
    // gone.
    server.answer = [code = r.code]() -> NopayOffer { throw NopayError(code, 403); };
    const auto st = load();
    ASSERT_TRUE(st.offer);
    // A refusal comes back as an offer with a reason, not as an error. Here busy alone keeps a
    // visible card.
    EXPECT_EQ(st.offer->reason, r.reason);
    EXPECT_EQ(st.card, r.card);
    EXPECT_FALSE(st.error);
    EXPECT_EQ(async::waitFor(cache.read(account)).has_value(), r.cached) << int(r.code);
    // Not cached: the next load asks again. Cached: it answers from the cache
    // and, the card being hidden, rechecks in the background.
    load();
    // Both kinds reach two requests, by different ways. The background one may come after load
    // returns, hence the wait.
    EXPECT_TRUE(spinUntil([&] { return server.requests == 2; })) << int(r.code);
  }
  // An error without a refusal: a hidden card with the error and the last price.
  freshPrefs();
  server.answer = [] { return eligibleOffer(); };
  // Forced, so that a good price is known before the failure that follows; that price must outlive
  // the failed load.
  load(true);
  server.answer = []() -> NopayOffer { throw NopayError(NopayErrorCode::timeout); };
  const auto st = load(true);
  EXPECT_FALSE(st.offer);
  ASSERT_TRUE(st.error);
  EXPECT_EQ(st.error->code, NopayErrorCode::timeout);
  ASSERT_TRUE(st.hint);
  EXPECT_EQ(st.hint->one, "5");
  // needKey is taken as disabled.
  freshPrefs();
  server.answer = [] {
    return NopayOffer::fromJson(Json{{"contract", "nopay-1"}, {"reason", "need_key"}});
  };
  EXPECT_EQ(load().offer->reason, NopayOfferReason::disabled);
}

TEST_F(OfferService, TheCacheBelongsToOneAccount) {
  server.answer = [] { return eligibleOffer(); };
  load();
  EXPECT_TRUE(async::waitFor(cache.read("acc-1")));
  EXPECT_FALSE(async::waitFor(cache.read("acc-2")));
  // The empty account is an owner like any other. It does not match an entry saved under a name.
  EXPECT_FALSE(async::waitFor(cache.read("")));
  account = "";
  load();
  EXPECT_EQ(server.requests, 2);
  EXPECT_TRUE(async::waitFor(cache.read("")));
  // There is one slot for all accounts, so saving for the signed-out user replaced the entry of
  // acc-1.
  EXPECT_FALSE(async::waitFor(cache.read("acc-1")));
  // An entry of another version is removed when read.
  auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
  async::waitFor(
      prefs->setString(NopayOfferCache::kOfferKey, R"({"v":1,"saved_at":1,"offer":{}})"));
  EXPECT_FALSE(async::waitFor(cache.read("")));
  // Reading has removed the entry, so it is not merely skipped and left behind.
  EXPECT_FALSE(prefs->containsKey(NopayOfferCache::kOfferKey));
}

TEST_F(OfferService, AStampAheadOfTheClockIsFreshOnlyWithinItsLifetime) {
  server.answer = [] { return eligibleOffer(120); };
  const QDateTime real = time.wall;
  time.wall = real.addDays(30);  // written under a clock set ahead
  load();
  // The clock is now 100 s behind the stamp, which is within the 120 s lifetime. Back at the real
  // time the gap is 30 days, and without this limit such an entry would stay fresh for a month.
  time.wall = real.addSecs(86400 * 30 - 100);
  EXPECT_TRUE(async::waitFor(cache.read(account)));
  time.wall = real;
  EXPECT_FALSE(async::waitFor(cache.read(account)));
  // The lifetime bounds the distance between the two times: 119 s is inside 120 s, and exactly 120
  // s is not.
  EXPECT_TRUE(nopayStampFresh(1000, 1000 + 119'000, 120'000));
  EXPECT_FALSE(nopayStampFresh(1000, 1000 + 120'000, 120'000));
}

TEST_F(OfferService, TwoLoadsShareOneRequest) {
  server.answer = [] { return eligibleOffer(); };
  server.gate = async::Completer<>::create();
  auto first = service->load(true);
  auto second = service->load(true);
  // The gate holds the first request open, so the second load is sure to find it running. Although
  // both are forced, they share it.
  tolvan::testing::spinUntil([&] { return server.requests == 1; });
  server.gate->complete();
  EXPECT_EQ(async::waitFor(std::move(first)).card, NopayCardState::offer);
  EXPECT_EQ(async::waitFor(std::move(second)).card, NopayCardState::offer);
  EXPECT_EQ(server.requests, 1);
}

TEST_F(OfferService, ALoadOvertakenByAnAccountSwitchIsDiscarded) {
  server.answer = [] {
    return NopayOffer::fromJson(Json{{"contract", "nopay-1"},
                                     {"eligible", true},
                                     {"arm", "a"},
                                     {"price_hint", {{"route", "store"}}}});
  };
  server.gate = async::Completer<>::create();
  auto pending = service->load(true);
  tolvan::testing::spinUntil([&] { return server.requests == 1; });
  // The switch happens after the request has left and before its answer arrives. The answer
  // belongs to acc-1, so it must neither be shown to acc-2 nor saved for it.
  account = "acc-2";
  server.gate->complete();
  const auto st = async::waitFor(std::move(pending));
  EXPECT_FALSE(st.offer);
  EXPECT_EQ(st.card, NopayCardState::hidden);
  EXPECT_FALSE(service->isCurrent(st));
  EXPECT_FALSE(async::waitFor(cache.read("acc-2")));
  // Takes the gate away so that the next request is answered at once.
  server.gate.reset();
  // In the new scope the store lookup is begun and kept.
  const auto now = load(true);
  EXPECT_TRUE(service->isCurrent(now));
  ASSERT_TRUE(now.storePrice);
  // The store route starts a price lookup along with the offer. For the current account its handle
  // is handed over alive.
  EXPECT_FALSE(now.storePrice->disposed());
}

TEST_F(OfferService, AUsedOfferShowsItsReturnWindowOrRechecks) {
  // Captured by reference below, so changing it changes the server's next answer.
  Json window{{"open", true}, {"exit", {{"cid", "de-1"}, {"country", "DE"}}}};
  server.answer = [&] {
    return NopayOffer::fromJson(Json{{"contract", "nopay-1"},
                                     {"eligible", false},
                                     {"reason", "used"},
                                     {"return_window", window}});
  };
  EXPECT_EQ(load().card, NopayCardState::returnWindow);
  // An open window without an exit offers nothing to return to, so the card is hidden.
  window = Json{{"open", true}};
  freshPrefs();
  load(true);
  std::optional<NopayOfferState> rechecked;
  // Set after the forced load, so it can hear just the recheck that the cached load below starts.
  service->onRecheck = [&](NopayOfferState st) { rechecked = std::move(st); };
  const int before = server.requests;
  EXPECT_EQ(load().card, NopayCardState::hidden);  // from the cache
  tolvan::testing::spinUntil([&] { return rechecked.has_value(); });
  // A hidden card from the cache costs exactly one request in the background, and its result
  // arrives through onRecheck, not through the load.
  EXPECT_EQ(server.requests, before + 1);
  ASSERT_TRUE(rechecked);
  EXPECT_TRUE(rechecked->offer);
}

TEST_F(OfferService, ExposureOnceADayAcrossRestarts) {
  server.answer = [] { return eligibleOffer(); };
  load();
  ASSERT_EQ(exposures(), 1);
  EXPECT_EQ(events[0].second["build"], 417);
  EXPECT_EQ(events[0].second["cached"], false);
  EXPECT_EQ(events[0].second["price_route"], "gateway");
  // The time of the last exposure lives in the preferences, so the new service still knows of it:
  // 86399 s later nothing is sent, and one second more makes a full day and a second event.
  makeService();  // a restart: same preferences
  time.wall = time.wall.addSecs(86399);
  load(true);
  EXPECT_EQ(exposures(), 1);
  time.wall = time.wall.addSecs(1);
  load(true);
  EXPECT_EQ(exposures(), 2);
  // A stamp written more than a day ahead of the clock does not silence it.
  auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
  // Written 3 days ahead, as a clock once set wrong would leave it. If it were believed, exposures
  // would stop until the clock caught up.
  async::waitFor(
      prefs->setInt(NopayOfferCache::kExposedKey, time.wall.addDays(3).toMSecsSinceEpoch()));
  load(true);
  EXPECT_EQ(exposures(), 3);
  // A refusal without an arm is no exposure.
  time.wall = time.wall.addDays(5);
  server.answer = []() -> NopayOffer { throw NopayError(NopayErrorCode::country); };
  load(true);
  EXPECT_EQ(exposures(), 3);
}

}  // namespace
}  // namespace tolvan::nopay
