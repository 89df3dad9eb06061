#pragma once

// Free-text search over the location list: accents and a few ligatures fold
// so "zurich" finds Zürich and "sao-paulo" finds São Paulo.

#include <QString>
#include <string>
#include <vector>

#include "app/models/vpn_package_model.h"

namespace tolvan::utils {

QString normalizeLocationSearch(const QString& text);

struct LocationSearchHit {
  models::VpnCity city;
  models::VpnCountry country;
};

// The cities (with a default package) whose country and city names hold
// every word of the query, in list order.
std::vector<LocationSearchHit> searchLocations(const std::vector<models::VpnCountry>& countries,
                                               const QString& query,
                                               const std::string& languageCode);

}  // namespace tolvan::utils
