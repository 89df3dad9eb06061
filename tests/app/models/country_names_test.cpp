/*
 * Pins the lookups between country codes and names: from a code to its name in a language, from an
 * English name back to the code, and the choice among a catalog's own pairs of language and name.
 * The last can also take a code and then draws on built-in names. Inputs arrive with stray spaces
 * and mixed case, and a lookup without an answer gives nullopt, not an empty string.
 */
#include "app/localization/country_names.h"

#include <gtest/gtest.h>

using namespace tolvan::localization;

// Only the language part of a tag counts for "pt-BR", and "cn" and "zh_Hant" both give the same
// Chinese name.
TEST(CountryNames, NameForCodeByLanguage) {
  struct Case {
    std::optional<std::string_view> code;
    const char* tag;
    std::optional<std::string> expected;
  } cases[] = {
      {"US", "pt-BR", "Estados Unidos"}, {"us", "cn", "美国"},
      {"us", "zh_Hant", "美国"},         {" nl ", "ru", "Нидерланды"},
      {"nl", "tr", "Hollanda"},          {"us", "de", "USA"},
      {"am", "de", "Armenia"},  // only in the three-language table: English
      {"gb", "en", "United Kingdom"},    {"usa", "en", std::nullopt},
      {"zz", "en", std::nullopt},        {std::nullopt, "en", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countryNameForCode(c.code, c.tag), c.expected) << c.tag;
  }
}

TEST(CountryNames, CodeForEnglishNameAndAliases) {
  EXPECT_EQ(countryCodeForEnglishName("  Holland "), "nl");
  EXPECT_EQ(countryCodeForEnglishName("Netherlands"), "nl");
  EXPECT_EQ(countryCodeForEnglishName("czechia"), "cz");
  EXPECT_EQ(countryCodeForEnglishName("Czech Republic"), "cz");
  EXPECT_EQ(countryCodeForEnglishName("USA"), "us");
  EXPECT_EQ(countryCodeForEnglishName("United Arab Emirates"), "ae");
  EXPECT_EQ(countryCodeForEnglishName("Turkey"), "tr");
  EXPECT_EQ(countryCodeForEnglishName("   "), std::nullopt);
  EXPECT_EQ(countryCodeForEnglishName("Atlantis"), std::nullopt);
}

// Blank names are skipped as if absent, so "ru" falls to the English "Germany". Without an English
// pair the first usable one is taken.
TEST(CountryNames, LocalizedCatalogNamePicksBestPair) {
  const std::vector<CatalogName> germany{{"en", "Germany"}, {"ru", "  "}};
  EXPECT_EQ(localizedCatalogName(germany, "ru"), "Germany");
  const std::vector<CatalogName> cities{{"ru", "Франкфурт"}, {"en-US", " Frankfurt "}};
  EXPECT_EQ(localizedCatalogName(cities, "ru-RU"), "Франкфурт");
  EXPECT_EQ(localizedCatalogName(cities, "en"), "Frankfurt");
  EXPECT_EQ(localizedCatalogName(cities, "fr"), "Frankfurt");  // English before the first
  // The built-in name for the code wins over the English pair.
  EXPECT_EQ(localizedCatalogName(germany, "fr", "DE"), "Allemagne");
  const std::vector<CatalogName> onlyRussian{{"ru", "Германия"}};
  EXPECT_EQ(localizedCatalogName(onlyRussian, "it"), "Германия");
  EXPECT_EQ(localizedCatalogName({{"en", ""}}, "en"), std::nullopt);
  // With no pairs at all the code alone is enough to find a name.
  EXPECT_EQ(localizedCatalogName({}, "es", "es"), "España");
}
