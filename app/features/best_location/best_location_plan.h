#pragma once

// The locations planned after the first of a several-location order: kept
// for the signed-in account for 14 days, so they can be issued into free
// slots as those appear. Every operation runs in call order.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::best_location {

struct PlannedLocation {
  QString country;
  QString city;
  bool operator==(const PlannedLocation&) const = default;
};

class BestLocationPlan {
 public:
  using IsCurrent = std::function<bool()>;
  static constexpr const char* kPrefsKey = "best_location_plan_v1";
  static constexpr std::chrono::milliseconds kKeptFor = std::chrono::days(14);

  // An empty list removes the plan.
  static async::Task<void> save(std::vector<PlannedLocation> locations, IsCurrent isCurrent);
  static async::Task<std::vector<PlannedLocation>> load(IsCurrent isCurrent);
  // Removes the first planned location with these ids and keeps the rest.
  static async::Task<void> taken(QString country, QString city, IsCurrent isCurrent);

  // The signed-in account's token owner and the clock; tests put their own.
  static inline std::function<QString()> owner;
  static inline std::function<QDateTime()> now;
};

}  // namespace tolvan::best_location
