// Load figures of a shared service, and the speed limits of shares.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

enum class ShareLoadZone { green, yellow, red };

struct ShareLoad {
  std::int64_t guests = 0;
  std::int64_t guestsToday = 0;
  bool measured = false;
  std::int64_t nowPct = 0;      // 0..100
  std::int64_t peak24hPct = 0;  // 0..100
  bool fresh = false;
  std::int64_t yellowPct = 60;
  std::int64_t redPct = 85;
  std::vector<std::int64_t> hourly;
  std::optional<std::int64_t> maxInvitations;
  std::optional<std::int64_t> orvixKeyLimit;
  std::optional<std::int64_t> orvixKeyWindowHours;
  std::optional<std::int64_t> orvixKeysUsed;
  std::optional<std::string> orvixCountSemantics;

  static std::optional<ShareLoad> fromJson(const Json& value);
  Json toJson() const;
  ShareLoadZone zone() const;

  bool operator==(const ShareLoad&) const = default;
};

enum class SpeedLimitMode { limit, unlimited, inherit };

SpeedLimitMode parseSpeedLimitMode(const Json* value);
const char* speedLimitModeName(SpeedLimitMode mode);

// A kbit/s figure: a positive integer, a positive number truncated, or a text
// holding a positive integer; none otherwise.
std::optional<std::int64_t> kbpsOf(const Json* value);

// The limit a received share applies; at least one direction is set.
struct SpeedLimitValue {
  std::optional<std::int64_t> downloadKbps;
  std::optional<std::int64_t> uploadKbps;

  static std::optional<SpeedLimitValue> tryParse(const Json& value);
  bool operator==(const SpeedLimitValue&) const = default;
};

// A limit setting of the sharer; the rates are set only in mode limit.
struct SpeedLimit {
  SpeedLimitMode mode = SpeedLimitMode::inherit;
  std::optional<std::int64_t> downloadKbps;
  std::optional<std::int64_t> uploadKbps;

  static SpeedLimit unlimitedLimit() { return {SpeedLimitMode::unlimited, {}, {}}; }
  static std::optional<SpeedLimit> tryParse(const Json& value);
  static SpeedLimit fromJson(const Json& object);
  Json toJson() const;
  bool operator==(const SpeedLimit&) const = default;
};

// What the speed-limit editor shows and reads: kbit/s as Mbit/s text
// ("2", "1.5", "0.064"), typed Mbit/s (a comma as the decimal point) as
// kbit/s rounded half away from zero, and the field's check.
std::string speedLimitKbpsToMbps(std::int64_t kbps);
std::optional<std::int64_t> speedLimitMbpsToKbps(std::string_view text);
enum class SpeedLimitInputError { invalid, range };
inline constexpr std::int64_t kSpeedLimitMinKbps = 64;
inline constexpr std::int64_t kSpeedLimitMaxKbps = 10'000'000;
// None for an empty field (no limit) and for a value within the bounds.
std::optional<SpeedLimitInputError> speedLimitFieldError(std::string_view text);

}  // namespace tolvan::models
