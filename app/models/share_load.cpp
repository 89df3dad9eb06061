/*
 * Converts the load figures and speed limits of shares between JSON and typed values, and rates
 * between kbit/s and the Mbit/s text of an editor field. Reading is lenient: a missing or mistyped
 * member of an object becomes a default or none, and only a value that is not an object rejects
 * the whole result. Rates from JSON go through kbpsOf, typed ones through speedLimitMbpsToKbps,
 * which leaves the bounds to speedLimitFieldError.
 */
#include "app/models/share_load.h"

#include <cstdio>

#include <algorithm>
#include <cmath>

namespace tolvan::models {

namespace {

// Null counts as absent, and a value that truncatedIntegerOf cannot read gives the fallback too,
// so the caller cannot tell a bad figure from a missing one.
std::int64_t lenient(const Json& object, const char* key, std::int64_t fallback) {
  const Json* value = json::field(object, key);
  if (value == nullptr || value->is_null()) return fallback;
  return json::truncatedIntegerOf(*value).value_or(fallback);
}

// Stricter than lenient: a float or a text gives none, even 5.0 or "5", so an optional count is
// set only by a real JSON integer.
std::optional<std::int64_t> jsonInteger(const Json& object, const char* key) {
  const Json* value = json::field(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return json::integralNumber(*value);
}

}  // namespace

std::optional<ShareLoad> ShareLoad::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ShareLoad load;
  load.guests = lenient(value, "guests", 0);
  load.guestsToday = lenient(value, "guests_today", 0);
  load.measured = json::isTrue(value, "measured");
  // Clamping keeps both percentages within 0..100: 130 becomes 100 and -5 becomes 0. The two
  // thresholds further down are taken as sent, so zone() can meet values outside that range.
  load.nowPct = std::clamp<std::int64_t>(lenient(value, "now_pct", 0), 0, 100);
  load.peak24hPct = std::clamp<std::int64_t>(lenient(value, "peak_24h_pct", 0), 0, 100);
  load.fresh = json::isTrue(value, "fresh");
  load.yellowPct = lenient(value, "yellow_pct", 60);
  load.redPct = lenient(value, "red_pct", 85);
  if (const Json* hourly = json::field(value, "hourly"); hourly != nullptr && hourly->is_array()) {
    for (const Json& element : *hourly) {
      // An unreadable hour becomes -1 instead of being dropped, so the entries after it keep their
      // positions: 10, null, 30 is stored as 10, -1, 30.
      load.hourly.push_back(element.is_null() ? -1
                                              : json::truncatedIntegerOf(element).value_or(-1));
    }
  }
  load.maxInvitations = jsonInteger(value, "max_invitations");
  load.orvixKeyLimit = jsonInteger(value, "orvix_key_limit");
  load.orvixKeyWindowHours = jsonInteger(value, "orvix_key_window_hours");
  load.orvixKeysUsed = jsonInteger(value, "orvix_keys_used");
  load.orvixCountSemantics = json::strictText(value, "orvix_count_semantics");
  return load;
}

Json ShareLoad::toJson() const {
  Json out = Json::object();
  out["guests"] = guests;
  out["guests_today"] = guestsToday;
  out["measured"] = measured;
  out["now_pct"] = nowPct;
  out["peak_24h_pct"] = peak24hPct;
  out["fresh"] = fresh;
  out["yellow_pct"] = yellowPct;
  out["red_pct"] = redPct;
  if (!hourly.empty()) out["hourly"] = hourly;
  if (maxInvitations) out["max_invitations"] = *maxInvitations;
  if (orvixKeyLimit) out["orvix_key_limit"] = *orvixKeyLimit;
  if (orvixKeyWindowHours) out["orvix_key_window_hours"] = *orvixKeyWindowHours;
  if (orvixKeysUsed) out["orvix_keys_used"] = *orvixKeysUsed;
  if (orvixCountSemantics) out["orvix_count_semantics"] = *orvixCountSemantics;
  return out;
}

// Red is tested first, so it wins if the thresholds cross. Each threshold belongs to the higher
// zone: with 60 and 85, a load of 59 is green, 60 to 84 yellow and 85 red. The flags measured and
// fresh are not consulted, so a default ShareLoad is green.
ShareLoadZone ShareLoad::zone() const {
  if (nowPct >= redPct) return ShareLoadZone::red;
  if (nowPct < yellowPct) return ShareLoadZone::green;
  return ShareLoadZone::yellow;
}

// Case and surrounding spaces do not matter, and an unknown word falls back to inherit just as a
// missing value does.
SpeedLimitMode parseSpeedLimitMode(const Json* value) {
  if (value == nullptr) return SpeedLimitMode::inherit;
  const std::string mode = json::toLower(json::trim(json::textOf(*value).value_or("")));
  if (mode == "limit") return SpeedLimitMode::limit;
  if (mode == "unlimited") return SpeedLimitMode::unlimited;
  return SpeedLimitMode::inherit;
}

const char* speedLimitModeName(SpeedLimitMode mode) {
  switch (mode) {
    case SpeedLimitMode::limit:
      return "limit";
    case SpeedLimitMode::unlimited:
      return "unlimited";
    case SpeedLimitMode::inherit:
      // With no default label, a compiler that warns about unhandled enumerators can point here
      // when a mode is added.
      break;
  }
  return "inherit";
}

std::optional<std::int64_t> kbpsOf(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) {
    if (value->is_number_float()) {
      const double d = value->get<double>();
      // Written as !(d > 0) so that NaN, for which the comparison is false, is refused too. The
      // upper bound stays below 2^63, about 9.22e18, because casting a larger double to int64 is
      // undefined.
      if (!(d > 0) || !std::isfinite(d) || d >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    auto n = json::integralNumber(*value);
    return n && *n > 0 ? n : std::nullopt;
  }
  auto n = json::parseDecimal(json::textOf(*value).value_or(""));
  return n && *n > 0 ? n : std::nullopt;
}

std::optional<SpeedLimitValue> SpeedLimitValue::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  SpeedLimitValue limit{kbpsOf(json::field(value, "download_kbps")),
                        kbpsOf(json::field(value, "upload_kbps"))};
  // One readable direction is enough: a download of 2000 with an unusable upload limits the
  // download alone.
  if (!limit.downloadKbps && !limit.uploadKbps) return std::nullopt;
  return limit;
}

// Only the object check can fail; an object without a usable mode still yields a limit, in mode
// inherit.
std::optional<SpeedLimit> SpeedLimit::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return fromJson(value);
}

