// Order plans against a small catalogue, the carryover session's checks and
// the retries that connect a VPN just bought, on an injected clock.

#include <gtest/gtest.h>

#include "app/features/nopay/checkout/nopay_checkout.h"
#include "platform/async/wait.h"

namespace tolvan::nopay {
namespace {

// Gives the city two names, and the Russian one ends in "-ru", so a test can tell from the text
// which language was picked. With `priced` false the package differs only in its empty pricing
// list.
models::VpnPackage package(std::string id, std::string cityId, std::string city,
                           bool priced = true) {
  models::VpnPackage p;
  p.id = std::move(id);
  p.rawCityId = std::move(cityId);
  p.cityNames = {{"en", city}, {"ru", city + "-ru"}};
  if (priced) p.pricing.push_back(models::Pricing{});
  return p;
}

models::VpnCountry country(std::string id, std::string code,
                           std::vector<models::VpnPackage> packages,
                           std::optional<std::string> defaultId = std::nullopt) {
  models::VpnCountry c;
  c.id = std::move(id);
  c.flag = std::move(code);
  c.packages = std::move(packages);
  c.defaultPackageId = std::move(defaultId);
  return c;
}

// The codes are in different cases, "de" and "RU", so lookups have to ignore case. The German
// default is "12", not the first package, which tells a fallback to the default from one to the
// front of the list. Package "13" has no price.
NopayCatalogue catalogue() {
  return {
      country("g-de", "de",
              {package("11", "berlin", "Berlin"), package("12", "frankfurt", "Frankfurt am Main"),
               package("13", "munich", "Munich", false)},
              "12"),
      country("g-ru", "RU", {package("21", "moscow", "Moscow")})};
}

CarryoverLocation location(QString role, std::optional<std::int64_t> packageId, QString groupId,
                           QString cityId, QString country, QString city) {
  CarryoverLocation l;
  l.role = std::move(role);
  l.packageId = packageId;
  l.groupId = std::move(groupId);
  l.cityId = std::move(cityId);
  l.country = std::move(country);
  l.cityName = std::move(city);
  return l;
}

TEST(NopayCheckout, CountryCodesAndSeeds) {
  for (const char* ok : {"de", " De ", "RU"}) EXPECT_TRUE(nopayIsoCountry(QString(ok))) << ok;
  // "ZZ" and "xx" have the right shape but are refused all the same; the others fail on a digit,
  // on length or on being empty.
  for (const char* bad : {"ZZ", "xx", "D1", "DEU", ""})
    EXPECT_FALSE(nopayIsoCountry(QString(bad))) << bad;
  EXPECT_FALSE(nopayIsoCountry(std::nullopt));
  // The first value that is a valid country wins, trimmed and in upper case. "ZZ" is not one, so "
  // nl" is taken and becomes "NL". With no valid value the seed is an empty string, not an absent
  // one.
  EXPECT_EQ(nopayCheckoutCountrySeed(QString("ZZ"), QString(" nl")), "NL");
  EXPECT_EQ(nopayCheckoutCountrySeed(QString("fr"), QString("nl")), "FR");
  EXPECT_EQ(nopayCheckoutCountrySeed(std::nullopt, QString("x")), "");
  // An invalid country drops the whole direct record, even with its flag set; a valid one is kept
  // in its normal form.
  EXPECT_EQ(nopayValidDirect(CarryoverDirect{"xx", true}), std::nullopt);
  EXPECT_EQ(nopayValidDirect(CarryoverDirect{" ru", true})->country, "RU");
}

TEST(NopayCheckout, OrdersFromACarryover) {
  Carryover single;
  // The record names just the package id, 11, which is matched against the catalogue's "11". The
  // empty group and city ids are then filled in from the catalogue entry.
  single.locations = {location("exit", 11, "", "", "de", "Berlin")};
  const auto plan = buildNopayOrder(single, catalogue());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->pair);
  EXPECT_EQ(plan->package.id, "11");
  EXPECT_EQ(plan->groupId, "g-de");  // neither record names a group
  EXPECT_EQ(plan->cityId, "berlin");
  EXPECT_EQ(plan->countryCode, "DE");
  EXPECT_TRUE(plan->routes.empty());

  Carryover unknown;
  // The group, city and country given here do not help: an id the catalogue lacks yields no order.
  unknown.locations = {location("exit", 99, "g", "c", "DE", "X")};
  EXPECT_FALSE(buildNopayOrder(unknown, catalogue()));

  Carryover pair;
  pair.mode = "pair";
  // The entry's package becomes the plan's own and the exit's becomes the single fallback. The
  // entry has no group, so it gets "g-ru" from the catalogue, while the exit keeps its own "g-x"
  // although the catalogue lists package 12 under "g-de".
  pair.locations = {location("entry", 21, "", "moscow", "RU", "Moscow"),
                    location("exit", 12, "g-x", "frankfurt", "DE", "Frankfurt")};
  pair.direct = CarryoverDirect{"ru", true};
  const auto p = buildNopayOrder(pair, catalogue());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->pair);
  EXPECT_EQ(p->package.id, "21");
  EXPECT_EQ(p->groupId, "g-ru");
  // The order of the routes matters: entry first, then exit.
  EXPECT_EQ(p->routes, (std::vector<NopayOrderRoute>{{QString("moscow"), "g-ru"},
                                                     {QString("frankfurt"), "g-x"}}));
  EXPECT_EQ(p->locationCount, 2);
  EXPECT_EQ(p->entryCityName, "Moscow");
  ASSERT_TRUE(p->singleFallback);
  EXPECT_EQ(p->singleFallback->package.id, "12");
  EXPECT_EQ(p->direct->country, "RU");
  // An entry without a city id: the single order.
  pair.locations[0].cityId = "";
  // The invalid direct country costs only the direct record; the order itself is still made.
  pair.direct = CarryoverDirect{"xx", true};
  const auto fallback = buildNopayOrder(pair, catalogue());
  EXPECT_FALSE(fallback->pair);
  EXPECT_FALSE(fallback->direct);
}

