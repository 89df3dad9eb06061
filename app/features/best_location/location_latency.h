#pragma once

// One measured location, shared by the best-location test, its results and
// the change-location page.

#include <chrono>
#include <optional>
#include <string>

#include "app/models/vpn_package_model.h"
#include "app/services/location_rtt_cache.h"

namespace tolvan::best_location {

// One timed download from a measurement point.
struct DownloadMeasurement {
  std::int64_t bytes = 0;
  std::chrono::microseconds elapsed{0};
  // The failure word: "busy", "rate_limited", "connection_failed",
  // "short_sample", "release_pending", "cancelled", "unavailable".
  std::optional<std::string> error;

  bool valid() const { return !error && bytes > 65'535 && elapsed.count() > 499'999; }
  // Decimal megabits per second.
  std::optional<double> mbps() const {
    if (!valid()) return std::nullopt;
    return static_cast<double>(bytes) * 8.0 / static_cast<double>(elapsed.count());
  }
  bool operator==(const DownloadMeasurement&) const = default;
};

struct LocationLatency {
  models::VpnCountry country;
  models::VpnPackage package;
  std::optional<DownloadMeasurement> download;
  // None: the location did not answer, or was not measured.
  std::optional<std::chrono::microseconds> latency;
  // Set when the latency came from the round-trip cache: that value's time.
  std::optional<services::RttTime> reusedAt;

  // Whole milliseconds, truncated; 0 without a latency.
  int ms() const {
    return latency ? static_cast<int>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count())
                   : 0;
  }
};

}  // namespace tolvan::best_location
