// Congestion control: Reno slow start and congestion avoidance with byte
// counting, fast retransmit and recovery (NewReno without SACK, the
// scoreboard with it), the RTO response, and the RTT estimator (RFC 6298).

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

namespace {
constexpr uint64_t kMaxCwnd = uint64_t{1} << 30;
}

void TcpEndpoint::onNewAck_(uint64_t acked) {
  if (inRecovery_) {
    if (sndUna_ >= recoverPoint_) {
      inRecovery_ = false;
      cwnd_ = ssthresh_;
      dupAcks_ = 0;
      return;
    }
    // A partial ACK: the next hole is lost too.
    if (!sackOk_) {
      const uint64_t len = std::min<uint64_t>(mss_, dataEnd_() > sndUna_ ? dataEnd_() - sndUna_ : 0);
      if (len) sendData_(sndUna_, static_cast<size_t>(len), true);
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
    }
    return;
  }
  dupAcks_ = 0;
  if (cwnd_ < ssthresh_) {
    cwnd_ += acked;
  } else {
    bytesAcked_ += acked;
    if (bytesAcked_ >= cwnd_) {
      bytesAcked_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  cwnd_ = std::min(cwnd_, kMaxCwnd);
}

void TcpEndpoint::onDupAck_() {
  ++dupAcks_;
  if (!inRecovery_) {
    if (dupAcks_ >= 3 || (sackOk_ && sackedBytes_() >= 3 * uint64_t{mss_})) enterRecovery_();
  } else if (!sackOk_) {
    cwnd_ += mss_;  // each duplicate means a segment left the network
  }
}

void TcpEndpoint::enterRecovery_() {
  bump(stack_.tcpCountersMut().fastRetransmits);
  const uint64_t flight = sndMax_ - sndUna_;
  ssthresh_ = std::max<uint64_t>(flight / 2, 2 * uint64_t{mss_});
  cwnd_ = ssthresh_ + (sackOk_ ? 0 : 3 * uint64_t{mss_});
  inRecovery_ = true;
  recoverPoint_ = sndMax_;
  highRxt_ = sndUna_;
  uint64_t len = std::min<uint64_t>(mss_, dataEnd_() > sndUna_ ? dataEnd_() - sndUna_ : 0);
  if (!scoreboard_.empty()) len = std::min(len, scoreboard_.front().first - sndUna_);
  if (len) {
    sendData_(sndUna_, static_cast<size_t>(len), true);
    highRxt_ = sndUna_ + len;
  }
}

void TcpEndpoint::onRtoCongestion_() {
  ssthresh_ = std::max<uint64_t>((sndMax_ - sndUna_) / 2, 2 * uint64_t{mss_});
  cwnd_ = mss_;
  bytesAcked_ = 0;
  inRecovery_ = false;
  dupAcks_ = 0;
  scoreboard_.clear();  // the peer may renege; start over from sndUna
}

void TcpEndpoint::rttSample_(double ms) {
  if (ms < 0 || ms > 600000) return;
  if (srtt_ == 0) {
    srtt_ = ms;
    rttvar_ = ms / 2;
  } else {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(srtt_ - ms);
    srtt_ = 0.875 * srtt_ + 0.125 * ms;
  }
  const auto rto = std::chrono::milliseconds(static_cast<int64_t>(srtt_ + std::max(1.0, 4 * rttvar_)));
  rto_ = std::clamp(rto, opt_.minRto, opt_.maxRto);
}

}  // namespace tolvan::netstack::tcp
