/*
 * Estimates the tunnel's delivery rate from byte counts over epochs of at least 250 ms and turns
 * it, with a delay reading, into one receive window split among the sessions busy in the last two
 * seconds. The estimate advances only in stepLocked, which Engaged and muxWindow run under the
 * lock.
 */
#include "core/protocol/queue_guard.h"

#include <algorithm>

namespace orvix::protocol {

void QueueGuard::SetDelaySource(DelaySource source) {
  std::lock_guard lock(mu_);
  delay_ = std::move(source);
}

void QueueGuard::Delivered(uint64_t n) {
  std::lock_guard lock(mu_);
  bytes_ += n;
}

bool QueueGuard::Engaged() {
  std::lock_guard lock(mu_);
  stepLocked();
  return on_;
}

void QueueGuard::stepLocked() {
  const auto t = now_();
  if (epoch_ == Clock::time_point{}) {
    epoch_ = t;
    bytes_ = 0;
    return;
  }
  if (t - epoch_ < kEpoch) return;
  const double seconds = std::chrono::duration<double>(t - epoch_).count();
  const double sample = static_cast<double>(bytes_) / seconds;
  epoch_ = t;
  bytes_ = 0;
  // The first sample is taken whole and later ones weigh a quarter: rate 1000000 and sample
  // 2000000 give 1250000.
  rate_ = rate_ == 0 ? sample : (3 * rate_ + sample) / 4;
  if (rate_ >= peak_ || t - peakAt_ > kPeakHold) {
    peak_ = rate_;
    peakAt_ = t;
  }
  if (peak_ >= kFastRate) {
    on_ = false;
    return;
  }
  // Between kSlowRate and kFastRate the guard keeps its present state, so a rate hovering there
  // does not toggle it.
  if (!on_ && (peak_ <= 0 || peak_ >= kSlowRate)) return;
  on_ = true;
  Delay d;
  // Runs with mu_ held, so the source must not call back into this guard.
  if (delay_) d = delay_();
  if (d.valid) {
    if (d.queueing > kHigh)
      factor_ = std::max(0.8 * factor_, 0.5);
    else if (d.queueing < kLow)
      factor_ = std::min(1.25 * factor_, 1.5);
  }
  auto rtt =
      d.valid && d.rtt > std::chrono::nanoseconds::zero() ? d.rtt : std::chrono::nanoseconds(kRTT);
  const double span = std::chrono::duration<double>(rtt + std::chrono::milliseconds(50)).count();
  window_ = std::max(span * peak_ * factor_, kFloor);
}

uint64_t QueueGuard::muxWindow(const void* session, uint64_t full, bool busy) {
  std::lock_guard lock(mu_);
  const auto t = now_();
  if (busy)
    active_[session] = t;
  else
    active_.erase(session);
  stepLocked();
  if (!on_) return full;
  std::erase_if(active_, [&](const auto& e) { return t - e.second > std::chrono::seconds(2); });
  const uint64_t n = std::max<uint64_t>(active_.size(), 1);
  const uint64_t w = static_cast<uint64_t>(window_) / n;
  return std::min(std::max(w, kMuxFloor), full);
}

void QueueGuard::forget(const void* session) {
  std::lock_guard lock(mu_);
  active_.erase(session);
}

}  // namespace orvix::protocol
