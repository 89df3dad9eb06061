// Outbound packets of one connection: segments built with the receiver's
// ACK, window and options around the sender's data, the control segments
// (SYN-ACK, ACK, RST), and the send loop's entry.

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

void TcpEndpoint::sendSegment_(uint64_t seq, uint8_t flags, size_t dataOffset, size_t dataLength) {
  TcpHeader h;
  h.srcPort = id_.localPort;
  h.dstPort = id_.remotePort;
  h.seq = static_cast<uint32_t>(seq);
  h.flags = flags;
  if (flags & kTcpAck) {
    h.ack = static_cast<uint32_t>(rcv_.rcvNxt());
    h.window = rcv_.windowField();
    rcv_.onAckSent();
    delackAt_ = kNever;
  }
  if (neg_.timestamps) {
    h.options.hasTimestamp = true;
    h.options.tsVal = tsNow(tsOffset_);
    h.options.tsEcr = tsRecent_;
  }
  if (neg_.sack && !(flags & kTcpRst) && rcv_.hasOutOfOrder()) rcv_.fillSack(h.options);
  const size_t room = Stack::headroom(id_.remoteAddress);
  const size_t hl = kTcpMinHeader + tcpOptionsLength(h.options);
  // Only the headers are zeroed: the data is copied in once, after them.
  std::vector<uint8_t> pkt;
  pkt.reserve(room + hl + dataLength);
  pkt.resize(room + hl);
  writeTcp(pkt.data() + room, h);
  snd_.peekAppend(dataOffset, dataLength, pkt);
  const auto segment = static_cast<uint16_t>(neg_.mss - sackOptionLength(h.options.sackCount));
  // A packet the link cuts (beyond the MTU, more than a segment) gets each
  // segment's checksum there: its own would be a pass over the data that
  // nothing reads.
  const bool cut = dataLength > segment && pkt.size() > stack_.mtu(nic_);
  if (!cut || !stack_.checksumsCutTcp(nic_))
    finishTcpChecksum({pkt.data() + room, hl + dataLength}, id_.localAddress, id_.remoteAddress);
  outbox_.push_back({std::move(pkt), segment});
}

void TcpEndpoint::sendSynAck_() {
  TcpHeader h;
  h.srcPort = id_.localPort;
  h.dstPort = id_.remotePort;
  h.seq = static_cast<uint32_t>(snd_.iss());
  h.ack = static_cast<uint32_t>(rcv_.rcvNxt());
  h.flags = kTcpSyn | kTcpAck;
  h.window = rcv_.synWindowField();
  h.options.mss = static_cast<uint16_t>(stack_.mtu(nic_) - (v6_ ? 60 : 40));
  if (neg_.windowScale) h.options.windowScale = neg_.receiveScale;
  h.options.sackPermitted = neg_.sack;
  if (neg_.timestamps) {
    h.options.hasTimestamp = true;
    h.options.tsVal = tsNow(tsOffset_);
    h.options.tsEcr = tsRecent_;
  }
  const size_t room = Stack::headroom(id_.remoteAddress);
  const size_t hl = kTcpMinHeader + tcpOptionsLength(h.options);
  std::vector<uint8_t> pkt(room + hl);
  writeTcp(pkt.data() + room, h);
  finishTcpChecksum({pkt.data() + room, hl}, id_.localAddress, id_.remoteAddress);
  outbox_.push_back({std::move(pkt)});
}

void TcpEndpoint::sendAck_() {
  if (state_ == TcpState::SynRcvd || state_ == TcpState::Closed) return;
  sendSegment_(snd_.nxt(), kTcpAck);
}

void TcpEndpoint::sendChallengeAck_() {
  if (challengeAcks_.allow()) sendAck_();
}

void TcpEndpoint::sendReset_() {
  if (state_ == TcpState::Closed) return;
  bump(stack_.tcpCountersMut().resetsSent);
  bump(stack_.nicCountersMut(nic_)->tcp.resetsSent);
  if (state_ == TcpState::Established || state_ == TcpState::CloseWait) {
    bump(stack_.tcpCountersMut().establishedResets);
    bump(stack_.nicCountersMut(nic_)->tcp.establishedResets);
  }
  sendSegment_(state_ == TcpState::SynRcvd ? snd_.iss() + 1 : snd_.nxt(), kTcpRst | kTcpAck);
}

void TcpEndpoint::sendData(uint64_t seq, size_t offset, size_t len, bool push) {
  sendSegment_(seq, kTcpAck | (push ? kTcpPsh : 0), offset, len);
}
void TcpEndpoint::sendFin(uint64_t seq) {
  sendSegment_(seq, kTcpFin | kTcpAck);
}
void TcpEndpoint::sendWindowProbe(uint64_t seq) {
  sendSegment_(seq, kTcpAck);
}
void TcpEndpoint::noteRetransmit() {
  bump(stack_.tcpCountersMut().retransmits);
  bump(stack_.nicCountersMut(nic_)->tcp.retransmits);
}
void TcpEndpoint::noteFastRetransmit() {
  bump(stack_.tcpCountersMut().fastRetransmits);
}
uint32_t TcpEndpoint::extraOptionBytes() const {
  if (!neg_.sack || !rcv_.hasOutOfOrder()) return 0;
  header::TcpOptions o;
  o.hasTimestamp = neg_.timestamps;
  rcv_.fillSack(o);
  return sackOptionLength(o.sackCount);
}

uint64_t TcpEndpoint::burst_() const {
  // Whole multiples of the MSS up to what the link takes when it offloads
  // segmentation; otherwise no segment exceeds the MSS.
  const uint64_t mss = neg_.mss - extraOptionBytes();
  const uint64_t maxPacket = stack_.maxTcpPacket(nic_);
  if (maxPacket <= stack_.mtu(nic_)) return mss;
  const uint64_t room = maxPacket - (v6_ ? 40 : 20) - kTcpMaxHeader;
  return std::max<uint64_t>(mss, room / mss * mss);
}

void TcpEndpoint::trySend_() {
  if (state_ == TcpState::SynRcvd || state_ == TcpState::Closed || state_ == TcpState::TimeWait)
    return;
  snd_.send(burst_(), Clock::now());
}

}  // namespace tolvan::netstack::tcp
