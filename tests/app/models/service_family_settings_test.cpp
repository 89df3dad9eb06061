// The tolvan obfuscation parameters and the IP family preference of a service.

#include <gtest/gtest.h>

#include "app/models/ip_family_preference.h"
#include "app/models/tolvan_awg_params.h"

namespace tolvan::models {
namespace {

TEST(TolvanAWGParams, ReadsWritesAndDefaults) {
  const TolvanAWGParams defaults = TolvanAWGParams::fromJson(Json::object());
  EXPECT_EQ(
      defaults.toJson().dump(),
      R"({"jc":5,"jmin":10,"jmax":50,"s1":12,"s2":12,"s3":12,"s4":12,"h1":1,"h2":2,"h3":3,"h4":4})");
  EXPECT_FALSE(defaults.isCustom);
  EXPECT_EQ(defaults.tolvanAwgActive, std::nullopt);
  EXPECT_FALSE(defaults.tolvanAwgApplying);
  EXPECT_EQ(validateTolvanAWGParams(defaults), std::nullopt);

  const TolvanAWGParams read = TolvanAWGParams::fromJson(Json{{"jc", "7"},
                                                              {"jmin", 7.9},
                                                              {"jmax", -7.9},
                                                              {"s1", nullptr},
                                                              {"h4", 4294967295},
                                                              {"is_custom", "true"},
                                                              {"tolvan_awg_active", false},
                                                              {"tolvan_awg_applying", true}});
  EXPECT_EQ(read.jc, 5);  // a text is not an integer here
  EXPECT_EQ(read.jmin, 7);
  EXPECT_EQ(read.jmax, -7);
  EXPECT_EQ(read.s1, 12);
  EXPECT_EQ(read.h4, 4294967295);
  EXPECT_FALSE(read.isCustom);
  EXPECT_EQ(read.tolvanAwgActive, false);
  EXPECT_TRUE(read.tolvanAwgApplying);

  // The flags do not travel through the JSON written.
  const TolvanAWGParams again = TolvanAWGParams::fromJson(read.toJson());
  EXPECT_EQ(again.copyWith({}), again);
  EXPECT_EQ(again.jmin, 7);
  EXPECT_EQ(again.tolvanAwgActive, std::nullopt);
  EXPECT_FALSE(again.tolvanAwgApplying);
  EXPECT_NE(std::hash<TolvanAWGParams>{}(read), std::hash<TolvanAWGParams>{}(again));

  const TolvanAWGParams changed = read.copyWith({.jc = 9, .h1 = 100});
  EXPECT_EQ(changed.jc, 9);
  EXPECT_EQ(changed.h1, 100);
  EXPECT_EQ(changed.jmin, 7);
  EXPECT_EQ(changed.tolvanAwgActive, false);

  for (const char* key : {"tolvan_awg_active", "tolvan_awg_applying"}) {
    EXPECT_THROW(TolvanAWGParams::fromJson(Json{{key, "true"}}), JsonFormatError) << key;
    EXPECT_NO_THROW(TolvanAWGParams::fromJson(Json{{key, nullptr}})) << key;
  }
}

TEST(TolvanAWGParams, Validation) {
  using C = TolvanAWGParams::Changes;
  const TolvanAWGParams base;
  const std::pair<C, std::optional<std::string>> cases[] = {
      {C{.jc = 0}, "jc_out_of_range"},
      {C{.jc = 13}, "jc_out_of_range"},
      {C{.jc = 12}, std::nullopt},
      {C{.jmin = 0}, "jmin_out_of_range"},
      {C{.jmax = 1200}, "junk_size_invalid"},
      {C{.jmin = 60}, "junk_size_invalid"},  // below jmin
      {C{.s3 = 11}, "header_prefix_too_small"},
      {C{.s1 = 1052}, "header_prefix_too_large"},
      {C{.s1 = 1051}, std::nullopt},
      {C{.s4 = INT64_MAX}, "header_prefix_too_large"},
      {C{.s1 = 12, .s2 = 68}, "header_prefix_ambiguous"},
      {C{.h1 = 0, .h4 = 4294967295}, std::nullopt},
      {C{.h2 = -1}, "header_magic_out_of_range"},
      {C{.h3 = 4294967296}, "header_magic_out_of_range"},
      {C{.h4 = 1}, "header_magic_collision"},
      // Checked value by value: the repeat comes before the bad value.
      {C{.h2 = 1, .h3 = -5}, "header_magic_collision"},
  };
  for (const auto& [changes, code] : cases) {
    EXPECT_EQ(validateTolvanAWGParams(base.copyWith(changes)), code) << code.value_or("valid");
  }
  EXPECT_EQ(tolvanAWGParamsErrorLocalizationKey("header_prefix_ambiguous"),
            "tolvan_awg_error_header_prefix_ambiguous");
  EXPECT_EQ(tolvanAWGParamsErrorLocalizationKey("jc_out_of_range"),
            "tolvan_awg_error_jc_out_of_range");
  EXPECT_EQ(tolvanAWGParamsErrorLocalizationKey("rate_limited"), "unexpected_error");
  EXPECT_EQ(tolvanAWGParamsErrorLocalizationKey(""), "unexpected_error");
}

TEST(IpFamilyPreference, ReadsAndWrites) {
  const IpFamilyPreference empty = IpFamilyPreference::fromJson(Json::object());
  EXPECT_EQ(
      empty.toJson().dump(),
      R"({"ipv4_enabled":true,"ipv6_enabled":false,"ipv6_available":false,"ipv4_disable_available":false})");
  EXPECT_EQ(empty.ipv6Active, std::nullopt);

  const IpFamilyPreference full = IpFamilyPreference::fromJson(Json{{"ipv4_enabled", nullptr},
                                                                    {"ipv6_enabled", true},
                                                                    {"ipv6_available", true},
                                                                    {"ipv6_active", false},
                                                                    {"ip_family_applying", true}});
  EXPECT_TRUE(full.ipv4Enabled);
  EXPECT_EQ(
      full.toJson().dump(),
      R"({"ipv4_enabled":true,"ipv6_enabled":true,"ipv6_available":true,"ipv4_disable_available":false,"ipv6_active":false,"ip_family_applying":true})");
  EXPECT_EQ(IpFamilyPreference::fromJson(full.toJson()), full);

  const IpFamilyPreference changed = full.copyWith(false, std::nullopt);
  EXPECT_FALSE(changed.ipv4Enabled);
  EXPECT_TRUE(changed.ipv6Enabled);
  EXPECT_EQ(changed.ipv6Active, false);
  EXPECT_NE(changed, full);
  EXPECT_NE(std::hash<IpFamilyPreference>{}(changed), std::hash<IpFamilyPreference>{}(full));

  for (const char* key : {"ipv4_enabled", "ipv6_enabled", "ipv6_available",
                          "ipv4_disable_available", "ipv6_active", "ip_family_applying"}) {
    EXPECT_THROW(IpFamilyPreference::fromJson(Json{{key, 1}}), JsonFormatError) << key;
  }
}

}  // namespace
}  // namespace tolvan::models