TEST(NopayCheckout, OrdersFromAnExitPlace) {
  // The city is matched without regard to case, outer spaces or repeated inner ones, so this text
  // finds "Frankfurt am Main" and counts as no replacement.
  const auto named =
      buildNopayOrderFromExit(catalogue(), "  frankfurt   AM main ", "de", "Germany", "en");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->package.id, "12");
  EXPECT_FALSE(named->cityReplaced);
  EXPECT_EQ(named->countryName, "Germany");
  // An unknown city takes the default package and its name in the language.
  const auto replaced = buildNopayOrderFromExit(catalogue(), "Hamburg", "DE", "Germany", "ru");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->package.id, "12");
  EXPECT_TRUE(replaced->cityReplaced);
  EXPECT_EQ(replaced->cityName, "Frankfurt am Main-ru");
  // The unpriced city is never chosen; "xx" and unknown countries give nothing.
  EXPECT_EQ(buildNopayOrderFromExit(catalogue(), "Munich", "DE", "", "en")->package.id, "12");
  EXPECT_FALSE(buildNopayOrderFromExit(catalogue(), "", "xx", "", "en"));
  EXPECT_FALSE(buildNopayOrderFromExit(catalogue(), "", "FR", "", "en"));

  // The exit is the order already planned above: its package 12 stays as the fallback and its
  // country DE is the plan's. Only the entry, Moscow, is looked up, and it supplies package 21.
  const auto pair = buildNopayPairFromPlaces(catalogue(), "Moscow", "ru", "Russia", *named, "en");
  EXPECT_TRUE(pair.pair);
  EXPECT_EQ(pair.package.id, "21");
  EXPECT_EQ(pair.routes.size(), 2u);
  EXPECT_EQ(pair.countryCode, "DE");
  EXPECT_EQ(pair.singleFallback->package.id, "12");
  // Without a package for the entry the result is still an order, but not a pair.
  const auto none = buildNopayPairFromPlaces(catalogue(), "Paris", "FR", "", *named, "en");
  EXPECT_FALSE(none.pair);
}

TEST(NopayCheckout, TheCarryoverSessionChecksItsParts) {
  const QString secret(43, QLatin1Char('a'));
  const QString key(64, QLatin1Char('f'));
  const auto session = nopayCaptureCarryover(NopayTrialCredentials{5, secret}, key, 5);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->headers().value("X-Nopay-Trial"), "5:" + secret);
  EXPECT_EQ(session->headers().value("X-Nopay-Device-Key"), key);
  // The key has to be in lower case, and the trial id passed separately has to equal the one in
  // the credentials. An id of 0 is refused even where both agree, and one character added to the
  // secret is enough to refuse it.
  EXPECT_FALSE(nopayCaptureCarryover(NopayTrialCredentials{5, secret}, key.toUpper(), 5));
  EXPECT_FALSE(nopayCaptureCarryover(NopayTrialCredentials{5, secret}, key, 6));
  EXPECT_FALSE(nopayCaptureCarryover(NopayTrialCredentials{0, secret}, key, 0));
  EXPECT_FALSE(nopayCaptureCarryover(NopayTrialCredentials{5, secret + "="}, key, 5));
  EXPECT_FALSE(nopayCaptureCarryover(std::nullopt, key, 5));
}

TEST(NopayCheckout, AFreshVpnIsTriedEvery8sFor150s) {
  QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
  NopayFreshVpnTiming timing;
  timing.now = [&] { return now; };
  // Moves the injected clock by the wait asked for, so the 150 s pass at once. The coroutine
  // reaches `now` through the lambda object, which therefore has to outlive the task.
  timing.wait = [&](std::chrono::milliseconds ms) -> async::Task<> {
    now = now.addMSecs(ms.count());
    co_return;
  };
  int tries = 0;
  auto failing = [&]() -> async::Task<bool> {
    ++tries;
    co_return false;
  };
  EXPECT_FALSE(async::waitFor(nopayConnectFreshVpn([] { return true; }, failing, timing)));
  // The first try is at 0 s and one follows every 8 s: the 19th falls at 18 * 8 = 144 s, and the
  // next would be at 152 s, past the limit.
  EXPECT_EQ(tries, 19);
  tries = 0;
  int asked = 0;
  // The condition is asked before each try. It holds for the first two and fails at the third,
  // which ends the loop long before the time is up.
  EXPECT_FALSE(async::waitFor(nopayConnectFreshVpn([&] { return ++asked < 3; }, failing, timing)));
  EXPECT_EQ(tries, 2);
  // An exception counts as a failed try and does not leave the loop: two throws, then success at
  // the third.
  auto third = [&]() -> async::Task<bool> {
    if (++tries == 3) co_return true;
    throw std::runtime_error("not yet");
  };
  tries = 0;
  EXPECT_TRUE(async::waitFor(nopayConnectFreshVpn([] { return true; }, third, timing)));
}

}  // namespace
}  // namespace tolvan::nopay
