// Loss recovery: fast retransmit on three duplicates or enough SACKed
// data, NewReno's partial ACKs without SACK, the scoreboard with it
// (RFC 6675), and the response to a retransmission time-out. The window
// arithmetic is the congestion control's.

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

void TcpEndpoint::onNewAck_(uint64_t acked) {
  if (inRecovery_) {
    if (sndUna_ >= recoverPoint_) {
      inRecovery_ = false;
      cc_->onRecoveryEnd();
      dupAcks_ = 0;
      return;
    }
    // A partial ACK: the next hole is lost too.
    if (!sackOk_) {
      const uint64_t len =
          std::min<uint64_t>(mss_, dataEnd_() > sndUna_ ? dataEnd_() - sndUna_ : 0);
      if (len) sendData_(sndUna_, static_cast<size_t>(len), true);
      const uint64_t cwnd = cc_->cwnd();
      cc_->setCwnd(cwnd > acked ? cwnd - acked + mss_ : mss_);
    }
    return;
  }
  dupAcks_ = 0;
  cc_->onAck(acked);
}

void TcpEndpoint::onDupAck_() {
  ++dupAcks_;
  if (!inRecovery_) {
    if (dupAcks_ >= 3 || (sackOk_ && scoreboard_.sackedBytes() >= 3 * uint64_t{mss_}))
      enterRecovery_();
  } else if (!sackOk_) {
    cc_->setCwnd(cc_->cwnd() + mss_);  // each duplicate means a segment left the network
  }
}

void TcpEndpoint::enterRecovery_() {
  bump(stack_.tcpCountersMut().fastRetransmits);
  cc_->onLoss(sndMax_ - sndUna_);
  if (!sackOk_) cc_->setCwnd(cc_->cwnd() + 3 * uint64_t{mss_});
  inRecovery_ = true;
  recoverPoint_ = sndMax_;
  highRxt_ = sndUna_;
  uint64_t len = std::min<uint64_t>(mss_, dataEnd_() > sndUna_ ? dataEnd_() - sndUna_ : 0);
  len = std::min(len, scoreboard_.lowest(sndUna_ + len) - sndUna_);
  if (len) {
    sendData_(sndUna_, static_cast<size_t>(len), true);
    highRxt_ = sndUna_ + len;
  }
}

void TcpEndpoint::onRtoCongestion_() {
  cc_->onTimeout(sndMax_ - sndUna_);
  inRecovery_ = false;
  dupAcks_ = 0;
  scoreboard_.clear();  // the peer may renege; start over from sndUna
}

}  // namespace tolvan::netstack::tcp
