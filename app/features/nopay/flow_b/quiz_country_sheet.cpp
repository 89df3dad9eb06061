/*
 * Backs the sheet in which the quiz user picks a country. showNopayQuizCountrySheet() passes
 * engine, exits and the wanted country to QML; start() reads them back and loads the country list,
 * which is merged with the test's exits. rows() then derives the visible list from countries_,
 * query_ and selected_, and changed() is emitted when one of these is updated after the start.
 * chosen() supplies the map that the caller turns back into a country.
 */
#include "app/features/nopay/flow_b/quiz_country_sheet.h"

#include <QLocale>
#include <QSet>
#include <algorithm>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/localization/translations.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

async::Task<std::vector<NopayQuizCountry>> serviceCountries(NopayEngine& engine, QString language) {
  // Without a live engine the list is empty, and the merge then shows just the exits' countries.
  if (nopayLiveOf(engine) == nullptr) co_return std::vector<NopayQuizCountry>{};
  auto loading = NopayBcLive::countries(std::move(language));
  co_return co_await loading;
}

QSet<QString> exitCodes(const std::vector<NopayQuizExit>& exits) {
  QSet<QString> codes;
  for (const NopayQuizExit& e : exits) codes.insert(e.country.toUpper());
  return codes;
}

}  // namespace

// Loaded entries win over exits with the same code because they carry cities. Exits add what is
// missing, and the sort puts countries with an exit first. Loaded France and Austria with an exit
// in Germany give Germany, Austria, France.
std::vector<NopayQuizCountry> nopayQuizCountryMerge(const std::vector<NopayQuizCountry>& loaded,
                                                    const std::vector<NopayQuizExit>& exits) {
  std::vector<NopayQuizCountry> out;
  QSet<QString> seen;
  for (const NopayQuizCountry& c : loaded) {
    const QString code = c.code.toUpper();
    if (seen.contains(code)) continue;
    seen.insert(code);
    out.push_back(c);
  }
  for (const NopayQuizExit& e : exits) {
    const QString code = e.country.toUpper();
    // An exit whose code is not two characters long adds no row; this also drops an empty code.
    if (code.size() != 2 || seen.contains(code)) continue;
    seen.insert(code);
    out.push_back({code, e.countryName, {}});
  }
  const QSet<QString> exitSet = exitCodes(exits);
  std::stable_sort(out.begin(), out.end(), [&](const NopayQuizCountry& a, const NopayQuizCountry& b) {
    const bool ae = exitSet.contains(a.code.toUpper()), be = exitSet.contains(b.code.toUpper());
    if (ae != be) return ae;
    // Character codes, not the locale's collation.
    return a.name < b.name;
  });
  return out;
}

// An empty or blank query matches all countries. Otherwise a part of the name or of a city is
// enough, ignoring case, so a search for a city finds its country.
bool nopayQuizCountryMatches(const NopayQuizCountry& country, const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty() || country.name.toLower().contains(q)) return true;
  return std::any_of(country.cities.begin(), country.cities.end(),
                     [&](const QString& city) { return city.toLower().contains(q); });
}

void NopayQuizCountryState::start(QObject* engine, const QVariantList& exits,
                                  const QString& countryWanted) {
  // A repeated call changes nothing; without this the exits would be appended twice and the list
  // loaded again.
  if (engine_) return;
  engine_ = &nopayEngineOf(engine);
  for (const QVariant& e : exits) {
    const QVariantMap m = e.toMap();
    NopayQuizExit exit;
    exit.cid = m.value("cid").toString();
    exit.country = m.value("country").toString();
    exit.countryName = m.value("countryName").toString();
    exit.ms = m.value("ms").toLongLong();
    exits_.push_back(std::move(exit));
  }
  selected_ = countryWanted.toUpper();
  // Keeps the language part of the locale: "de_AT" becomes "de".
  QString language = app::Translations::instance().locale().section('_', 0, 0);
  if (language.isEmpty()) language = QStringLiteral("ru");
  async::detach(loadCountries(language));
}

