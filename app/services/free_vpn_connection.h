#pragma once

// What the home screen reads of the free tier's connection: the error of
// the latest allocation from the saved free route, and the request that the
// next allocation take over a session held elsewhere. The allocation itself
// records both here.

#include <optional>
#include <utility>

#include "app/services/free_vpn_error.h"

namespace tolvan::services {

class FreeVpnConnection {
 public:
  static const std::optional<FreeVpnError>& lastAllocationError() { return lastAllocationError_; }
  static void recordAllocationError(std::optional<FreeVpnError> error) {
    lastAllocationError_ = std::move(error);
  }
  static void requestTakeoverOnNextAllocate() { takeoverRequested_ = true; }
  // Read once by the next allocation.
  static bool consumeTakeoverRequest() { return std::exchange(takeoverRequested_, false); }
  static void resetForTesting() {
    lastAllocationError_.reset();
    takeoverRequested_ = false;
  }

 private:
  static inline std::optional<FreeVpnError> lastAllocationError_;
  static inline bool takeoverRequested_ = false;
};

}  // namespace tolvan::services
