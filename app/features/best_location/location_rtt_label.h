#pragma once

// What a location row shows of its round trip: the cached value (coloured
// by speed, with its age or a "measuring" line) or a status note. Views
// render the choice; the rules live here.

#include <QString>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "app/models/vpn_package_model.h"
#include "app/services/location_rtt_cache.h"

namespace tolvan::best_location {

struct RttLabelView {
  enum class Kind { value, note };
  Kind kind = Kind::value;
  QString key;  // control key
  std::optional<services::LocationRtt> row;
  bool measuring = false;
  QString noteKey;  // translation key of a note
};

class LocationRttLabel {
 public:
  static constexpr quint32 kFast = 0xFF4CD08A;
  static constexpr quint32 kMedium = 0xFFE6B84D;
  static constexpr quint32 kSlow = 0xFF789BDD;

  static std::optional<RttLabelView> forLocation(const models::VpnCountry& country,
                                                 const models::VpnCity* city = nullptr);
  static std::optional<services::LocationRtt> ofPackages(
      const std::vector<models::VpnPackage>& packages);
  static std::optional<RttLabelView> noteOf(const std::vector<models::VpnPackage>& packages,
                                            const std::optional<services::LocationRtt>& row,
                                            const QString& key);
  // The age line's translation key and its "n"; none up to 10 minutes.
  static std::optional<std::pair<QString, QVariantMap>> ageText(const services::LocationRtt& row);
  static quint32 colorFor(int ms);
};

}  // namespace tolvan::best_location
