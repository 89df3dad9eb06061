#pragma once

// A v1 session: one connection to a node over one carrier. It runs the
// handshake, then multiplexes flows over the carrier until it fails or is
// closed. The session only opens flows; the node never opens one.
//
// Everything of a session runs on its carrier's executor, which must be
// single-threaded (a strand or a one-thread io_context): the coroutines
// (newSession, DialEndpoint, the Flow operations) are awaited there. Err,
// Close, Probe, Health, Stats, RecoverCarrier and CarrierAttached may be
// called from any thread.
//
//   auto s = co_await newSession(ctx, carrier, Options{});
//   auto flow = co_await s.value()->DialContext(ctx, "tcp", "example.com:443");

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/protocol/carrier.h"
#include "core/protocol/endpoint.h"
#include "core/protocol/frame.h"
#include "core/protocol/limits.h"
#include "core/protocol/payload_buffer.h"
#include "core/protocol/queue_guard.h"
#include "core/protocol/signal.h"

namespace orvix::protocol {

class Flow;
class ResumeStream;
class Session;
using SessionPtr = std::shared_ptr<Session>;
using FlowPtr = std::shared_ptr<Flow>;

// Opens a fresh carrier for a resume, given the session's limits.
using ResumeDial = std::function<asio::awaitable<Result<CarrierPtr>>(Context, Limits)>;

struct Options {
  std::shared_ptr<QueueGuard> Guard;
  bool Resume = false;
  ResumeDial resumeDial;
  // The proposal; an empty `protocol` selects defaultLimits().
  protocol::Limits Limits;
  // The clock of the session's bookkeeping (pings, idleness, stalls, credit
  // timing); tests move it by hand.
  std::function<Clock::time_point()> now;
  Clock::duration handshakeTimeout = std::chrono::seconds(10);
};

struct SessionHealth {
  size_t Flows = 0;
  Clock::duration PingWait{};
  Clock::time_point LastPong{};
  Clock::duration RTT{}, SmoothedRTT{};
  Clock::duration RXIdle{};
  // Since data last moved on any open flow, either way (or it opened); none
  // without flows. Pings and pongs do not count.
  std::optional<Clock::duration> FlowIdle;
  // Since the last frame the peer sent after the handshake; none before one.
  std::optional<Clock::duration> FrameIdle;
  Clock::duration WriteStall{};
  uint64_t Probes = 0, Pongs = 0;
};

struct SessionStats {
  std::vector<std::string> features;
  uint64_t credit_outstanding = 0;
  bool guard_engaged = false;
  size_t flows = 0;
  size_t data_queue = 0, control_queue = 0, overflow_queue = 0;
  uint64_t pending_credits = 0;
  // Open TCP flows past bulkFlowCharge received.
  size_t bulk_flows = 0;
  // TCP flows that ended within bulkFlowCharge either way: answers,
  // pages, name lookups.
  uint64_t small_flows_ended = 0;
  uint64_t reserved_sent_bytes = 0;
  uint64_t wire_sent_bytes = 0, wire_received_bytes = 0;
  uint64_t received_charge_bytes = 0;
  int64_t rx_idle_ms = 0, write_stall_ms = 0;
  bool ping_pending = false, ping_sent = false;
  int64_t rtt_ms = 0, srtt_ms = 0, ping_wait_ms = 0;
  uint64_t probes = 0, pongs = 0;

