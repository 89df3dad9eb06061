// The gift records' lenient readers, the code's shape, and the strict store
// intents and quote.

#include <gtest/gtest.h>

#include "app/features/gift/gift_card_strings.h"
#include "app/features/gift/gift_records.h"
#include "app/features/gift/gift_store_intents.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using models::JsonFormatError;

// Feeds small JSON values to the gift records and checks what they make of them. Gift and GiftCard
// put a default or an empty value in place of a member they cannot use, GiftCatalog does so for
// values but throws when a list has the wrong shape, and the store intents and the Google quote
// throw JsonFormatError. The strict tests start from a full record made by appleIntent() or
// quote() and alter it from there, so that a refusal points at the altered member. The last test
// loads card texts by language and needs no record.
TEST(GiftRecords, GiftReadsEveryMemberByItsRule) {
  struct Case {
    const char* name;
    Json in;
    std::function<void(const Gift&)> check;
  } cases[] = {
      {"gift_id only when id is absent or null", {{"id", nullptr}, {"gift_id", "42"}},
       [](const Gift& g) { EXPECT_EQ(g.id, 42); }},
      {"id 0 wins over gift_id", {{"id", 0}, {"gift_id", 42}},
       [](const Gift& g) { EXPECT_EQ(g.id, 0); }},
      {"a real term is no whole number", {{"term_months", 3.0}},
       [](const Gift& g) { EXPECT_EQ(g.termMonths, 0); }},
      {"a text term is", {{"term_months", "12"}}, [](const Gift& g) { EXPECT_EQ(g.termMonths, 12); }},
      {"empty lang and capital design", {{"lang", ""}, {"design", "Jelly"}},
       [](const Gift& g) {
         EXPECT_EQ(g.lang, "en");
         EXPECT_EQ(g.design, "jelly");
       }},
      {"known design kept", {{"design", "winter"}}, [](const Gift& g) { EXPECT_EQ(g.design, "winter"); }},
      {"text true is no flag", {{"refundable", "true"}},
       [](const Gift& g) { EXPECT_FALSE(g.refundable); }},
      {"blank share texts dropped", {{"share_text", {{"en", "  "}, {"de", " Hallo "}}}},
       [](const Gift& g) {
         // Texts are trimmed first: two spaces become nothing and the en entry goes, while Hallo
         // loses its outer spaces.
         EXPECT_EQ(g.shareText, (std::map<QString, QString>{{"de", "Hallo"}}));
       }},
      {"recurring without provider is none",
       {{"recurring", {{"provider", ""}, {"status", "active"}}}},
       [](const Gift& g) { EXPECT_FALSE(g.recurring); }},
      {"store-managed recurring",
       {{"recurring", {{"provider", "apple"}, {"status", "active"}, {"periods_paid", "2"},
                       {"manage_url", "https://apps.example/manage"}}}},
       [](const Gift& g) {
         // ASSERT leaves just this lambda, which has to return void for it; the loop then goes on
         // to the next row.
         ASSERT_TRUE(g.recurring);
         EXPECT_TRUE(g.recurring->storeManaged());
         EXPECT_EQ(g.recurring->periodsPaid, 2);
       }},
      {"paid without a code is not shareable", {{"status", "paid"}, {"code", ""}},
       [](const Gift& g) { EXPECT_FALSE(g.isShareable()); }},
      {"delivery only as an object", {{"delivery", "soon"}},
       [](const Gift& g) { EXPECT_FALSE(g.delivery); }},
      {"numbers as text, a bad date none",
       {{"code", 5}, {"paid_at", "yesterday"}, {"created_at", "2026-01-02T03:04:05Z"}},
       [](const Gift& g) {
         EXPECT_EQ(g.code, "5");
         EXPECT_FALSE(g.paidAt);
         ASSERT_TRUE(g.createdAt);
         EXPECT_FALSE(g.createdAt->isUtc()) << "dates are held in local time";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Gift::fromJson(c.in));
  }
  const Gift empty = Gift::fromJson(Json::object());
  EXPECT_EQ(empty.status, "");
  EXPECT_EQ(empty.billing, "once");
}

TEST(GiftRecords, CardKeepsAbsentVerdictsApart) {
  const GiftCard bare = GiftCard::fromJson(Json::object());
  EXPECT_TRUE(bare.available());
  // EXPECT_FALSE on an optional asks whether it is empty, so this says no verdict was given.
  EXPECT_FALSE(bare.canActivate);
  EXPECT_FALSE(bare.reason);
  const GiftCard preview =
      GiftCard::fromJson({{"can_activate", "yes"}, {"reason", nullptr}, {"own_gift", true}});
  // Comparing with false needs a value to be there: the text yes is no boolean, so it reads as a
  // verdict of false, not as a missing one.
  EXPECT_EQ(preview.canActivate, false);
  EXPECT_FALSE(preview.reason);
  EXPECT_TRUE(preview.ownGift);
}

TEST(GiftRecords, CatalogueLimitsTermsAndStoreProducts) {
  const GiftCatalog c = GiftCatalog::fromJson(
      {{"max_name", 0},
       {"terms", {{{"term_months", 0}}, {{"term_months", 3}, {"price", "12.5"}}, 7}},
       {"methods", {"stripe_card", 5}},
       {"native_apple",
        {{"enabled", true},
         {"products", {{"1", "app.tolvanvpn.gift.1month.q1"}, {"3", "something.else"}}}}},
       {"native_google",
        {{"enabled", false}, {"products", {{"1", "app.tolvanvpn.gift.1month.q1"}}}}},
       {"subscription",
        {{"enabled", true},
         {"native_apple",
          {{"enabled", true},
           {"products", {{"01", "app.tolvanvpn.gift.sub.1month"}, {"x", "y"}}}}}}}});
  // 0 is no usable limit, so the default of 40 applies; max_message is absent and gets 300.
  EXPECT_EQ(c.maxName, 40);
  EXPECT_EQ(c.maxMessage, 300);
  // Of the three entries, term 0 and the bare 7 are dropped without an error, which leaves the
  // three-month term with its price read from text.
  ASSERT_EQ(c.terms.size(), 1u);
  EXPECT_DOUBLE_EQ(c.terms[0].price, 12.5);
  EXPECT_EQ(c.terms[0].currency, "USD");
  EXPECT_EQ(c.methods, (std::vector<QString>{"stripe_card", "5"}));
  // Products count one by one: something.else is no gift product, so key 3 goes while key 1 stays.
  EXPECT_EQ(c.nativeApple, (GiftStoreProducts{{1, "app.tolvanvpn.gift.1month.q1"}}));
  // The product is the one accepted for Apple above, but this store's enabled flag is false, so
  // the map stays empty.
  EXPECT_TRUE(c.nativeGoogle.empty());
  EXPECT_TRUE(c.subscription.enabled);
  // Keys are read as numbers, so 01 becomes 1, and the pair of x and y is dropped.
  EXPECT_EQ(c.subscription.nativeApple, (GiftStoreProducts{{1, "app.tolvanvpn.gift.sub.1month"}}));

  // A list of the wrong type is an error even where a bad entry inside a list is just skipped:
  // text for terms, a number for methods, an object for the subscription's methods.
  for (const Json& bad : {Json{{"terms", "3"}}, Json{{"methods", 1}},
                          Json{{"subscription", {{"enabled", true}, {"methods", {{"a", 1}}}}}}})
    EXPECT_THROW(GiftCatalog::fromJson(bad), JsonFormatError) << bad.dump();
  EXPECT_NO_THROW(GiftCatalog::fromJson({{"terms", nullptr}, {"methods", nullptr}}));
}

TEST(GiftRecords, CodesNormaliseAndFormat) {
  struct Case {
    std::optional<QString> in;
    std::optional<QString> normal;
  } cases[] = {
      {QStringLiteral("abcd-efgh ijkl_mnop"), QStringLiteral("ABCDEFGHIJKLMNOP")},
      {QStringLiteral("ABCD\u2013EFGH\u2014IJKL.MNOP"), QStringLiteral("ABCDEFGHIJKLMNOP")},
      {QStringLiteral("ABCDEFGHIJKLMNO"), std::nullopt},
      {QStringLiteral("ABCDEFGHIJKLMNOPQ"), std::nullopt},
      {QStringLiteral("abcd-efgh-ijkl-mnop-q"), std::nullopt},
      {QStringLiteral("ABCDEFGHIJKLMNÖP"), std::nullopt},
      {QStringLiteral("A/../B"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Case, spaces, hyphens, dashes, underscores and dots do not count, and sixteen characters must
  // remain: 15 or 17 are refused, and so is a row of sixteen with one Ö among them. value_or keeps
  // the failure text printable for the row without input.
  for (const auto& c : cases) EXPECT_EQ(GiftCode::normalize(c.in), c.normal) << c.in.value_or("-").toStdString();
  EXPECT_EQ(GiftCode::format(QStringLiteral("abcdefghijklmnop")), "ABCD-EFGH-IJKL-MNOP");
  // format() neither checks nor cleans: it cuts the text in fours, so abc-de becomes ABC- and DE,
  // and the joining hyphen makes two.
  EXPECT_EQ(GiftCode::format(QStringLiteral("abc-de")), "ABC--DE");
}

TEST(GiftRecords, StoreProductsAndRunningSubscriptions) {
  EXPECT_TRUE(isGiftStoreProduct(QStringLiteral("app.tolvanvpn.gift.3months.q1")));
  EXPECT_FALSE(isGiftStoreProduct(QStringLiteral("app.tolvanvpn.gift.sub.3months")));
  EXPECT_TRUE(isGiftSubscriptionStoreProduct(QStringLiteral("app.tolvanvpn.gift.sub.12months")));
  const std::vector<Gift> gifts{
      Gift::fromJson({{"recurring", {{"provider", "apple"}, {"status", "ended"}}}}),
      Gift::fromJson({{"recurring", {{"provider", "googleplay"}, {"status", "active"}}}})};
  EXPECT_FALSE(giftStoreSubscriptionTaken(gifts, QStringLiteral("apple")));
  EXPECT_TRUE(giftStoreSubscriptionTaken(gifts, QStringLiteral("googleplay")));
}

// A record the Apple reader takes. Its ids come both as numbers and as text, the token is in
// capitals, and the product id is free text, so the Google tests must set their own before use.
Json appleIntent() {
  return {{"purpose", "gift"},
          {"gift_id", 9},
          {"invoice_id", "17"},
          {"product_id", "anything"},
          {"store_account_token", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
          {"status", "pending_payment"},
          {"service_id", 0}};
}

// A quote whose parts agree: the product names the same three months as term_months, the digest
// has the 64 characters of a SHA-256 in hex, and the expiry lies exactly 15 minutes after the
// observation, the longest span the reader takes.
Json quote() {
  return {{"version", 2},
          {"quantity", 1},
          {"product_id", "app.tolvanvpn.gift.3months.q1"},
          {"term_months", 3},
          {"price_basis", "PLAY_OFFER_LISTING"},
          {"amount_micros", 990000},
          {"currency", "EUR"},
          {"region", "DE"},
          {"observed_at", "2026-12-17T10:00:00Z"},
          {"expires_at", "2026-12-17T10:15:00Z"},
          {"source_sha256", std::string(64, 'c')}};
}

TEST(GiftStoreIntents, StrictChecksRefuseWhatIsNotExactlyRight) {
  // Takes the record by value, so the caller's copy stays whole. A discarded value stands for
  // removal, since null would be a value of its own.
  const auto with = [](Json base, const char* key, Json value) {
    if (value.is_discarded())
      base.erase(key);
    else
      base[key] = std::move(value);
    return base;
  };
  const Json gone = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    std::function<void()> read;
    bool accepted;
  } cases[] = {
      {"apple as sent", [&] { GiftAppleIntent::fromJson(appleIntent()); }, true},
      {"apple without service", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "service_id", gone)); }, false},
      {"apple service text 0", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "service_id", "0")); }, true},
      {"invoice 0", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "invoice_id", "0")); }, false},
      {"invoice abc", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "invoice_id", "abc")); }, false},
      {"invoice number", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "invoice_id", 17)); }, true},
      {"token without dashes",
       [&] { GiftAppleIntent::fromJson(with(appleIntent(), "store_account_token", "0f8fad5bd9cb469fa16570867728950e")); },
       false},
      {"other purpose", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "purpose", "order")); }, false},
      {"unknown status", [&] { GiftAppleIntent::fromJson(with(appleIntent(), "status", "refunded")); }, false},
      {"quote as sent", [&] { GiftGoogleQuote::fromJson(quote()); }, true},
      {"micros as text", [&] { GiftGoogleQuote::fromJson(with(quote(), "amount_micros", "990000")); }, false},
      {"quote 15 min 1 s", [&] { GiftGoogleQuote::fromJson(with(quote(), "expires_at", "2026-12-17T10:15:01Z")); }, false},
      {"local observed", [&] { GiftGoogleQuote::fromJson(with(quote(), "observed_at", "2026-12-17T10:00:00")); }, false},
      {"product of another term",
       [&] { GiftGoogleQuote::fromJson(with(quote(), "product_id", "app.tolvanvpn.gift.1month.q1")); }, false},
      {"region lower case", [&] { GiftGoogleQuote::fromJson(with(quote(), "region", "de")); }, false},
      {"subscription without service",
       [&] {
         // Unlike the Apple intent, a subscription may lack service_id, but it needs a base plan,
         // as the next row shows.
         Json s = with(appleIntent(), "service_id", gone);
         s["product_id"] = "app.tolvanvpn.gift.sub.1month";
         s["base_plan_id"] = "monthly";
         GiftGoogleSubscriptionIntent::fromJson(s);
       },
       true},
      {"subscription without base plan",
       [&] {
         Json s = appleIntent();
         s["product_id"] = "app.tolvanvpn.gift.sub.1month";
         GiftGoogleSubscriptionIntent::fromJson(s);
       },
       false},
  };
  // An invoice id may be a number or digits in text, so 17 passes both ways and 0 fails, but
  // amount_micros must be a number. Times need their zone, and 10:15:01 is one second past the 15
  // minutes allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted)
      EXPECT_NO_THROW(c.read());
    else
      EXPECT_THROW(c.read(), JsonFormatError);
  }

  Json google = appleIntent();
  google["product_id"] = "app.tolvanvpn.gift.3months.q1";
  try {
    GiftGoogleIntent::fromJson(google);
    ADD_FAILURE() << "a Google intent needs its quote";
  } catch (const JsonFormatError& e) {
    EXPECT_STREQ(e.what(), "Missing Google gift quote");
  }
  google["quote"] = quote();
  EXPECT_EQ(GiftGoogleIntent::fromJson(google).quote.amountMicros, 990000);
  google["product_id"] = "app.tolvanvpn.gift.1month.q1";
  EXPECT_THROW(GiftGoogleIntent::fromJson(google), JsonFormatError)
      << "the product must be the quote's";
}

