// Loss recovery: fast retransmit on three duplicates or enough SACKed
// data, NewReno's partial ACKs without SACK, the scoreboard with it
// (RFC 6675), and the response to a retransmission time-out. The window
// arithmetic is the congestion control's.

#include <algorithm>
#include <array>

#include "platform/netstack/tcp/snd.h"

namespace tolvan::netstack::tcp {

void Sender::updateScoreboard_(std::span<const header::SackBlock> sack) {
  std::array<SackScoreboard::Block, header::kTcpMaxSackBlocks> blocks{};
  const size_t n = std::min(sack.size(), blocks.size());
  for (size_t i = 0; i < n; ++i) blocks[i] = {absolute(sack[i].start), absolute(sack[i].end)};
  scoreboard_.update({blocks.data(), n}, una_, max_);
}

bool Sender::nextHole_(uint64_t& start, size_t& len) const {
  // Only data bytes are resent here; the FIN has its own path.
  uint64_t s = 0, l = 0;
  if (!scoreboard_.nextHole(std::max(highRxt_, una_), dataEnd_(), segmentMss_(), s, l)) return false;
  start = s;
  len = static_cast<size_t>(l);
  return true;
}

uint64_t Sender::pipe_() const {
  uint64_t outstanding = nxt_ - una_;
  outstanding -= std::min(outstanding, scoreboard_.sackedBelow(nxt_));
  // Holes below the highest SACK not yet resent are deemed lost.
  if (inRecovery_ && sack_)
    outstanding -= std::min(outstanding, scoreboard_.lostBytes(std::max(highRxt_, una_)));
  return outstanding;
}

void Sender::onNewAck_(uint64_t acked, Clock::time_point now) {
  if (inRecovery_) {
    if (una_ >= recoverPoint_) {
      inRecovery_ = false;
      cc_->onRecoveryEnd();
      dupAcks_ = 0;
      return;
    }
    // A partial ACK: the next hole is lost too.
    if (!sack_) {
      const uint64_t len = std::min<uint64_t>(segmentMss_(), dataEnd_() > una_ ? dataEnd_() - una_ : 0);
      if (len) transmit_(una_, static_cast<size_t>(len), true, now);
      const uint64_t cwnd = cc_->cwnd();
      cc_->setCwnd(cwnd > acked ? cwnd - acked + mss_ : mss_);
    }
    return;
  }
  dupAcks_ = 0;
  cc_->onAck(acked);
}

void Sender::onDupAck_(Clock::time_point now) {
  ++dupAcks_;
  if (!inRecovery_) {
    if (dupAcks_ >= 3 || (sack_ && scoreboard_.sackedBytes() >= 3 * uint64_t{mss_}))
      enterRecovery_(now);
  } else if (!sack_) {
    cc_->setCwnd(cc_->cwnd() + mss_);  // each duplicate means a segment left the network
  }
}

void Sender::enterRecovery_(Clock::time_point now) {
  out_.noteFastRetransmit();
  cc_->onLoss(max_ - una_);
  if (!sack_) cc_->setCwnd(cc_->cwnd() + 3 * uint64_t{mss_});
  inRecovery_ = true;
  recoverPoint_ = max_;
  highRxt_ = una_;
  uint64_t len = std::min<uint64_t>(segmentMss_(), dataEnd_() > una_ ? dataEnd_() - una_ : 0);
  len = std::min(len, scoreboard_.lowest(una_ + len) - una_);
  if (len) {
    transmit_(una_, static_cast<size_t>(len), true, now);
    highRxt_ = una_ + len;
  }
}

void Sender::onTimeoutCongestion_() {
  cc_->onTimeout(max_ - una_);
  inRecovery_ = false;
  dupAcks_ = 0;
  scoreboard_.clear();  // the peer may renege; start over from SND.UNA
}

}  // namespace tolvan::netstack::tcp
