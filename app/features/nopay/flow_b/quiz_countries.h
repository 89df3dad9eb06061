#pragma once

// Country points for the quiz's distances between countries.

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvan::nopay {

// One country of the quiz's country sheet: its upper-case two-letter code,
// its name in the app's language and its cities' names.
struct NopayQuizCountry {
  QString code, name;
  QStringList cities;
  bool operator==(const NopayQuizCountry&) const = default;
};

struct NopayGeoPoint {
  double lat = 0, lon = 0;
};

// The point of an ISO code in any case; none for a country not in the table.
std::optional<NopayGeoPoint> nopayCountryCentre(const QString& code);
// Great-circle kilometres between two countries' points; none when either has none.
std::optional<double> nopayCountryDistanceKm(const QString& a, const QString& b);

}  // namespace tolvan::nopay
