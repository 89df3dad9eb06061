/*
 * Turns a finished test, or places given by name, into an order plan by looking packages up in the
 * catalogue. Both ways make a single-location plan first; a pair is a copy of it that takes the
 * entry's package and ids, lists its routes entry first, and keeps the single plan as fallback.
 * The rest checks the trial's credentials before they become request headers, and repeats the
 * connection of a bought VPN until it succeeds, is no longer wanted or runs out of time.
 */
#include "app/features/nopay/checkout/nopay_checkout.h"

#include "app/features/nopay/home/nopay_test_cart.h"

#include "app/localization/country_names.h"
#include "platform/async/timer.h"

namespace tolvan::nopay {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QString upperTrim(const std::optional<QString>& text) {
  return text ? text->trimmed().toUpper() : QString();
}

// Points into the searched catalogue, so it holds only while that vector lives unchanged.
struct Found {
  const models::VpnCountry* country;
  const models::VpnPackage* package;
};

std::optional<Found> find(const NopayCatalogue& countries, const std::optional<std::int64_t>& id) {
  if (!id) return std::nullopt;
  // Catalogue ids are text, so the number is compared in decimal form: 42 matches "42" but not
  // "042".
  const std::string text = std::to_string(*id);
  for (const auto& c : countries)
    for (const auto& p : c.packages)
      if (p.id == text) return Found{&c, &p};
  return std::nullopt;
}

QString normalize(const std::string& text) {
  QString t = qs(models::cleanCityName(text)).trimmed();
  // Runs of white space become one blank (no pattern: the text comes from outside).
  QString out;
  bool space = false;
  for (const QChar ch : t) {
    if (ch.isSpace()) {
      space = true;
      continue;
    }
    // The blank is written only when the next visible character arrives, so none can end the
    // result; the test on out keeps one from starting it. "  New   York " becomes "new york".
    if (space && !out.isEmpty()) out += QLatin1Char(' ');
    space = false;
    out += ch;
  }
  return out.toLower();
}

}  // namespace

bool nopayIsoCountry(const std::optional<QString>& text) {
  return nopayValidCountryCode(upperTrim(text));
}

// The country comes back trimmed and in upper case, ready for use. A choice that is off is still
// valid and stays off; an empty result means there is no usable country at all.
std::optional<CarryoverDirect> nopayValidDirect(const std::optional<CarryoverDirect>& direct) {
  if (!direct || !nopayIsoCountry(direct->country)) return std::nullopt;
  return CarryoverDirect{direct->country.trimmed().toUpper(), direct->on};
}

QString nopayCheckoutCountrySeed(const std::optional<QString>& first,
                                 const std::optional<QString>& second) {
  if (nopayIsoCountry(first)) return upperTrim(first);
  if (nopayIsoCountry(second)) return upperTrim(second);
  return QString();
}

// Fields are filled one by one: exitOnly first, then the exit, then the catalogue. An exitOnly
// with a package id but no city thus takes its city from the exit. Without a package found in the
// catalogue there is no plan.
std::optional<NopayOrderPlan> buildNopayOrder(const Carryover& carryover,
                                              const NopayCatalogue& countries) {
  const auto exit = carryover.exit();
  const auto& exitOnly = carryover.exitOnly;
  const std::optional<std::int64_t> packageId = exitOnly && exitOnly->packageId
                                                    ? exitOnly->packageId
                                                    : (exit ? exit->packageId : std::nullopt);
  const auto found = find(countries, packageId);
  if (!found) return std::nullopt;
  NopayOrderPlan single;
  single.package = *found->package;
  if (exitOnly && !exitOnly->groupId.isEmpty())
    single.groupId = exitOnly->groupId;
  else if (exit && !exit->groupId.isEmpty())
    single.groupId = exit->groupId;
  else
    single.groupId = qs(found->country->id);
  if (exitOnly && !exitOnly->cityId.isEmpty())
    single.cityId = exitOnly->cityId;
  else if (exit && !exit->cityId.isEmpty())
    single.cityId = exit->cityId;
  else
    single.cityId = qs(found->package->cityId());
  single.countryCode =
      (exit && !exit->country.isEmpty() ? exit->country : qs(found->country->flag)).toUpper();
  single.countryName = exit ? exit->countryName : QString();
  single.cityName = exit ? exit->cityName : QString();
  single.direct = nopayValidDirect(carryover.direct);
  const auto entry = carryover.entry();
  // An entry without a city id, or whose package the catalogue does not hold, drops the pair, and
  // the single plan is returned.
  if (carryover.mode == QLatin1String("pair") && entry && !entry->cityId.isEmpty()) {
    if (const auto foundEntry = find(countries, entry->packageId)) {
      // From here package, groupId and cityId mean the entry, while countryName and cityName still
      // mean the exit. Code that needs the exit's ids in a pair must read the second route or
      // singleFallback.
      NopayOrderPlan pair = single;
      pair.pair = true;
      pair.package = *foundEntry->package;
      pair.groupId = !entry->groupId.isEmpty() ? entry->groupId : qs(foundEntry->country->id);
      pair.cityId = entry->cityId;
      pair.routes = {{entry->cityId, pair.groupId}, {single.cityId, single.groupId}};
      pair.locationCount = 2;
      pair.entryCityName = entry->cityName;
      pair.singleFallback = std::make_shared<const NopayOrderPlan>(single);
      return pair;
    }
  }
  return single;
}

