#pragma once

// What measures a location's latency: the best-location test and the
// picker's background refresh go through this.

#include <chrono>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::models {
struct VpnPackage;
}

namespace tolvan::best_location {

class LocationProbe {
 public:
  virtual ~LocationProbe() = default;
  // None when the location did not answer or cannot be measured.
  virtual async::Task<std::optional<std::chrono::microseconds>> measure(
      models::VpnPackage package) = 0;
  virtual void close() = 0;
  // True while the probe's requests leave outside the tunnel (the trial's
  // bypass probe); such measurements are comparable although a tunnel runs.
  virtual bool bypassesTunnel() const { return false; }
};

}  // namespace tolvan::best_location
