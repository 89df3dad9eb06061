#pragma once

// What autofix knows about the device between its runs.

#include <chrono>
#include <functional>
#include <optional>

namespace tolvan::services {

class AutofixTrigger {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms offlineWindow{90'000};

  // The device counts as offline for the next 90 s; stuck connects are not
  // counted meanwhile.
  static void markOffline();
  static bool markedOffline();

  // The time source (milliseconds on one monotonic scale); empty: the steady clock.
  static inline std::function<Ms()> now;
  static void resetForTesting();

 private:
  static inline std::optional<Ms> offlineUntil_;
};

}  // namespace tolvan::services
