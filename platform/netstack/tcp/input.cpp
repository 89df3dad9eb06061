// Inbound segments of one connection: the acceptability test, PAWS, RST
// and SYN checks, the handshake's ACK, then the ACK for the sender and the
// data and FIN for the receiver, and the state changes they bring.

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

using namespace header;

bool TcpEndpoint::handleSegment(const NetworkView&, const TcpHeader& seg,
                                std::span<const uint8_t> payload) {
  Lock lock(mu_);
  if (state_ == TcpState::TimeWait && seg.has(kTcpSyn) && !seg.has(kTcpAck) &&
      static_cast<int32_t>(seg.seq - static_cast<uint32_t>(rcv_.rcvNxt())) > 0) {
    // A new incarnation of the tuple: TIME-WAIT gives way (RFC 1122 4.2.2.13).
    closeWith_(Error::None);
    unlockAndFlush_(lock);
    return false;
  }
  if (state_ == TcpState::Closed) {
    lock.unlock();
    return false;
  }
  processSegment_(seg, payload);
  schedule_();
  unlockAndFlush_(lock);
  return true;
}

double TcpEndpoint::timestampRtt_(const TcpHeader& seg, Clock::time_point now) const {
  if (!neg_.timestamps || !seg.options.hasTimestamp || !seg.options.tsEcr) return -1;
  const auto nowTs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
      tsOffset_);
  return static_cast<double>(static_cast<uint32_t>(nowTs - seg.options.tsEcr));
}

void TcpEndpoint::processSegment_(const TcpHeader& seg, std::span<const uint8_t> payload) {
  auto& counters = stack_.tcpCountersMut();
  const Clock::time_point now = Clock::now();
  if (keepalive_) {
    keepaliveProbes_ = 0;
    keepaliveAt_ = now + opt_.keepaliveIdle;
  }
  // A retransmitted SYN while we wait for the handshake's ACK; a SYN that
  // also carries FIN is nonsense and gets nothing.
  if (state_ == TcpState::SynRcvd && seg.has(kTcpSyn) && !seg.has(kTcpAck)) {
    if (seg.seq == static_cast<uint32_t>(rcv_.rcvNxt() - 1) && !seg.has(kTcpFin)) sendSynAck_();
    return;
  }
  const uint64_t seq = rcv_.absolute(seg.seq);
  const size_t segLen = payload.size() + (seg.has(kTcpFin) ? 1 : 0);
  const bool acceptable = rcv_.acceptable(seq, segLen);

  // PAWS (RFC 7323): an old timestamp marks a stale duplicate.
  if (neg_.timestamps && seg.options.hasTimestamp && !seg.has(kTcpRst) &&
      static_cast<int32_t>(seg.options.tsVal - tsRecent_) < 0) {
    sendAck_();
    return;
  }
  if (!acceptable) {
    if (!seg.has(kTcpRst)) sendAck_();
    return;
  }
  if (seg.has(kTcpRst)) {
    // TIME-WAIT outlives an RST, so that an old duplicate cannot cut it
    // short (RFC 1337).
    if (state_ == TcpState::TimeWait) return;
    if (seq != rcv_.rcvNxt()) {
      sendChallengeAck_();  // RFC 5961 section 3
      return;
    }
    bump(counters.resetsReceived);
    bump(stack_.nicCountersMut(nic_)->tcp.resetsReceived);
    if (state_ == TcpState::Established || state_ == TcpState::CloseWait) {
      bump(counters.establishedResets);
      bump(stack_.nicCountersMut(nic_)->tcp.establishedResets);
    }
    closeWith_(Error::ConnectionReset);
    return;
  }
  if (seg.has(kTcpSyn)) {
    sendChallengeAck_();  // RFC 5961 section 4: a SYN in a synchronized state
    return;
  }
  if (!seg.has(kTcpAck)) return;

  if (state_ == TcpState::SynRcvd) {
    if (snd_.absolute(seg.ack) != snd_.iss() + 1) {
      stack_.sendResetFor(
          NetworkView{nic_, id_.remoteAddress, id_.localAddress, kProtoTcp, {}, {}, true}, seg,
          payload.size());
      return;
    }
    snd_.onHandshakeAck(seq, seg.window, timestampRtt_(seg, now));
    setState_(TcpState::Established);
    if (snd_.finQueued()) setState_(TcpState::FinWait1);
  }
  // Data and FIN ride on the ACK: an unacceptable ACK takes them down too,
  // or a blind sender could inject them (RFC 5961 section 5.2).
  if (!processAck_(seg, payload.size(), now)) return;
  if (state_ == TcpState::Closed) return;
  if (neg_.timestamps && seg.options.hasTimestamp && seq <= rcv_.lastAckSent())
    tsRecent_ = seg.options.tsVal;

  if (!payload.empty() || seg.has(kTcpFin)) {
    if (state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
        state_ == TcpState::FinWait2) {
      bool ackNow = false;
      if (!payload.empty()) {
        ackNow = rcv_.onData(seq, payload);
        wakeReaders_ = true;
        notifyPending_ = true;
      }
      if (seg.has(kTcpFin)) rcv_.noteFin(seq + payload.size());
      if (rcv_.takeFin()) {
        processFin_(now);  // acknowledges
      } else if (ackNow) {
        sendAck_();
      } else if (!payload.empty() && delackAt_ == kNever) {
        delackAt_ = now + opt_.delayedAck;
      }
    } else if (state_ == TcpState::TimeWait && seg.has(kTcpFin)) {
      timeWaitAt_ = now + opt_.timeWait;  // the peer lost our ACK of its FIN
      sendAck_();
    } else {
      sendAck_();
    }
  }
  trySend_();
}

