// Inbound segment processing: acceptability, RST and SYN checks, ACK
// processing, in-order and out-of-order data, FIN, and receive-buffer tuning.

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

using namespace header;

uint64_t TcpEndpoint::rcvAbs_(uint32_t seq) const {
  return rcvNxt_ + static_cast<int64_t>(static_cast<int32_t>(seq - static_cast<uint32_t>(rcvNxt_)));
}
uint64_t TcpEndpoint::sndAbs_(uint32_t ack) const {
  return sndUna_ + static_cast<int64_t>(static_cast<int32_t>(ack - static_cast<uint32_t>(sndUna_)));
}

bool TcpEndpoint::handleSegment(const NetworkView&, const TcpHeader& seg,
                                std::span<const uint8_t> payload) {
  Lock lock(mu_);
  if (state_ == TcpState::TimeWait && seg.has(kTcpSyn) && !seg.has(kTcpAck) &&
      static_cast<int32_t>(seg.seq - static_cast<uint32_t>(rcvNxt_)) > 0) {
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

bool TcpEndpoint::processSegment_(const TcpHeader& seg, std::span<const uint8_t> payload) {
  auto& counters = stack_.tcpCountersMut();
  const Clock::time_point now = Clock::now();
  if (keepalive_) {
    keepaliveProbes_ = 0;
    keepaliveAt_ = now + opt_.keepaliveIdle;
  }
  // A retransmitted SYN while we wait for the handshake's ACK; a SYN that
  // also carries FIN is nonsense and gets nothing.
  if (state_ == TcpState::SynRcvd && seg.has(kTcpSyn) && !seg.has(kTcpAck)) {
    if (seg.seq == static_cast<uint32_t>(irs_) && !seg.has(kTcpFin)) sendSynAck_();
    return true;
  }
  const uint64_t seq = rcvAbs_(seg.seq);
  const size_t segLen = payload.size() + (seg.has(kTcpFin) ? 1 : 0);
  const uint64_t wndEnd = std::max(rcvAdvEnd_, rcvNxt_);
  const uint64_t wnd = wndEnd - rcvNxt_;
  // RFC 793's acceptability test: a segment must begin or end inside the
  // window; an empty one must lie inside it, or at RCV.NXT when it is shut.
  bool acceptable;
  if (segLen == 0)
    acceptable = wnd == 0 ? seq == rcvNxt_ : (seq >= rcvNxt_ && seq < wndEnd);
  else
    acceptable = wnd == 0 ? false : (seq < wndEnd && seq + segLen > rcvNxt_);
  // A zero window still takes ACKs and RSTs at rcvNxt.
  if (!acceptable && wnd == 0 && seq == rcvNxt_) acceptable = true;

  // PAWS (RFC 7323): an old timestamp marks a stale duplicate.
  if (tsOk_ && seg.options.hasTimestamp && !seg.has(kTcpRst) &&
      static_cast<int32_t>(seg.options.tsVal - tsRecent_) < 0) {
    sendAck_();
    return true;
  }
  if (!acceptable) {
    if (!seg.has(kTcpRst)) sendAck_();
    return true;
  }
  if (seg.has(kTcpRst)) {
    // TIME-WAIT outlives an RST, so that an old duplicate cannot cut it
    // short (RFC 1337).
    if (state_ == TcpState::TimeWait) return true;
    if (seq != rcvNxt_) {
      sendChallengeAck_();  // RFC 5961 section 3
      return true;
    }
    bump(counters.resetsReceived);
    bump(stack_.nicCountersMut(nic_)->tcp.resetsReceived);
    if (state_ == TcpState::Established || state_ == TcpState::CloseWait) {
      bump(counters.establishedResets);
      bump(stack_.nicCountersMut(nic_)->tcp.establishedResets);
    }
    closeWith_(Error::ConnectionReset);
    return true;
  }
  if (seg.has(kTcpSyn)) {
    sendChallengeAck_();  // RFC 5961 section 4: a SYN in a synchronized state
    return true;
  }
  if (!seg.has(kTcpAck)) return true;

  if (state_ == TcpState::SynRcvd) {
    if (sndAbs_(seg.ack) != iss_ + 1) {
      stack_.sendResetFor(
          NetworkView{nic_, id_.remoteAddress, id_.localAddress, kProtoTcp, {}, {}, true}, seg,
          payload.size());
      return true;
    }
    sndUna_ = iss_ + 1;
    sndWnd_ = uint64_t{seg.window} << sndScale_;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
    sndWl1_ = seq;
    sndWl2_ = sndUna_;
    rtoAt_ = kNever;
    if (tsOk_ && seg.options.hasTimestamp && seg.options.tsEcr)
      rtt_.sample(static_cast<double>(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
          tsOffset_ - seg.options.tsEcr)));
    if (retries_ > 0) rtt_.restartAfterSynTimeout();
    retries_ = 0;
    setState_(TcpState::Established);
    if (writeShut_) setState_(TcpState::FinWait1);
  }
  // Data and FIN ride on the ACK: an unacceptable ACK takes them down too,
  // or a blind sender could inject them (RFC 5961 section 5.2).
  if (!processAck_(seg, payload.size())) return true;
  if (state_ == TcpState::Closed) return true;
  if (tsOk_ && seg.options.hasTimestamp && seq <= lastAckSent_) tsRecent_ = seg.options.tsVal;

  if (!payload.empty() || seg.has(kTcpFin)) {
    if (state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
        state_ == TcpState::FinWait2) {
      if (!payload.empty()) processData_(seq, payload);
      if (seg.has(kTcpFin)) {
        peerFinPending_ = true;
        peerFinSeq_ = seq + payload.size();
      }
      if (peerFinPending_ && !finReceived_ && peerFinSeq_ == rcvNxt_) processFin_();
    } else if (state_ == TcpState::TimeWait && seg.has(kTcpFin)) {
      timeWaitAt_ = now + opt_.timeWait;  // the peer lost our ACK of its FIN
      sendAck_();
    } else {
      sendAck_();
    }
  }
  trySend_();
  return true;
}

void TcpEndpoint::sendChallengeAck_() {
  if (challengeAcks_.allow()) sendAck_();
}

bool TcpEndpoint::processAck_(const TcpHeader& seg, size_t payloadLen) {
  const uint64_t ack = sndAbs_(seg.ack);
  // Acceptable ACKs lie in [SND.UNA - MAX.SND.WND, SND.NXT]; anything else
  // is answered and the segment dropped.
  if (ack > sndMax_ || ack + maxSndWnd_ < sndUna_) {
    sendChallengeAck_();
    return false;
  }
  // An old duplicate: its window is older than the one we hold.
  if (ack < sndUna_) return true;
  const uint64_t seq = rcvAbs_(seg.seq);
  const uint64_t newWnd = uint64_t{seg.window} << sndScale_;
  const bool windowChanged = newWnd != sndWnd_;
  if (seq > sndWl1_ || (seq == sndWl1_ && ack >= sndWl2_)) {
    if (sndWnd_ == 0 && newWnd > 0) {
      persistAt_ = kNever;
      persistBackoff_ = 0;
      zeroWindowProbes_ = 0;
    }
    sndWnd_ = newWnd;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
    sndWl1_ = seq;
    sndWl2_ = ack;
  }
  // An answer keeps zero-window probing alive, except for a connection its
  // owner has closed: nobody waits for that one.
  if (!appClosed_) zeroWindowProbes_ = 0;
  if (sackOk_ && seg.options.sackCount) updateScoreboard_(seg.options);

  const bool finWasSent = writeShut_ && sndMax_ == dataEnd_() + 1;
  if (ack == sndUna_) {
    if (sndMax_ > sndUna_ && payloadLen == 0 && !windowChanged && !seg.has(kTcpFin)) onDupAck_();
    return true;
  }
  uint64_t acked = ack - sndUna_;
  const bool finAcked = finWasSent && ack == sndMax_;
  const uint64_t dataAcked = acked - (finAcked ? 1 : 0);
  sndBuf_.consume(dataAcked);
  sndUna_ = ack;
  if (sndNxt_ < sndUna_) sndNxt_ = sndUna_;
  scoreboard_.ackTo(sndUna_);

  // RTT: timestamps when both use them, else Karn's rule.
  const Clock::time_point now = Clock::now();
  if (tsOk_ && seg.options.hasTimestamp && seg.options.tsEcr) {
    const uint32_t nowTs = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
        tsOffset_);
    rtt_.sample(static_cast<double>(static_cast<uint32_t>(nowTs - seg.options.tsEcr)));
  } else if (rttTiming_ && ack >= rttSeq_) {
    rttTiming_ = false;
    rtt_.sample(std::chrono::duration<double, std::milli>(now - rttStart_).count());
  }
  retries_ = 0;
  onNewAck_(acked);
  rtoAt_ = sndUna_ < sndMax_ ? now + rtt_.rto() : kNever;
  if (sndBuf_.empty()) deferShrink_();
  // The send buffer follows the congestion window within its range.
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(2 * cc_->cwnd(), opt_.tcpSendBuffer.max));
  if (want > sndBufCap_) sndBufCap_ = want;
  writeCv_.notify_all();
  notifyPending_ = true;

  if (finAcked) {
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

void TcpEndpoint::processData_(uint64_t seq, std::span<const uint8_t> payload) {
  const uint64_t limit = std::max(rcvAdvEnd_, rcvNxt_);
  uint64_t end = seq + payload.size();
  if (end > limit) {  // beyond the window we offered: keep what fits
    payload = payload.first(limit > seq ? limit - seq : 0);
    end = seq + payload.size();
  }
  if (seq > rcvNxt_) {
    // Out of order: keep it if there is room (else the peer resends it) and
    // answer at once with SACK blocks so the peer can repair the hole.
    if (!payload.empty()) ooo_.insert(seq, payload, oooMemoryLimit_());
    sendAck_();
    return;
  }
  if (end <= rcvNxt_) {
    sendAck_();  // duplicate
    return;
  }
  payload = payload.subspan(rcvNxt_ - seq);
  rcvBuf_.append(payload);
  rcvNxt_ += payload.size();
  unackedBytes_ += payload.size();
  // Pull whatever the hole was holding back.
  const uint64_t before = rcvNxt_;
  rcvNxt_ = ooo_.popInOrder(rcvNxt_, [&](std::span<const uint8_t> d) { rcvBuf_.append(d); });
  const bool filled = rcvNxt_ != before;
  readCv_.notify_all();
  notifyPending_ = true;
  if (filled || unackedBytes_ >= 2 * size_t{mss_} || !ooo_.empty()) {
    sendAck_();
  } else if (delackAt_ == kNever) {
    delackAt_ = Clock::now() + opt_.delayedAck;
  }
}

void TcpEndpoint::processFin_() {
  finReceived_ = true;
  rcvNxt_ += 1;
  const Clock::time_point now = Clock::now();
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

void TcpEndpoint::afterRead_(size_t n) {
  consumedSinceMark_ += n;
  const Clock::time_point now = Clock::now();
  const auto rtt =
      std::chrono::milliseconds(rtt_.hasSample() ? static_cast<int64_t>(rtt_.srttMs()) + 1 : 100);
  if (now - markTime_ >= rtt) {
    // The owner drains more than half the buffer per round trip: the buffer,
    // not the reader, limits the flow, so let it grow within its range.
    if (consumedSinceMark_ * 2 >= rcvBufCap_ && rcvBufCap_ < opt_.tcpReceiveBuffer.max)
      rcvBufCap_ = std::min(rcvBufCap_ * 2, opt_.tcpReceiveBuffer.max);
    consumedSinceMark_ = 0;
    markTime_ = now;
  }
  if (rcvBuf_.empty()) deferShrink_();
  if (state_ == TcpState::Closed || state_ == TcpState::SynRcvd) return;
  // Announce a window that opened noticeably (or from nearly shut).
  const uint64_t free = rcvBufCap_ - std::min(rcvBufCap_, rcvBuf_.size() + ooo_.bytes());
  const uint64_t offered = rcvAdvEnd_ > rcvNxt_ ? rcvAdvEnd_ - rcvNxt_ : 0;
  if (free > offered &&
      (offered < mss_ || free - offered >= std::max<uint64_t>(2 * mss_, rcvBufCap_ / 4)))
    sendAck_();
}

}  // namespace tolvan::netstack::tcp
