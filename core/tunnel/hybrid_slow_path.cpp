/*
 * Turns received byte counts into rates per window and keeps a slow or fast verdict from them. add
 * does all the measuring and calls flip with mu_ held, so the log callback must not call back into
 * the same object; the readers take the same lock.
 */
#include "core/tunnel/hybrid_slow_path.h"

#include <algorithm>
#include <cstdio>

#include "core/journal/journal.h"

namespace orvix::tunnel {

hybridSlowPath::hybridSlowPath(Log log) : log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { Journal::Process().Record(line); };
}

void hybridSlowPath::add(std::uint64_t bytes, HybridClock::time_point at) {
  std::lock_guard lock(mu_);
  if (epoch_ == HybridClock::time_point{}) epoch_ = at;
  const auto span = at - epoch_;
  if (span > hybridEpochMaxSpan) {
    // A gap: the window starts again here and yields no rate.
    epoch_ = at;
    bytes_ = bytes;
    return;
  }
  bytes_ += bytes;
  if (span < hybridEpoch) return;
  // The real span is the divisor: 3000000 bytes in 1.5 s give 2000000 bytes per second, which is
  // below hybridSlowBelow.
  const double rate = double(bytes_) / std::chrono::duration<double>(span).count();
  epoch_ = at;
  bytes_ = 0;
  if (rate < hybridBusyFloor) return;
  recent_[static_cast<std::size_t>(next_)] = rate;
  next_ = (next_ + 1) % hybridSlowBusyEpochs;
  n_ = std::min(n_ + 1, hybridSlowBusyEpochs);
  if (rate >= hybridFastAbove) fastAt_ = at;
  // Slots fill from 0 upward, so the first n_ entries are valid even before the ring is full. A
  // fast window keeps the peak high until the fifth busy window after it overwrites its slot.
  const double peak = *std::max_element(recent_.begin(), recent_.begin() + n_);
  if (isSlow_ && rate >= hybridFastAbove) {
    flip(false, rate);
  } else if (!isSlow_ && n_ == hybridSlowBusyEpochs && peak < hybridSlowBelow) {
    flip(true, peak);
  }
}

void hybridSlowPath::flip(bool slow, double rate) {
  isSlow_ = slow;
  ++flips_;
  char line[128];
  std::snprintf(line, sizeof line, "hybrid slow path: slow=%s rate_mbit=%.1f transitions=%d",
                slow ? "true" : "false", rate * 8 / 1000000, flips_);
  log_(line);
}

bool hybridSlowPath::provenFast(HybridClock::time_point at) const {
  std::lock_guard lock(mu_);
  return fastAt_ != HybridClock::time_point{} && at - fastAt_ < hybridFastProof;
}

bool hybridSlowPath::slow() const {
  std::lock_guard lock(mu_);
  return isSlow_;
}

int hybridSlowPath::flips() const {
  std::lock_guard lock(mu_);
  return flips_;
}

}  // namespace orvix::tunnel