async::Task<> NopayQuizCountryState::loadCountries(QString language) {
  const std::weak_ptr<bool> alive = alive_;
  // A load function that has been set replaces the service; both paths give the same kind of task.
  auto loading = load ? load(*engine_, language) : serviceCountries(*engine_, language);
  const std::vector<NopayQuizCountry> list = co_await loading;
  // The sheet can close while the list loads, and then countries_ must not be written.
  if (alive.expired()) co_return;
  countries_ = nopayQuizCountryMerge(list, exits_);
  Q_EMIT changed();
}

QVariantList NopayQuizCountryState::rows() const {
  QVariantList out;
  // countries_ stays unset until loading ends, so the sheet has no rows until then.
  if (!countries_) return out;
  for (const NopayQuizCountry& c : *countries_) {
    if (!nopayQuizCountryMatches(c, query_)) continue;
    const std::optional<NopayQuizExit> exit = nopayTestExitFor(c.code, exits_);
    QString badge;
    bool good = false;
    // Three cases: an exit in this very country gets the "can try" badge and good, an exit
    // elsewhere gets a badge naming that country, and no exit leaves the badge empty.
    if (exit) {
      good = exit->country.toUpper() == c.code.toUpper();
      badge = good ? npBcTr(QStringLiteral("q1a_can_try"))
                   : npBcTr(QStringLiteral("q1a_test_exit"), {{"country", exit->countryName}});
    }
    out << QVariantMap{{"code", c.code},
                       {"name", c.name},
                       {"badge", badge},
                       {"good", good},
                       {"selected", c.code == selected_}};
  }
  return out;
}

// The pointer refers into countries_ and holds until that list is replaced. A wanted country that
// is not in the list gives null, which keeps canChoose() false. The search query plays no part, so
// a selected row stays chosen while filtered out.
const NopayQuizCountry* NopayQuizCountryState::selectedCountry() const {
  if (!countries_) return nullptr;
  for (const NopayQuizCountry& c : *countries_)
    if (c.code == selected_) return &c;
  return nullptr;
}

QVariantMap NopayQuizCountryState::texts() const {
  return {{"title", npBcTr(QStringLiteral("q1a_title"))},
          {"search", npBcTr(QStringLiteral("q1a_search"))},
          {"choose", npBcTr(QStringLiteral("q1a_choose"))}};
}

bool NopayQuizCountryState::canChoose() const {
  return selectedCountry() != nullptr;
}

void NopayQuizCountryState::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  Q_EMIT changed();
}

void NopayQuizCountryState::select(const QString& code) {
  selected_ = code.toUpper();
  Q_EMIT changed();
}

QVariantMap NopayQuizCountryState::chosen() const {
  const NopayQuizCountry* c = selectedCountry();
  if (!c) return {};
  return {{"code", c->code}, {"name", c->name}, {"cities", c->cities}};
}

// The keys must match those that NopayQuizCountryState::start() reads; a renamed key would arrive
// there as an empty value.
QVariantList nopayQuizExitsVariant(const std::vector<NopayQuizExit>& exits) {
  QVariantList out;
  for (const NopayQuizExit& e : exits)
    out << QVariantMap{{"cid", e.cid}, {"country", e.country}, {"countryName", e.countryName},
                       {"ms", qint64(e.ms)}};
  return out;
}

async::Task<std::optional<NopayQuizCountry>> showNopayQuizCountrySheet(
    QQuickItem* context, NopayEngine& engine, std::vector<NopayQuizExit> exits,
    QString countryWanted) {
  auto shown = showNopaySheetValue(
      context, app::appQmlUrl(QStringLiteral("features/nopay/flow_b/NopayQuizCountrySheet.qml")),
      {{"engine", QVariant::fromValue<QObject*>(&engine)},
       {"exits", nopayQuizExitsVariant(exits)},
       {"countryWanted", countryWanted}},
      {.scrolls = false, .tall = true});
  // A sheet closed without a choice yields a value that converts to an empty map, so the missing
  // code stands for no selection.
  const QVariantMap value = (co_await shown).toMap();
  if (value.value("code").toString().isEmpty()) co_return std::nullopt;
  co_return NopayQuizCountry{value.value("code").toString(), value.value("name").toString(),
                             value.value("cities").toStringList()};
}

}  // namespace tolvan::nopay
