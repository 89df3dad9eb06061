#include "platform/netstack/tcp/reno.h"

#include <algorithm>

namespace tolvan::netstack::tcp {

std::unique_ptr<CongestionControl> makeCongestionControl(CongestionAlgorithm algorithm,
                                                         uint32_t mss, uint32_t initialSegments) {
  switch (algorithm) {
    case CongestionAlgorithm::Reno:
      break;
  }
  return std::make_unique<Reno>(mss, initialSegments);
}

Reno::Reno(uint32_t mss, uint32_t initialSegments)
    : mss_(mss), cwnd_(std::max<uint64_t>(1, initialSegments) * mss) {}

void Reno::onAck(uint64_t acked) {
  if (cwnd_ < ssthresh_) {
    cwnd_ += std::min(acked, kAbcLimitSegments * mss_);
  } else {
    bytesAcked_ += acked;
    if (bytesAcked_ >= cwnd_) {
      bytesAcked_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  cwnd_ = std::min(cwnd_, kMaxCwnd);
}

uint64_t Reno::halved_(uint64_t flight) const {
  return std::max(flight / 2, 2 * mss_);
}

void Reno::onLoss(uint64_t flight) {
  ssthresh_ = halved_(flight);
  cwnd_ = ssthresh_;
  bytesAcked_ = 0;
}

void Reno::onRecoveryEnd() {
  cwnd_ = ssthresh_;
  bytesAcked_ = 0;
}

void Reno::onTimeout(uint64_t flight) {
  ssthresh_ = halved_(flight);
  cwnd_ = mss_;
  bytesAcked_ = 0;
}

void Reno::setCwnd(uint64_t cwnd) {
  cwnd_ = std::clamp(cwnd, mss_, kMaxCwnd);
}

}  // namespace tolvan::netstack::tcp
