#pragma once

// One TCP connection, created by the forwarder from a peer's SYN, and the
// stream interface its owner uses: read and write with deadlines,
// half-close, close and abort. Blocking calls wait on the connection's own
// condition variable; close() and abort() from any thread wake them.
//
// The endpoint holds the connection's states and timers and joins two
// halves that know nothing of each other: the Receiver (rcv.h: RCV.NXT,
// the offered window, the receive buffer, out-of-order data) and the
// Sender (snd.h: the send buffer, the peer's window, congestion control,
// the SACK scoreboard, loss recovery, retransmission and persist timers).
// Its own mechanisms live in one file each: life, states and the stream
// interface (endpoint.cpp), inbound segments (input.cpp), outbound packets
// (output.cpp) and the timer (timer.cpp).
//
// Lock discipline: `mu_` guards all state, the halves' included. Packets
// built under it go to an outbox that is sent after the lock is released.
// The lock order is endpoint, then the stack's demultiplexing shard.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/steady_timer.hpp>

#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/stack/rate_limiter.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/rcv.h"
#include "platform/netstack/tcp/snd.h"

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

// What the handshake settled from the peer's SYN and our options.
struct Negotiated {
  uint32_t mss = 536;  // payload per segment, after the timestamp option
  uint8_t sendScale = 0, receiveScale = 0;
  bool windowScale = false, sack = false, timestamps = false;
};
// The shift we offer for our receive window: the largest buffer must fit.
uint8_t receiveWindowScaleFor(const StackOptions& opt);

class TcpEndpoint : public std::enable_shared_from_this<TcpEndpoint>, private Sender::Output {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // What a SYN cookie already gave the peer: our ISS, and the offset of
  // the timestamp clock its TSval ran on.
  struct Answered {
    uint32_t iss = 0;
    uint32_t tsOffset = 0;
  };
  // A passive endpoint answering `syn`; nothing is sent until start().
  // Without `answered`, the ISS and the timestamp clock are random.
  TcpEndpoint(Stack& stack, const NetworkView& net, const TransportEndpointId& id,
              const header::TcpHeader& syn, size_t receiveWindow,
              std::optional<Answered> answered = std::nullopt);
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  // Sends the SYN-ACK (the endpoint must already be registered).
  void start();
  // Like start() for a SYN-ACK that was already sent (a cookie's): sends
  // nothing and waits for the handshake's ACK.
  void startAnswered();

  // Stream interface. read() returns 0 at the end of the peer's stream.
  Result<size_t> read(std::span<uint8_t> out);
  // Writes all of `data` unless an error or the write deadline comes first;
  // a partial write reports the bytes taken in `value` with the error.
  Result<size_t> write(std::span<const uint8_t> data);
  // Lends up to `want` bytes of the send buffer to `read`, which writes the
  // data in place and returns how many it wrote (fewer when its source has
  // no more); it is called at most twice, under the connection's lock, and
  // not at all without room (then Error::TimedOut, as a write at its
  // deadline). Returns the bytes taken.
  using Fill = std::function<size_t(std::span<uint8_t>)>;
  Result<size_t> fill(size_t want, const Fill& read);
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
  // Drops the endpoint without a word while its handshake is still open
  // (a flood's eviction); an established or ended one is left alone, and
  // the answer is false.
  bool dropHalfOpen();

 private:
  using Lock = std::unique_lock<std::mutex>;
  // Challenge ACKs per connection (RFC 5961 section 7): enough for a peer
  // that lost sync, too few to make the connection an ACK source.
  static constexpr uint32_t kChallengeAcksPerSecond = 2, kChallengeAckBurst = 2;

  // endpoint.cpp
  void setState_(TcpState s);
  void closeWith_(Error e);  // to Closed, unregistered, waiters woken
  void unlockAndFlush_(Lock& lock);
  // input.cpp
  void processSegment_(const header::TcpHeader& seg, std::span<const uint8_t> payload);
  // False when the ACK is unacceptable and the segment must be dropped.
  bool processAck_(const header::TcpHeader& seg, size_t payloadLen, Clock::time_point now);
  void processFin_(Clock::time_point now);
  // The round trip a segment's timestamp echo measures, or -1.
  double timestampRtt_(const header::TcpHeader& seg, Clock::time_point now) const;
  // output.cpp
  void trySend_();
  uint64_t burst_() const;
  // A segment without data, or with `dataLength` bytes of the send buffer
  // from `dataOffset`, copied once, straight into the packet.
  void sendSegment_(uint64_t seq, uint8_t flags, size_t dataOffset = 0, size_t dataLength = 0);
  // Why no data can be queued now, or Error::None.
  Error writeError_() const;
  void sendAck_();
  // An ACK that answers a suspicious segment (RFC 5961), rate-limited.
  void sendChallengeAck_();
  void sendSynAck_();
  void sendReset_();
  // Sender::Output
  void sendData(uint64_t seq, size_t offset, size_t len, bool push) override;
  void sendFin(uint64_t seq) override;
  void sendWindowProbe(uint64_t seq) override;
  void noteRetransmit() override;
  void noteFastRetransmit() override;
  uint32_t extraOptionBytes() const override;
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
  const StackOptions opt_;
  const Negotiated neg_;

  mutable std::mutex mu_;
  std::condition_variable readCv_, writeCv_, estCv_;
  TcpState state_ = TcpState::SynRcvd;
  Error error_ = Error::None;
  bool appClosed_ = false;  // close() called: no more reads or writes
  std::function<void()> notify_;
  std::function<void()> handshakeEnd_;
  bool notifyPending_ = false;
  // Waiters to wake once the lock is released: woken under it, they would
  // only block on it again.
  bool wakeReaders_ = false, wakeWriters_ = false;
  // Each packet with the payload of one segment, for the link that cuts
  // a packet beyond the MTU.
  struct Outgoing {
    std::vector<uint8_t> packet;
    uint16_t segment = 0;
  };
  std::vector<Outgoing> outbox_;

  // Sequence numbers are kept as 64-bit counts that never wrap; the wire
  // carries their low 32 bits.
  Receiver rcv_;
  Sender snd_;

  uint32_t tsRecent_ = 0;
  const uint32_t tsOffset_;
  RateLimiter challengeAcks_;
  bool keepalive_ = false;
  int keepaliveProbes_ = 0;

  Clock::time_point readDeadline_ = kNever, writeDeadline_ = kNever;
  Clock::time_point keepaliveAt_ = kNever, delackAt_ = kNever, timeWaitAt_ = kNever,
                    finWait2At_ = kNever, shrinkAt_ = kNever;
  // When a handshake still open is dropped (StackOptions::handshakeTimeout).
  Clock::time_point handshakeAt_ = kNever;
  Clock::time_point armedAt_ = kNever;
  asio::steady_timer timer_;
  bool countedEstablished_ = false;
};

// The TCP part of inbound dispatch: checksum, demultiplexing, and the
// default handler for segments no endpoint takes.
void deliverSegment(Stack& stack, const NetworkView& view, const Stack::TcpHandler& handler);

}  // namespace tolvan::netstack::tcp
