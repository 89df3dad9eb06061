#pragma once

// Measures, in the background and a few at a time, the location hosts of a
// picker list whose cached round trip is missing or stale, and publishes
// per-host states (being measured, failed) for the picker's labels.

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/features/best_location/location_probe.h"
#include "app/models/vpn_package_model.h"
#include "app/services/location_rtt_cache.h"
#include "app/utils/value_notifier.h"

namespace tolvan::best_location {

enum class PickerRttStatus { unmeasured, measuring, unavailable };

class PickerRttRefresher {
 public:
  PickerRttRefresher() = delete;

  static constexpr int kMaxWorkers = 8;
  static constexpr std::chrono::seconds kMeasureLimit{25};
  static constexpr std::chrono::seconds kFailedFor{60};

  static inline bool enabled = true;
  // The whole limit of one host's measurement (tests shorten it).
  static inline std::chrono::milliseconds measureLimit = kMeasureLimit;

  // Measures the due hosts; gives how many were measured.
  static async::Task<int> refresh(std::vector<models::VpnCountry> countries,
                                  std::function<bool()> isCurrent,
                                  std::shared_ptr<LocationProbe> probe);
  // One package per host still to measure: never measured first, then the
  // oldest rows. Without a context any fresh row counts; with one (also a
  // null one) only a fresh row of that context.
  static std::vector<models::VpnPackage> due(const std::vector<models::VpnCountry>& countries);
  static std::vector<models::VpnPackage> due(const std::vector<models::VpnCountry>& countries,
                                             const std::optional<QString>& context);
  static std::optional<PickerRttStatus> statusOf(const std::vector<models::VpnPackage>& packages);

  // The picker's probe: one sample, 5 s per wait. Gives its close action and the probe.
  static std::pair<std::function<void()>, std::shared_ptr<LocationProbe>> stockProbe();

  static ValueNotifier<int>& changes();
  static bool isRunning(const QString& key);
  static std::optional<services::RttTime> failedAt(const QString& key);
  static void resetForTest();

 private:
  static std::vector<models::VpnPackage> dueFor(const std::vector<models::VpnCountry>& countries,
                                                const std::optional<QString>* context);
};

}  // namespace tolvan::best_location