SpeedLimit SpeedLimit::fromJson(const Json& object) {
  SpeedLimit limit;
  limit.mode = parseSpeedLimitMode(json::present(object, "mode"));
  // Rates sent with another mode are ignored, which keeps them unset outside mode limit. If
  // neither rate is readable, the mode stays limit with both rates empty.
  if (limit.mode == SpeedLimitMode::limit) {
    limit.downloadKbps = kbpsOf(json::field(object, "download_kbps"));
    limit.uploadKbps = kbpsOf(json::field(object, "upload_kbps"));
  }
  return limit;
}

Json SpeedLimit::toJson() const {
  Json out = Json::object();
  out["mode"] = speedLimitModeName(mode);
  if (mode == SpeedLimitMode::limit) {
    // Both keys are written in this mode, with null for a direction without a rate, and kbpsOf
    // reads null back as none.
    out["download_kbps"] = downloadKbps ? Json(*downloadKbps) : Json();
    out["upload_kbps"] = uploadKbps ? Json(*uploadKbps) : Json();
  }
  return out;
}

std::string speedLimitKbpsToMbps(std::int64_t kbps) {
  if (kbps % 1000 == 0) return std::to_string(kbps / 1000);
  char text[64];
  // Three decimals are enough for single kbit/s, and the trailing zeros are then stripped: 1500
  // prints as 1.500 and ends as 1.5. Whole Mbit/s have already returned above.
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(kbps) / 1000.0);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<std::int64_t> speedLimitMbpsToKbps(std::string_view text) {
  std::string typed = json::trim(text);
  std::replace(typed.begin(), typed.end(), ',', '.');
  if (typed.empty()) return std::nullopt;
  const auto mbps = json::parseDouble(typed);
  if (!mbps || !std::isfinite(*mbps)) return std::nullopt;
  const double kbps = std::round(*mbps * 1000.0);  // halves away from zero
  // Checked before the cast, which is undefined for a double beyond int64. Zero and negative rates
  // pass here and are caught by speedLimitFieldError.
  if (std::fabs(kbps) > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(kbps);
}

// The bounds apply to the rounded kbit/s figure: "0.05" becomes 50, below 64, and gives range,
// while "0.0636" rounds up to 64 and passes. Text that yields no figure gives invalid.
std::optional<SpeedLimitInputError> speedLimitFieldError(std::string_view text) {
  if (json::trim(text).empty()) return std::nullopt;
  const auto kbps = speedLimitMbpsToKbps(text);
  if (!kbps) return SpeedLimitInputError::invalid;
  if (*kbps < kSpeedLimitMinKbps || *kbps > kSpeedLimitMaxKbps) return SpeedLimitInputError::range;
  return std::nullopt;
}

}  // namespace tolvan::models