bool TcpEndpoint::processAck_(const TcpHeader& seg, size_t payloadLen, Clock::time_point now) {
  Sender::Ack a;
  a.ack = seg.ack;
  a.seq = rcv_.absolute(seg.seq);
  a.window = seg.window;
  if (neg_.sack)
    a.sack =
        std::span(seg.options.sack).first(std::min(seg.options.sackCount, seg.options.sack.size()));
  a.payloadLength = payloadLen;
  a.fin = seg.has(kTcpFin);
  a.tsRttMs = timestampRtt_(seg, now);
  const auto r = snd_.onAck(a, now);
  if (!r.acceptable) {
    sendChallengeAck_();
    return false;
  }
  // A writer is woken once a useful amount of the buffer is free, not for
  // every ACK: each wake-up costs both threads a switch. The amount stays
  // small beside a large buffer, which a bulk sender keeps nearly full.
  if (r.advanced) {
    if (snd_.bufferEmpty()) deferShrink_();
    constexpr size_t kWriterWakeRoom = 64 * 1024;
    if (snd_.bufferEmpty() ||
        snd_.room() >= std::min(snd_.bufferSize() / 4, kWriterWakeRoom)) {
      wakeWriters_ = true;
      notifyPending_ = true;
    }
  }
  if (r.finAcked) {
    switch (state_) {
      case TcpState::FinWait1:
        setState_(TcpState::FinWait2);
        if (appClosed_) finWait2At_ = now + opt_.finWait2Timeout;
        break;
      case TcpState::Closing:
        setState_(TcpState::TimeWait);
        timeWaitAt_ = now + opt_.timeWait;
        break;
      case TcpState::LastAck:
        closeWith_(Error::None);
        break;
      default:
        break;
    }
  }
  return true;
}

void TcpEndpoint::processFin_(Clock::time_point now) {
  switch (state_) {
    case TcpState::Established:
      setState_(TcpState::CloseWait);
      break;
    case TcpState::FinWait1:
      // Our FIN is not acknowledged yet (else we would be in FIN-WAIT-2).
      setState_(TcpState::Closing);
      break;
    case TcpState::FinWait2:
      setState_(TcpState::TimeWait);
      timeWaitAt_ = now + opt_.timeWait;
      finWait2At_ = kNever;
      break;
    default:
      break;
  }
  readCv_.notify_all();
  notifyPending_ = true;
  sendAck_();
}

}  // namespace tolvan::netstack::tcp
