// The test cart's JSON form, its reader's refusals, its signature, binding
// and seven-day freshness.

#include <gtest/gtest.h>

#include "app/features/nopay/home/nopay_test_cart.h"

namespace tolvan::nopay {
namespace {

// Builds a cart with all its parts filled in and checks it through its JSON form, its signature,
// its account binding and its age limit. The cases copy this sample and change one part at a time,
// so a different result can be traced to that part. The reader returns an empty optional for a
// cart it refuses, and replaces lesser faults with defaults.
NopayTestCart fullCart() {
  NopayTestCart c;
  c.account = "1001";
  c.tab = "shared";
  c.trialId = 77;
  c.savedAtMs = 1'700'000'000'000;
  c.exit = {"NL", "Netherlands", ""};
  c.entry = NopayPlace{"RU", "", "Moscow"};
  c.pair = true;
  c.direct = CarryoverDirect{"RU", true};
  Carryover co;
  co.mode = "pair";
  co.quantity = 2;
  c.carryover = co;
  return c;
}

TEST(NopayTestCart, RoundTripKeepsEveryField) {
  const NopayTestCart c = fullCart();
  const Json j = c.toJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is part of the check. It is not alphabetical, so the JSON type has to keep keys in
  // the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"trial_id", "saved_at_ms", "exit", "entry", "pair",
                                            "direct", "carryover", "tab", "account"}));
  const auto back = NopayTestCart::fromJson(j);
  ASSERT_TRUE(back);
  // Comparing the whole JSON covers the fields that have no check of their own.
  EXPECT_EQ(back->toJson(), j);
  EXPECT_EQ(back->entry->countryName, "");
  EXPECT_EQ(back->tab, "shared");

  // Parts left empty have to come back empty, not as objects with blank fields.
  NopayTestCart single = c;
  single.entry.reset();
  single.direct.reset();
  single.carryover.reset();
  const auto singleBack = NopayTestCart::fromJson(single.toJson());
  ASSERT_TRUE(singleBack);
  EXPECT_FALSE(singleBack->entry);
  EXPECT_FALSE(singleBack->direct);
  EXPECT_FALSE(singleBack->carryover);
}

TEST(NopayTestCart, ReaderTable) {
  const Json good = fullCart().toJson();
  // Both helpers work on a copy of the good cart, so each case differs from it in one key.
  auto with = [&](const char* key, Json value) {
    Json j = good;
    j[key] = std::move(value);
    return j;
  };
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  // Refused outright.
  for (const Json& j : {Json::array(), Json("text"), without("trial_id"), with("trial_id", "77"),
                        with("trial_id", 1e300), with("exit", "NL"),
                        with("exit", Json{{"country", ""}, {"country_name", "Netherlands"}})})
    EXPECT_FALSE(NopayTestCart::fromJson(j)) << j.dump();

  EXPECT_EQ(NopayTestCart::fromJson(with("trial_id", 12.0))->trialId, 12);
  // A fraction is cut, not rounded: 12.9 gives 12.
  EXPECT_EQ(NopayTestCart::fromJson(with("trial_id", 12.9))->trialId, 12);
  EXPECT_EQ(NopayTestCart::fromJson(without("saved_at_ms"))->savedAtMs, 0);
  // Beyond 64 bits: read as missing, not truncated.
  EXPECT_EQ(NopayTestCart::fromJson(with("saved_at_ms", 1e30))->savedAtMs, 0);
  // This is the largest unsigned 64-bit value. It is above the signed limit of 9223372036854775807
  // and would turn into -1 if it were simply cast.
  EXPECT_EQ(NopayTestCart::fromJson(with("saved_at_ms", 18446744073709551615ull))->savedAtMs, 0);
  // The match is case-sensitive, and an unknown word falls back to personal.
  EXPECT_EQ(NopayTestCart::fromJson(with("tab", "Shared"))->tab, "personal");
  EXPECT_EQ(NopayTestCart::fromJson(with("tab", 1))->tab, "personal");
  EXPECT_FALSE(NopayTestCart::fromJson(with("pair", "true"))->pair);
  EXPECT_EQ(NopayTestCart::fromJson(with("account", 5))->account, "");
  EXPECT_FALSE(NopayTestCart::fromJson(with("entry", "RU"))->entry);
  // A missing country name and a city of the wrong type both become empty text; the country code
  // alone is enough for an exit.
  const auto sparse =
      NopayTestCart::fromJson(with("exit", Json{{"country", "NL"}, {"city_name", 3}}));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->exit, (NopayPlace{"NL", "", ""}));
}

TEST(NopayTestCart, SignatureBindingAndFreshness) {
  const NopayTestCart c = fullCart();
  NopayTestCart later = c;
  // The signature leaves out the save time, so saving the same choice again does not make it look
  // changed.
  later.savedAtMs += 5000;
  EXPECT_EQ(later.signature(), c.signature());
  NopayTestCart noEntry = c;
  noEntry.entry.reset();
  EXPECT_NE(noEntry.signature(), c.signature());
  NopayTestCart noCarry = c;
  noCarry.carryover.reset();
  EXPECT_NE(noCarry.signature(), c.signature());

  // A cart without an account belongs to whoever asks, until it is bound.
  NopayTestCart guest = c;
  guest.account.clear();
  EXPECT_TRUE(guest.belongsTo("2002"));
  EXPECT_EQ(guest.boundTo("").account, "");
  const NopayTestCart bound = guest.boundTo("2002");
  EXPECT_EQ(bound.account, "2002");
  // Binding does not take over a cart that already has an owner: it stays with 1001.
  EXPECT_EQ(c.boundTo("2002").account, "1001");
  EXPECT_FALSE(c.boundTo("2002").belongsTo("2002"));
  EXPECT_TRUE(c.belongsTo("1001"));

  // The limit itself still counts as fresh on both sides, and one millisecond more does not. Seven
  // days are 604800000 ms.
  const std::int64_t week = NopayTestCart::kLifetimeMs;
  EXPECT_TRUE(c.freshAt(c.savedAtMs + week));
  EXPECT_FALSE(c.freshAt(c.savedAtMs + week + 1));
  // Dated ahead of the clock: no longer than seven days either.
  EXPECT_TRUE(c.freshAt(c.savedAtMs - week));
  EXPECT_FALSE(c.freshAt(c.savedAtMs - week - 1));
  NopayTestCart extreme = c;
  // The distance between these two times does not fit in 64 bits, so a plain subtraction would
  // overflow.
  extreme.savedAtMs = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(extreme.freshAt(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(NopayTestCart{}.freshAt(c.savedAtMs));
}

}  // namespace
}  // namespace tolvan::nopay
