// Timers: one Asio timer per connection, set to the earliest of its
// deadlines (retransmission, zero-window probe, keepalive, delayed ACK,
// the half-open age, FIN-WAIT-2, TIME-WAIT and the release of drained buffers). It is moved earlier
// when needed and otherwise left to fire and be re-armed, so the packet path rarely touches it.

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

void TcpEndpoint::schedule_() {
  if (state_ == TcpState::Closed) return;
  const Clock::time_point handshake = state_ == TcpState::SynRcvd ? handshakeAt_ : kNever;
  const Clock::time_point next = std::min({snd_.rtoAt(), snd_.persistAt(), keepaliveAt_, delackAt_,
                                           timeWaitAt_, finWait2At_, shrinkAt_, handshake});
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
  if (state_ == TcpState::SynRcvd && handshakeAt_ <= now) {
    // No reset: the source of a handshake this old is most likely spoofed,
    // and a reset would make the stack a reflector.
    bump(stack_.tcpCountersMut().handshakeTimeouts);
    closeWith_(Error::TimedOut);
    unlockAndFlush_(lock);
    return;
  }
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
    snd_.shrinkIfEmpty();
    rcv_.shrinkIfEmpty();
  }
  if (delackAt_ <= now) sendAck_();
  if (snd_.rtoAt() <= now) onRto_(now);
  if (state_ != TcpState::Closed && snd_.persistAt() <= now &&
      !snd_.onPersistTimer(burst_(), now)) {
    // The peer is gone, or holds an orphaned connection shut for ever.
    sendReset_();
    closeWith_(Error::TimedOut);
  }
  if (state_ != TcpState::Closed && keepaliveAt_ <= now) {
    if (keepaliveProbes_ >= opt_.keepaliveCount) {
      sendReset_();
      closeWith_(Error::TimedOut);
    } else {
      sendSegment_(snd_.una() - 1, header::kTcpAck);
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
    if (!snd_.onSynTimeout(now, opt_.synAckRetries)) {
      closeWith_(Error::TimedOut);
      return;
    }
    noteRetransmit();
    sendSynAck_();
    return;
  }
  switch (snd_.onRetransmitTimeout(now)) {
    case Sender::Timeout::Idle:
      return;
    case Sender::Timeout::GiveUp:
      sendReset_();
      closeWith_(Error::TimedOut);
      return;
    case Sender::Timeout::Resent:
      bump(stack_.tcpCountersMut().timeouts);
      bump(stack_.nicCountersMut(nic_)->tcp.timeouts);
      trySend_();
      return;
  }
}

}  // namespace tolvan::netstack::tcp
