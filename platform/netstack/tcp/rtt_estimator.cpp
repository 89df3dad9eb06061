#include "platform/netstack/tcp/rtt_estimator.h"

#include <algorithm>
#include <cmath>

namespace tolvan::netstack::tcp {

void RttEstimator::sample(double ms) {
  if (ms < 0 || ms > 600000) return;
  if (srtt_ == 0) {
    srtt_ = std::max(ms, 0.001);
    rttvar_ = ms / 2;
  } else {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(srtt_ - ms);
    srtt_ = 0.875 * srtt_ + 0.125 * ms;
  }
  const auto rto = Ms(static_cast<int64_t>(srtt_ + std::max(1.0, 4 * rttvar_)));
  rto_ = std::clamp(rto, min_, max_);
}

}  // namespace tolvan::netstack::tcp
