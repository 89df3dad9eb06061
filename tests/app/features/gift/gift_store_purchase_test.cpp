// The gift purchase page's store route against the testbed backend and an
// in-memory store: how each attempt ends, which idempotency key it sends and
// whether its draft stays, the Google Play region and price checks, and a
// settled intent found paid.

#include <gtest/gtest.h>

#include <QTest>

#include "app/features/gift/gift_purchase_page.h"
#include "app/features/gift/gift_store_purchase.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/sys/store_facility.h"
#include "tests/app/services/support/commerce_fixture.h"
#include "tests/app/services/support/memory_gift_store.h"
#include "tests/app/widgets/manual_checkout_clock.h"
#include "tests/support/scoped_time_zone.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyPurch;
using Json = nlohmann::ordered_json;
using Stage = GiftPurchasePageState::Stage;

// Makes a loaded offer with the currency fixed to USD. The price text comes from the same number
// as rawPrice, so 4.99 reads "4.99 $". Without basePlan the base plan stays unset, as the App
// Store and one-time offers here have it.
services::StoreOffer offerOf(const QString& id, double price, sys::StoreKind kind,
                             std::optional<QString> basePlan = std::nullopt) {
  services::StoreOffer o;
  o.details.id = id;
  o.details.rawPrice = price;
  o.details.currencyCode = QStringLiteral("USD");
  o.details.kind = kind;
  o.price = QString::number(price) + QStringLiteral(" $");
  o.basePlanId = std::move(basePlan);
  return o;
}