TEST(GiftStoreIntents, QuoteAdmitsOnlyTheOfferItPrices) {
  const GiftGoogleQuote q = GiftGoogleQuote::fromJson(quote());
  services::StoreOffer offer;
  offer.details.id = QStringLiteral("app.tolvanvpn.gift.3months.q1");
  offer.details.kind = sys::StoreKind::googlePlay;
  std::optional<GiftPlayOneTimeOffer> listed = GiftPlayOneTimeOffer{990000, "EUR"};
  const DateTime observed = *DateTime::parse("2026-12-17T10:00:00Z");
  const DateTime expires = *DateTime::parse("2026-12-17T10:15:00Z");
  EXPECT_TRUE(q.admits(offer, listed, QStringLiteral("DE"), observed));
  // The expiry instant is already too late: at 10:00:00 the quote holds, at 10:15:00 it no longer
  // does.
  EXPECT_FALSE(q.admits(offer, listed, QStringLiteral("DE"), expires));
  EXPECT_FALSE(q.admits(offer, listed, QStringLiteral("FR"), observed));
  EXPECT_FALSE(q.admits(offer, GiftPlayOneTimeOffer{990001, "EUR"}, QStringLiteral("DE"), observed));
  EXPECT_FALSE(q.admits(offer, GiftPlayOneTimeOffer{990000, "USD"}, QStringLiteral("DE"), observed));
  EXPECT_FALSE(q.admits(offer, std::nullopt, QStringLiteral("DE"), observed));
  auto other = offer;
  other.trial = true;
  EXPECT_FALSE(q.admits(other, listed, QStringLiteral("DE"), observed));
  // Starts from the good offer again; otherwise the trial flag would still be set and hide what
  // the store kind does.
  other = offer;
  other.details.kind = sys::StoreKind::appStore;
  EXPECT_FALSE(q.admits(other, listed, QStringLiteral("DE"), observed));
}

}  // namespace
}  // namespace tolvan::app

