// Timers: one Asio timer per connection, set to the earliest of its
// deadlines (retransmission, zero-window probe, keepalive, delayed ACK,
// FIN-WAIT-2, TIME-WAIT and the release of drained buffers). It is moved earlier when needed and
// otherwise left to fire and be re-armed, so the packet path rarely touches it.

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

void TcpEndpoint::schedule_() {
  if (state_ == TcpState::Closed) return;
  const Clock::time_point next =
      std::min({rtoAt_, persistAt_, keepaliveAt_, delackAt_, timeWaitAt_, finWait2At_, shrinkAt_});
  if (next == kNever || next >= armedAt_) return;
  armedAt_ = next;
  timer_.expires_at(next);
  timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer_();
  });
}

void TcpEndpoint::onTimer_() {
  Lock lock(mu_);
  armedAt_ = kNever;
  const Clock::time_point now = Clock::now();
  if (state_ == TcpState::Closed) return;
  if (timeWaitAt_ <= now) {
    closeWith_(Error::None);
    unlockAndFlush_(lock);
    return;
  }
  if (finWait2At_ <= now) {
    closeWith_(Error::None);
    unlockAndFlush_(lock);
    return;
  }
  if (shrinkAt_ <= now) {
    shrinkAt_ = kNever;
    sndBuf_.shrinkIfEmpty();
    rcvBuf_.shrinkIfEmpty();
  }
  if (delackAt_ <= now) sendAck_();
  if (rtoAt_ <= now) onRto_(now);
  if (state_ != TcpState::Closed && persistAt_ <= now) {
    if (sndWnd_ == 0 && sndUna_ == sndMax_) {
      if (++zeroWindowProbes_ > opt_.maxRetries) {
        // The peer is gone, or holds an orphaned connection shut forever.
        sendReset_();
        closeWith_(Error::TimedOut);
        unlockAndFlush_(lock);
        return;
      }
      // A window probe: an old sequence number, which the peer answers with
      // an ACK that carries its current window.
      sendSegment_(sndUna_ - 1, header::kTcpAck, false);
      persistBackoff_ = std::min(persistBackoff_ + 1, 10);
      persistAt_ = now + std::min<std::chrono::milliseconds>(rtt_.rto() * (1 << persistBackoff_),
                                                             std::chrono::milliseconds(60000));
    } else {
      persistAt_ = kNever;
      trySend_(true);
    }
  }
  if (state_ != TcpState::Closed && keepaliveAt_ <= now) {
    if (keepaliveProbes_ >= opt_.keepaliveCount) {
      sendReset_();
      closeWith_(Error::TimedOut);
    } else {
      sendSegment_(sndUna_ - 1, header::kTcpAck, false);
      ++keepaliveProbes_;
      keepaliveAt_ = now + opt_.keepaliveInterval;
    }
  }
  schedule_();
  unlockAndFlush_(lock);
}

void TcpEndpoint::deferShrink_() {
  if (shrinkAt_ == kNever) shrinkAt_ = Clock::now() + std::chrono::seconds(1);
}

void TcpEndpoint::onRto_(Clock::time_point now) {
  if (state_ == TcpState::SynRcvd) {
    if (++retries_ > opt_.synAckRetries) {
      closeWith_(Error::TimedOut);
      return;
    }
    bump(stack_.tcpCountersMut().retransmits);
    bump(stack_.nicCountersMut(nic_)->tcp.retransmits);
    sendSynAck_();
    rtt_.backOff();
    rtoAt_ = now + rtt_.rto();
    return;
  }
  if (sndUna_ >= sndMax_) {
    rtoAt_ = kNever;
    return;
  }
  if (++retries_ > opt_.maxRetries) {
    sendReset_();
    closeWith_(Error::TimedOut);
    return;
  }
  bump(stack_.tcpCountersMut().timeouts);
  bump(stack_.nicCountersMut(nic_)->tcp.timeouts);
  onRtoCongestion_();
  rtt_.backOff();
  rtoAt_ = now + rtt_.rto();
  // Go back to the oldest unacknowledged byte; it goes out even into a shut
  // window, as the probe that learns whether the window reopened.
  sndNxt_ = sndUna_;
  const uint64_t dataEnd = dataEnd_();
  if (sndUna_ < dataEnd) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(mss_, dataEnd - sndUna_));
    sendData_(sndUna_, len, true);
    sndNxt_ += len;
  } else if (writeShut_) {
    bump(stack_.tcpCountersMut().retransmits);
    bump(stack_.nicCountersMut(nic_)->tcp.retransmits);
    sendSegment_(dataEnd, header::kTcpFin | header::kTcpAck, false);
    sndNxt_ = dataEnd + 1;
  }
  trySend_();
}

}  // namespace tolvan::netstack::tcp