  std::string toJson() const;
};

// A TCP flow that has received more charge than this counts as bulk for
// the receive share (Session::SetBulkShare).
inline constexpr uint64_t bulkFlowCharge = 32768;
// The least credit a held bulk flow keeps beyond what its reader took.
inline constexpr uint64_t bulkShareFloor = 16384;

// The charge of a Data or Datagram frame with `payload` bytes.
inline uint64_t chargeOf(size_t payload) {
  return payload + HeaderSize;
}

// A one-error completion slot for a frame handed to the writer.
struct Completion {
  explicit Completion(const asio::any_io_executor& executor) : ready(Signal::make(executor)) {}
  void complete(Error e) {
    if (ready->fired()) return;
    err = std::move(e);
    ready->fire();
  }
  Error err;
  std::shared_ptr<Signal> ready;
};

struct Outbound {
  Frame frame;
  PayloadPool* pool = nullptr;  // the payload goes back here once written or dropped
  std::shared_ptr<Completion> done;
  FlowPtr owner;
};

// The options are copied before the first suspension: await the call where
// it is made, and pass a variable (g++ 12 miscopies class temporaries inside
// an awaited expression).
asio::awaitable<Result<SessionPtr>> newSession(Context parent, CarrierPtr carrier,
                                               const Options& options);

// The client's half of a resume handshake on a fresh carrier: Hello with the
// negotiated limits as a resume proposal, the node's Settings for the same
// session (or its SessionError code), then Ready. `negotiated` is the
// session's selection; the carrier then carries resume frames.
asio::awaitable<Error> resumeHandshake(Carrier& carrier, const Limits& negotiated);

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();

  Error Err() const;
  std::shared_ptr<Signal> Done() const { return done_; }
  void Close();
  void failWithClose(Error err, bool graceful);
  bool Probe();
  int Transport() const;
  bool ExitHints() const;
  bool RecoverCarrier();
  bool CarrierAttached() const;
  const protocol::Limits& limits() const { return limits_; }

  // `network` is "tcp" or "udp". Pass endpoints as variables, not
  // temporaries: g++ 12 miscopies class temporaries in awaited calls.
  asio::awaitable<Result<FlowPtr>> DialEndpoint(Context ctx, std::string_view network,
                                                Endpoint endpoint);
  asio::awaitable<Result<FlowPtr>> DialContext(Context ctx, std::string_view network,
                                               std::string_view address);

  SessionHealth Health() const;
  SessionStats Stats() const;
  // Holds every bulk flow's receive credit to `bytes` (at least
  // bulkShareFloor) beyond what its reader took, so that what the node
  // queues for this carrier stays short; 0 lets the flows have their full
  // windows again at once. `pace` (bytes a second, 0 for none) is the most
  // each held bulk flow is granted a second: flows on a carrier that carries
  // fewer of them than others would run ahead of those.
  void SetBulkShare(uint64_t bytes, uint64_t pace = 0);
  // The flows open now, without waiting for the session's lock.
  size_t OpenFlows() const { return openFlows_.load(); }

  static constexpr size_t kControlQueue = 8192;
  static constexpr size_t kDataQueue = 1024;
  static constexpr size_t kClientDatagramQueue = 1024;
  static constexpr size_t kDatagramQueueBytes = 131072;
  // What the writer gathers into one carrier write: several SSH packets'
  // worth, so a channel packet is full rather than one frame.
  static constexpr size_t kWriteBatchBytes = 256 * 1024;

 private:
  friend class Flow;
  friend asio::awaitable<Result<SessionPtr>> newSession(Context, CarrierPtr, const Options&);
  Session(Context parent, CarrierPtr carrier, Options options);

  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
  void releaseChangedLocked();
  void wakeWriterLocked();

  asio::awaitable<Error> handshake();
  void start();

  // Queuing and the writer (caller conventions as named).
  void controlOwned(Frame frame, FlowPtr owner);
  void controlLocked(const Frame& frame);
  bool nextStateLocked(Frame& out);
  void unreserve(const Outbound& o);
  void unreserveCharge(uint64_t flowID, uint64_t charge);
  void releaseLocked(Flow& flow, uint64_t n);
  // Gives the flow back what its reader released, widening its window to
  // max_stream_window on the first grant; false when the limit would
  // overflow.
  bool creditFlowLocked(Flow& flow, Clock::time_point at);
  // Whether SetBulkShare holds this flow.
  bool heldLocked(const Flow& flow) const;
  // After `flow` left flows_.
  void flowEndedLocked(const Flow& flow);
  // The credit a flow may hold beyond its reader now: its window, or the
  // bulk share while that holds it.
  uint64_t flowAllowanceLocked(const Flow& flow, uint64_t window) const;
  // False when the credit would overflow (the session is then cancelled).
  bool releaseConnectionLocked(uint64_t n);
  Error closedFlowFrameLocked(const Frame& frame);
  void discardLocked(Flow& flow);
  void remove(const FlowPtr& flow);
  void flushCreditLocked(bool maintenance);
  bool shouldDropLocked(const Outbound& o, FlowPtr& flow);
  void releaseQueuedData();
  FlowPtr newFlowLocked(uint64_t id, bool udp);
  FlowPtr lookupLocked(uint64_t id) const;