// Gives each test fresh preferences, a fresh store facility and a fresh gift store, so a draft
// can't leak from one test into the next. The tests act as the store through `store`, read what
// the page sent from the backend's log and see its navigation in `ready`.
class GiftStorePurchase : public tolvan::testing::CommerceApi {
 protected:
  // The order counts: the base sets up the backend first, and the in-memory preferences are
  // installed before the shared instance is reset, so that the instance made next has the new
  // store under it.
  void SetUp() override {
    CommerceApi::SetUp();
    installGiftPageHooks();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    facility = std::make_shared<sys::MemoryStoreFacility>();
    sys::StoreFacility::setInstanceForTesting(facility);
    // Flattens an event to "name product reason detail", which lets a test compare whole events as
    // strings. A missing reason or detail becomes empty text, but its separating space stays. The
    // lambda holds `this`, so TearDown must put the ordinary recorder back before the fixture
    // goes.
    MyPurch::recordPurchase = [this](const services::StorePurchaseEvent& e) {
      purchaseEvents.push_back(e.name + " " + e.productId.toStdString() + " " +
                               e.reason.value_or("").toStdString() + " " +
                               e.detail.value_or("").toStdString());
    };
    clock = std::make_shared<tolvan::testing::ManualClock>();
    store.emplace();
  }
  // Takes the gift store away first, then replaces the hooks that point into this fixture, and
  // leaves the base's teardown for last, the reverse of SetUp.
  void TearDown() override {
    store.reset();
    MyPurch::recordPurchase = &services::recordStorePurchaseEvent;
    sys::StoreFacility::setInstanceForTesting(nullptr);
    SharedPreferences::resetInstance();
    CommerceApi::TearDown();
  }
  // The store route with App Store offers for 1, 3 and 12 months, and Google
  // Play's when `google`.
  static GiftPurchasePageState::Inputs storeInputs(bool google = false) {
    // Both stores' offers are filled in either case; only googleNative decides which set the page
    // uses. The catalog's figures differ from the offers on purpose to tell them apart: for 3
    // months the term holds 12.0 and 4.0, the store offers 4.99.
    GiftPurchasePageState::Inputs in;
    in.catalog.enabled = true;
    in.catalog.subscription.enabled = true;
    for (const int m : {1, 3, 12}) {
      in.catalog.terms.push_back({m, 4.0 * m, "USD", 4.0});
      in.appleOffers[m] = offerOf(giftStoreProductId(m), 4.99, sys::StoreKind::appStore);
      in.appleSubscriptionOffers[m] =
          offerOf(giftSubscriptionStoreProductId(m), 4.99, sys::StoreKind::appStore);
      in.googleOffers[m] = offerOf(giftStoreProductId(m), 4.99, sys::StoreKind::googlePlay);
      // Only the single month is spelled without the plural: 1 gives "gift-1month" and 3 gives
      // "gift-3months", the base plan that the Google test expects back in the backend's intent.
      const QString term = m == 1 ? QStringLiteral("1month") : QString::number(m) + "months";
      in.googleSubscriptionOffers[m] = offerOf(giftSubscriptionStoreProductId(m), 4.99,
                                               sys::StoreKind::googlePlay, "gift-" + term);
    }
    in.checkout = {CheckoutRoute::store, false, CheckoutReason::store};
    in.googleNative = google;
    return in;
  }
  // Starts a page that already has its texts and can be paid at once. `message` is read at this
  // call, so changing it affects pages made afterwards and not those already open.
  std::unique_ptr<GiftPurchasePageState> page(GiftPurchasePageState::Inputs in) {
    auto p = std::make_unique<GiftPurchasePageState>();
    GiftPurchasePageState::Ports ports;
    ports.clock = clock;
    ports.languageCode = QStringLiteral("en");
    // A call here fails the test but still returns an outcome, so the page's coroutine can finish
    // instead of hanging the wait.
    ports.openPayment = [](QString) -> async::Task<CheckoutOutcome> {
      ADD_FAILURE() << "the store route opens no checkout page";
      co_return CheckoutOutcome::failed;
    };
    // Keeps justPaid next to the gift, because a test has to tell a fresh payment from a gift that
    // is merely opened.
    ports.openReady = [this](Gift g, bool justPaid) { ready.emplace_back(g, justPaid); };
    ports.leave = [this] { ++left; };
    p->start(std::move(in), std::move(ports));
    p->setTexts(QStringLiteral("Ana"), message, QStringLiteral("Bo"));
    return p;
  }
  // Pays: the attempt has ended or handed the store its buy.
  static void pay(GiftPurchasePageState& p) { waitFor(p.pay()); }
  // The parsed bodies of the intent requests since the log was last cleared, oldest first.
  // Matching "/intent" anywhere in the path covers both stores' routes, so a size of 1 also proves
  // that no other store was asked.
  static std::vector<Json> intents() {
    std::vector<Json> out;
    for (const auto& e : backend_->log()) {
      const std::string path = e["path"];
      if (e["method"] == "POST" && path.find("/intent") != std::string::npos)
        out.push_back(Json::parse(e["body"].get<std::string>()));
    }
    return out;
  }
  // Returns an empty string when no intent was sent, so a test that compares keys should first
  // make sure that the key isn't empty: two missing keys would compare equal.
  static std::string lastIntentKey() {
    const auto all = intents();
    return all.empty() ? std::string() : all.back()["idempotency_key"].get<std::string>();
  }
  // Looks the draft up under the account of this moment, as the stored key is made from the prefix
  // and the account scope. It needs an account, since the scope is dereferenced without a check.
  static std::optional<QString> draft(const char* prefix) {
    SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
    return prefs->getString(giftDraftKey(prefix, *services::MyAPI::captureAccountRequestScope()));
  }
  // Counts requests for this one gift. The path is compared whole, so asking for gift 1 doesn't
  // count /gifts/12 or the list at /gifts.
  static int checks(std::int64_t id) {
    int n = 0;
    for (const auto& e : backend_->log())
      n += e["method"] == "GET" && e["path"] == "/gifts/" + std::to_string(id);
    return n;
  }

  std::shared_ptr<sys::MemoryStoreFacility> facility;
  std::shared_ptr<tolvan::testing::ManualClock> clock;
  // Optional so that a test can take the store away in mid-run and see the page without one.
  std::optional<tolvan::testing::MemoryGiftStore> store;
  std::vector<std::pair<Gift, bool>> ready;
  std::vector<std::string> purchaseEvents;
  QString message = QStringLiteral("Hi");
  int left = 0;
};

