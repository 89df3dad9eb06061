#pragma once

// Back-off between failed restarts: 1, 2, 4 … 32 s, then 60 s.

#include <algorithm>
#include <chrono>

namespace orvix::winpolicy {

inline std::chrono::seconds RetryDelay(int attempt) {
  const int n = std::clamp(attempt, 1, 7);
  return std::min(std::chrono::seconds(1 << (n - 1)), std::chrono::seconds(60));
}

}  // namespace orvix::winpolicy
