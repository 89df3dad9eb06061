#pragma once

// The round-trip estimate and the retransmission time-out (RFC 6298),
// with exponential back-off. Not thread-safe: the owning connection's lock
// guards it.

#include <algorithm>
#include <chrono>

namespace tolvan::netstack::tcp {

class RttEstimator {
 public:
  using Ms = std::chrono::milliseconds;
  // RFC 6298 section 5.7: the time-out a connection starts data with when
  // its handshake timed out.
  static constexpr Ms kSynTimeoutRto{3000};

  RttEstimator(Ms initial, Ms min, Ms max) : rto_(initial), min_(min), max_(max) {}

  // One measured round trip; samples below 0 or above ten minutes are noise.
  void sample(double ms);
  // The timer fired: twice the time-out, up to the maximum.
  void backOff() { rto_ = std::min(rto_ * 2, max_); }
  // Data transmission begins after a handshake that timed out: start it
  // from the conservative time-out, not from the backed-off one.
  void restartAfterSynTimeout() { rto_ = std::clamp(kSynTimeoutRto, min_, max_); }

  Ms rto() const { return rto_; }
  bool hasSample() const { return srtt_ > 0; }
  double srttMs() const { return srtt_; }

 private:
  double srtt_ = 0, rttvar_ = 0;
  Ms rto_;
  const Ms min_, max_;
};

}  // namespace tolvan::netstack::tcp
