#pragma once

// How much a connection may have in flight: the congestion window and the
// slow-start threshold, and how they answer acknowledgements and losses.
// The sender drives it; recovery (which segments to resend) stays in the
// sender, so an algorithm is only its window arithmetic. The canonical way
// of using it is makeCongestionControl() at connection set-up, onAck() for
// each ACK of new data outside recovery, onLoss() when fast recovery
// starts, onRecoveryEnd() when it ends and onTimeout() on a retransmission
// time-out. Not thread-safe: the owning connection's lock guards it.

#include <cstdint>
#include <memory>

namespace tolvan::netstack::tcp {

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual uint64_t cwnd() const = 0;
  virtual uint64_t ssthresh() const = 0;
  // `acked` bytes of new data were acknowledged by one ACK.
  virtual void onAck(uint64_t acked) = 0;
  // Fast recovery starts with `flight` bytes outstanding.
  virtual void onLoss(uint64_t flight) = 0;
  virtual void onRecoveryEnd() = 0;
  // The retransmission timer fired with `flight` bytes outstanding.
  virtual void onTimeout(uint64_t flight) = 0;
  // Recovery without SACK inflates and deflates the window by hand
  // (RFC 6582): the algorithm only keeps it within its bounds.
  virtual void setCwnd(uint64_t cwnd) = 0;
};

enum class CongestionAlgorithm { Reno };

std::unique_ptr<CongestionControl> makeCongestionControl(CongestionAlgorithm algorithm,
                                                         uint32_t mss, uint32_t initialSegments);

}  // namespace tolvan::netstack::tcp
