// Sending: the send loop under the peer's and the congestion window,
// silly-window avoidance, ACK processing and the responses to the
// retransmission and persist timers.

#include "platform/netstack/tcp/snd.h"

#include <algorithm>

namespace tolvan::netstack::tcp {

Sender::Sender(const Config& c, Output& out)
    : out_(out),
      iss_(c.iss),
      mss_(c.mss),
      scale_(c.scale),
      sack_(c.sack),
      timestamps_(c.timestamps),
      range_(c.buffer),
      maxRetries_(c.maxRetries),
      una_(c.iss),
      nxt_(c.iss),
      max_(c.iss),
      wnd_(c.synWindow),
      maxWnd_(c.synWindow),
      wl1_(0),
      wl2_(0),
      cap_(std::clamp(c.buffer.def, c.buffer.min, c.buffer.max)),
      cc_(makeCongestionControl(CongestionAlgorithm::Reno, c.mss, c.initialCwndSegments)),
      rtt_(c.initialRto, c.minRto, c.maxRto) {}

void Sender::synSent(Clock::time_point now) {
  nxt_ = max_ = iss_ + 1;
  rtoAt_ = now + rtt_.rto();
}

bool Sender::onSynTimeout(Clock::time_point now, int maxRetries) {
  if (++retries_ > maxRetries) return false;
  rtt_.backOff();
  rtoAt_ = now + rtt_.rto();
  return true;
}

void Sender::onHandshakeAck(uint64_t seq, uint16_t window, double tsRttMs) {
  una_ = iss_ + 1;
  wnd_ = uint64_t{window} << scale_;
  maxWnd_ = std::max(maxWnd_, wnd_);
  wl1_ = seq;
  wl2_ = una_;
  rtoAt_ = kNever;
  if (tsRttMs >= 0) rtt_.sample(tsRttMs);
  if (retries_ > 0) rtt_.restartAfterSynTimeout();
  retries_ = 0;
}

Sender::AckResult Sender::onAck(const Ack& a, Clock::time_point now) {
  AckResult r;
  const uint64_t ack = absolute(a.ack);
  // Acceptable ACKs lie in [SND.UNA - MAX.SND.WND, SND.MAX].
  if (ack > max_ || ack + maxWnd_ < una_) {
    r.acceptable = false;
    return r;
  }
  // An old duplicate: its window is older than the one we hold.
  if (ack < una_) return r;
  const uint64_t newWnd = uint64_t{a.window} << scale_;
  const bool windowChanged = newWnd != wnd_;
  if (a.seq > wl1_ || (a.seq == wl1_ && ack >= wl2_)) {
    if (wnd_ == 0 && newWnd > 0) {
      persistAt_ = kNever;
      persistBackoff_ = 0;
      zeroWindowProbes_ = 0;
    }
    wnd_ = newWnd;
    maxWnd_ = std::max(maxWnd_, wnd_);
    wl1_ = a.seq;
    wl2_ = ack;
  }
  // An answer keeps zero-window probing alive, except for an orphaned
  // connection, which a peer could otherwise hold shut for ever.
  if (!orphaned_) zeroWindowProbes_ = 0;
  if (sack_ && !a.sack.empty()) updateScoreboard_(a.sack);

  const bool finWasSent = finQueued_ && max_ == dataEnd_() + 1;
  if (ack == una_) {
    if (max_ > una_ && a.payloadLength == 0 && !windowChanged && !a.fin) onDupAck_(now);
    return r;
  }
  const uint64_t acked = ack - una_;
  r.advanced = true;
  r.finAcked = finWasSent && ack == max_;
  buffer_.consume(acked - (r.finAcked ? 1 : 0));
  una_ = ack;
  if (nxt_ < una_) nxt_ = una_;
  scoreboard_.ackTo(una_);

  // RTT: timestamps when both use them, else Karn's rule.
  if (a.tsRttMs >= 0) {
    rtt_.sample(a.tsRttMs);
  } else if (timing_ && ack >= timedSeq_) {
    timing_ = false;
    rtt_.sample(std::chrono::duration<double, std::milli>(now - timedAt_).count());
  }
  retries_ = 0;
  onNewAck_(acked, now);
  rtoAt_ = una_ < max_ ? now + rtt_.rto() : kNever;
  // The send buffer follows the congestion window within its range.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(2 * cc_->cwnd(), range_.max));
  if (want > cap_) cap_ = want;
  return r;
}

void Sender::transmit_(uint64_t seq, size_t len, bool retransmit, Clock::time_point now) {
  const uint64_t start = una_ + (una_ > iss_ ? 0 : 1);
  out_.sendData(seq, static_cast<size_t>(seq - start), len, seq + len == dataEnd_());
  if (retransmit || seq < max_) {
    out_.noteRetransmit();
    timing_ = false;  // Karn: no sample across a retransmission
  } else if (!timing_ && !timestamps_) {
    timing_ = true;
    timedSeq_ = seq + len;
    timedAt_ = now;
  }
  if (rtoAt_ == kNever) rtoAt_ = now + rtt_.rto();
}

void Sender::send(uint64_t burst, Clock::time_point now, bool overrideSws) {
  const uint64_t dataEnd = dataEnd_();
  const uint32_t mss = segmentMss_();
  bool swsHeld = false;
  for (;;) {
    const uint64_t pipe = pipe_();
    const uint64_t cwnd = cc_->cwnd();
    if (inRecovery_ && sack_) {
      uint64_t hs;
      size_t hl;
      if (pipe < cwnd && nextHole_(hs, hl)) {
        transmit_(hs, hl, true, now);
        highRxt_ = hs + hl;
        continue;
      }
    }
    if (nxt_ < dataEnd) {
      const uint64_t wndEnd = una_ + wnd_;
      const uint64_t queued = dataEnd - nxt_;
      uint64_t len = std::min<uint64_t>(burst, queued);
      if (nxt_ + len > wndEnd) len = wndEnd > nxt_ ? wndEnd - nxt_ : 0;
      if (len == 0) break;
      // Silly-window avoidance (RFC 1122 4.2.3.4): a sliver that the window
      // cuts off waits for a full segment, half the largest window offered,
      // or the override timer.
      if (len < mss && len < queued && len < maxWnd_ / 2 && !overrideSws) {
        swsHeld = true;
        break;
      }
      if (pipe + len > cwnd && len > mss) {
        // A large segment shrinks to what the congestion window allows.
        const uint64_t fits = cwnd > pipe ? (cwnd - pipe) / mss * mss : 0;
        len = std::max<uint64_t>(std::min<uint64_t>(len, fits), std::min<uint64_t>(len, mss));
      }
      if (pipe + len > cwnd && pipe > 0) break;
      transmit_(nxt_, static_cast<size_t>(len), false, now);
      nxt_ += len;
      if (nxt_ > max_) max_ = nxt_;
      overrideSws = false;
      continue;
    }
    if (finQueued_ && nxt_ == dataEnd) {
      out_.sendFin(dataEnd);
      nxt_ = dataEnd + 1;
      if (nxt_ > max_) max_ = nxt_;
      if (rtoAt_ == kNever) rtoAt_ = now + rtt_.rto();
    }
    break;
  }
  // Data waits behind a shut window, or behind a sliver of one with nothing
  // in flight to bring an ACK: probe it, or send the sliver, on the timer.
  if ((wnd_ == 0 || swsHeld) && nxt_ < dataEnd && una_ == max_ && persistAt_ == kNever) {
    persistAt_ = now + std::max(rtt_.rto(), std::chrono::milliseconds(200));
    persistBackoff_ = 0;
  }
}

Sender::Timeout Sender::onRetransmitTimeout(Clock::time_point now) {
  if (una_ >= max_) {
    rtoAt_ = kNever;
    return Timeout::Idle;
  }
  if (++retries_ > maxRetries_) return Timeout::GiveUp;
  onTimeoutCongestion_();
  rtt_.backOff();
  rtoAt_ = now + rtt_.rto();
  // Go back to the oldest unacknowledged byte; it goes out even into a shut
  // window, as the probe that learns whether the window reopened.
  nxt_ = una_;
  const uint64_t dataEnd = dataEnd_();
  if (una_ < dataEnd) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(segmentMss_(), dataEnd - una_));
    transmit_(una_, len, true, now);
    nxt_ += len;
  } else if (finQueued_) {
    out_.noteRetransmit();
    out_.sendFin(dataEnd);
    nxt_ = dataEnd + 1;
  }
  return Timeout::Resent;
}

bool Sender::onPersistTimer(uint64_t burst, Clock::time_point now) {
  if (wnd_ == 0 && una_ == max_) {
    if (++zeroWindowProbes_ > maxRetries_) return false;
    out_.sendWindowProbe(una_ - 1);
    persistBackoff_ = std::min(persistBackoff_ + 1, 10);
    persistAt_ = now + std::min<std::chrono::milliseconds>(rtt_.rto() * (1 << persistBackoff_),
                                                           std::chrono::milliseconds(60000));
    return true;
  }
  persistAt_ = kNever;
  send(burst, now, true);
  return true;
}

}  // namespace tolvan::netstack::tcp
