/*
 * Checks how countries and packages are read from JSON, how city names are cleaned, and how
 * services and loose texts get the labels a user sees. Packages are grouped into cities by an id
 * that is either sent or made from the cleaned name, and the same cleaning removes variant numbers
 * from service labels and resolved places. ServicePlaceCatalog holds names for the whole process,
 * filled directly by learn() or through an installed source by warm(). The tests that touch it
 * therefore reset it before and after.
 */
#include <gtest/gtest.h>

#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/models/vpn_package_model.h"
#include "app/services/service_place.h"
#include "platform/async/wait.h"

using namespace tolvan::models;

namespace {

// An ASSERT macro cannot be used in a function that returns a value, so a failed read is recorded
// and an empty country is returned. The test then goes on without dereferencing an empty optional.
VpnCountry country(const char* text) {
  auto c = VpnCountry::fromJson(Json::parse(text));
  EXPECT_TRUE(c) << text;
  return c.value_or(VpnCountry{});
}

// A package needs a price to count towards a city or the default, so the packages that should
// count share this plan.
const char* kPlan =
    R"([{"id": "1", "price": "5.00", "currency": "USD", "term": "1", "period": "month"}])";

}  // namespace

TEST(VpnCatalogue, ReadsCountryAndWritesItBack) {
  const std::string text = std::string(R"({"id": "de", "flag": "DE", "mobile_price_group": "t2",
      "default_package_id": 9, "recommended": true, "ru_reach": 5, "client_country": false,
      "names": [{"lang": "en", "name": "Germany"}],
      "packages": [{"id": 7, "location": "fra", "ready": "5", "queue": 4, "ru_reach": "ok",
                    "names": [{"lang": "ru", "name": "Франкфурт"},
                              {"lang": "en-US", "name": "Frankfurt  am  Main-3"}], "pricing": )") +
                           kPlan + R"(},
                   {"id": "3", "city_id": "ber", "ready": 2.0, "queue": 1, "pricing": )" +
                           kPlan + R"(},
                   {"id": "5", "location": "", "ready": 99, "pricing": )" +
                           kPlan + R"(},
                   {"id": "6", "ready": 99, "pricing": []}]})";
  const VpnCountry c = country(text.c_str());
  // No package here has id 9, so the default is chosen by score: 5 ready minus 4 queued and 2
  // minus 1 both give 1. The packages with 99 ready lose because one has no location and the other
  // no price.
  EXPECT_EQ(c.defaultPackageId, "9");
  // A number in ru_reach is read as absent, unlike a number in flag, which fails the whole
  // country.
  EXPECT_FALSE(c.ruReach);
  ASSERT_EQ(c.packages.size(), 4u);
  // No city_id was sent, so the id comes from the English name: "en-US" counts as English, the
  // "-3" goes, double spaces become one and the letters are lowered.
  EXPECT_EQ(c.packages[0].cityId(), "frankfurt am main");
  EXPECT_EQ(c.packages[1].cityId(), "ber");
  EXPECT_EQ(c.packages[1].ready, 2);  // an integral double is that integer
  const auto cities = c.cities();
  ASSERT_EQ(cities.size(), 2u);  // packages without prices or location belong to no city
  EXPECT_TRUE(c.hasCityChoice());
  // Both score 1; the smaller id wins the tie.
  EXPECT_EQ(c.defaultPackage()->id, "3");
  EXPECT_EQ(c.defaultCity()->cityId, "ber");
  EXPECT_EQ(cities[0].displayName("ru"), "Франкфурт");
  EXPECT_EQ(cities[1].displayName("en"), "ber");  // no names: the city id
  EXPECT_EQ(c.displayName("fr"), "Allemagne");    // the built-in name beats English
  EXPECT_EQ(c.displayName("ru"), "Germany");
  // The blank name is no name and "zz" has no built-in one, so the translated placeholder is left.
  EXPECT_EQ(country(R"({"flag": "zz", "names": [{"lang": "en", "name": " "}]})").displayName("en"),
            tolvan::app::tr("no_name").toStdString());

  const Json written = c.toJson();
  auto again = VpnCountry::fromJson(written);
  ASSERT_TRUE(again);
  // The second writing is compared with the first, not with the source text, because reading and
  // writing normalize values such as the city id.
  EXPECT_EQ(again->toJson(), written);
  EXPECT_EQ(again->packages[0].rawCityId, "frankfurt am main");  // written normalized
}

