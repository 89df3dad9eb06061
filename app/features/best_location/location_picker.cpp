/*
 * Turns the countries and selection it is handed into rows, search results and a footer for a
 * page, and has the listed hosts measured in the background. The getters recompute from the
 * current list, query and selection on each read, so a state change only has to emit changed().
 * Picks do not alter the selection: they go out through onSelect, and the selected ids change only
 * in setSelection(). Measuring runs as one detached coroutine at a time, and the shared life_ flag
 * tells it whether the picker still exists when it resumes. News from the refresher and the
 * round-trip cache arrives through listeners and also ends in changed().
 */
#include "app/features/best_location/location_picker.h"

#include <QColor>
#include <QDebug>
#include <algorithm>

#include "app/features/best_location/location_rtt_label.h"
#include "app/features/best_location/picker_rtt_refresher.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/models/location_search.h"
#include "app/services/location_rtt_cache.h"

namespace tolvan::app {

using best_location::LocationRttLabel;
using best_location::PickerRttRefresher;
using best_location::RttLabelView;
using models::VpnCity;
using models::VpnCountry;

namespace {

QString qp(const std::string& s) {
  return QString::fromStdString(s);
}

// The alpha byte is dropped: 0xFF4CD08A becomes "#4cd08a".
QString colorText(quint32 argb) {
  return QColor::fromRgba(argb).name(QColor::HexRgb);
}

// Code-unit order, as the list is sorted.
bool codeUnitLess(const std::string& a, const std::string& b) {
  // Both sides are compared as UTF-16, the same comparison that sorted() makes on its QString
  // keys; comparing the UTF-8 bytes can order some characters differently.
  return QString::fromStdString(a) < QString::fromStdString(b);
}

// A recommended country gets no badge at all, not even the warning. For the others the warning is
// checked first and wins over worksFromRussia().
QString badgeOf(const VpnCountry& c) {
  if (c.ruWarning && !c.recommended) return QStringLiteral("ru-warning");
  if (c.ruWarning || c.recommended) return {};
  if (c.worksFromRussia()) return QStringLiteral("ru-ok");
  return {};
}

}  // namespace

// countries_ starts as an empty list rather than null, because countries() and sorted()
// dereference it without a check. Both listeners capture this, so their ids are kept for the
// destructor to remove.
LocationPickerState::LocationPickerState(QObject* parent)
    : QObject(parent), countries_(std::make_shared<std::vector<VpnCountry>>()) {
  rttListener_ =
      PickerRttRefresher::changes().addListener([this](const int&) { Q_EMIT changed(); });
  cacheListener_ =
      services::LocationRttCache::changes().addListener([this](const int&) { Q_EMIT changed(); });
}

// Clearing the flag tells a suspended measure_() to leave the members alone. The coroutine holds
// its own reference to the flag, so it can still read it once this object is gone.
LocationPickerState::~LocationPickerState() {
  *life_ = false;
  PickerRttRefresher::changes().removeListener(rttListener_);
  services::LocationRttCache::changes().removeListener(cacheListener_);
}

std::string LocationPickerState::languageCode() const {
  return AppLocale::code().toStdString();
}

void LocationPickerState::setCountries(std::vector<VpnCountry> countries) {
  // The list is replaced, not edited in place, so a running measure_() keeps the vector it started
  // with and can tell by the pointer that a new one has arrived.
  countries_ = std::make_shared<const std::vector<VpnCountry>>(std::move(countries));
  // The first list pins the selected country to the top. Later lists leave the pin as it is, so
  // refreshed data does not move the rows around a newer pick.
  if (!started_) {
    started_ = true;
    pinnedCountryId_ = selectedCountryId_;
  }
  measure();
  Q_EMIT changed();
}

void LocationPickerState::setSelection(std::optional<QString> countryId,
                                       std::optional<QString> cityId) {
  if (countryId != selectedCountryId_) {
    cityChoiceOpen_ = false;
    // A country reported by pickCountry() leaves the pin where it was, so the tapped row does not
    // jump. With "de" pinned, tapping "fr" keeps "de" on top; "fr" selected from outside takes its
    // place.
    if (countryId != pickedCountryId_) pinnedCountryId_ = countryId;
  }
  // The mark covers a single call, so the same country selected from outside later can move the
  // pin.
  pickedCountryId_.reset();
  selectedCountryId_ = std::move(countryId);
  selectedCityId_ = std::move(cityId);
  Q_EMIT changed();
}

std::vector<VpnCountry> LocationPickerState::sorted() const {
  const std::string lang = languageCode();
  // Points into *countries_, so each country is copied just once, in its final position.
  std::vector<std::pair<std::pair<int, QString>, const VpnCountry*>> keyed;
  for (const auto& c : *countries_) {
    // A country without a default city is left out, as pickCountry() would have no city to report
    // for it.
    if (!c.defaultCity()) continue;
    // The pinned country gets 0, recommended ones 1 and the rest 2. The pair compares rank first
    // and name second, so names only decide within a rank.
    const int rank = pinnedCountryId_ && qp(c.id) == *pinnedCountryId_ ? 0 : c.recommended ? 1 : 2;
    keyed.push_back({{rank, qp(c.displayName(lang))}, &c});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VpnCountry> out;
  out.reserve(keyed.size());
  for (const auto& [key, c] : keyed) out.push_back(*c);
  return out;
}

QVariantMap LocationPickerState::labelFor(const VpnCountry& country, const VpnCity* city) {
  return labelView(LocationRttLabel::forLocation(country, city));
}

QVariantMap LocationPickerState::labelView(const std::optional<RttLabelView>& view) {
  if (!view) return {};
  QVariantMap out{{"key", view->key}};
  // A note has no "ms" entry and borrows the slow colour; the "note" flag is what sets it apart
  // from a slow value.
  if (view->kind == RttLabelView::Kind::note) {
    out["text"] = app::tr(view->noteKey);
    out["color"] = colorText(LocationRttLabel::kSlow);
    out["note"] = true;
    return out;
  }
  // noteOf() returns the value kind only together with a row, which is what makes this dereference
  // valid.
  const int ms = view->row->ms;
  out["ms"] = ms;
  out["text"] = QStringLiteral("%1 ms").arg(ms);
  out["color"] = colorText(LocationRttLabel::colorFor(ms));
  out["measuring"] = view->measuring;
  if (const auto age = LocationRttLabel::ageText(*view->row))
    out["age"] = app::tr(age->first, age->second);
  return out;
}

QVariantList LocationPickerState::rows() const {
  const std::string lang = languageCode();
  auto list = sorted();
  QVariantList out;
  const auto label = [this](const VpnCountry& c, const VpnCity* city) {
    return rttLabelFor ? rttLabelFor(c, city) : QVariantMap();
  };
  // The search runs on the sorted list, so countries dropped there cannot appear as hits either.
  if (searching()) {
    for (const auto& hit : utils::searchLocations(list, query_, lang)) {
      const auto pkg = hit.city.defaultPackage();
      QString badge;
      // Here the badge follows the city's default package instead of the country flags badgeOf()
      // reads, so a recommended country does not suppress it.
      if (pkg && pkg->ruWarning)
        badge = QStringLiteral("ru-warning");
      else if (hit.country.cityWorksFromRussia(pkg))
        badge = QStringLiteral("ru-ok");
      out.append(QVariantMap{
          {"key",
           QStringLiteral("location-result-%1-%2").arg(qp(hit.country.id), qp(hit.city.cityId))},
          {"countryId", qp(hit.country.id)},
          {"cityId", qp(hit.city.cityId)},
          {"title", qp(hit.city.displayName(lang))},
          {"subtitle", qp(hit.country.displayName(lang))},
          {"flag", qp(hit.country.flag)},
          {"recommended", false},
          {"badge", badge},
          {"selected",
           selectedCountryId_ == qp(hit.country.id) && selectedCityId_ == qp(hit.city.cityId)},
          {"rtt", label(hit.country, &hit.city)}});
    }
    return out;
  }
  for (const auto& c : list) {
    out.append(QVariantMap{{"key", QStringLiteral("country-") + qp(c.id)},
                           {"countryId", qp(c.id)},
                           {"cityId", QString()},
                           {"title", qp(c.displayName(lang))},
                           {"subtitle", QString()},
                           {"flag", qp(c.flag)},
                           {"recommended", c.recommended},
                           {"badge", badgeOf(c)},
                           {"selected", selectedCountryId_ == qp(c.id)},
                           {"rtt", label(c, nullptr)}});
  }
  return out;
}

// Counting builds the whole row list, labels included, so a read costs as much as rows().
int LocationPickerState::resultCount() const {
  return searching() ? static_cast<int>(rows().size()) : 0;
}

QString LocationPickerState::resultCountText() const {
  return app::tr(QStringLiteral("location_search_count"), {{"count", resultCount()}});
}

// Looks through sorted(), so a selected country without a default city counts as no selection. It
// returns a copy because that list is a temporary.
std::optional<VpnCountry> LocationPickerState::selectedCountry() const {
  if (!selectedCountryId_) return std::nullopt;
  for (const auto& c : sorted())
    if (qp(c.id) == *selectedCountryId_) return c;
  return std::nullopt;
}

QVariantMap LocationPickerState::footer() const {
  const auto country = selectedCountry();
  if (!country || !selectedCityId_) return {{"shown", false}};
  const std::string lang = languageCode();
  auto cities = country->cities();
  std::stable_sort(cities.begin(), cities.end(), [&](const VpnCity& a, const VpnCity& b) {
    return codeUnitLess(a.displayName(lang), b.displayName(lang));
  });
  // Points into the local cities vector, so it is taken only after the sort has put the elements
  // in their final places.
  const VpnCity* city = nullptr;
  for (const auto& c : cities)
    if (qp(c.cityId) == *selectedCityId_) city = &c;
  // The selected id may not occur in the current list, for instance after the countries were
  // replaced; the footer is then hidden.
  if (!city) return {{"shown", false}};
  const auto pkg = city->defaultPackage();
  const QString countryName = qp(country->displayName(lang));
  const QString cityName = qp(city->displayName(lang));
  QVariantList choice;
  for (const auto& c : cities) {
    const auto name = localization::localizedCatalogName(models::catalogNames(c.names), lang);
    choice.append(
        QVariantMap{{"key", QStringLiteral("city-%1-%2").arg(qp(country->id), qp(c.cityId))},
                    {"cityId", qp(c.cityId)},
                    {"label", name ? qp(*name) : qp(c.cityId)},
                    {"rtt", rttLabelFor ? rttLabelFor(*country, &c) : QVariantMap()}});
  }
  const bool hasChoice = country->hasCityChoice();
  // changeLink and cityChoice are never both true: the link gives way to the open choice.
  // showCountry is false when both names match, as for a city-state, so the name is not shown
  // twice.
  return {{"shown", true},
          {"country", countryName},
          {"city", cityName},
          {"showCountry", countryName != cityName},
          {"changeLink", hasChoice && !cityChoiceOpen_},
          {"ruOk", country->cityWorksFromRussia(pkg)},
          {"ruWarning", pkg && pkg->ruWarning},
          {"cityChoice", hasChoice && cityChoiceOpen_},
          {"selectedCityId", qp(city->cityId)},
          {"cities", choice}};
}

void LocationPickerState::setQuery(const QString& text) {
  query_ = text;
  // Reset directly rather than through setScrolled(), so the new query and the flag go out in one
  // changed().
  scrolled_ = false;
  Q_EMIT changed();
  qDebug().noquote() << QStringLiteral("[PICKER] search query=%1 results=%2")
                            .arg(query_.trimmed())
                            .arg(searching() ? resultCount() : 0);
}

void LocationPickerState::clearSearch() {
  setQuery(QString());
}

void LocationPickerState::pickCountry(const QString& countryId) {
  for (const auto& c : *countries_) {
    if (qp(c.id) != countryId) continue;
    const auto city = c.defaultCity();
    if (!city) return;
    // Marked before onSelect runs, since the handler may call setSelection() at once, and that is
    // where the mark is read and cleared.
    pickedCountryId_ = countryId;
    cityChoiceOpen_ = false;
    if (onSelect) onSelect(c, *city);
    return;
  }
}

// Does not mark the pick as pickCountry() does, so a country reached through search can become the
// pinned one.
void LocationPickerState::pickResult(const QString& countryId, const QString& cityId) {
  for (const auto& c : *countries_) {
    if (qp(c.id) != countryId) continue;
    for (const auto& city : c.cities()) {
      if (qp(city.cityId) != cityId || !city.defaultPackage()) continue;
      cityChoiceOpen_ = false;
      if (onSelect) onSelect(c, city);
      return;
    }
  }
}

void LocationPickerState::openCityChoice() {
  cityChoiceOpen_ = true;
  Q_EMIT changed();
}

// Leaves cityChoiceOpen_ alone, and setSelection() closes the choice only when the country
// changes, so several cities can be tried in a row.
void LocationPickerState::chooseCity(const QString& cityId) {
  const auto country = selectedCountry();
  if (!country) return;
  for (const auto& city : country->cities()) {
    if (qp(city.cityId) != cityId) continue;
    if (onSelect) onSelect(*country, city);
    return;
  }
}

void LocationPickerState::setScrolled(bool scrolled) {
  if (scrolled == scrolled_) return;
  scrolled_ = scrolled;
  Q_EMIT changed();
}

void LocationPickerState::findBest() {
  if (onFindBest) onFindBest();
}

void LocationPickerState::setBest(std::optional<best_location::LocationLatency> best) {
  const auto same = [](const std::optional<best_location::LocationLatency>& a,
                       const std::optional<best_location::LocationLatency>& b) {
    // Two empty results are equal. Otherwise the ids and whole milliseconds decide, so 41.2 ms and
    // 41.9 ms for the same package count as one result and cause no redraw.
    if (!a || !b) return !a && !b;
    return a->package.id == b->package.id && a->country.id == b->country.id && a->ms() == b->ms();
  };
  if (same(best_, best)) return;
  best_ = std::move(best);
  Q_EMIT changed();
}

QString LocationPickerState::bestTitle() const {
  return app::tr(best_ ? QStringLiteral("best_location_show_result")
                       : QStringLiteral("best_location_button"));
}

QString LocationPickerState::bestHint() const {
  if (!best_) return app::tr(QStringLiteral("best_location_button_hint"));
  const std::string lang = languageCode();
  QString country = QString::fromStdString(best_->country.displayName(lang));
  if (country.isEmpty()) country = QString::fromStdString(best_->country.id);
  // The city falls back in steps: the name in the current language, then the first name listed,
  // then the package's location.
  QString city;
  const auto names = best_->package.displayCityNames();
  for (const auto& n : names)
    if (n.lang == lang) city = QString::fromStdString(n.name);
  if (city.isEmpty() && !names.empty()) city = QString::fromStdString(names.front().name);
  if (city.isEmpty()) city = QString::fromStdString(best_->package.location.value_or(""));
  return QStringList{country, city,
                     app::tr(QStringLiteral("best_location_ms"), {{"ms", best_->ms()}})}
      .join(QStringLiteral(" · "));
}

void LocationPickerState::setForeground(bool foreground) {
  // Only the step from background to foreground starts a measurement; a repeated true does
  // nothing. foreground_ is stored before measure() because the running check reads it.
  const bool back = foreground && !foreground_;
  foreground_ = foreground;
  if (back) measure();
}

void LocationPickerState::measure() {
  if (!probeFactory || !PickerRttRefresher::enabled) return;
  // A request during a run is remembered, not started, and several of them collapse into one
  // follow-up run.
  if (measuring_) {
    remeasure_ = true;
    return;
  }
  async::detach(measure_());
}

async::Task<> LocationPickerState::measure_() {
  // This copy lives in the coroutine frame. After the wait, life_ itself may be gone with the
  // picker, so only the copy may be read.
  const std::shared_ptr<bool> life = life_;
  measuring_ = true;
  remeasure_ = false;
  measuringList_ = countries_;
  // No structured binding: g++ 12 mis-handles them in coroutine frames.
  auto made = probeFactory();
  std::function<void()> closeProbe = made.first;
  std::shared_ptr<best_location::LocationProbe> probe = made.second;
  // Holds the vector alive across the wait, even if setCountries() swaps the list or the picker is
  // destroyed.
  auto list = measuringList_;
  // The check and the task are named before the wait: g++ 12 copies a
  // temporary of a co_await expression bitwise into the frame and destroys
  // both, so a check built inline dropped its hold on `life` twice.
  std::function<bool()> isCurrent = [this, life] { return *life && foreground_; };
  auto refreshing = PickerRttRefresher::refresh(*list, isCurrent, probe);
  // A failed refresh ends like a finished one. If the exception escaped, measuring_ would stay
  // true and measure() would never start another run.
  try {
    co_await std::move(refreshing);
  } catch (...) {
  }
  // Runs before the life check and uses only a local, so the probe is closed even when the picker
  // is gone.
  if (closeProbe) closeProbe();
  if (!*life) co_return;
  measuring_ = false;
  measuringList_.reset();
  // What the rows show once the hosts answered, for the log.
  QStringList shown;
  for (const QVariant& row : rows()) {
    const QVariantMap m = row.toMap();
    const QVariantMap rtt = m.value(QStringLiteral("rtt")).toMap();
    shown << m.value(QStringLiteral("key")).toString() + QLatin1Char('=') +
                 rtt.value(QStringLiteral("text")).toString() + QLatin1Char('/') +
                 rtt.value(QStringLiteral("color")).toString();
  }
  qDebug().noquote() << QStringLiteral("[PICKER] measured ") + shown.join(QLatin1Char(' '));
  // Compares pointers, not contents: a list set during the run makes this result outdated, and
  // onMeasured is held back for it.
  if (countries_ == list && onMeasured) onMeasured();
  // The onMeasured handler may have destroyed the picker, so the flag is checked again before any
  // member is read.
  if (!*life) co_return;
  // In the background nothing restarts here; setForeground() does that on return. If the app left
  // and came back during this run, remeasure_ is set and the hosts are measured again.
  if (foreground_ && (remeasure_ || countries_ != list)) measure();
}

}  // namespace tolvan::app
