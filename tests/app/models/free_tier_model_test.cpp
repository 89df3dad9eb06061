// The free tier's records as the server sends them: the limits, the
// domestic profiles and what they offer, and the labels of free locations.

#include <gtest/gtest.h>

#include "app/models/free_vpn_capabilities.h"
#include "app/models/free_vpn_location.h"

namespace tolvan::models {
namespace {

// Just the two required limits; every other one has a default or may be missing, so tests can add
// a single key to this base.
Json limits() {
  return {{"max_clients", 3}, {"rate_mbps", 10}};
}

// The domains are passed through unchecked, which lets a test build an invalid profile as well.
Json profile(const std::string& code, Json domains, const std::string& version = "7") {
  return {{"rules_version", version}, {"country_code", code}, {"domains", std::move(domains)}};
}

// available needs a true bool, valid limits and, if a protocol list is sent, exactly tolvan-orvix
// in it. A text in place of the list is ignored. ready also needs a usable profile, so the plain
// base is available but not ready.
TEST(FreeTierCapabilities, AvailabilityFollowsTheLimitsAndTheAllowedProtocols) {
  struct Case {
    Json patch;
    bool available;
    bool ready;
  } cases[] = {
      {{{"allowed_protocols", {"tolvan-orvix", "x"}}}, false, false},
      {{{"allowed_protocols", {"wireguard"}}}, false, false},
      {{{"allowed_protocols", {"tolvan-orvix"}}}, true, false},
      {{{"allowed_protocols", "tolvan-orvix"}}, true, false},
      {Json::object(), true, false},
      {{{"domestic_profiles", {profile("RU", {"ya.ru"})}}}, true, true},
      {{{"default_domestic_profile", {{"rules_version", "1"}, {"domains", Json::array()}}}},
       true,
       true},
      {{{"available", "true"}}, false, false},
      {{{"limits", {{"max_clients", 3}, {"rate_mbps", 10}, {"devices", 0}}}}, false, false},
  };
  for (const auto& c : cases) {
    Json in = {{"available", true}, {"limits", limits()}};
    // A patch replaces a top-level key as a whole, which is why the row with a bad devices value
    // repeats the two required limits.
    in.update(c.patch);
    const auto caps = FreeVpnCapabilities::fromJson(in);
    ASSERT_TRUE(caps) << in.dump();
    EXPECT_EQ(caps->available, c.available) << in.dump();
    EXPECT_EQ(caps->ready(), c.ready) << in.dump();
  }
  EXPECT_FALSE(FreeVpnCapabilities::fromJson({{"domestic_profiles", "RU"}}))
      << "profiles of another type fail the answer";
  // Null, unlike a text, is treated as if the key were absent.
  EXPECT_TRUE(FreeVpnCapabilities::fromJson({{"domestic_profiles", nullptr}}));
}

// A period_days of 0 falls back to 30, but a bad value in the other rows, such as devices 0 or a
// rate of 10.5, rejects the limits altogether. Null counts as absent, so devices becomes 1.
TEST(FreeTierCapabilities, LimitsKeepTheirRulesOrFallBack) {
  struct Case {
    Json patch;
    bool valid;
    long long periodDays;
    long long devices;
  } cases[] = {
      {Json::object(), true, 30, 1},
      {{{"period_days", 0}}, true, 30, 1},
      {{{"period_days", 14}, {"devices", 2}}, true, 14, 2},
      {{{"devices", nullptr}, {"traffic_limit_bytes", nullptr}}, true, 30, 1},
      {{{"devices", 0}}, false, 0, 0},
      {{{"devices", "2"}}, false, 0, 0},
      {{{"traffic_limit_bytes", -1}}, false, 0, 0},
      {{{"max_clients", 0}}, false, 0, 0},
      {{{"rate_mbps", 10.5}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    Json in = limits();
    in.update(c.patch);
    const auto l = FreeVpnLimits::fromJson(in);
    ASSERT_EQ(l.has_value(), c.valid) << in.dump();
    // Rows expected to be invalid end here; their two zeros are never compared.
    if (!l) continue;
    EXPECT_EQ(l->periodDays, c.periodDays) << in.dump();
    EXPECT_EQ(l->devices, c.devices) << in.dump();
  }
  // These keys never reject the limits: a negative referral count becomes 0, the days left may
  // stay negative, and an expiry that is not text is dropped.
  Json rest = limits();
  rest.update({{"free_referrals_count", -2}, {"free_days_left", -3}, {"free_expires_at", 5}});
  const auto l = FreeVpnLimits::fromJson(rest);
  EXPECT_EQ(l->freeReferralsCount, 0);
  EXPECT_EQ(l->freeDaysLeft, -3);
  EXPECT_FALSE(l->freeExpiresAt);
  EXPECT_FALSE(FreeVpnLimits::fromJson(Json::array()));
}

// A list may hold 2000 names; one more, or a single bad name, rejects the policy instead of
// shortening the list.
TEST(FreeTierCapabilities, ADomesticPolicyRejectsItsWholeListForOneBadName) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("host" + std::to_string(i) + ".ru");
  std::vector<std::string> tooMany = many;
  tooMany.push_back("extra.ru");
  // Three labels of 63, one of 59, "ru" and four dots make 254 characters, one above the DNS limit
  // of 253. Each label is within its own limit of 63, so only the total length can fail.
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(59, 'd') + ".ru";
  ASSERT_EQ(longName.size(), 254u);
  // Names must be lowercase, contain a dot and have no label ending in a hyphen; punycode passes.
  // An entry that is not text also spoils the list.
  struct Case {
    Json domains;
    bool valid;
  } cases[] = {
      {many, true},        {tooMany, false},       {{"ya.ru", "Mail.ru"}, false},
      {{longName}, false}, {{"localhost"}, false}, {{"xn--80a1acny.xn--p1ai"}, true},
      {{"a-.ru"}, false},  {{"ya.ru", 5}, false},
  };
  for (const auto& c : cases) {
    // A policy uses the keys version and direct_domains, whereas a profile uses rules_version and
    // domains.
    const Json in = {{"version", "1"}, {"country_code", "RU"}, {"direct_domains", c.domains}};
    EXPECT_EQ(FreeDomesticPolicy::fromJson(in).has_value(), c.valid)
        << c.domains.dump().substr(0, 60);
  }
  // Repeats are no error: the first occurrence stays in its place, so b, a, b becomes b, a.
  const auto repeated = FreeDomesticPolicy::fromJson(
      {{"version", "1"}, {"country_code", "RU"}, {"direct_domains", {"b.ru", "a.ru", "b.ru"}}});
  EXPECT_EQ(repeated->directDomains, (std::vector<std::string>{"b.ru", "a.ru"}));
}

TEST(FreeTierCapabilities, PoliciesAndHomeCountriesComeFromTheProfiles) {
  // Only the RU profile survives: "bad" is no object, and the TR profile has an invalid domain.
  const Json withDefault = {
      {"available", true},
      {"limits", limits()},
      {"recommended_country_code", "SE"},
      {"domestic_profiles", {profile("RU", {"ya.ru"}), "bad", profile("TR", {"BAD"})}},
      {"default_domestic_profile", {{"rules_version", "d1"}, {"domains", {"gov.example"}}}}};
  const auto caps = FreeVpnCapabilities::fromJson(withDefault);
  ASSERT_EQ(caps->domesticProfiles.size(), 1u) << "invalid entries are dropped one by one";
  // A default profile sent without a country carries "ZZ" as its code.
  EXPECT_EQ(caps->defaultDomesticProfile->countryCode, "ZZ");
  // The code must match in upper case. Neither "ru" nor a missing code gets a policy, even though
  // a default profile exists.
  EXPECT_FALSE(caps->policyFor("ru"));
  EXPECT_FALSE(caps->policyFor(std::nullopt));
  EXPECT_EQ(caps->policyFor("RU")->directDomains, (std::vector<std::string>{"ya.ru"}));
  // KZ has no profile of its own, so it gets the default's version and domains under the code that
  // was asked for.
  const auto kz = caps->policyFor("KZ");
  ASSERT_TRUE(kz);
  EXPECT_EQ(kz->countryCode, "KZ");
  EXPECT_EQ(kz->version, "d1");
  EXPECT_EQ(kz->directDomains, (std::vector<std::string>{"gov.example"}));
  const auto codes = caps->directCountryCodes();
  // The recommended SE comes first, then RU from the profiles; the other 17, starting with KZ,
  // come from neither.
  ASSERT_EQ(codes.size(), 19u);
  EXPECT_EQ(codes[0], "SE");
  EXPECT_EQ(codes[1], "RU");
  EXPECT_EQ(codes[2], "KZ");

  Json noDefault = withDefault;
  noDefault.erase("default_domestic_profile");
  const auto plain = FreeVpnCapabilities::fromJson(noDefault);
  EXPECT_EQ(plain->directCountryCodes(), (std::vector<std::string>{"RU"}))
      << "without a default profile the recommended code is not added";
  // Without the default, only countries with their own profile have a policy.
  EXPECT_FALSE(plain->policyFor("KZ"));
}

// Entries that are not text are dropped while reading, so "fr" finds none and falls back to
// English. The blank "de" is kept and found, which ends the search without a message. A key left
// with no texts disappears.
TEST(FreeTierCapabilities, ServerMessagesFallBackToEnglishOnlyWhenTheLanguageHasNone) {
  const auto caps =
      FreeVpnCapabilities::fromJson({{"messages",
                                      {{"free_paused", {{"en", "Paused"}, {"de", "  "}, {"fr", 3}}},
                                       {"free_gone", {{"ru", 1}}},
                                       {"free_other", "text"}}},
                                     {"blocked_reason", nullptr}});
  EXPECT_EQ(caps->messageFor("free_paused", "es"), "Paused");
  EXPECT_FALSE(caps->messageFor("free_paused", "de")) << "a blank entry does not fall back";
  EXPECT_EQ(caps->messageFor("free_paused", "fr"), "Paused") << "a non-text entry is not kept";
  EXPECT_FALSE(caps->messages.count("free_gone"));
  EXPECT_FALSE(caps->messages.count("free_other"));
  EXPECT_EQ(caps->blockedReason, "");
}

// Known city codes become country and city in the given language, or in Russian when none is
// given. Numbers remain only if a city occurs more than once: "lon-3" alone is plain London, while
// "chi-1" and "ord_2" are both Chicago and get 1 and 2. Unknown labels stay as sent.
TEST(FreeTierLocations, ServerLabelsBecomeDisplayLabels) {
  // An empty cc leaves the key out, so the country has to come from the label.
  const auto loc = [](long long id, const std::string& label, const std::string& cc = "") {
    Json l = {{"city_id", id}, {"label", label}, {"available", true}};
    if (!cc.empty()) l["country_code"] = cc;
    return l;
  };
  struct Case {
    Json list;
    std::optional<std::string> lang;
    std::vector<std::string> labels;
  } cases[] = {
      {{loc(1, "ams-01", "NL"), loc(2, "ams-02", "NL")},
       "en",
       {"Netherlands · Amsterdam 1", "Netherlands · Amsterdam 2"}},
      {{loc(1, "lon-3")}, "en", {"United Kingdom · London"}},
      {{loc(1, "chi-1"), loc(2, "ord_2"), loc(3, "fra")},
       "en",
       {"United States · Chicago 1", "United States · Chicago 2", "Germany · Frankfurt"}},
      {{loc(1, "Germany · Frankfurt_2", "DE")}, "en", {"Germany · Frankfurt"}},
      {{loc(1, "Somewhere"), loc(2, "xyz-1")}, "en", {"Somewhere", "xyz-1"}},
      {{loc(1, "ams-01"), loc(2, "Россия · Москва")},
       std::nullopt,
       {"Нидерланды · Амстердам", "Россия · Москва"}},
      {{loc(1, "msk-1")}, "ru-RU", {"Россия · Москва"}},
      {{loc(1, "sin-1", "XX")}, "en", {"XX · Singapore"}},
  };
  for (const auto& c : cases) {
    // The list is converted as a whole, because a label's number depends on the other entries.
    const auto out = FreeVpnLocation::listFromJson(c.list, c.lang);
    std::vector<std::string> labels;
    for (const auto& l : out) labels.push_back(l.label);
    EXPECT_EQ(labels, c.labels) << c.list.dump();
  }
  const auto fromTable = FreeVpnLocation::listFromJson(Json::array({loc(4, "ams-01")}), "en");
  EXPECT_EQ(fromTable[0].countryCode, "NL") << "an empty country code takes the table's";
  // An id of 0 or a label that is not text drops the entry. A lowercase country code or a numeric
  // available does not: the entry stays with an empty code and as unavailable.
  const auto dropped = FreeVpnLocation::listFromJson(
      Json::array({{{"city_id", 0}, {"label", "x"}},
                   {{"city_id", 2}, {"label", 5}},
                   {{"city_id", 3}, {"label", "y"}, {"country_code", "fi"}, {"available", 1}}}));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].countryCode, "");
  EXPECT_FALSE(dropped[0].available);
  EXPECT_TRUE(FreeVpnLocation::listFromJson(Json::object()).empty());
}

// The second argument selects the recommendation: with 5 it is recommendedExitCityId, with 0
// recommendedSingleCityId. As 99 is not among the exits, the country order decides.
TEST(FreeTierLocations, TheDefaultExitPrefersTheRecommendationThenTheCountryOrder) {
  // NL stands last on purpose of the check: getting 12 shows that the country order outranks the
  // position in the list.
  const std::vector<FreeVpnLocation> exits = {
      {10, "a", "JP", true}, {11, "b", "DE", true}, {12, "c", "NL", true}};
  FreeVpnCapabilities caps;
  caps.recommendedExitCityId = 11;
  caps.recommendedSingleCityId = 99;
  EXPECT_EQ(pickDefaultFreeExit(&caps, 5, exits).cityId, 11);
  EXPECT_EQ(pickDefaultFreeExit(&caps, 0, exits).cityId, 12) << "a single route's pick is absent";
  // Null capabilities are allowed and mean that there is no recommendation.
  EXPECT_EQ(pickDefaultFreeExit(nullptr, 0, exits).cityId, 12);
  EXPECT_EQ(pickDefaultFreeExit(&caps, 0, {{10, "a", "JP", true}, {13, "d", "BR", true}}).cityId,
            10);
}

}  // namespace
}  // namespace tolvan::models
