#pragma once

// A lock-free token bucket in its single-number form (the generic cell
// rate algorithm): one atomic "theoretical arrival time" moves forward by
// one interval per event allowed; an event that would push it more than
// the burst ahead of now is refused.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvan::netstack {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // `perSecond` 0 allows everything.
  RateLimiter(uint32_t perSecond, uint32_t burst)
      : intervalNs_(perSecond ? 1000000000 / perSecond : 0),
        toleranceNs_(intervalNs_ * std::max<uint32_t>(burst, 1)) {}

  bool allow(Clock::time_point now = Clock::now()) {
    if (intervalNs_ == 0) return true;
    const int64_t t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t tat = tat_.load(std::memory_order_relaxed);
    for (;;) {
      const int64_t next = std::max(tat, t) + intervalNs_;
      if (next - t > toleranceNs_) return false;
      if (tat_.compare_exchange_weak(tat, next, std::memory_order_relaxed)) return true;
    }
  }

 private:
  const int64_t intervalNs_;
  const int64_t toleranceNs_;
  std::atomic<int64_t> tat_{0};
};

}  // namespace tolvan::netstack
