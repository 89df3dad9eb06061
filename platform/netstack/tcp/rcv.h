#pragma once

// The receiving half of a connection: RCV.NXT and the window we offer, the
// receive buffer the owner reads from, out-of-order data and the peer's
// FIN. The canonical way of using it is acceptable() on each segment, then
// onData() and onFin() for what it carries, windowField() and fillSack()
// whenever an ACK is built, and read() for the owner.
//
// It sends nothing itself: onData() says whether an ACK is due at once.
// Not thread-safe: the owning connection's lock guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/netstack/header/tcp.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/byte_ring.h"
#include "platform/netstack/tcp/segment_queue.h"

namespace tolvan::netstack::tcp {

class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  // `irs`: the peer's initial sequence number; `bufferSize` is clamped to
  // `range`, within which the buffer grows when the owner keeps up.
  Receiver(uint64_t irs, size_t bufferSize, BufferRange range, uint8_t scale, uint32_t mss);

  // Sequence numbers, as 64-bit counts that never wrap.
  uint64_t rcvNxt() const { return rcvNxt_; }
  uint64_t absolute(uint32_t seq) const {
    return rcvNxt_ +
           static_cast<int64_t>(static_cast<int32_t>(seq - static_cast<uint32_t>(rcvNxt_)));
  }
  // RFC 793's acceptability test for a segment of `segLen` (data and FIN).
  bool acceptable(uint64_t seq, size_t segLen) const;

  // Takes in-window data; true when the ACK should go at once (out of
  // order, a hole filled, two segments unacknowledged), false when it may
  // be delayed.
  bool onData(uint64_t seq, std::span<const uint8_t> payload,
              Clock::time_point now = Clock::now());
  // Notes the peer's FIN at `seq`.
  void noteFin(uint64_t seq) {
    finPending_ = true;
    finSeq_ = seq;
  }
  // Takes a noted FIN once the data before it is in (RCV.NXT passes it);
  // true at most once.
  bool takeFin();
  bool finReceived() const { return finReceived_; }

  // The owner's side. read() copies out and consumes; it returns 0 when
  // nothing is buffered. The buffer grows when the owner drains more than
  // half of it within a round: the longer of `srttMs` (the sender's RTT,
  // which a connection that only receives hardly measures) and the time
  // the peer took to fill a window we offered.
  size_t read(std::span<uint8_t> out, double srttMs, Clock::time_point now);
  // The time the peer takes to fill a whole offered window, smoothed; zero
  // until one was filled.
  Clock::duration windowRound() const { return round_; }
  bool empty() const { return buffer_.empty(); }
  // Data that a close would throw away.
  bool hasUnread() const { return !buffer_.empty() || !ooo_.empty(); }
  // After a read: the window opened enough that the peer should hear of it.
  bool windowUpdateDue() const;

  // ACK building. windowField() moves the offered right edge (never left).
  uint16_t windowField(Clock::time_point now = Clock::now());
  uint16_t synWindowField();
  void fillSack(header::TcpOptions& o) const;
  bool hasOutOfOrder() const { return !ooo_.empty(); }
  void onAckSent() {
    lastAckSent_ = rcvNxt_;
    unacked_ = 0;
  }
  uint64_t lastAckSent() const { return lastAckSent_; }

  size_t bufferSize() const { return cap_; }
  uint8_t scale() const { return scale_; }
  size_t outOfOrderMemory() const { return ooo_.memory(); }
  // A quarter of the buffer, and room for a couple of full segments even
  // in the smallest one.
  size_t outOfOrderLimit() const;
  void clear() { ooo_.clear(); }
  void shrinkIfEmpty() { buffer_.shrinkIfEmpty(); }

 private:
  const BufferRange range_;
  const uint8_t scale_;
  const uint32_t mss_;
  uint64_t rcvNxt_, advEnd_ = 0, lastAckSent_;
  ByteRing buffer_;
  size_t cap_;
  SegmentQueue ooo_;
  bool finReceived_ = false, finPending_ = false;
  uint64_t finSeq_ = 0;
  size_t unacked_ = 0;
  size_t consumedSinceMark_ = 0;
  Clock::time_point markTime_;
  // A window being timed: its right edge when offered, and when (none: no
  // window timed).
  uint64_t roundEdge_ = 0;
  Clock::time_point roundFrom_{};
  Clock::duration round_{};
};

}  // namespace tolvan::netstack::tcp
