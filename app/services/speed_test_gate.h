#pragma once

// Holds off scheduled speed tests while a best-location measurement runs:
// a count of running measurements, never below 0.

#include <functional>

namespace tolvan::services {

class SpeedTestGate {
 public:
  // Raises the count and cancels a scheduled speed test that is pending.
  static void enterBestLocation() {
    ++count_;
    if (cancelScheduled) cancelScheduled();
  }
  static void leaveBestLocation() {
    if (count_ > 0) --count_;
  }
  // While true, the scheduler starts no scheduled test.
  static bool holding() { return count_ > 0; }
  static int count() { return count_; }
  // Set by the speed-test scheduler: cancels its pending test.
  static inline std::function<void()> cancelScheduled;

 private:
  static inline int count_ = 0;
};

}  // namespace tolvan::services