  static asio::awaitable<void> watcher(SessionPtr s);
  static asio::awaitable<void> writer(SessionPtr s);
  static asio::awaitable<void> drainOverflow(SessionPtr s);
  static asio::awaitable<void> reader(SessionPtr s);
  static asio::awaitable<void> maintenance(SessionPtr s);
  // How long an idle session's maintenance may sleep (also beside quiet TCP
  // flows): until its next ping, ping timeout or write stall is due.
  Clock::duration idleSleepLocked() const;
  void wakeMaintenanceLocked();
  static asio::awaitable<void> guardRelease(SessionPtr s);
  asio::awaitable<Error> writeBatch(std::vector<Outbound>& batch);
  Error handleLocked(Frame& frame, std::vector<std::pair<FlowPtr, Code>>& aborts);
  Error handleDataLocked(Frame& frame, const FlowPtr& flow,
                         std::vector<std::pair<FlowPtr, Code>>& aborts);
  asio::awaitable<Result<FlowPtr>> openFlow(Context ctx, std::string_view network,
                                            Endpoint endpoint);

  asio::any_io_executor executor_;
  Options options_;
  CarrierPtr carrier_;  // the SSH channel, or the resume stream laid over it
  CarrierPtr base_;     // the carrier given at creation
  std::shared_ptr<ResumeStream> resume_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Signal> scopeDone_;
  std::shared_ptr<Signal> done_;
  std::shared_ptr<QueueGuard> guard_;
  protocol::Limits limits_;
  protocol::Limits proposal_;

  mutable std::mutex mu_;
  std::shared_ptr<Signal> changed_;
  std::shared_ptr<Signal> writerWake_;
  // Wakes the maintenance from its idle sleep when a first flow opens, and
  // from its rest beside quiet flows when credit is released.
  std::shared_ptr<Signal> maintenanceWake_;
  bool maintenanceResting_ = false;
  bool openGate_ = false;
  std::map<uint64_t, FlowPtr> flows_;
  uint64_t high_ = 0;
  Error err_;
  bool draining_ = false;
  bool gracefulClose_ = false;
  uint64_t sent_ = 0, sendLimit_ = 0;
  uint64_t received_ = 0, recvLimit_ = 0;
  uint64_t released_ = 0, consumed_ = 0;
  uint64_t bulkShare_ = 0;            // SetBulkShare's hold; 0 for none
  uint64_t bulkPace_ = 0;             // its pace; 0 for none
  std::atomic<size_t> openFlows_{0};  // flows_.size(), read without the lock
  uint64_t smallEnded_ = 0;           // SessionStats::small_flows_ended
  std::deque<Outbound> controls_, overflow_, data_;
  size_t dataWaiters_ = 0, controlWaiters_ = 0;
  // Writers without a frame queued that wait for room (Flow::waitWriteRoom).
  size_t roomWaiters_ = 0;
  uint64_t wireSent_ = 0, wireReceived_ = 0, dataWritten_ = 0;
  uint64_t pingToken_ = 0;
  Clock::time_point pingAt_{}, pingQueuedAt_{};
  bool pingPending_ = false;
  bool statePending_ = false;
  uint64_t creditPending_ = 0, creditSent_ = 0;
  Clock::time_point lastActivity_{}, lastReceived_{}, writeStarted_{}, peerPingAt_{};
  Clock::time_point lastFrameAt_{};  // zero before the first frame
  bool peerGoAway_ = false;
  std::shared_ptr<asio::steady_timer> goAwayTimer_;
  Clock::duration rttLast_{}, rttSmooth_{};
  Clock::time_point lastPongAt_{};
  uint64_t probes_ = 0, pongs_ = 0;
};

}  // namespace orvix::protocol
