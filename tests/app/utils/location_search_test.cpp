/*
 * Checks the folding of search text and then the search itself over a small set of countries.
 * package and country build the models, and cityIds reduces the hits to short strings that a case
 * can list. Queries and stored names must fold alike for a match, so a change to the folding table
 * can move results in the search tests too.
 */
#include "app/models/location_search.h"

#include <gtest/gtest.h>

namespace tolvan::utils {
namespace {

TEST(LocationSearchTest, NormalizationFoldsAccentsLigaturesAndSeparators) {
  struct Case {
    QString text;
    QString folded;
  };
  // Folding is selective: ü, ł, ß and ё are replaced, while ğ, ş and the Greek ή keep their marks.
  // Hyphens, dashes and underscores count as spaces, runs of them shrink to one, and the ends are
  // trimmed, so separators alone fold to nothing. A letter followed by a combining mark must fold
  // like the single character.
  const std::vector<Case> cases = {
      {QStringLiteral("São Paulo"), QStringLiteral("sao paulo")},
      {QStringLiteral("sao-paulo"), QStringLiteral("sao paulo")},
      {QStringLiteral("  SAO   PAULO "), QStringLiteral("sao paulo")},
      {QStringLiteral("Zürich"), QStringLiteral("zurich")},
      {QStringLiteral("Straße"), QStringLiteral("strasse")},
      {QStringLiteral("Łódź"), QStringLiteral("lodz")},
      {QStringLiteral("Ёлкино"), QStringLiteral("елкино")},
      {QStringLiteral("Kraków–Nowa Huta—x_y"), QStringLiteral("krakow nowa huta x y")},
      {QString::fromUtf8("Zu\xcc\x88rich"), QStringLiteral("zurich")},  // decomposed ü
      {QStringLiteral("İstanbul Iğdır"), QStringLiteral("istanbul iğdir")},
      {QStringLiteral("Şişli București"), QStringLiteral("şişli bucurești")},  // not folded
      {QStringLiteral("Αθήνα"), QStringLiteral("αθήνα")},
      {QStringLiteral("- _ –"), QString()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalizeLocationSearch(c.text), c.folded) << c.text.toStdString();
}

// Each package gets one default price entry, so no case here covers a package without prices.
models::VpnPackage package(const std::string& id, const std::string& city,
                           std::vector<models::VpnNameModel> cityNames = {}) {
  models::VpnPackage p;
  p.id = id;
  p.location = id + ".example";
  p.rawCityId = city;
  p.cityNames = std::move(cityNames);
  p.pricing.push_back(models::Pricing{});
  return p;
}

// The English name goes in first and the names in `more` follow it, so a country always has one in
// "en".
models::VpnCountry country(const std::string& id, const std::string& en,
                           std::vector<models::VpnPackage> packages,
                           std::vector<models::VpnNameModel> more = {}) {
  models::VpnCountry c;
  c.id = id;
  c.names = {{"en", en}};
  for (auto& n : more) c.names.push_back(n);
  c.packages = std::move(packages);
  return c;
}

// Keeps the order of the hits, so the comparisons below fix the order as well as the content.
std::vector<std::string> cityIds(const std::vector<LocationSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.country.id + "/" + h.city.cityId);
  return ids;
}

TEST(LocationSearchTest, EveryWordMustMatchTheCountryOrCityText) {
  const std::vector<models::VpnCountry> countries = {
      country("ch", "Switzerland", {package("ch1", "zurich", {{"en", "Zürich"}})}),
      country("de", "Germany",
              {package("de1", "berlin", {{"en", "Berlin"}}),
               package("de2", "frankfurt", {{"en", "Frankfurt"}})},
              {{"de", "Deutschland"}}),
      country("us", "United States", {package("us1", "nyc", {{"en", "New York"}})}),
      country("br", "Brazil", {package("br1", "sp", {{"en", "Sao Paulo"}})}),
      country("ru", "Russia", {package("ru1", "korolev", {{"en", "Korolev"}, {"ru", "Королёв"}})}),
  };
  struct Case {
    QString query;
    std::vector<std::string> hits;
  };
  // Words may match in any order and in different places: "germany berlin" takes one from the
  // country and one from the city. "deutschland" matches the country alone and brings both its
  // cities, although the language passed is "en". In "berlin paris" the second word matches
  // nothing, which rules out the hit for the first.
  const std::vector<Case> cases = {
      {QStringLiteral("zur"), {"ch/zurich"}},
      {QStringLiteral("Zürich"), {"ch/zurich"}},
      {QStringLiteral("germany berlin"), {"de/berlin"}},
      {QStringLiteral("deutschland"), {"de/berlin", "de/frankfurt"}},
      {QStringLiteral("york new"), {"us/nyc"}},
      {QStringLiteral("são-paulo"), {"br/sp"}},
      {QStringLiteral("королев"), {"ru/korolev"}},
      {QStringLiteral("КОРОЛЁВ"), {"ru/korolev"}},
      {QStringLiteral("berlin paris"), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cityIds(searchLocations(countries, c.query, "en")), c.hits) << c.query.toStdString();
  // Separators alone fold to an empty query, which sets no condition: all 1 + 2 + 1 + 1 + 1 = 6
  // cities come back.
  EXPECT_EQ(searchLocations(countries, QStringLiteral(" -- __ "), "en").size(), 6u);
}

TEST(LocationSearchTest, NameWithYoMatchesQueryWithIe) {
  // The id "orel" is in Latin letters, so the Cyrillic query can match only through the folded
  // city name.
  const std::vector<models::VpnCountry> countries = {
      country("ru", "Russia", {package("ru1", "orel", {{"ru", "Орёл"}})})};
  EXPECT_EQ(cityIds(searchLocations(countries, QStringLiteral("орел"), "ru")),
            std::vector<std::string>{"ru/orel"});
}

}  // namespace
}  // namespace tolvan::utils