TEST(VpnCatalogue, StrictTypesFailTheCountry) {
  // One wrong type fails the whole country, however deep it sits: a numeric price inside a package
  // is enough.
  for (const char* bad : {R"({"flag": 5})", R"({"names": {}})", R"({"packages": [3]})",
                          R"({"packages": [{"names": [{"lang": 1}]}]})",
                          R"({"packages": [{"pricing": [{"price": 5}]}]})"}) {
    EXPECT_FALSE(VpnCountry::fromJson(Json::parse(bad))) << bad;
  }
}

TEST(VpnCatalogue, ReachFromRussia) {
  VpnCountry russia = country(R"({"flag": " Ru ", "ru_reach": "ok"})");
  EXPECT_TRUE(russia.isRussia());
  // Russia itself does not count as reachable from Russia, even with "ok".
  EXPECT_FALSE(russia.worksFromRussia());
  VpnCountry nl = country(R"({"flag": "nl", "ru_reach": "partial"})");
  EXPECT_TRUE(nl.worksFromRussia());
  VpnPackage ok;
  ok.ruReach = "ok";
  EXPECT_TRUE(nl.cityWorksFromRussia(ok));
  ok.ruWarning = true;
  // A warning on the package outweighs its "ok".
  EXPECT_FALSE(nl.cityWorksFromRussia(ok));
  EXPECT_FALSE(nl.cityWorksFromRussia(std::nullopt));
  EXPECT_EQ(cleanCityName("Frankfurt 12"), "Frankfurt");
}

TEST(VpnCatalogue, CleanCityNameDropsOnlyATrailingVariantNumber) {
  const std::string dashes(30'000, '-');
  // The number goes only when a blank, underscore or dash stands before it, which is why "Zone51"
  // and "2024" stay. One number is removed, so "Paris-1-2" keeps its 1, but the whole run of
  // separators before it goes too.
  const std::pair<std::string, std::string> names[] = {
      {"Frankfurt-2", "Frankfurt"},
      {" Oslo _ -\t3 ", "Oslo"},
      {"Paris-1-2", "Paris-1"},
      {"Zone51", "Zone51"},
      {"Berlin-", "Berlin-"},
      {"2024", "2024"},
      {"-7", ""},
      {"", ""},
      {"Sankt Peterburg", "Sankt Peterburg"},
      // Server names are outside text: these took seconds, or ended the
      // process, when a pattern engine read them.
      {"Berlin" + dashes + "2", "Berlin"},
      {"Berlin" + dashes, "Berlin" + dashes},
      {dashes + "x1", dashes + "x1"},
  };
  // The message is cut to 40 characters, since some names are 30,000 long.
  for (const auto& [raw, clean] : names) EXPECT_EQ(cleanCityName(raw), clean) << raw.substr(0, 40);
}

TEST(ServiceLocationLabels, TitlesForServices) {
  auto make = [](const char* text) { return *ActiveService::fromJson(Json::parse(text)); };
  const std::vector<ActiveService> services{
      make(R"({"id": "1", "flag": "DE", "location": "Frankfurt-2",
               "country_names": [{"lang": "en", "name": "Germany"}, {"lang": "ru", "name": "Германия"}],
               "city_names": [{"lang": "en", "name": "Frankfurt-2"}], "label": " Home "})"),
      make(R"({"id": "2", "flag": "sg", "location": "Singapore",
               "country_names": [{"lang": "en", "name": "Singapore"}],
               "city_names": [{"lang": "en", "name": "singapore"}]})"),
      make(R"({"id": "3", "flag": "nl", "location": "Amsterdam-4", "label": "x"})"),
      make(R"({"id": "4", "access": "external", "ipv4": " 203.0.113.9 ", "location": "Edge-1"})"),
      make(R"({"id": "5", "billing_mode": "external_justhost", "location": "Edge-1"})"),
      make(R"({"id": "6", "vpn_tier": "shared", "label": " SHARED VPN ", "location": "Paris"})"),
      make(R"({"id": "7", "label": "SHARED VPN", "location": "Paris"})"),
  };
  const auto labels = serviceLocationLabels(services, "ru");
  // City and country that differ just in case are shown once, as for Singapore. Without country
  // names the city becomes the title, and the external service with an address shows that address.
  // "SHARED VPN" is shortened to "SHARED" only for the service whose tier is shared.
  const std::vector<ServiceLocationLabel> expected{
      {"Германия", "Frankfurt", "de", "Home"},
      {"Singapore", std::nullopt, "sg", std::nullopt},
      {"Amsterdam", std::nullopt, "nl", "x"},
      {"203.0.113.9", std::nullopt, std::nullopt, std::nullopt},
      {"Edge", std::nullopt, std::nullopt, std::nullopt},
      {"Paris", std::nullopt, std::nullopt, "SHARED"},
      {"Paris", std::nullopt, std::nullopt, "SHARED VPN"},
  };
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(labels[0].detail(), "Frankfurt · Home");
  EXPECT_EQ(labels[1].detail(), std::nullopt);
}

