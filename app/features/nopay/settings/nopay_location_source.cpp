/*
 * Turns the engine's location options into the country and city models that catalogue pages read,
 * and turns a pick made there back into an option. countries() groups the options and passes them
 * through the models' JSON parser, with the option id as package id. locate(), exitOf() and
 * rttFor() rely on that shared id to match packages with options. apply() looks the id up once
 * more in the engine's current list before it switches, so an id that has disappeared since the
 * page was built gives false.
 */
#include "app/features/nopay/settings/nopay_location_source.h"

#include <QQuickItem>
#include <map>

#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"

namespace tolvan::nopay {

using models::VpnCity;
using models::VpnCountry;

namespace {

std::string u8(const QString& s) {
  return s.toStdString();
}

Json nameJson(const QString& name) {
  return Json::array({Json{{"lang", "en"}, {"name", u8(name)}}});
}

// One package per option, as the catalogue's JSON gives it.
Json packageJson(const NopayLocationOption& o, std::size_t position, std::size_t total) {
  // An option without a city borrows the country name, so it still shows up as a city. The city id
  // is built from the trimmed lower-case name: code "de" with city " Berlin " gives
  // "np-DE-berlin".
  const QString name = o.cityName.isEmpty() ? o.countryName : o.cityName;
  Json p{{"id", u8(o.id)},
         {"names", nameJson(name)},
         {"city_names", nameJson(name)},
         {"pricing", Json::array({Json{{"id", "nopay"},
                                       {"price", "0"},
                                       {"pricing_id", "nopay"},
                                       {"currency", ""},
                                       {"term", ""},
                                       {"period", ""}}})},
         {"city_id",
          u8(NopayLocationSource::countryId(o.countryCode) + u'-' + name.trimmed().toLower())},
         {"ready", static_cast<std::int64_t>(total - position)},
         {"queue", 0},
         {"ru_warning", false}};
  // An empty location would drop the package from its country's cities.
  if (!o.region.isEmpty()) p["location"] = u8(o.region);
  if (o.ruOpen) p["ru_reach"] = "ok";
  // A present but empty probe address is passed on as it is; canFindBest() tests for emptiness
  // itself.
  if (o.probeUrl) p["probe_url"] = u8(*o.probeUrl);
  return p;
}

}  // namespace

NopayLocationSource::NopayLocationSource(NopayEngine& engine, QObject* parent)
    : QObject(parent), engine_(&engine) {}

// The QPointer clears when the given engine is destroyed, and from then on the shared engine
// answers. Take the reference anew for each use rather than keeping it.
NopayEngine& NopayLocationSource::engine() const {
  return engine_ ? *engine_ : Nopay::engine();
}

NopayHomeView NopayLocationSource::view() const {
  return engine().view();
}

std::vector<NopayLocationOption> NopayLocationSource::options() const {
  return engine().locationOptions();
}

std::optional<QString> NopayLocationSource::currentId() const {
  for (const auto& o : options())
    if (o.current) return o.id;
  return std::nullopt;
}

std::optional<NopayLocationOption> NopayLocationSource::option(
    const std::optional<QString>& id) const {
  if (!id) return std::nullopt;
  for (const auto& o : options())
    if (o.id == *id) return o;
  return std::nullopt;
}

// A count below one, negative included, reads as none left: 0 gives the "none" text, 1 the
// singular, and 3 the "many" text with n set to 3.
std::optional<QString> NopayLocationSource::hint() const {
  const NopayHomeView v = view();
  if (v.switchesUnlimited) return std::nullopt;
  if (v.switchesLeft < 1) return npTr(QStringLiteral("switches_none"));
  if (v.switchesLeft == 1) return npTr(QStringLiteral("switches_one"));
  return npTr(QStringLiteral("switches_many"), {{"n", QString::number(v.switchesLeft)}});
}

std::optional<QString> NopayLocationSource::waitMessage() const {
  const NopayHomeView v = view();
  if (!v.switchWaitS) return std::nullopt;
  return npTr(QStringLiteral("switch_wait"), {{"n", QString::number(*v.switchWaitS)}});
}

QString NopayLocationSource::failureMessage() const {
  return waitMessage().value_or(npTr(QStringLiteral("apply_failed")));
}

bool NopayLocationSource::canSwitch() const {
  const NopayHomeView v = view();
  return v.switchesUnlimited || v.switchesLeft > 0;
}

// One option with both a probe address and a region is enough. The region matters because rttFor()
// uses it as the host and skips options without one.
bool NopayLocationSource::canFindBest() const {
  if (!canSwitch()) return false;
  for (const auto& o : options())
    if (o.probeUrl && !o.probeUrl->isEmpty() && !o.region.isEmpty()) return true;
  return false;
}

QString NopayLocationSource::countryId(const QString& code) {
  return QStringLiteral("np-") + code.toUpper();
}

std::vector<VpnCountry> NopayLocationSource::countries() const {
  // The groups below hold pointers into this vector, so it must stay alive and unchanged until the
  // countries are built.
  const std::vector<NopayLocationOption> all = options();
  // The map sorts by code, so the order of first appearance is kept apart: options NL, DE, NL give
  // NL first, then DE.
  std::vector<QString> codes;
  std::map<QString, std::vector<std::pair<std::size_t, const NopayLocationOption*>>> groups;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const QString code = all[i].countryCode.toUpper();
    if (!groups.contains(code)) codes.push_back(code);
    groups[code].emplace_back(i, &all[i]);
  }
  std::vector<VpnCountry> out;
  for (const QString& code : codes) {
    const auto& group = groups[code];
    Json packages = Json::array();
    bool recommended = false, ruOpen = false;
    for (const auto& [position, o] : group) {
      packages.push_back(packageJson(*o, position, all.size()));
      recommended = recommended || o->firstChoice;
      ruOpen = ruOpen || o->ruOpen;
    }
    // A group exists because an option was put into it, so front() has an element. The engine's
    // first option for the country becomes its default package.
    const NopayLocationOption& first = *group.front().second;
    Json country{{"id", u8(countryId(code))},
                 {"flag", u8(code.toLower())},
                 {"mobile_price_group", ""},
                 {"default_package_id", u8(first.id)},
                 {"names", nameJson(first.countryName)},
                 {"packages", std::move(packages)},
                 {"recommended", recommended},
                 {"ru_warning", false},
                 {"client_country", false}};
    if (ruOpen) country["ru_reach"] = "ok";
    // A country that the parser rejects is left out; the others still reach the page.
    if (auto parsed = VpnCountry::fromJson(country)) out.push_back(std::move(*parsed));
  }
  return out;
}

