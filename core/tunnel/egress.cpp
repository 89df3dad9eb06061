#include "core/tunnel/egress.h"

#include <algorithm>

namespace orvix::tunnel {

namespace {

bool within(egressTracker::Clock::time_point at, egressTracker::Clock::time_point now,
            egressTracker::Clock::duration span) {
  return at != egressTracker::Clock::time_point{} && now - at < span;
}

std::int64_t nanos(egressTracker::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

egressTracker::egressTracker(ClockFn clock)
    : now_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {}

void egressTracker::observe(bool v6, bool success) {
  const std::size_t f = v6 ? 1 : 0, o = 1 - f;
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (success) {
    good_[f] = now;
    fail_[f].clear();
    if (down_[f]) {
      down_[f] = false;
      verdict_[f] = false;
    }
    return;
  }
  auto& fails = fail_[f];
  std::erase_if(fails, [&](auto at) { return now - at >= egressWindow; });
  fails.push_back(now);
  if (!down_[f] && !down_[o] && fails.size() >= egressFailThreshold &&
      !within(good_[f], now, egressWindow) && within(good_[o], now, egressWindow)) {
    down_[f] = true;
    lastProbe_[f] = now;
    verdict_[f] = true;
  }
}

bool egressTracker::refuse(bool v6) {
  const std::size_t f = v6 ? 1 : 0;
  if (!verdict_[f].load()) {
    return false;
  }
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (!down_[f]) {
    return false;
  }
  if (now - lastProbe_[f] < egressProbeInterval) {
    ++refused_;
    return true;
  }
  lastProbe_[f] = now;  // this flow goes through as the family's probe
  return false;
}

Result<std::size_t> egressConn::Read(std::span<std::uint8_t> buffer) {
  auto n = inner_->Read(buffer);
  if (n && !answered_.exchange(true)) {
    e_.observe(v6_, true);
  }
  return n;
}

Result<std::size_t> egressConn::Write(std::span<const std::uint8_t> bytes) {
  auto n = inner_->Write(bytes);
  if (!n) {
    return n;
  }
  const auto now = nanos(e_.now());
  std::int64_t none = 0;
  firstTx_.compare_exchange_strong(none, now);
  const auto sent = ++sent_;
  if (sent >= egressSilentDatagrams && !answered_.load() &&
      now - firstTx_.load() >= std::chrono::nanoseconds(egressSilentAfter).count() &&
      !reported_.exchange(true)) {
    e_.observe(v6_, false);
  }
  return n;
}

}  // namespace orvix::tunnel
