#pragma once

// One download-speed measurement through the trial's tunnel, logged into the
// feed as a checks result of its own.

#include <chrono>
#include <cstdint>
#include <optional>

#include "app/features/nopay/checks/http_nopay_head_probe.h"
#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopaySpeedProbe {
 public:
  static constexpr std::chrono::milliseconds kCap{6000};

  NopaySpeedProbe(HttpNopayHeadProbe& probe, NopayFeed& feed, const NopayClock& clock,
                  std::chrono::milliseconds limit)
      : probe_(probe), feed_(feed), clock_(clock), limit_(std::min(limit, kCap)) {}

  // Megabits per second of the speed target, or none when it failed.
  async::Task<std::optional<std::int64_t>> measure();

 private:
  HttpNopayHeadProbe& probe_;
  NopayFeed& feed_;
  const NopayClock& clock_;
  std::chrono::milliseconds limit_;
};

}  // namespace tolvan::nopay