// Each case bends the inputs or the backend in setUp, pays, and then lets `answer` play the store.
// A case without an answer has to end before the store is asked. The three expected columns belong
// together: an attempt that ended before or by a cancel is back on the form, one with an accepted
// intent waits, and the draft goes only after a success or a cancel.
TEST_F(GiftStorePurchase, HowAnAppStoreAttemptEndsAndWhetherItsDraftStays) {
  const struct {
    const char* name;
    std::function<void(GiftPurchasePageState::Inputs&)> setUp;  // before the page
    std::function<void(tolvan::testing::MemoryGiftStore&)> answer;      // the store's, when it was asked
    QString error;
    Stage stage;
    bool draftKept;
  } cases[] = {
      {"the backend refuses the intent",
       [](auto&) {
         // The error code from the body decides the message: the page shows it with "gift_err_" in
         // front, and the server's own "no" isn't shown.
         backend_->fault({{"route", "POST /gifts/apple/intent"}, {"status", 400},
                          {"body", {{"message", "no"}, {"error_code", "gift_term_unsupported"}}}});
       },
       nullptr, "gift_err_gift_term_unsupported", Stage::form, true},
      {"the intent is for another product",
       [](auto& in) { in.appleOffers[3].details.id = QStringLiteral("app.tolvanvpn.other"); },
       nullptr, "store_offer_changed", Stage::form, true},
      {"the store fails", nullptr, [](auto& s) { s.fail(QStringLiteral("The store said no")); },
       "The store said no", Stage::waiting, true},
      {"the store completes without success", nullptr, [](auto& s) { s.complete(false); },
       "store_activation_pending", Stage::waiting, true},
      {"the store completes", nullptr, [](auto& s) { s.complete(true); }, "", Stage::waiting, false},
      {"the store reports a cancel", nullptr, [](auto& s) { s.cancel(); }, "", Stage::form, false},
      {"a cancel, then the late completion", nullptr,
       [](auto& s) {
         // Alone, complete(false) ends in store_activation_pending and a waiting page, as the case
         // above shows. After a cancel it must change nothing, because the cancel has already
         // ended the attempt.
         s.cancel();
         s.complete(false);
       },
       "", Stage::form, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are shared by the cases. A fault left over would refuse the next intent, and an
    // old log or buy would break the exact counts below.
    backend_->clearFaults();
    backend_->clearLog();
    store->buys.clear();
    auto in = storeInputs();
    if (c.setUp) c.setUp(in);
    auto p = page(std::move(in));
    ASSERT_TRUE(p->native());
    EXPECT_EQ(p->storeName(), "App Store");
    pay(*p);
    ASSERT_EQ(intents().size(), 1u);
    // The region belongs to Google Play alone; an App Store intent goes out without the field.
    EXPECT_FALSE(intents()[0].contains("store_region"));
    if (c.answer) {
      // Stops the case here if no buy arrived, since last() below needs one. The page's error is
      // printed because it usually says why.
      ASSERT_EQ(store->buys.size(), 1u) << p->error().toStdString();
      const auto& buy = store->last();
      EXPECT_EQ(buy.kind, MyPurch::GiftBuy::Kind::appleOnce);
      // No term was selected, so this also fixes 3 months as the page's initial choice.
      EXPECT_EQ(buy.offer.id(), giftStoreProductId(3));
      EXPECT_EQ(buy.intent.storeAccountToken, "0f8fad5b-d9cb-469f-a165-70867728950e");
      EXPECT_FALSE(buy.intent.invoiceId.isEmpty());
      EXPECT_FALSE(buy.clientId.isEmpty());
      EXPECT_EQ(p->stage(), Stage::waiting) << "an accepted intent waits";
      c.answer(*store);
    } else {
      EXPECT_TRUE(store->buys.empty());
    }
    EXPECT_EQ(p->error(), c.error);
    EXPECT_EQ(p->stage(), c.stage);
    EXPECT_FALSE(p->busy());
    // A created gift and the waiting stage go together: a refused intent never made one, and a
    // cancel drops it again.
    EXPECT_EQ(p->created().has_value(), c.stage == Stage::waiting);
    // The draft is removed in the background, so its absence has to be waited for. For a kept
    // draft the condition can hold at the first look.
    ASSERT_TRUE(QTest::qWaitFor([&] { return draft(gift_drafts::kApple).has_value() == c.draftKept; },
                                10'000));
    // The clock is moved by hand, so a pending timer is the visible sign that the page will ask
    // again whether the gift was paid.
    if (c.stage == Stage::waiting && c.error.isEmpty()) {
      EXPECT_GT(clock->pending(), 0u) << "a completed purchase is watched";
    }
    // Here the page has a gift whose payment is unclear, so it asks the backend about it. The
    // count must be exactly 1, which a page that keeps polling would soon pass.
    if (!c.error.isEmpty() && c.stage == Stage::waiting) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return checks(p->created()->giftId) == 1; }, 30'000))
          << "a failure checks the gift once";
    }
    // Leave no draft behind for the next case.
    SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
    // A kept draft would give the next case the same idempotency key, and the backend would then
    // answer with this case's gift instead of a new one.
    waitFor(prefs->remove(giftDraftKey(gift_drafts::kApple, *services::MyAPI::captureAccountRequestScope())));
  }
}

// Follows one key through its life. Each page here is a new object with no memory of the others,
// so an equal key can only have come from the stored draft. That matters for money: a retry with a
// new key would create a second gift, while an edited form with the old key would get the old gift
// back.
TEST_F(GiftStorePurchase, TheSameFormAfterAFailureSendsTheSameKeyAndAChangeANewOne) {
  auto first = page(storeInputs());
  pay(*first);
  const std::string key = lastIntentKey();
  ASSERT_FALSE(key.empty());
  // A failure keeps the draft, which is what lets the next page find the key.
  store->fail(QStringLiteral("no"));
  const std::int64_t gift = first->created()->giftId;

  auto again = page(storeInputs());
  pay(*again);
  EXPECT_EQ(lastIntentKey(), key) << "same form, same account";
  EXPECT_EQ(again->created()->giftId, gift) << "the backend answers the same intent";

  // Changes one field of the purchase, so its fingerprint no longer equals the payload in the
  // stored draft and the old key isn't reused.
  message = QStringLiteral("Hello");
  auto changed = page(storeInputs());
  pay(*changed);
  const std::string other = lastIntentKey();
  EXPECT_NE(other, key) << "a changed message";
  EXPECT_NE(changed->created()->giftId, gift);

  // A purchase removes the draft: the same form then gets a new key.
  store->complete(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !draft(gift_drafts::kApple); }, 10'000));
  auto afterPurchase = page(storeInputs());
  pay(*afterPurchase);
  EXPECT_NE(lastIntentKey(), other);
  const std::string beforeCancel = lastIntentKey();
  // The cancel brings this same page back to its form, so it can pay once more without being
  // rebuilt. The new key then shows that the page doesn't hold on to the old one itself.
  store->cancel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !draft(gift_drafts::kApple); }, 10'000));
  pay(*afterPurchase);
  EXPECT_NE(lastIntentKey(), beforeCancel) << "after a cancel";
}

