#pragma once

// What autofix knows about the device between its runs.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/utils/value_notifier.h"

namespace tolvan::services {

class AutofixTrigger {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms offlineWindow{90'000};

  // The device counts as offline for the next 90 s; stuck connects are not
  // counted meanwhile.
  static void markOffline();
  static bool markedOffline();

  // Bumped whenever a service's trouble record changes.
  static ValueNotifier<int>& revision();
  // A tunnel of the service went down: stamps the time.
  static void recordDisconnected(const std::string& serviceId);
  static std::optional<Ms> lastDisconnectedAt(const std::string& serviceId);

  // The time source (milliseconds on one monotonic scale); empty: the steady clock.
  static inline std::function<Ms()> now;
  static void resetForTesting();

 private:
  static inline std::optional<Ms> offlineUntil_;
  static inline std::map<std::string, Ms> disconnectedAt_;
};

}  // namespace tolvan::services