// The pair holds copies, so it stays usable after the list it was found in is gone.
std::optional<std::pair<VpnCity, VpnCountry>> NopayLocationSource::locate(
    const std::vector<VpnCountry>& countries, const std::optional<QString>& packageId) {
  if (!packageId) return std::nullopt;
  const std::string id = u8(*packageId);
  for (const auto& country : countries)
    for (const auto& city : country.cities())
      for (const auto& p : city.packages)
        if (p.id == id) return std::pair{city, country};
  return std::nullopt;
}

// The order of choice is the current exit if it lies in the city, then the city's default, then
// the country's default. With no city given, the current exit is not considered.
std::optional<QString> NopayLocationSource::exitOf(const VpnCountry* country,
                                                   const VpnCity* city) const {
  const std::optional<QString> current = currentId();
  if (current && city) {
    // Picking the place the test already runs through keeps it.
    for (const auto& p : city->packages)
      if (p.id == u8(*current)) return current;
  }
  if (city)
    if (const auto p = city->defaultPackage()) return QString::fromStdString(p->id);
  if (country)
    if (const auto p = country->defaultPackage()) return QString::fromStdString(p->id);
  return std::nullopt;
}

async::Task<bool> NopayLocationSource::apply(QString id, QPointer<QQuickItem> context,
                                             NpTarget tap) {
  QPointer<NopayEngine> held = &engine();
  nopayUiOf(*held).tap(tap);
  const std::optional<NopayLocationOption> chosen = option(id);
  if (!chosen) co_return false;
  if (chosen->current) co_return true;
  const bool switched = co_await held->switchTo(*chosen);
  if (switched) co_return true;
  // Both the screen and the engine may have been destroyed while the switch was awaited, so they
  // are tested again before a dialog is opened.
  if (!context || !held) co_return false;
  if (NopayLiveEngine* live = nopayLiveOf(*held)) {
    const std::optional<QString> issue = live->view().sysext;
    if (!issue) co_return false;
    // An issue word other than "approval" is shown as a location issue.
    const NopaySysextIssue kind = *issue == QLatin1String("approval") ? NopaySysextIssue::approval
                                                                      : NopaySysextIssue::location;
    const bool retry = co_await NopayDialogs::sysext(context, live->ui(), kind);
    if (retry && context && held) co_return co_await held->turnOn();
  }
  co_return false;
}

std::optional<services::LocationRtt> NopayLocationSource::rttFor(const VpnCountry& country,
                                                                 const VpnCity* city) const {
  const std::vector<models::VpnPackage>& packages =
      city && !city->packages.empty() ? city->packages : country.packages;
  std::vector<QString> hosts;
  for (const auto& o : options()) {
    if (o.region.isEmpty()) continue;
    // The break adds an option's region once, even if two packages carry its id.
    for (const auto& p : packages)
      if (p.id == u8(o.id)) {
        hosts.push_back(o.region);
        break;
      }
  }
  return services::LocationRttCache::bestOf(hosts);
}

}  // namespace tolvan::nopay