// Pins the exact text of the draft's name, digest and payload. They are compared with what an
// earlier run stored, so any change in spelling, order or escaping would make existing drafts
// unfindable and turn a retry into a new purchase.
TEST_F(GiftStorePurchase, TheDraftNamesTheAccountAndDigestsThePurchase) {
  const test::ScopedTimeZone zone("Etc/GMT-3");  // three hours east of UTC
  // Without an owner the name is built from the account revision, here "opaque-session:7". Once an
  // owner is set, the name depends on the owner only and the revision 7 no longer appears, so the
  // draft outlives a change of revision.
  services::AccountRequestScope opaque;
  opaque.expectedAccountRevision = 7;
  EXPECT_EQ(giftDraftKey(gift_drafts::kGoogle, opaque),
            "gift_google_draft_" + giftSha256(QStringLiteral("opaque-session:7")).toStdString());
  opaque.owner = QStringLiteral("user-9");
  EXPECT_EQ(giftDraftKey(gift_drafts::kApple, opaque),
            "gift_apple_draft_" + giftSha256(QStringLiteral("user-9")).toStdString());
  // The well-known SHA-256 of "abc", in lower-case hex. It checks the digest by itself, which the
  // two names above can't do because they use the same function on both sides.
  EXPECT_EQ(giftSha256(QStringLiteral("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  GiftForm f;
  f.termMonths = 3;
  // The spaces around the name and the address must be gone in the fingerprint, or a stray blank
  // would count as another purchase. The quotes below have to come out escaped, and the empty
  // language as "en".
  f.recipientName = QStringLiteral(" Ana ");
  f.message = QStringLiteral("Hi \"you\"");
  f.senderName = QStringLiteral("Bö");
  f.lang = QString();
  f.email = QStringLiteral(" ana@mail.example ");
  // Nine o'clock local time, three hours east of UTC, has to appear as 06:00Z. The fingerprint
  // thus doesn't change when the device's time zone does.
  f.sendAt = QDateTime(QDate(2027, 3, 1), QTime(9, 0), Qt::LocalTime);
  f.copyToMe = true;
  EXPECT_EQ(giftPurchaseFingerprint(f, true, true),
            QStringLiteral("[3,\"Ana\",\"Hi \\\"you\\\"\",\"Bö\",\"en\",\"jelly\",\"ana@mail.example\","
                           "\"2027-03-01T06:00:00.000Z\",\"copy_to_me\",\"subscription\"]"));
  // The form still holds an address, a date and copyToMe, yet with both flags off the first two
  // become null and the two trailing markers disappear. Details that don't take part in this
  // purchase therefore can't change its key.
  EXPECT_EQ(giftPurchaseFingerprint(f, false, false),
            QStringLiteral("[3,\"Ana\",\"Hi \\\"you\\\"\",\"Bö\",\"en\",\"jelly\",null,null]"));

  // A stored draft yields its key only if it is a JSON object whose payload equals the asked one
  // and whose key is a string. Anything else, such as the number 7 as key, counts as no draft and
  // doesn't raise an error.
  const struct {
    std::optional<QString> stored;
    std::optional<QString> key;
  } drafts[] = {
      {std::nullopt, std::nullopt},
      {QStringLiteral("not json"), std::nullopt},
      {QStringLiteral("[1]"), std::nullopt},
      {QStringLiteral(R"({"payload":"other","key":"k"})"), std::nullopt},
      {QStringLiteral(R"({"payload":"d","key":7})"), std::nullopt},
      {QStringLiteral(R"({"payload":"d","key":"k"})"), QStringLiteral("k")},
  };
  for (const auto& d : drafts) EXPECT_EQ(giftDraftKeyFor(d.stored, QStringLiteral("d")), d.key);
}

// The region is tidied before it is sent: " de " becomes "DE", while "DEU" counts as no region at
// all. A one-time purchase needs a region and stops before the intent without one; a subscription
// goes ahead and leaves the field out. Only after the intent is the backend's quote compared with
// the loaded price, so the price mismatch is the one failure here that has sent a request.
TEST_F(GiftStorePurchase, GooglePlayReadsTheRegionAndChecksTheQuote) {
  const struct {
    const char* name;
    bool subscription;
    QString country;
    double price;  // of the loaded offer; the backend quotes 4.99 USD
    std::optional<std::string> sentRegion;  // none: no intent asked; "": none sent
    QString error;
    bool bought;
  } cases[] = {
      {"one-time, a known country", false, " de ", 4.99, "DE", "", true},
      {"one-time, no country", false, "", 4.99, std::nullopt, "store_offer_changed", false},
      {"one-time, a malformed country", false, "DEU", 4.99, std::nullopt, "store_offer_changed", false},
      {"one-time, another price", false, "DE", 5.99, "DE", "gift_store_price_mismatch", false},
      {"subscription, no country", true, "", 4.99, "", "", true},
      {"subscription, a known country", true, "fr", 4.99, "FR", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clearLog();
    store->buys.clear();
    purchaseEvents.clear();
    facility->country = c.country;
    auto in = storeInputs(true);
    // Only the one-time offer for 3 months is changed, the one the page buys by default. With 5.99
    // loaded against a quote of 4.99 the two disagree.
    in.googleOffers[3].details.rawPrice = c.price;
    auto p = page(std::move(in));
    EXPECT_EQ(p->storeName(), "Google Play");
    p->selectBilling(c.subscription);
    ASSERT_EQ(p->bySubscription(), c.subscription);
    pay(*p);
    const auto sent = intents();
    // ASSERT, because the lines below read sent[0], which doesn't exist when no intent was asked.
    ASSERT_EQ(sent.size(), c.sentRegion ? 1u : 0u);
    if (c.sentRegion && c.sentRegion->empty()) { EXPECT_FALSE(sent[0].contains("store_region")); }
    if (c.sentRegion && !c.sentRegion->empty()) { EXPECT_EQ(sent[0]["store_region"], *c.sentRegion); }
    // The billing field marks a subscription; a one-time intent must not carry it at all.
    if (c.sentRegion) { EXPECT_EQ(sent[0].contains("billing"), c.subscription); }
    EXPECT_EQ(p->error(), c.error);
    EXPECT_FALSE(p->busy());
    ASSERT_EQ(store->buys.size(), c.bought ? 1u : 0u);
    if (c.bought) {
      const auto& buy = store->last();
      EXPECT_EQ(buy.kind, c.subscription ? MyPurch::GiftBuy::Kind::googleSubscription
                                         : MyPurch::GiftBuy::Kind::googleOnce);
      if (c.subscription) { EXPECT_EQ(buy.intent.basePlanId, "gift-3months"); }
      // Micros are millionths of the currency unit, so 4.99 has to arrive as the whole number
      // 4990000. A rounding slip in the conversion from a double would show here.
      if (!c.subscription) { EXPECT_TRUE(buy.quote.contains("\"amount_micros\":4990000")); }
      EXPECT_EQ(p->stage(), Stage::waiting);
    }
    // True only for the price mismatch. The accepted intent is given up along with its draft, so
    // another try asks for a new intent and a new quote instead of meeting the same mismatch
    // again.
    if (c.sentRegion && !c.bought) {
      EXPECT_EQ(p->stage(), Stage::form) << "a price mismatch returns to the form";
      EXPECT_FALSE(p->created());
      // Comparing the whole list also proves that the failure is recorded once and that no other
      // event came with it.
      EXPECT_EQ(purchaseEvents,
                std::vector<std::string>{"store_purchase_failed " + giftStoreProductId(3).toStdString() +
                                         " offer_changed gift_quote_mismatch"});
      ASSERT_TRUE(QTest::qWaitFor([&] { return !draft(gift_drafts::kGoogle); }, 10'000));
    }
  }
  // The store's own word that the offer changed ends the one-time buy the same way.
  facility->country = QStringLiteral("DE");
  store->buys.clear();
  auto p = page(storeInputs(true));
  pay(*p);
  ASSERT_EQ(store->buys.size(), 1u);
  // Fails with the translated text, the same words the page itself would show for a changed offer.
  // The page has to recognise them and answer with gift_store_price_mismatch and the form, not
  // with a waiting stage.
  store->fail(app::tr(QStringLiteral("store_offer_changed")));
  EXPECT_EQ(p->stage(), Stage::form);
  EXPECT_EQ(p->error(), "gift_store_price_mismatch");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !draft(gift_drafts::kGoogle); }, 10'000));
}

// Covers a payment that went through although the store reported a failure. The second attempt
// sends the kept key, the backend answers with the same gift, by now paid, and the page opens it
// without asking the store.
TEST_F(GiftStorePurchase, ASettledIntentOpensTheReadyPageAndDropsItsDraft) {
  auto first = page(storeInputs());
  pay(*first);
  store->fail(QStringLiteral("no"));
  const std::int64_t gift = first->created()->giftId;
  // Marks the gift as paid in the testbed behind the page's back, as if the store's money had
  // arrived late.
  backend_->call("POST", "/_testbed/gifts/pay", {{"id", gift}});

  store->buys.clear();
  auto again = page(storeInputs());
  // Detached because the thing to wait for is the ready page, not the end of the attempt.
  async::detach(again->pay());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.size() == 1; }, 30'000));
  EXPECT_TRUE(store->buys.empty()) << "nothing is bought twice";
  EXPECT_EQ(ready[0].first.id, gift);
  // The payment counts as just made, although this attempt didn't make it.
  EXPECT_TRUE(ready[0].second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !draft(gift_drafts::kApple); }, 10'000));
}

TEST_F(GiftStorePurchase, WithoutAStoreTheBuyFailsAsAChangedOffer) {
  store.reset();  // this platform's MyPurch: no store sells gifts
  auto p = page(storeInputs());
  async::detach(p->pay());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p->error().isEmpty(); }, 30'000));
  EXPECT_EQ(p->error(), "store_offer_changed");
  // The same error text left the page on its form when the product differed. Here the intent had
  // been accepted and a gift exists, so the page waits and checks that gift.
  EXPECT_EQ(p->stage(), Stage::waiting);
  ASSERT_TRUE(QTest::qWaitFor([&] { return checks(p->created()->giftId) == 1; }, 30'000));
  EXPECT_TRUE(draft(gift_drafts::kApple)) << "a failure keeps the key for a retry";

  // The store route is never taken on the gateway decision or without offers.
  auto gateway = storeInputs();
  // Two separate conditions for the store route: the first page has every offer but another
  // decision, the second has the decision but no one-time App Store offers. Its subscription
  // offers are still there and aren't enough.
  gateway.checkout = {CheckoutRoute::gateway, false, CheckoutReason::storeless};
  EXPECT_FALSE(page(std::move(gateway))->native());
  auto none = storeInputs();
  none.appleOffers.clear();
  EXPECT_FALSE(page(std::move(none))->native());
}

}  // namespace
}  // namespace tolvan::app