TEST(ServicePlace, ResolvesLooseTexts) {
  ServicePlaceCatalog::resetForTest();
  EXPECT_EQ(ServicePlace::resolve("en", "Berlin-2", "de").title(), "Germany · Berlin");
  EXPECT_EQ(ServicePlace::resolve("en", "", "Netherlands").countryCode, "nl");
  EXPECT_EQ(ServicePlace::resolve("en", "").title(), "VPN");
  EXPECT_EQ(ServicePlace::resolve("en", "", "zz").title(), "ZZ");  // two letters without a name
  // A country text that matches nothing is kept as it was written.
  EXPECT_EQ(ServicePlace::resolve("en", "Oslo", "Norwayland").title(), "Norwayland · Oslo");
  EXPECT_EQ(ServicePlace::resolve("en", "Singapore", "", "sg").title(), "Singapore");

  VpnCountry germany = country(R"({"flag": "de", "packages": [{"id": "1", "location": "FRA",
      "city_names": [{"lang": "en", "name": "Frankfurt"}, {"lang": "ru", "name": "Франкфурт"}]}]})");
  EXPECT_EQ(ServicePlaceCatalog::learn({germany}), 1);
  // "Frankfurt-2" is cleaned first, matches the English name just learned and comes out in
  // Russian.
  EXPECT_EQ(ServicePlace::resolve("ru", "Frankfurt-2", "", "de").title(), "Германия · Франкфурт");
  EXPECT_EQ(ServicePlaceCatalog::cityName("x", "ru", " fra "), "Франкфурт");
  ServicePlaceCatalog::resetForTest();
}

TEST(ServicePlaceCatalog, WarmIsSingleFlightAndSignedInOnly) {
  using tolvan::async::Completer;
  using tolvan::async::Task;
  ServicePlaceCatalog::resetForTest();
  bool signedIn = false;
  int loads = 0;
  // The load stays open until the test completes this, which leaves room to call warm() a second
  // time meanwhile.
  auto answer = Completer<std::optional<std::vector<VpnCountry>>>::create();
  ServicePlaceCatalog::setSource([&] { return signedIn; },
                                 [&]() -> Task<std::optional<std::vector<VpnCountry>>> {
                                   ++loads;
                                   // The load keeps its own handle, because the test puts a new
                                   // completer into answer for the retry.
                                   auto mine = answer;
                                   co_return co_await *mine;
                                 });
  int heard = 0;
  ServicePlaceCatalog::addRevisionListener([&](int revision) { heard = revision; });
  tolvan::async::waitFor(ServicePlaceCatalog::warm());  // signed out: nothing
  EXPECT_EQ(loads, 0);

  signedIn = true;
  Task<> first = ServicePlaceCatalog::warm();
  Task<> second = ServicePlaceCatalog::warm();
  // The count is already 1 before anything waits, so warm() starts its load at the call and the
  // second call joins it.
  EXPECT_EQ(loads, 1);
  answer->complete(std::nullopt);  // no data: forgotten, no new revision
  tolvan::async::waitFor(std::move(first));
  tolvan::async::waitFor(std::move(second));
  EXPECT_EQ(ServicePlaceCatalog::revision(), 0);

  answer = Completer<std::optional<std::vector<VpnCountry>>>::create();
  Task<> retry = ServicePlaceCatalog::warm();
  EXPECT_EQ(loads, 2);
  answer->complete(std::vector<VpnCountry>{country(R"({"packages": [{"location": "ams",
      "names": [{"lang": "en", "name": "Amsterdam-3"}]}]})")});
  tolvan::async::waitFor(std::move(retry));
  EXPECT_EQ(ServicePlaceCatalog::revision(), 1);
  EXPECT_EQ(heard, 1);
  // The location is matched without regard to case. There is no German name, so the English one is
  // used, without its "-3".
  EXPECT_EQ(ServicePlaceCatalog::cityName("", "de", "AMS"), "Amsterdam");
  tolvan::async::waitFor(ServicePlaceCatalog::warm());  // done: no reload
  EXPECT_EQ(loads, 2);
  ServicePlaceCatalog::resetForTest();
}
