#pragma once

// Reno (RFC 5681): slow start with appropriate byte counting (RFC 3465,
// L = 2 segments per ACK, so a stretch ACK cannot open the window by more
// than two segments at once), congestion avoidance of one segment per
// window acknowledged, and halving on loss.

#include "platform/netstack/tcp/congestion_control.h"

namespace tolvan::netstack::tcp {

class Reno final : public CongestionControl {
 public:
  static constexpr uint64_t kMaxCwnd = uint64_t{1} << 30;
  static constexpr uint64_t kAbcLimitSegments = 2;

  Reno(uint32_t mss, uint32_t initialSegments);
  uint64_t cwnd() const override { return cwnd_; }
  uint64_t ssthresh() const override { return ssthresh_; }
  void onAck(uint64_t acked) override;
  void onLoss(uint64_t flight) override;
  void onRecoveryEnd() override;
  void onTimeout(uint64_t flight) override;
  void setCwnd(uint64_t cwnd) override;

 private:
  uint64_t halved_(uint64_t flight) const;

  const uint64_t mss_;
  uint64_t cwnd_;
  uint64_t ssthresh_ = kMaxCwnd;
  uint64_t bytesAcked_ = 0;  // congestion avoidance: bytes towards the next segment
};

}  // namespace tolvan::netstack::tcp
