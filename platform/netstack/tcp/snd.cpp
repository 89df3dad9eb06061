// Sending: the send loop under the congestion and peer windows, segment
// building with options, and the control segments (SYN-ACK, ACK, RST).

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

using namespace header;

namespace {
uint32_t tsNow(uint32_t offset) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) +
         offset;
}
}  // namespace

uint32_t TcpEndpoint::advertiseWindow_() {
  const uint64_t used = rcvBuf_.size() + ooo_.bytes();
  uint64_t free = rcvBufCap_ > used ? rcvBufCap_ - used : 0;
  // Silly-window avoidance: never offer a sliver.
  if (free < std::min<uint64_t>(mss_, rcvBufCap_ / 2)) free = 0;
  uint64_t end = rcvNxt_ + std::min<uint64_t>(free, uint64_t{65535} << rcvScale_);
  // The right edge never moves left (RFC 9293 3.8.6).
  if (end < rcvAdvEnd_) end = rcvAdvEnd_;
  rcvAdvEnd_ = end;
  const uint64_t wnd = (end - rcvNxt_) >> rcvScale_;
  return static_cast<uint32_t>(std::min<uint64_t>(wnd, 65535));
}

void TcpEndpoint::sendSegment_(uint64_t seq, uint8_t flags, bool withSack, size_t dataOffset,
                               size_t dataLength) {
  TcpHeader h;
  h.srcPort = id_.localPort;
  h.dstPort = id_.remotePort;
  h.seq = static_cast<uint32_t>(seq);
  h.flags = flags;
  if (flags & kTcpAck) {
    h.ack = static_cast<uint32_t>(rcvNxt_);
    h.window = static_cast<uint16_t>(advertiseWindow_());
    lastAckSent_ = rcvNxt_;
    unackedBytes_ = 0;
    delackAt_ = kNever;
  }
  if (tsOk_) {
    h.options.hasTimestamp = true;
    h.options.tsVal = tsNow(tsOffset_);
    h.options.tsEcr = tsRecent_;
  }
  if (withSack && sackOk_) fillReceiverSack_(h.options);
  const size_t room = Stack::headroom(id_.remoteAddress);
  const size_t hl = kTcpMinHeader + tcpOptionsLength(h.options);
  std::vector<uint8_t> pkt(room + hl + dataLength);
  writeTcp(pkt.data() + room, h);
  sndBuf_.peek(dataOffset, dataLength, pkt.data() + room + hl);
  finishTcpChecksum({pkt.data() + room, hl + dataLength}, id_.localAddress, id_.remoteAddress);
  outbox_.push_back(std::move(pkt));
}

void TcpEndpoint::sendSynAck_() {
  TcpHeader h;
  h.srcPort = id_.localPort;
  h.dstPort = id_.remotePort;
  h.seq = static_cast<uint32_t>(iss_);
  h.ack = static_cast<uint32_t>(rcvNxt_);
  h.flags = kTcpSyn | kTcpAck;
  // The SYN-ACK's window is never scaled.
  h.window = static_cast<uint16_t>(std::min<size_t>(rcvBufCap_, 65535));
  rcvAdvEnd_ = rcvNxt_ + h.window;
  h.options.mss = static_cast<uint16_t>(stack_.mtu(nic_) - (v6_ ? 60 : 40));
  if (windowScaleOk_) h.options.windowScale = rcvScale_;
  h.options.sackPermitted = sackOk_;
  if (tsOk_) {
    h.options.hasTimestamp = true;
    h.options.tsVal = tsNow(tsOffset_);
    h.options.tsEcr = tsRecent_;
  }
  const size_t room = Stack::headroom(id_.remoteAddress);
  const size_t hl = kTcpMinHeader + tcpOptionsLength(h.options);
  std::vector<uint8_t> pkt(room + hl);
  writeTcp(pkt.data() + room, h);
  finishTcpChecksum({pkt.data() + room, hl}, id_.localAddress, id_.remoteAddress);
  outbox_.push_back(std::move(pkt));
}

void TcpEndpoint::sendAck_() {
  if (state_ == TcpState::SynRcvd || state_ == TcpState::Closed) return;
  sendSegment_(sndNxt_, kTcpAck, !ooo_.empty());
}

void TcpEndpoint::sendReset_() {
  if (state_ == TcpState::Closed) return;
  bump(stack_.tcpCountersMut().resetsSent);
  bump(stack_.nicCountersMut(nic_)->tcp.resetsSent);
  if (state_ == TcpState::Established || state_ == TcpState::CloseWait) {
    bump(stack_.tcpCountersMut().establishedResets);
    bump(stack_.nicCountersMut(nic_)->tcp.establishedResets);
  }
  sendSegment_(state_ == TcpState::SynRcvd ? iss_ + 1 : sndNxt_, kTcpRst | kTcpAck, false);
}

