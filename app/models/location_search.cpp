#include "app/models/location_search.h"

#include <QRegularExpression>
#include <utility>

namespace tolvan::utils {

namespace {

const std::vector<std::pair<QString, QString>>& folds() {
  static const std::vector<std::pair<QString, QString>> table = {
      {QStringLiteral("a"), QStringLiteral("àáâãäå")},
      {QStringLiteral("e"), QStringLiteral("èéêë")},
      {QStringLiteral("i"), QStringLiteral("ìíîïı")},
      {QStringLiteral("o"), QStringLiteral("òóôõöø")},
      {QStringLiteral("u"), QStringLiteral("ùúûü")},
      {QStringLiteral("c"), QStringLiteral("çćč")},
      {QStringLiteral("n"), QStringLiteral("ñń")},
      {QStringLiteral("s"), QStringLiteral("śš")},
      {QStringLiteral("z"), QStringLiteral("źżž")},
      {QStringLiteral("l"), QStringLiteral("ł")},
      {QStringLiteral("y"), QStringLiteral("ýÿ")},
      {QStringLiteral("е"), QStringLiteral("ё")},
      {QStringLiteral("ss"), QStringLiteral("ß")},
  };
  return table;
}

}  // namespace

QString normalizeLocationSearch(const QString& text) {
  QString out = text.toLower();
  for (const auto& [base, letters] : folds())
    for (const QChar letter : letters) out.replace(letter, base);
  static const QRegularExpression marks(QStringLiteral("[\\x{0300}-\\x{036F}]"));
  out.remove(marks);
  static const QRegularExpression blanks(QStringLiteral("[\\s\\-\\x{2013}\\x{2014}_]+"));
  out.replace(blanks, QStringLiteral(" "));
  return out.trimmed();
}

std::vector<LocationSearchHit> searchLocations(const std::vector<models::VpnCountry>& countries,
                                               const QString& query,
                                               const std::string& languageCode) {
  QStringList words;
  for (const QString& w : normalizeLocationSearch(query).split(u' '))
    if (!w.isEmpty()) words << w;
  std::vector<LocationSearchHit> hits;
  for (const auto& country : countries) {
    QStringList countryParts{QString::fromStdString(country.displayName(languageCode))};
    for (const auto& n : country.names) countryParts << QString::fromStdString(n.name);
    for (const auto& city : country.cities()) {
      if (!city.defaultPackage()) continue;
      QStringList parts = countryParts;
      parts << QString::fromStdString(city.displayName(languageCode));
      for (const auto& n : city.names) parts << QString::fromStdString(n.name);
      const QString haystack = normalizeLocationSearch(parts.join(u' '));
      bool all = true;
      for (const QString& w : words)
        if (!haystack.contains(w)) {
          all = false;
          break;
        }
      if (all) hits.push_back({city, country});
    }
  }
  return hits;
}

}  // namespace tolvan::utils
