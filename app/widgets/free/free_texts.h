#pragma once

// The free tier's offer texts from its limits (the JSON keys of the
// capabilities answer); absent limits take the defaults the texts name.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvan::app {

using FreeLimits = std::optional<nlohmann::ordered_json>;

QString freeOfferSubtitle(const FreeLimits& limits);
QString freeRateText(const FreeLimits& limits);
QString freeDevicesText(const FreeLimits& limits);
QStringList freeFactChips(const FreeLimits& limits);
// The limits' whole-number value of `key`, or `fallback` without limits.
long long freeLimit(const FreeLimits& limits, const char* key, long long fallback);

}  // namespace tolvan::app