void TcpEndpoint::sendData_(uint64_t seq, size_t len, bool retransmit) {
  const uint64_t start = sndUna_ + (sndUna_ > iss_ ? 0 : 1);
  uint8_t flags = kTcpAck;
  if (seq + len == dataEnd_()) flags |= kTcpPsh;
  sendSegment_(seq, flags, !ooo_.empty(), static_cast<size_t>(seq - start), len);
  if (retransmit || seq < sndMax_) {
    bump(stack_.tcpCountersMut().retransmits);
    bump(stack_.nicCountersMut(nic_)->tcp.retransmits);
    rttTiming_ = false;  // Karn: no sample across a retransmission
  } else if (!rttTiming_ && !tsOk_) {
    rttTiming_ = true;
    rttSeq_ = seq + len;
    rttStart_ = Clock::now();
  }
  if (rtoAt_ == kNever) rtoAt_ = Clock::now() + rtt_.rto();
}

void TcpEndpoint::trySend_(bool overrideSws) {
  if (state_ == TcpState::SynRcvd || state_ == TcpState::Closed || state_ == TcpState::TimeWait)
    return;
  const uint64_t dataEnd = dataEnd_();
  const bool finQueued = writeShut_;
  // New data goes in whole multiples of the MSS up to what the link takes
  // when it offloads segmentation; otherwise no segment exceeds the MSS.
  const uint64_t maxPacket = stack_.maxTcpPacket(nic_);
  const bool offload = maxPacket > stack_.mtu(nic_);
  const uint64_t room = maxPacket - (v6_ ? 40 : 20) - kTcpMaxHeader;
  const uint64_t burst = offload ? std::max<uint64_t>(mss_, room / mss_ * mss_) : mss_;
  bool swsHeld = false;
  for (;;) {
    const uint64_t pipe = pipe_();
    const uint64_t cwnd = cc_->cwnd();
    if (inRecovery_ && sackOk_) {
      uint64_t hs;
      size_t hl;
      if (pipe < cwnd && nextHole_(hs, hl)) {
        sendData_(hs, hl, true);
        highRxt_ = hs + hl;
        continue;
      }
    }
    if (sndNxt_ < dataEnd) {
      const uint64_t wndEnd = sndUna_ + sndWnd_;
      const uint64_t queued = dataEnd - sndNxt_;
      uint64_t len = std::min<uint64_t>(burst, queued);
      if (sndNxt_ + len > wndEnd) len = wndEnd > sndNxt_ ? wndEnd - sndNxt_ : 0;
      if (len == 0) break;
      // Sender-side silly-window avoidance (RFC 1122 4.2.3.4): a sliver
      // that the window cuts off waits for a full segment, half the
      // largest window offered, or the override timer.
      if (len < mss_ && len < queued && len < maxSndWnd_ / 2 && !overrideSws) {
        swsHeld = true;
        break;
      }
      if (pipe + len > cwnd && len > mss_) {
        // A large segment shrinks to what the congestion window allows.
        const uint64_t fits = cwnd > pipe ? (cwnd - pipe) / mss_ * mss_ : 0;
        len = std::max<uint64_t>(std::min<uint64_t>(len, fits), std::min<uint64_t>(len, mss_));
      }
      if (pipe + len > cwnd && pipe > 0) break;
      sendData_(sndNxt_, static_cast<size_t>(len), false);
      sndNxt_ += len;
      if (sndNxt_ > sndMax_) sndMax_ = sndNxt_;
      overrideSws = false;
      continue;
    }
    if (finQueued && sndNxt_ == dataEnd) {
      sendSegment_(dataEnd, kTcpFin | kTcpAck, !ooo_.empty());
      sndNxt_ = dataEnd + 1;
      if (sndNxt_ > sndMax_) sndMax_ = sndNxt_;
      if (rtoAt_ == kNever) rtoAt_ = Clock::now() + rtt_.rto();
    }
    break;
  }
  // Data waits behind a shut window, or behind a sliver of one with nothing
  // in flight to bring an ACK: probe it, or send the sliver, on the timer.
  if ((sndWnd_ == 0 || swsHeld) && sndNxt_ < dataEnd && sndUna_ == sndMax_ &&
      persistAt_ == kNever) {
    persistAt_ = Clock::now() + std::max(rtt_.rto(), std::chrono::milliseconds(200));
    persistBackoff_ = 0;
  }
}

}  // namespace tolvan::netstack::tcp
