// Receiving: acceptability, in-order and out-of-order data, the FIN, the
// window we offer and the growth of the receive buffer.

#include "platform/netstack/tcp/rcv.h"

#include <algorithm>

namespace tolvan::netstack::tcp {

namespace {
// The longest window round the buffer's growth check waits for.
constexpr auto kRoundMost = std::chrono::milliseconds(100);
}  // namespace

Receiver::Receiver(uint64_t irs, size_t bufferSize, BufferRange range, uint8_t scale, uint32_t mss)
    : range_(range),
      scale_(scale),
      mss_(mss),
      rcvNxt_(irs + 1),
      lastAckSent_(irs + 1),
      cap_(std::clamp(bufferSize ? bufferSize : range.def, range.min, range.max)),
      markTime_(Clock::now()) {}

bool Receiver::acceptable(uint64_t seq, size_t segLen) const {
  const uint64_t wndEnd = std::max(advEnd_, rcvNxt_);
  const uint64_t wnd = wndEnd - rcvNxt_;
  // A segment must begin or end inside the window; an empty one must lie
  // inside it, or at RCV.NXT when it is shut.
  bool ok;
  if (segLen == 0)
    ok = wnd == 0 ? seq == rcvNxt_ : (seq >= rcvNxt_ && seq < wndEnd);
  else
    ok = wnd == 0 ? false : (seq < wndEnd && seq + segLen > rcvNxt_);
  // A zero window still takes ACKs and RSTs at RCV.NXT.
  return ok || (wnd == 0 && seq == rcvNxt_);
}

size_t Receiver::outOfOrderLimit() const {
  return std::max(cap_ / 4, 2 * SegmentQueue::pieceCost(mss_));
}

bool Receiver::onData(uint64_t seq, std::span<const uint8_t> payload, Clock::time_point now) {
  const uint64_t limit = std::max(advEnd_, rcvNxt_);
  uint64_t end = seq + payload.size();
  if (end > limit) {  // beyond the window we offered: keep what fits
    payload = payload.first(limit > seq ? limit - seq : 0);
    end = seq + payload.size();
  }
  if (seq > rcvNxt_) {
    // Out of order: keep it if there is room (else the peer resends it);
    // the SACK blocks of an immediate ACK let the peer repair the hole.
    if (!payload.empty()) ooo_.insert(seq, payload, outOfOrderLimit());
    return true;
  }
  if (end <= rcvNxt_) return true;  // a duplicate
  payload = payload.subspan(rcvNxt_ - seq);
  buffer_.append(payload);
  rcvNxt_ += payload.size();
  unacked_ += payload.size();
  // Pull whatever the hole was holding back.
  const uint64_t before = rcvNxt_;
  rcvNxt_ = ooo_.popInOrder(rcvNxt_, [&](std::span<const uint8_t> d) { buffer_.append(d); });
  if (roundEdge_ != 0 && rcvNxt_ >= roundEdge_) {
    // The whole window came: the time it took is a round of this flow as
    // the peer sends it, smoothed over the last few.
    const auto took = now - roundFrom_;
    round_ = round_ == Clock::duration{} ? took : (7 * round_ + took) / 8;
    roundEdge_ = 0;
  }
  return rcvNxt_ != before || unacked_ >= 2 * size_t{mss_} || !ooo_.empty();
}

bool Receiver::takeFin() {
  if (!finPending_ || finReceived_ || finSeq_ != rcvNxt_) return false;
  finReceived_ = true;
  rcvNxt_ += 1;
  return true;
}

size_t Receiver::read(std::span<uint8_t> out, double srttMs, Clock::time_point now) {
  const size_t n = std::min(out.size(), buffer_.size());
  buffer_.peek(0, n, out.data());
  buffer_.consume(n);
  consumedSinceMark_ += n;
  auto rtt = std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(srttMs > 0 ? static_cast<int64_t>(srttMs) + 1 : 100));
  // A peer that sends little fills a window slowly: its round says nothing
  // about the buffer, and the growth check would wait that long.
  rtt = std::max(rtt, std::min(round_, std::chrono::duration_cast<Clock::duration>(kRoundMost)));
  if (now - markTime_ >= rtt) {
    // The owner drains more than half the buffer per round trip: the buffer,
    // not the reader, limits the flow, so let it grow within its range.
    if (consumedSinceMark_ * 2 >= cap_ && cap_ < range_.max) cap_ = std::min(cap_ * 2, range_.max);
    consumedSinceMark_ = 0;
    markTime_ = now;
  }
  return n;
}

bool Receiver::windowUpdateDue() const {
  // A window that opened noticeably, or from nearly shut.
  const uint64_t free = cap_ - std::min(cap_, buffer_.size() + ooo_.bytes());
  const uint64_t offered = advEnd_ > rcvNxt_ ? advEnd_ - rcvNxt_ : 0;
  return free > offered &&
         (offered < mss_ || free - offered >= std::max<uint64_t>(2 * mss_, cap_ / 4));
}

uint16_t Receiver::windowField(Clock::time_point now) {
  const uint64_t used = buffer_.size() + ooo_.bytes();
  uint64_t free = cap_ > used ? cap_ - used : 0;
  // Silly-window avoidance: never offer a sliver.
  if (free < std::min<uint64_t>(mss_, cap_ / 2)) free = 0;
  uint64_t end = rcvNxt_ + std::min<uint64_t>(free, uint64_t{65535} << scale_);
  // The right edge never moves left (RFC 9293 3.8.6).
  if (end < advEnd_) end = advEnd_;
  advEnd_ = end;
  // Times the window just offered unless one is being timed; a window of
  // less than two segments says little about the round.
  if (roundEdge_ == 0 && end - rcvNxt_ >= 2 * uint64_t{mss_}) {
    roundEdge_ = end;
    roundFrom_ = now;
  }
  return static_cast<uint16_t>(std::min<uint64_t>((end - rcvNxt_) >> scale_, 65535));
}

uint16_t Receiver::synWindowField() {
  // The SYN-ACK's window is never scaled.
  const auto w = static_cast<uint16_t>(std::min<size_t>(cap_, 65535));
  advEnd_ = rcvNxt_ + w;
  return w;
}

void Receiver::fillSack(header::TcpOptions& o) const {
  const size_t max = o.hasTimestamp ? 3 : 4;
  o.sackCount = 0;
  for (const auto& b : ooo_.sackBlocks()) {
    if (o.sackCount >= max) break;
    o.sack[o.sackCount++] = {static_cast<uint32_t>(b.start), static_cast<uint32_t>(b.end)};
  }
}

}  // namespace tolvan::netstack::tcp
