/*
 * Chooses between a cached round trip and a status note for a country or city. forLocation()
 * gathers the packages and the control key, ofPackages() gets the cached row for their hosts, and
 * noteOf() weighs that row's age against the refresher's status.
 */
#include "app/features/best_location/location_rtt_label.h"

#include "app/features/best_location/picker_rtt_refresher.h"

namespace tolvan::best_location {

using namespace std::chrono;
using services::LocationRtt;
using services::LocationRttCache;

std::optional<LocationRtt> LocationRttLabel::ofPackages(
    const std::vector<models::VpnPackage>& packages) {
  std::vector<QString> hosts;
  for (const auto& p : packages)
    if (p.location && !p.location->empty()) hosts.push_back(QString::fromStdString(*p.location));
  return LocationRttCache::bestOf(hosts);
}

std::optional<RttLabelView> LocationRttLabel::forLocation(const models::VpnCountry& country,
                                                          const models::VpnCity* city) {
  const auto& packages = city ? city->packages : country.packages;
  // Country "de" with city "fra" gives "location-rtt-de-fra".
  QString key = QStringLiteral("location-rtt-") + QString::fromStdString(country.id);
  if (city) key += u'-' + QString::fromStdString(city->cityId);
  return noteOf(packages, ofPackages(packages), key);
}

std::optional<RttLabelView> LocationRttLabel::noteOf(
    const std::vector<models::VpnPackage>& packages, const std::optional<LocationRtt>& row,
    const QString& key) {
  const auto status = PickerRttRefresher::statusOf(packages);
  const bool fresh = row && row->age() <= LocationRttCache::kFreshFor;
  // A fresh row wins over any status. A stale one still shows while measuring or without a status,
  // but yields to a note once the host is unavailable or unmeasured.
  if (!row || (!fresh &&
               (status == PickerRttStatus::unavailable || status == PickerRttStatus::unmeasured))) {
    if (!status) return std::nullopt;
    RttLabelView note;
    note.kind = RttLabelView::Kind::note;
    note.key = key;
    // Turns "location-rtt-de" into "location-rtt-status-de". The key passed in has to contain
    // "-rtt-"; only its first occurrence is replaced.
    note.key.replace(note.key.indexOf(QLatin1String("-rtt-")), 5, QStringLiteral("-rtt-status-"));
    note.noteKey = *status == PickerRttStatus::measuring ? QStringLiteral("location_rtt_measuring")
                   : *status == PickerRttStatus::unavailable
                       ? QStringLiteral("location_rtt_unavailable")
                       : QStringLiteral("location_rtt_unmeasured");
    return note;
  }
  RttLabelView label;
  label.key = key;
  label.row = row;
  label.measuring = !fresh && status == PickerRttStatus::measuring;
  return label;
}

std::optional<std::pair<QString, QVariantMap>> LocationRttLabel::ageText(const LocationRtt& row) {
  const microseconds age = row.age();
  if (age <= minutes(10)) return std::nullopt;
  // Both units truncate: 10 min 30 s gives 10 minutes, and 119 minutes gives 1 hour.
  const auto wholeMinutes = duration_cast<minutes>(age).count();
  if (wholeMinutes >= 60)
    return std::pair{QStringLiteral("location_rtt_age_h"),
                     QVariantMap{{"n", static_cast<qlonglong>(duration_cast<hours>(age).count())}}};
  return std::pair{QStringLiteral("location_rtt_age_min"),
                   QVariantMap{{"n", static_cast<qlonglong>(wholeMinutes)}}};
}

// Limits are inclusive: 60 is fast, 61 and 150 are medium, 151 is slow.
quint32 LocationRttLabel::colorFor(int ms) {
  if (ms <= 60) return kFast;
  if (ms <= 150) return kMedium;
  return kSlow;
}

}  // namespace tolvan::best_location
