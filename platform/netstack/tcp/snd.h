#pragma once

// The sending half of a connection: SND.UNA, SND.NXT and the peer's
// window, the send buffer the owner writes into, the FIN, and what
// governs how much goes out and when it goes again: congestion control,
// the SACK scoreboard, loss recovery and the retransmission and persist
// timers. The canonical way of using it is append() for the owner's data,
// onAck() for each acceptable segment's ACK, send() whenever either may
// let more out, and onRetransmitTimeout()/onPersistTimer() when their
// deadlines pass.
//
// It builds no packets: it asks its Output to send a range of the send
// buffer, a FIN or a probe, and the connection adds the receiver's ACK,
// window and options. Not thread-safe: the owning connection's lock guards
// it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/netstack/header/tcp.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/byte_ring.h"
#include "platform/netstack/tcp/congestion_control.h"
#include "platform/netstack/tcp/rtt_estimator.h"
#include "platform/netstack/tcp/sack_scoreboard.h"

namespace tolvan::netstack::tcp {

class Sender {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  class Output {
   public:
    virtual ~Output() = default;
    // `len` bytes of the send buffer from `offset`, at `seq`.
    virtual void sendData(uint64_t seq, size_t offset, size_t len, bool push) = 0;
    virtual void sendFin(uint64_t seq) = 0;
    // An empty ACK below the window, which the peer answers with its window.
    virtual void sendWindowProbe(uint64_t seq) = 0;
    virtual void noteRetransmit() = 0;
    virtual void noteFastRetransmit() = 0;
    // Option bytes the next segment carries beyond those of every segment
    // (SACK blocks): they come out of its payload.
    virtual uint32_t extraOptionBytes() const { return 0; }
  };

  struct Config {
    uint64_t iss = 0;
    uint32_t mss = 536;
    uint8_t scale = 0;       // the peer's window shift
    uint64_t synWindow = 0;  // the window of the peer's SYN, never scaled
    bool sack = false;
    bool timestamps = false;  // round trips come from timestamps, not from timing a segment
    BufferRange buffer;
    uint32_t initialCwndSegments = 10;
    std::chrono::milliseconds initialRto{1000}, minRto{200}, maxRto{120000};
    int maxRetries = 15;
  };

  struct Ack {
    uint32_t ack = 0;
    uint64_t seq = 0;     // the segment's sequence number, absolute
    uint16_t window = 0;  // as on the wire, unscaled
    std::span<const header::SackBlock> sack;
    size_t payloadLength = 0;
    bool fin = false;
    double tsRttMs = -1;  // the round trip its timestamp echo measures, if any
  };
  struct AckResult {
    bool acceptable = true;  // false: the segment must be dropped (RFC 5961 5.2)
    bool advanced = false;   // SND.UNA moved
    bool finAcked = false;
  };
  enum class Timeout { Idle, Resent, GiveUp };

  Sender(const Config& config, Output& out);

  // The owner's side.
  size_t room() const { return cap_ > buffer_.size() ? cap_ - buffer_.size() : 0; }
  void append(std::span<const uint8_t> data) { buffer_.append(data); }
  // `n` bytes of room to write the owner's data into, then what was written.
  std::array<std::span<uint8_t>, 2> appendSpace(size_t n) { return buffer_.space(n); }
  void appended(size_t n) { buffer_.commit(n); }
  // A FIN follows the queued data.
  void shutdown() { finQueued_ = true; }
  bool finQueued() const { return finQueued_; }
  // The owner closed: nobody waits for this connection any more.
  void orphan() { orphaned_ = true; }
  void peekAppend(size_t offset, size_t len, std::vector<uint8_t>& out) const {
    buffer_.peekAppend(offset, len, out);
  }
  bool bufferEmpty() const { return buffer_.empty(); }
  size_t bufferSize() const { return cap_; }
  void shrinkIfEmpty() { buffer_.shrinkIfEmpty(); }

  // The handshake: the SYN-ACK went out; its ACK came.
  void synSent(Clock::time_point now);
  void onHandshakeAck(uint64_t seq, uint16_t window, double tsRttMs);
  // The SYN-ACK's timer fired: false once `maxRetries` are spent.
  bool onSynTimeout(Clock::time_point now, int maxRetries);

  AckResult onAck(const Ack& a, Clock::time_point now);
  // Sends what the peer's and the congestion window allow, no segment
  // above `burst` bytes. `overrideSws`: the persist timer fired, so a
  // window-limited sliver goes too.
  void send(uint64_t burst, Clock::time_point now, bool overrideSws = false);
  Timeout onRetransmitTimeout(Clock::time_point now);
  // A zero-window probe, or the sliver that silly-window avoidance held;
  // false when probing gives up.
  bool onPersistTimer(uint64_t burst, Clock::time_point now);
  void stop() { rtoAt_ = persistAt_ = kNever; }

  Clock::time_point rtoAt() const { return rtoAt_; }
  Clock::time_point persistAt() const { return persistAt_; }
  uint64_t absolute(uint32_t ack) const {
    return una_ + static_cast<int64_t>(static_cast<int32_t>(ack - static_cast<uint32_t>(una_)));
  }
  uint64_t iss() const { return iss_; }
  uint64_t una() const { return una_; }
  uint64_t nxt() const { return nxt_; }
  uint32_t mss() const { return mss_; }
  uint8_t scale() const { return scale_; }
  uint64_t cwnd() const { return cc_->cwnd(); }
  const RttEstimator& rtt() const { return rtt_; }

 private:
  // The first sequence number past the queued data (the FIN's, if queued).
  uint64_t dataEnd_() const { return una_ + (una_ > iss_ ? 0 : 1) + buffer_.size(); }
  // The payload of one segment with the options it carries now.
  uint32_t segmentMss_() const { return mss_ - out_.extraOptionBytes(); }
  void transmit_(uint64_t seq, size_t len, bool retransmit, Clock::time_point now);
  // recovery.cpp
  void updateScoreboard_(std::span<const header::SackBlock> blocks);
  bool nextHole_(uint64_t& start, size_t& len) const;
  uint64_t pipe_() const;
  void onNewAck_(uint64_t acked, Clock::time_point now);
  void onDupAck_(Clock::time_point now);
  void enterRecovery_(Clock::time_point now);
  void onTimeoutCongestion_();

  Output& out_;
  const uint64_t iss_;
  const uint32_t mss_;
  const uint8_t scale_;
  const bool sack_, timestamps_;
  const BufferRange range_;
  const int maxRetries_;

  uint64_t una_, nxt_, max_;  // max_: the highest sequence number sent
  uint64_t wnd_, maxWnd_;     // the peer's window, and the largest it offered
  uint64_t wl1_, wl2_;
  ByteRing buffer_;
  size_t cap_;
  bool finQueued_ = false, orphaned_ = false;

  std::unique_ptr<CongestionControl> cc_;
  SackScoreboard scoreboard_;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  uint64_t recoverPoint_ = 0, highRxt_ = 0;

  RttEstimator rtt_;
  bool timing_ = false;  // Karn: one segment timed at a time, never a resent one
  uint64_t timedSeq_ = 0;
  Clock::time_point timedAt_{};
  int retries_ = 0;
  Clock::time_point rtoAt_ = kNever, persistAt_ = kNever;
  int persistBackoff_ = 0;
  int zeroWindowProbes_ = 0;  // since the peer last answered (or opened the window)
};

}  // namespace tolvan::netstack::tcp
