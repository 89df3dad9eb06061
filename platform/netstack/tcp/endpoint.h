#pragma once

// One TCP connection, created by the forwarder from a peer's SYN, and the
// stream interface its owner uses: read and write with deadlines,
// half-close, close and abort. Blocking calls wait on the connection's own
// condition variable; close() and abort() from any thread wake them.
//
// The mechanisms live in one file each: handshake and teardown states
// (endpoint.cpp), segment processing (rcv.cpp), sending and segment building
// (snd.cpp), SACK (sack.cpp over the SackScoreboard and the SegmentQueue
// of out-of-order data), loss recovery (recovery.cpp, over a
// CongestionControl such as Reno), the RTO estimate (rtt_estimator.h) and
// timers: RTO, zero-window probe, keepalive, delayed ACK, TIME-WAIT
// (timer.cpp).
//
// Lock discipline: `mu_` guards all state. Packets built under it go to an
// outbox that is sent after the lock is released. The lock order is
// endpoint, then the stack's demultiplexing shard.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/steady_timer.hpp>

#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/stack/rate_limiter.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/byte_ring.h"
#include "platform/netstack/tcp/congestion_control.h"
#include "platform/netstack/tcp/rtt_estimator.h"
#include "platform/netstack/tcp/sack_scoreboard.h"
#include "platform/netstack/tcp/segment_queue.h"

namespace tolvan::netstack::tcp {

enum class TcpState {
  SynRcvd,
  Established,
  FinWait1,
  FinWait2,
  Closing,
  TimeWait,
  CloseWait,
  LastAck,
  Closed,
};
const char* stateName(TcpState s);

class TcpEndpoint : public std::enable_shared_from_this<TcpEndpoint> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // A passive endpoint answering `syn`; nothing is sent until start().
  TcpEndpoint(Stack& stack, const NetworkView& net, const TransportEndpointId& id,
              const header::TcpHeader& syn, size_t receiveWindow);
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  // Sends the SYN-ACK (the endpoint must already be registered).
  void start();

  // Stream interface. read() returns 0 at the end of the peer's stream.
  Result<size_t> read(std::span<uint8_t> out);
  // Writes all of `data` unless an error or the write deadline comes first;
  // a partial write reports the bytes taken in `value` with the error.
  Result<size_t> write(std::span<const uint8_t> data);
  // Waits until the handshake completes (or fails).
  Error waitEstablished(Clock::time_point deadline);
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  // Half-close: sends FIN once queued data is out; reads continue.
  void closeWrite();
  // Full close: FIN, or RST when unread data would be lost; wakes blocked calls.
  void close();
  // RST now; wakes blocked calls.
  void abort();
  void setKeepalive(bool on);
  // Called (outside the lock) whenever the connection becomes readable,
  // writable or closed: lets an Asio owner wait without a thread.
  void setNotify(std::function<void()> notify);
  // Called once (under the endpoint's lock, so it must not call back) when
  // the handshake ends, completed or not. Set it before start().
  void setHandshakeEnd(std::function<void()> done);

  const TransportEndpointId& id() const { return id_; }
  TcpState state() const;
  Error error() const;
  size_t receiveBufferSize() const;
  size_t sendBufferSize() const;
  uint32_t mss() const;
  bool sackEnabled() const;
  bool timestampsEnabled() const;
  uint8_t sendWindowScale() const;
  uint8_t receiveWindowScale() const;
  uint32_t cwnd() const;
  std::chrono::milliseconds retransmitTimeout() const;
  // What the out-of-order data takes, bookkeeping included, and its bound.
  size_t outOfOrderMemory() const;
  size_t outOfOrderMemoryLimit() const;

  // Stack side. Returns false when the segment is not this endpoint's (a new
  // SYN on a TIME-WAIT tuple): the caller treats it as unmatched.
  bool handleSegment(const NetworkView& net, const header::TcpHeader& seg,
                     std::span<const uint8_t> payload);
  void abortFromStack();

 private:
  using Lock = std::unique_lock<std::mutex>;
  // Challenge ACKs per connection (RFC 5961 section 7): enough for a peer
  // that lost sync, too few to make the connection an ACK source.
  static constexpr uint32_t kChallengeAcksPerSecond = 2, kChallengeAckBurst = 2;