namespace tolvan::app {
namespace {

TEST(GiftCardStringsTest, OnlyCardLanguagesLoadAndTermsFallBackToTheNumber) {
  // Cached texts from an earlier load could otherwise answer in place of a fresh one.
  GiftCardStrings::clearCacheForTesting();
  // load() takes a known language, not a path: names with slashes, an unknown xx and the empty
  // name give no strings.
  for (const char* lang : {"../x", "../translations/en", "en/../ru", "xx", ""})
    EXPECT_FALSE(async::waitFor(GiftCardStrings::load(QString::fromLatin1(lang)))) << lang;
  const auto german = async::waitFor(GiftCardStrings::load(QStringLiteral("de")));
  ASSERT_TRUE(german);
  const auto english = async::waitFor(GiftCardStrings::load(QStringLiteral("en")));
  ASSERT_TRUE(english);
  EXPECT_NE(GiftCardStrings::term(german, "de", 1), GiftCardStrings::term(english, "en", 1));
  EXPECT_TRUE(GiftCardStrings::term(english, "en", 1).startsWith("1 "));
  EXPECT_TRUE(GiftCardStrings::term(english, "en", 12).startsWith("12 "));
  EXPECT_EQ(GiftCardStrings::term(std::nullopt, "xx", 12), "12");
  // A dot in the key steps into a nested map, here a and then b.
  EXPECT_EQ(GiftCardStrings::lookup(QVariantMap{{"a", QVariantMap{{"b", "deep"}}}}, "a.b"), "deep");
  // A number at the end of the path is not turned into text; it counts as not found.
  EXPECT_EQ(GiftCardStrings::lookup(QVariantMap{{"a", QVariantMap{{"b", 5}}}}, "a.b"), std::nullopt);
  EXPECT_EQ(GiftCardStrings::text(std::nullopt, "no_such_gift_key"), "no_such_gift_key")
      << "without card strings the app's own text (here the key) is used";
  EXPECT_EQ(GiftCardStrings::text(QVariantMap{{"k", "für {name}"}}, "k", {{"name", "Ana"}}), "für Ana");
}

}  // namespace
}  // namespace tolvan::app
