#pragma once

// Whether the hybrid tunnel's download path is slow: received bytes are
// measured in windows of about a second, nearly idle windows are ignored,
// five busy windows in a row all below 2 MiB/s make the path slow and one
// busy window at 3 MiB/s or more makes it fast again. Each change is
// journalled. It also remembers the last fast window: the policy marks a
// network fast while that is under a minute old.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orvix::tunnel {

using HybridClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds hybridEpoch{1};
inline constexpr std::chrono::seconds hybridEpochMaxSpan{2};
inline constexpr double hybridBusyFloor = 65536;
inline constexpr int hybridSlowBusyEpochs = 5;
inline constexpr double hybridSlowBelow = 2097152;
inline constexpr double hybridFastAbove = 3145728;
inline constexpr std::chrono::seconds hybridFastProof{60};

class hybridSlowPath {
 public:
  using Log = std::function<void(const std::string&)>;
  // Lines go to the process journal unless `log` is given.
  explicit hybridSlowPath(Log log = {});

  void add(std::uint64_t bytes, HybridClock::time_point at);
  bool provenFast(HybridClock::time_point at) const;
  bool slow() const;
  int flips() const;

 private:
  void flip(bool slow, double rate);

  Log log_;
  mutable std::mutex mu_;
  HybridClock::time_point epoch_{};
  std::uint64_t bytes_ = 0;
  std::array<double, hybridSlowBusyEpochs> recent_{};
  int n_ = 0, next_ = 0;
  bool isSlow_ = false;
  int flips_ = 0;
  HybridClock::time_point fastAt_{};
};

}  // namespace orvix::tunnel