  // endpoint.cpp
  void setState_(TcpState s);
  void closeWith_(Error e);  // to Closed, unregistered, waiters woken
  void unlockAndFlush_(Lock& lock);
  bool connected_() const;
  // rcv.cpp
  bool processSegment_(const header::TcpHeader& seg, std::span<const uint8_t> payload);
  // False when the ACK is unacceptable and the segment must be dropped.
  bool processAck_(const header::TcpHeader& seg, size_t payloadLen);
  // An ACK that answers a suspicious segment (RFC 5961), rate-limited.
  void sendChallengeAck_();
  void processData_(uint64_t seq, std::span<const uint8_t> payload);
  void processFin_();
  void afterRead_(size_t n);
  uint64_t rcvAbs_(uint32_t seq) const;
  uint64_t sndAbs_(uint32_t ack) const;
  // snd.cpp
  // `overrideSws`: the persist timer fired, so a window-limited sliver goes.
  void trySend_(bool overrideSws = false);
  void sendData_(uint64_t seq, size_t len, bool retransmit);
  // A segment without data, or with `dataLength` bytes of the send buffer
  // from `dataOffset`, copied once, straight into the packet.
  void sendSegment_(uint64_t seq, uint8_t flags, bool withSack, size_t dataOffset = 0,
                    size_t dataLength = 0);
  void sendAck_();
  void sendSynAck_();
  void sendReset_();
  uint32_t advertiseWindow_();
  uint64_t dataEnd_() const { return sndUna_ + (sndUna_ > iss_ ? 0 : 1) + sndBuf_.size(); }
  // sack.cpp
  void updateScoreboard_(const header::TcpOptions& o);
  bool nextHole_(uint64_t& start, size_t& len) const;
  uint64_t pipe_() const;
  void fillReceiverSack_(header::TcpOptions& o) const;
  size_t oooMemoryLimit_() const;
  // recovery.cpp
  void onNewAck_(uint64_t acked);
  void onDupAck_();
  void enterRecovery_();
  void onRtoCongestion_();
  // timer.cpp
  void schedule_();
  void onTimer_();
  void onRto_(Clock::time_point now);
  // A drained buffer is released a while later, unless it fills again.
  void deferShrink_();

  Stack& stack_;
  const uint32_t nic_;
  const TransportEndpointId id_;
  const bool v6_;
  StackOptions opt_;

  mutable std::mutex mu_;
  std::condition_variable readCv_, writeCv_, estCv_;
  TcpState state_ = TcpState::SynRcvd;
  Error error_ = Error::None;
  bool appClosed_ = false;  // close() called: no more reads or writes
  bool writeShut_ = false;  // closeWrite() or close(): FIN queued
  std::function<void()> notify_;
  std::function<void()> handshakeEnd_;
  bool notifyPending_ = false;
  std::vector<std::vector<uint8_t>> outbox_;

  // Sequence numbers are kept as 64-bit counts that never wrap; the wire
  // carries their low 32 bits.
  uint64_t iss_ = 0, sndUna_ = 0, sndNxt_ = 0, sndMax_ = 0;
  uint64_t sndWnd_ = 0;
  uint64_t sndWl1_ = 0, sndWl2_ = 0;
  uint64_t maxSndWnd_ = 0;  // the largest window the peer offered
  uint8_t sndScale_ = 0;    // peer's shift
  bool windowScaleOk_ = false;
  uint32_t mss_ = 536;
  ByteRing sndBuf_;
  size_t sndBufCap_ = 0;

  uint64_t irs_ = 0, rcvNxt_ = 0, rcvAdvEnd_ = 0;
  uint8_t rcvScale_ = 0;
  ByteRing rcvBuf_;
  size_t rcvBufCap_ = 0;
  SegmentQueue ooo_;
  bool finReceived_ = false;
  bool peerFinPending_ = false;
  uint64_t peerFinSeq_ = 0;
  uint64_t lastAckSent_ = 0;
  size_t unackedBytes_ = 0;
  size_t consumedSinceMark_ = 0;
  Clock::time_point markTime_{};

  bool sackOk_ = false, tsOk_ = false;
  uint32_t tsRecent_ = 0;
  uint32_t tsOffset_ = 0;

  SackScoreboard scoreboard_;

  // Congestion control and loss recovery (NewReno, or SACK recovery).
  std::unique_ptr<CongestionControl> cc_;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  uint64_t recoverPoint_ = 0, highRxt_ = 0;

  // RTT and retransmission.
  RttEstimator rtt_;
  bool rttTiming_ = false;
  uint64_t rttSeq_ = 0;
  Clock::time_point rttStart_{};
  int retries_ = 0;
  int persistBackoff_ = 0;
  int zeroWindowProbes_ = 0;  // since the peer last answered (or opened the window)
  RateLimiter challengeAcks_;
  bool keepalive_ = false;
  int keepaliveProbes_ = 0;

  Clock::time_point readDeadline_ = kNever, writeDeadline_ = kNever;
  Clock::time_point rtoAt_ = kNever, persistAt_ = kNever, keepaliveAt_ = kNever, delackAt_ = kNever,
                    timeWaitAt_ = kNever, finWait2At_ = kNever, shrinkAt_ = kNever;
  Clock::time_point armedAt_ = kNever;
  asio::steady_timer timer_;
  bool countedEstablished_ = false;
};

// The TCP part of inbound dispatch: checksum, demultiplexing, and the
// default handler for segments no endpoint takes.
void deliverSegment(Stack& stack, const NetworkView& view, const Stack::TcpHandler& handler);

}  // namespace tolvan::netstack::tcp
