// The free tier's capabilities, its UI policy and the upsell's prices, read
// from the shapes the server sends and the mistakes it may make.

#include <gtest/gtest.h>

#include "app/models/free_vpn_capabilities.h"

namespace tolvan::models {
namespace {

// A bad value costs only its own key: "de " becomes "DE", while "DEU" and 7 become empty, and the
// id "5" and the rate -1 become 0. The record itself is still returned.
TEST(FreeUpsellRecord, ReadsEachKeyByItsOwnRule) {
  struct Case {
    Json in;
    std::string exitCountry;
    long long exitCityId;
    double rate;
  } cases[] = {
      {{{"exit_country", "de "}, {"exit_city_id", 5}, {"usd_rub_rate", 90.5}}, "DE", 5, 90.5},
      {{{"exit_country", "DEU"}, {"exit_city_id", "5"}, {"usd_rub_rate", -1}}, "", 0, 0},
      {{{"exit_country", 7}, {"exit_city_id", 0}, {"usd_rub_rate", "90"}}, "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto u = FreeUpsell::fromJson(c.in);
    ASSERT_TRUE(u) << c.in.dump();
    EXPECT_EQ(u->exitCountry, c.exitCountry) << c.in.dump();
    EXPECT_EQ(u->exitCityId, c.exitCityId) << c.in.dump();
    EXPECT_EQ(u->usdRubRate, c.rate) << c.in.dump();
  }
  // Only a JSON object makes a record; an array and null give none.
  EXPECT_FALSE(FreeUpsell::fromJson(Json::array()));
  EXPECT_FALSE(FreeUpsell::fromJson(Json()));
  const auto texts = FreeUpsell::fromJson({{"currency", " usd"}, {"shared_month", 4}});
  EXPECT_EQ(texts->currency, "USD");
  EXPECT_EQ(texts->sharedMonth, "") << "a number is no price text";
}

// A price is shown only if its sign fits the currency, so "$3" is withheld under RUB and appears
// once the same record says USD.
TEST(FreeUpsellRecord, PricesAndTheirRemoval) {
  const auto rub = *FreeUpsell::fromJson({{"currency", "RUB"},
                                          {"shared_month", "$3"},
                                          {"personal_month", " 499 ₽ "},
                                          {"exit_country", "FI"},
                                          {"exit_city", "Helsinki"},
                                          {"exit_city_id", 9},
                                          {"trial_available", true},
                                          {"usd_rub_rate", 90}});
  EXPECT_EQ(rub.sharedMonthSum(), std::nullopt) << "a dollar text under roubles";
  EXPECT_EQ(rub.personalMonthSum(), "499 ₽");
  EXPECT_TRUE(rub.hasSums());
  // Works on a copy, because rub has to stay in roubles for the removal below.
  auto usd = rub;
  usd.currency = "USD";
  EXPECT_EQ(usd.sharedMonthSum(), "$3");

  // Removal clears the price texts and the exchange rate but keeps the exit, the trial flag and
  // the currency, which alone does not count as a price.
  const FreeUpsell bare = rub.withoutSums();
  EXPECT_FALSE(bare.hasSums());
  EXPECT_EQ(bare.usdRubRate, 0);
  EXPECT_EQ(bare.exitCountry, "FI");
  EXPECT_EQ(bare.exitCity, "Helsinki");
  EXPECT_EQ(bare.exitCityId, 9);
  EXPECT_TRUE(bare.trialAvailable);
  EXPECT_EQ(bare.currency, "RUB");
  // Each of the four texts alone counts as a price.
  for (const char* key : {"shared_month", "shared_year", "shared_year_per_month", "personal_month"})
    EXPECT_TRUE(FreeUpsell::fromJson({{key, "1"}})->hasSums()) << key;
  // Blank text is trimmed to nothing and so is no price.
  EXPECT_FALSE(FreeUpsell::fromJson({{"shared_month", "  "}})->hasSums());
}

// There are two sets of defaults: without a policy object the card sits at "bottom", while an
// object that lacks the key puts it at "top".
TEST(FreeUiPolicyRecord, DefaultsAllowedValuesAndTheCardSwitch) {
  const FreeUIPolicy fixed = FreeUIPolicy::fromJson(Json());
  EXPECT_EQ(fixed.upsellCardPosition, "bottom") << "no policy object: the fixed default";
  EXPECT_TRUE(fixed.upsellCardEnabled);
  EXPECT_EQ(fixed.locationPickerFreePosition, "hidden");
  const FreeUIPolicy empty = FreeUIPolicy::fromJson(Json::object());
  EXPECT_EQ(empty.upsellCardPosition, "top") << "an object without the key";
  EXPECT_EQ(empty.autoPromoCode, "YEAR25");

  // Choices are trimmed and lowercased before they are compared with the allowed values, so "
  // Before_Paid" is accepted. A value of the wrong type leaves the default: "no" keeps
  // upsellHomeStrip true and 1 keeps showWithTrial false.
  const FreeUIPolicy read = FreeUIPolicy::fromJson({{"configured_card_position", " Before_Paid"},
                                                    {"location_picker_free_position", "middle"},
                                                    {"unconfigured_card_mode", "top_card"},
                                                    {"upsell_home_strip", "no"},
                                                    {"upsell_speed_mbps", 0},
                                                    {"auto_promo_code", ""},
                                                    {"show_with_trial", 1}});
  EXPECT_EQ(read.configuredCardPosition, "before_paid");
  EXPECT_EQ(read.locationPickerFreePosition, "hidden") << "an unknown value takes the default";
  EXPECT_EQ(read.unconfiguredCardMode, "top_card");
  EXPECT_TRUE(read.upsellHomeStrip) << "a text is no bool";
  // The speed must be a positive number; 0 here and the text "50" below both give 400, while the
  // number 50 is kept.
  EXPECT_EQ(read.upsellSpeedMbps, 400);
  EXPECT_EQ(read.autoPromoCode, "") << "an empty code stays empty";
  EXPECT_FALSE(read.showWithTrial);
  EXPECT_EQ(FreeUIPolicy::fromJson({{"upsell_speed_mbps", "50"}}).upsellSpeedMbps, 400);
  EXPECT_EQ(FreeUIPolicy::fromJson({{"upsell_speed_mbps", 50}}).upsellSpeedMbps, 50);

  // The card is on only if the switch is not false and the position is not "off". So " OFF" turns
  // it off even without the switch, "sideways" falls back to "top" and leaves it on, and a
  // position sent with a false switch is still kept.
  struct Card {
    Json in;
    bool enabled;
    std::string position;
  } cards[] = {
      {{{"upsell_card_enabled", true}, {"upsell_card_position", "off"}}, false, "off"},
      {{{"upsell_card_enabled", true}, {"upsell_card_position", "sideways"}}, true, "top"},
      {{{"upsell_card_position", " OFF"}}, false, "off"},
      {{{"upsell_card_enabled", false}, {"upsell_card_position", "bottom"}}, false, "bottom"},
      {{{"upsell_card_enabled", "yes"}}, true, "top"},
  };
  for (const auto& c : cards) {
    const FreeUIPolicy p = FreeUIPolicy::fromJson(c.in);
    EXPECT_EQ(p.upsellCardEnabled, c.enabled) << c.in.dump();
    EXPECT_EQ(p.upsellCardPosition, c.position) << c.in.dump();
  }
  // This key is stricter than those above: a number throws instead of taking a default, and null
  // counts as absent.
  EXPECT_THROW(FreeUIPolicy::fromJson({{"experiment_arm", 3}}), JsonFormatError);
  EXPECT_NO_THROW(FreeUIPolicy::fromJson({{"experiment_arm", nullptr}}));
}

// Starts from one complete answer and changes a single part at a time, so each failure points to
// the condition that was broken.
TEST(FreeCapabilitiesRecord, ReadinessAndTheEndedFreePeriod) {
  const Json ready = {{"available", true},
                      {"allowed_protocols", {"tolvan-orvix"}},
                      {"limits",
                       {{"max_clients", 3}, {"rate_mbps", 10}, {"free_expires_at", "2027-02-01"}}},
                      {"domestic_profiles",
                       {{{"rules_version", "1"}, {"country_code", "RU"}, {"domains", {"ya.ru"}}}}},
                      {"has_free_config", true},
                      {"upsell", {{"exit_country", "fi"}}},
                      {"ui_policy", {{"show_with_trial", true}}}};
  const auto caps = FreeVpnCapabilities::fromJson(ready);
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->ready());
  EXPECT_TRUE(caps->hasFreeConfig);
  EXPECT_TRUE(caps->uiPolicy.showWithTrial);
  EXPECT_EQ(caps->upsell->exitCountry, "FI");
  EXPECT_EQ(caps->expiresAt(), "2027-02-01");
  EXPECT_FALSE(caps->unlockedByPaid());
  EXPECT_FALSE(freePeriodExpired(caps));

  // Each patch breaks one condition of ready. The allowed protocols must not name a second one
  // beside tolvan-orvix, and the text "true" is not accepted as a bool.
  struct Case {
    const char* why;
    Json patch;
  } unready[] = {
      {"not available", {{"available", "true"}}},
      {"another protocol allowed", {{"allowed_protocols", {"tolvan-orvix", "wireguard"}}}},
      {"no limits", {{"limits", "10"}}},
      {"no domestic profile", {{"domestic_profiles", Json::array()}}},
      {"only an invalid profile", {{"domestic_profiles", {{{"rules_version", "1"}}}}}},
  };
  for (const auto& c : unready) {
    Json in = ready;
    // update replaces whole top-level keys, so "limits" becomes the text "10" and nothing of the
    // old object remains.
    in.update(c.patch);
    // The answer is still parsed in every case; it is merely not ready.
    EXPECT_FALSE(FreeVpnCapabilities::fromJson(in)->ready()) << c.why;
  }
  // A default profile can stand in for the country profiles, even with an empty domain list and no
  // country code.
  Json defaultProfile = ready;
  defaultProfile.erase("domestic_profiles");
  defaultProfile["default_domestic_profile"] = {{"rules_version", "1"}, {"domains", Json::array()}};
  EXPECT_TRUE(FreeVpnCapabilities::fromJson(defaultProfile)->ready());

  // The period counts as ended only when the reason says so and the answer is not ready. Setting
  // available back to true makes the same reason ineffective.
  Json ended = ready;
  ended["available"] = false;
  ended["blocked_reason"] = "free_period_expired";
  EXPECT_TRUE(freePeriodExpired(FreeVpnCapabilities::fromJson(ended)));
  ended["available"] = true;
  EXPECT_FALSE(freePeriodExpired(FreeVpnCapabilities::fromJson(ended))) << "still ready";
  // With no answer at all, nothing is known to have ended.
  EXPECT_FALSE(freePeriodExpired(std::nullopt));

  // The strict policy keys reach this far: the mistake makes fromJson return nothing for the whole
  // answer, without an exception leaving it.
  Json badPolicy = ready;
  badPolicy["ui_policy"] = {{"configured_card_position", true}};
  EXPECT_FALSE(FreeVpnCapabilities::fromJson(badPolicy)) << "a mistyped switch fails the answer";
  EXPECT_FALSE(FreeVpnCapabilities::fromJson(Json::array()));
  // The unlock flag is read from the limits, and it counts even though this answer never says it
  // is available.
  EXPECT_TRUE(FreeVpnCapabilities::fromJson(
                  {{"limits", {{"max_clients", 1}, {"rate_mbps", 5}, {"free_unlocked_by_paid", true}}}})
                  ->unlockedByPaid());
}

}  // namespace
}  // namespace tolvan::models