std::optional<NopayOrderPlan> buildNopayOrderFromExit(
    const NopayCatalogue& countries, const QString& cityName, const QString& countryCode,
    const QString& countryName, const QString& language,
    const std::optional<CarryoverDirect>& direct) {
  const QString code = countryCode.trimmed().toUpper();
  if (!nopayIsoCountry(code)) return std::nullopt;
  const models::VpnCountry* country = nullptr;
  for (const auto& c : countries)
    if (qs(c.flag).trimmed().toUpper() == code) {
      // The first country with the code is final: if it has no priced package there is no plan,
      // even when a later one shares the flag.
      country = &c;
      break;
    }
  if (!country) return std::nullopt;
  std::vector<const models::VpnPackage*> priced;
  for (const auto& p : country->packages)
    if (!p.pricing.empty()) priced.push_back(&p);
  if (priced.empty()) return std::nullopt;
  const QString target = normalize(cityName.toStdString());
  const models::VpnPackage* named = nullptr;
  if (!target.isEmpty()) {
    for (const auto* p : priced) {
      // The city may match by its id, a display name or one of the package's names; the first
      // priced package that matches wins.
      bool match = normalize(p->cityId()) == target;
      for (const auto& n : p->displayCityNames()) match = match || normalize(n.name) == target;
      for (const auto& n : p->names) match = match || normalize(n.name) == target;
      if (match) {
        named = p;
        break;
      }
    }
  }
  // Without a named match the country's default is taken if it has a price, else the first priced
  // package, so the plan's package can be sold in each case.
  const auto fallback = country->defaultPackage();
  models::VpnPackage package;
  if (named)
    package = *named;
  else if (fallback && !fallback->pricing.empty())
    package = *fallback;
  else
    package = *priced.front();
  NopayOrderPlan plan;
  // A city that exists but has no price counts as replaced too, since only priced packages were
  // searched. An empty city name asks for nothing, so it is not marked as replaced.
  plan.cityReplaced = !target.isEmpty() && !named;
  plan.cityName = cityName;
  if (plan.cityReplaced) {
    const auto local = localization::localizedCatalogName(
        models::catalogNames(package.displayCityNames()), language.toStdString());
    // The requested city's name must not stand beside another city's package, so the name is left
    // empty when the replacement has no localized one.
    plan.cityName = local ? qs(models::cleanCityName(*local)) : QString();
  }
  plan.package = package;
  plan.groupId = qs(country->id);
  plan.cityId = qs(package.cityId());
  plan.countryCode = code;
  plan.countryName = countryName;
  plan.direct = nopayValidDirect(direct);
  return plan;
}

// Expects a single plan as exitPlan, because its cityId and groupId become the exit route. If the
// entry can't be resolved, that plan comes back unchanged, so the caller can tell by pair whether
// it got two locations.
NopayOrderPlan buildNopayPairFromPlaces(const NopayCatalogue& countries,
                                        const QString& entryCityName,
                                        const QString& entryCountryCode,
                                        const QString& entryCountryName,
                                        const NopayOrderPlan& exitPlan, const QString& language) {
  const auto entry = buildNopayOrderFromExit(countries, entryCityName, entryCountryCode,
                                             entryCountryName, language);
  if (!entry || entry->cityId.isEmpty()) return exitPlan;
  NopayOrderPlan pair = exitPlan;
  pair.pair = true;
  pair.package = entry->package;
  pair.groupId = entry->groupId;
  pair.cityId = entry->cityId;
  pair.routes = {{entry->cityId, entry->groupId}, {exitPlan.cityId, exitPlan.groupId}};
  pair.locationCount = 2;
  pair.entryCityName = entry->cityName;
  pair.singleFallback = std::make_shared<const NopayOrderPlan>(exitPlan);
  pair.cityReplaced = exitPlan.cityReplaced || entry->cityReplaced;
  return pair;
}

std::optional<services::NopayCarryoverSession> nopayCaptureCarryover(
    const std::optional<NopayTrialCredentials>& credentials, const QString& deviceKey,
    std::optional<std::int64_t> trialId) {
  // Stored credentials must belong to the trial asked for: stored id 7 against asked id 8 gives
  // nothing.
  if (!credentials || !trialId || credentials->trialId != *trialId || *trialId <= 0)
    return std::nullopt;
  const QString& secret = credentials->secret;
  // Length and characters are checked before headerValue is called, so a secret with blanks or
  // line breaks is refused. Nothing is trimmed or repaired.
  if (secret.size() != 43) return std::nullopt;
  for (const QChar c : secret) {
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                    (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
    if (!ok) return std::nullopt;
  }
  // Upper-case hex digits are refused as well, not converted.
  if (deviceKey.size() != 64) return std::nullopt;
  for (const QChar c : deviceKey)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return std::nullopt;
  return services::NopayCarryoverSession{credentials->headerValue(), deviceKey};
}

async::Task<bool> nopayConnectFreshVpn(std::function<bool()> stillWanted,
                                       std::function<async::Task<bool>()> connect,
                                       NopayFreshVpnTiming timing) {
  const QDateTime deadline = timing.now().addMSecs(timing.total.count());
  for (;;) {
    bool connected = false;
    try {
      // The first attempt is made without asking stillWanted, and a thrown error counts as a
      // failed attempt. A success is reported even if the wish ended meanwhile.
      connected = co_await connect();
    } catch (...) {
      connected = false;
    }
    if (connected) co_return true;
    if (!stillWanted()) co_return false;
    // Gives up when the next attempt could not start before the deadline. If attempts fail at
    // once, the defaults start them at 0, 8 and so on up to 144 s; then 144 + 8 = 152 is past 150.
    // A running attempt is not cut short.
    if (timing.now().addMSecs(timing.pause.count()) >= deadline) co_return false;
    if (timing.wait)
      co_await timing.wait(timing.pause);
    else
      co_await async::delay(timing.pause);
    // Asked again because the answer may have changed during the pause.
    if (!stillWanted()) co_return false;
  }
}

}  // namespace tolvan::nopay
