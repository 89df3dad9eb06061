#pragma once

// One logical v2 connection to a node: the reliable streams and the control
// stream, spread over a changing set of carriers. Carriers join after their
// handshake, are retired or lost while the streams go on; the frames every
// carrier reads come to handleFrame. The session ends once (fail), with its
// journal line.
//
// The sender and the control loop run on the session's executor (a strand
// or a one-thread context); each carrier's reader and writer on its
// carrier's, so frames, carrier losses and the session's end come from those
// threads too. The session lock `mu` is taken before a carrier's queue lock
// and a stream's own lock.
//
//   auto s = newSession(ctx, ex, 1, id, lim, cfg);
//   auto c = s->addCarrierRole(carrierStream, "ssh-1", false);
//   ...
//   co_await s->Close();

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/orvix2/assoc.h"
#include "core/protocol/orvix2/carrier.h"
#include "core/protocol/orvix2/credit.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/errors.h"
#include "core/protocol/orvix2/stream.h"
#include "core/protocol/orvix2/wake_queue.h"

namespace orvix::orvix2 {

// "carrier retired": a carrier the session let go.
extern const Error errRetired;

// The short word of a carrier error in journal lines: "none", "closed",
// "protocol", "retired", "timeout" or "io".
std::string errCategory(const Error& err);

struct Limits {
  std::vector<std::string> Features;
  uint32_t MaxChunk = 0;
  uint32_t MaxDatagram = 0;
  int64_t StreamWindow = 0;
  int64_t ConnectionWindow = 0;
  uint32_t MaxFlows = 0;
  nanos UDPIdle = 0;
  nanos IdleProbe = 0;
  nanos SessionGrace = 0;
  uint32_t RoutingRevision = 0;

  bool has(std::string_view feature) const;
};

Limits DefaultLimits();

using Logf = std::function<void(const std::string& line)>;

// Who the client is, announced in cSession for the node's authorization.
struct SessionInfo {
  int64_t routing_revision = 0;
  int64_t split_config_revision = 0;
  uint32_t policy_generation = 0;
  std::string device_id;          // left out when empty
  std::string entry_node_id;      // left out when empty
  std::string device_session_id;  // left out when empty
  uint32_t generation = 0;        // left out when 0

  std::string toJSON() const;
};

inline constexpr uint32_t maxFlowID = 1u << 31;
inline constexpr int64_t ctrlQueueMax = 262144;

struct Config {
  bool ReceiveBDP = false;
  ::orvix::orvix2::Limits Limits;
  SessionInfo Session;
  bool Duplicate = false;
  nanos ProbeInterval = 0;   // default 100 ms
  nanos FinTimeout = 0;      // default 30 s
  nanos HalfClosedIdle = 0;  // default 60 s
  nanos EvictIdle = 0;       // default 10 s
  nanos EvictOpenIdle = 0;   // default 600 s
  ::orvix::orvix2::Logf Logf;
  // The session clock in Unix nanoseconds; when empty, the wall clock read
  // once and moved on by the steady clock.
  std::function<nanos()> clock;
  // Runs delayed work (a retired carrier's loss, the end after a GoAway);
  // a timer on the session's executor when empty.
  std::function<void(nanos delay, std::function<void()> work)> after;
};

inline constexpr size_t maxLostCarriers = 32;
inline constexpr size_t maxTombs = 4096;
inline constexpr uint64_t dupPerSecond = 16384;
// Probes a carrier may bring in one second: a peer probes a few times a
// second; each answer costs the session a frame, and past this the
// carrier floods and is let go.
inline constexpr uint32_t probesPerSecond = 64;

struct lostCarrier {
  uint32_t id = 0;
  uint64_t sent = 0;
};

struct lostCarriers {
  std::vector<lostCarrier> list;
  int more = 0;
  uint64_t moreSent = 0;
};

struct tomb {
  uint32_t cum = 0;
  nanos at = 0;
};

inline constexpr int64_t interactiveBytes = 32768;
// What a bulk stream may hold while it comes by the quiet carrier: few
// packets, so that an answer there seldom waits behind a lost one's resend.
// At a quarter of this the bulk as a whole moved a quarter less.
inline constexpr int64_t quietTrickle = 65536;
inline constexpr int64_t PromoteBytes = 262144;
inline constexpr int64_t hedgeChunk = 2048;
inline constexpr nanos rtxFloor = 200 * kMilli;
inline constexpr nanos spillQueueMax = 25 * kMilli;
inline constexpr nanos pathProof = kSecond;
inline constexpr int64_t recoveryRange = 262144;
inline constexpr int64_t recoveryInflight = 65536;
inline constexpr uint64_t recoveryPerSec = 131072;
inline constexpr nanos recoveryMinDelay = 20 * kMilli;
inline constexpr uint64_t extraShareDen = 33;
inline constexpr uint64_t extraBurst = 65536;

// The carriers best first, as the datagram sender reads them without the
// session lock; never changed once published.
struct ranking {
  std::vector<carrierPtr> cars;
  std::vector<nanos> scores;
  std::vector<bool> risky;
};

// The counters the session and its journal line need.
struct sessionStats {
  std::atomic<uint64_t> bytesIn{0}, bytesOut{0};
  std::atomic<uint64_t> carrierJoins{0}, carrierLosses{0};
  std::atomic<uint64_t> dupBytes{0}, recoveryBytes{0};
  std::atomic<uint64_t> spilled{0}, spilledPaced{0}, recoveryCopies{0};
  std::atomic<uint64_t> hedgedChunks{0}, dupDatagrams{0};
  std::atomic<int64_t> creditWaitNs{0}, creditWaitMaxNs{0};
  std::atomic<uint64_t> creditProbes{0}, ackCopies{0}, creditViolations{0};
  std::atomic<uint64_t> probeSamples{0};
  std::atomic<uint64_t> retransmits{0};
  std::atomic<uint64_t> opens{0}, openErrors{0}, streamsOpened{0}, limitRefused{0};
  std::atomic<uint64_t> assocsOpened{0}, dgramNoCarrier{0}, dupSkipped{0}, dupDropped{0};
  // By class: done, half closed, idle association, open idle.
  std::atomic<uint64_t> evicted{0}, evictedBy[4]{};
};

struct accessDelay {
  nanos queueDelay = 0;
  nanos minRTT = 0;
  bool valid = false;
};

// The session lock, counting how often and how long its takers waited for
// it: on a busy session that is where the flows' threads lose their time.
// An uncontended take costs what a plain mutex costs.
class sessionMutex {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    const auto since = std::chrono::steady_clock::now();
    mu_.lock();
    const auto waited = std::chrono::steady_clock::now() - since;
    waitedNs_.fetch_add(uint64_t(std::chrono::nanoseconds(waited).count()),
                        std::memory_order_relaxed);
    waits_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  uint64_t waitedNs() const { return waitedNs_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::atomic<uint64_t> waits_{0}, waitedNs_{0};
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// The handle it gives ends the session when its last copy goes; flows the
// session opened keep its memory, not its life.
SessionPtr newSession(Context parent, asio::any_io_executor ex, uint32_t gen,
                      std::array<uint8_t, 16> id, Limits lim, Config cfg);

class Session final : public carrierHost,
                      public streamHost,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor ex, uint32_t gen, std::array<uint8_t, 16> id, Limits lim,
          Config cfg);
  ~Session() override;

  const std::array<uint8_t, 16> id;
  const uint32_t gen;
  const Limits lim;
  // Both ends offered "resume": a stream that changes carrier starts a new
  // generation and tells the peer.
  const bool resumeOn;
  const Config cfg;
  sessionStats stats;

  protocol::Signal& Done() { return *done_; }
  Error Err() const override;
  // The last protocol violation that ended one of its carriers or the
  // session itself, for the status; none while every peer behaved.
  Error Fault() const;
  // Ends the session once; no error means the closed-connection error.
  void fail(Error err);
  // Announces the end (cGoAway 0, no drain), waits up to 150 ms for it and
  // ends the session.
  asio::awaitable<void> Close();
  // Announces the end and ends the session after the drain time.
  void GoAway(uint16_t code, nanos drain);

  Result<carrierPtr> addCarrierRole(protocol::CarrierPtr rwc, std::string name, bool standby);
  void carrierLost(carrier& c, const Error& err) override;
  // Drains the carrier and lets it go one second later.
  void retire(carrier& c);
  int CarrierCount();

  Error handleFrame(carrier& c, uint8_t type, std::vector<uint8_t> payload, nanos now) override;
  Error handleChunk(carrier& c, std::span<const uint8_t, chunkFields> words,
                    protocol::SharedBytes data, nanos now) override;

  std::shared_ptr<protocol::Signal> budgetChan() override;
  void budgetFreed() override;
  void queueSend(const streamPtr& st) override;
  void queueAck(const streamPtr& st) override;
  bool dupAllowed(uint64_t n);
  // Under mu.
  void removeStream(const streamPtr& st, uint32_t cum, bool keepTomb);
  Error unknownStream(carrier& c, uint32_t id, uint32_t seq);
  // What every frame read does first: its bytes counted, its carrier heard.
  void arrived(carrier& c, size_t bytes, nanos now);
  // A chunk for its stream, under mu.
  Error chunkLocked(carrier& c, std::span<const uint8_t, chunkFields> words,
                    protocol::SharedBytes data, nanos now);
  accessDelay AccessQueueDelay();
  nanos now() const override;

  // The sender, under mu.
  void drainQueues();
  void data(nanos now);
  struct sendResult {
    bool sent = false, more = false;
  };
  sendResult sendOne(const streamPtr& st, nanos now);
  carrier* carrierFor(stream& st, nanos now, int64_t n, carrier* exclude);
  carrier* pick(nanos now, int64_t n, carrier* exclude, bool needRoom, bool leastQueue = false);
  // `freeOnly`: only carriers that are no stream's home, for a home that is
  // only behind: among busy homes a spill moves work, not adds it.
  carrier* spillTarget(nanos now, carrier& pinned, int64_t n, bool pacing, bool freeOnly = false);
  bool reorderOK(stream& st, carrier* c, nanos now);
  carrier* pickHome(nanos now);
  void reserve(nanos now);
  void transmit(stream& st, const chunkPtr& c, carrier& car, nanos now);
  bool worthCopy(const carrier& c, nanos now) const;
  void publishRanking(nanos now);
  void recover(stream& st, nanos now);
  void copyChunk(stream& st, const chunkPtr& c, nanos now);
  bool recoveryAllowed(uint64_t n);
  bool unusable(const carrier& c, nanos now) const;
  bool paced(nanos now) const;
  // The latest interactive traffic: datagrams' and that of streams whose
  // runs stayed small.
  nanos interactiveLast() const { return std::max(interactiveAt.load(), smallAt.load()); }
  // A stream's traffic looks interactive now, or no longer does: its marks
  // go the moment it grows into a transfer, so that a transfer's first
  // bytes never hold the session paced for the second after them.
  void markSmall(stream& st, nanos now);
  void dropSmall(stream& st);
  int64_t reorderBudget() const;
  std::shared_ptr<const ranking> currentRanking() const { return std::atomic_load(&ranking_); }
  // The sender task: one pass per wake-up until the session ends.
  asio::awaitable<void> pump();
  std::atomic<uint64_t> pumps{0};
  carrier *reserved = nullptr, *keep = nullptr, *light = nullptr;
  nanos bulkSince = 0, clearSince = 0;
  bool clearEpisode = false;
  bool answerWaits = false;
  std::atomic<int64_t> recWin{0}, recWinBytes{0};

  // Upkeep, under mu, on every pump pass.
  void watch(nanos now);
  void probes(nanos now);
  void maintain(nanos now);
  void expire(stream& st, nanos now);
  void resume(const streamPtr& st, carrier* old, nanos now);
  void acks(nanos now);
  nanos nextWake(nanos now);
  std::vector<std::function<void()>> housekeeping(nanos now);
  bool retirable(stream& st, bool appClosed, bool eof, nanos now);
  // The flow to give up when the table is full, or none; its finish action
  // runs after the caller is done with the table.
  struct eviction {
    uint32_t id = 0;
    std::function<void()> finish;
  };
  std::optional<eviction> evictLocked(nanos now);
  void setPinned(stream& st, carrier* c);
  bool inUse(const carrier& c, nanos now) const;
  // How often a regular carrier is probed now.
  nanos probeEvery(const carrier& c, nanos now) const;
  // Calls ages(t) with each instant at which the sweep has something to do
  // with the stream.
  template <typename Ages>
  void agesAt(stream& st, const stream::lockedFlags& f, nanos now, const Ages& ages);
  nanos lastMaint = 0;
  // When the sweep has something to do next; 0: nothing ages.
  nanos sweepAt = 0;
  bool sessAck = false;
  std::atomic<uint64_t> resumes{0}, retired{0};

  // Standby carriers and silence, under mu unless said otherwise. The
  // hooks run on tasks of their own, never under mu.
  bool allSilent = false, parkWatch = false, parkSilent = false;
  std::atomic<bool> parkSilentA{false};
  std::function<void()> onAllSilent, onBack, onParkSilent, onParkBack;
  // A carrier stalled or left: what the client's watch looks after.
  std::function<void()> onWatch;
  // Marks the carrier stalled from now on, under mu.
  void noteStall(carrier& c, nanos now);
  std::atomic<uint64_t> standbyFires{0}, standbyActivations{0}, blackouts{0}, parkedSilences{0};
  // A frame arrived on c while it is a standby carrier, the session is
  // recovering or the parked carrier was declared silent.
  void heard(carrier& c, nanos now);
  void activate(carrier& c, nanos now, const std::string& reason);
  void holdCarrier(carrier& c, nanos now);
  // On every pump pass: declares blackouts and sends standby carriers back
  // to holding; while parked, watches the kept carrier instead.
  void watchRecovery(nanos now);
  void watchParked(nanos now);
  void setParkWatch(bool on);
  bool regularHeardWithin(nanos now, nanos d) const;
  void syncRecovering();
  // Activates every held standby carrier and probes it; takes mu itself.
  int Fire();

  // The control plane. start announces the client (carriers: its carrier
  // count) and waits for the node's authorization.
  asio::awaitable<Error> start(Context ctx, uint32_t carriers);
  // A flow to ep once the node answered its open: a stream for "tcp", an
  // association for "udp".
  asio::awaitable<Result<connPtr>> DialEndpoint(Context ctx, std::string network,
                                                protocol::Endpoint ep);
  asio::awaitable<Result<connPtr>> DialContext(Context ctx, std::string network,
                                               std::string address);
  // Writes one control message into stream 0.
  void sendCtrl(const ctrlMsg& m);
  Error clientCtrl(const ctrlMsg& m);
  void resetFlow(uint32_t id, uint16_t code);
  void resetAssoc(const assocPtr& a, uint16_t code, bool send);

  // Credit flow control, under mu unless said otherwise.
  sessionCredit credit;
  sessionCredit& creditState() override { return credit; }
  // Raises the stream's edge from what its reader consumed and how fast.
  void grant(stream& st);
  struct creditPlan {
    int64_t target = 0;
    uint64_t want = 0;
    int64_t grow = 0;
  };
  creditPlan plan(stream& st, int64_t held, uint64_t rel);
  void readerPace(stream& st, nanos now, bool lagging, uint64_t rel);
  nanos readerHorizon() const;
  void regrant();
  bool reopenDue(stream& st, nanos now);
  uint64_t advertiseSession();
  int64_t receiveCreditBudget(nanos now);
  // coupledReceiveBudget for this session now; 0 when bulk is not held.
  int64_t coupledBulkBudget(nanos now);
  // A bulk stream that comes by the quiet carrier while answers do: held
  // to quietTrickle. Under mu.
  bool quietHold(const stream& st, nanos now) const;
  // The acknowledgement of a stream: fAck2 with credit, else fAck.
  outFrame ackOut(stream& st);
  // Sends a copy of a control frame on another carrier than `used`.
  void copyControl(carrier* used, const outFrame& f);
  void creditBlocked(stream& st, nanos now);
  void unblocked(stream& st, nanos now);
  void creditRetired(stream& st, nanos now);
  void addZombie(uint32_t sid, zombie z);
  Error zombieChunk(uint32_t sid, uint32_t seq, uint64_t n);
  Error onFinal(uint32_t sid, uint64_t n);
  std::vector<finalMsg> takeFinals() { return std::exchange(credit.finals, {}); }
  // Without mu.
  void sendFinals(const std::vector<finalMsg>& fs);
  void creditScan(nanos now);
  void failCredit(Error err);
  nanos lastCreditScan = 0;

  // Datagram associations. sendDatagram owns `d`; onDatagram takes an
  // fDgram payload and runs without the session lock.
  void sendDatagram(assoc& a, std::vector<uint8_t> d);
  void onDatagram(std::span<const uint8_t> p);
  // Lock order: after mu.
  std::shared_mutex amu;
  std::map<uint32_t, assocPtr> assocs;
  bool isAuthorized() const { return authorized_->fired(); }
  asio::awaitable<void> ctrlLoop();

  // A stream entered in the session's table (the flow layer's opens).
  streamPtr addStream(uint32_t id);
  // Puts a new stream in the table, under mu.
  void takeStream(const streamPtr& st);

  // Snapshots for the sender, upkeep and tests.
  sessionMutex mu;
  std::vector<carrierPtr> carriers;  // live, in the order they joined
  std::map<uint32_t, streamPtr> streams;
  std::map<uint32_t, tomb> tombs;
  std::deque<uint32_t> tombOrder;
  std::map<uint32_t, streamPtr> sendSet, ackSet, unackSet, ackWatch;
  streamPtr ctrl;
  lostCarriers lost;
  std::function<void(int)> onCarriers;
  std::atomic<bool> draining{false};
  std::atomic<bool> recoveringFlag{false};
  std::atomic<int64_t> probeHint{0};
  std::atomic<int64_t> dupWin{0}, dupWinBytes{0};
  std::atomic<int64_t> interactiveAt{0}, bulkAt{0};
  // Streams marked by markSmall, with when each last looked interactive,
  // and the latest of them.
  std::map<uint32_t, nanos> smallMarks;
  std::atomic<int64_t> smallAt{0};
  // The carrier that brought the latest interactive chunk (-1: none yet)
  // and when: the node's home for new streams, kept quiet while paced. And
  // the stream of that chunk: one that grew into bulk was no answer.
  std::atomic<int64_t> quietCarrier{-1}, quietAt{0}, quietStream{-1};
  // Streams waiting in the sender's queues.
  std::vector<streamPtr> takeSendQueue();
  std::vector<streamPtr> takeAckQueue();
  wakeQueue& kick() { return kick_; }

  // carrierHost and streamHost.
  protocol::Signal& ended() override { return *done_; }
  protocol::Signal& done() override { return *done_; }
  bool deviceQueueRoom(int64_t n) override;
  double bestRate() override;
  bool recovering() const override { return recoveringFlag.load(); }
  void noteSent(uint64_t n) override { stats.bytesOut += n; }
  const asio::any_io_executor& executor() const override { return ex_; }
  const streamLimits& limits() const override { return slim_; }
  streamTotals& totals() override { return totals_; }
  void watchAck(const streamPtr& st) override;
  void resetStream(const streamPtr& st, uint16_t code, bool send) override;
  std::shared_ptr<chunkBuffers> buffers() override { return buffers_; }
  bool holdReaderWake(const streamPtr& st) override;
  // The readers that the frames of one carrier read gave data wait for its
  // end and are woken once each: woken for every chunk, a reader on a
  // thread of its own would take one and wait again while the rest of the
  // read's chunks come.
  void framesBegin() override;
  void framesEnd() override;
  void framesLeft(carrier& c) override;
  // On the sender's thread: the frames carriers left for it, in order.
  void takeLeftFrames();

 private:
  friend SessionPtr newSession(Context, asio::any_io_executor, uint32_t, std::array<uint8_t, 16>,
                               Limits, Config);
  void evacuate(carrier& c, nanos now);
  // A chunk's intake under mu; a chunk past its stream's window ends the
  // session.
  Error chunkFrame(carrier& c, std::span<const uint8_t, chunkFields> words,
                   protocol::SharedBytes data, nanos now);
  // The answer to a probe, unless its carrier floods.
  Error answerProbe(carrier& c, std::vector<uint8_t> p, nanos now);
  void noteFault(const Error& err);
  void probeSample(carrier& c, std::span<const uint8_t> payload, nanos now);
  int regularLocked() const;
  void wakeSender() { kick_.signal(); }
  void runHook(const std::function<void()>& hook);
  void after(nanos delay, std::function<void()> f);
  void log(const std::string& line) const;
  std::string endLine(const Error& err, const lostCarriers& lostCopy,
                      const std::vector<carrierPtr>& taken) const;

  asio::any_io_executor ex_;
  streamLimits slim_;
  streamTotals totals_;
  std::shared_ptr<chunkBuffers> buffers_;
  Context ctx_;
  CancelFunc cancel_;
  std::optional<EndCallback> watch_;
  uint32_t carrierID_ = 0;

  // The readers whose wakes the threads handling a carrier's read hold,
  // under mu; any thread's end of its read wakes them all.
  std::vector<streamPtr> heldWakes_;

  std::mutex qmu_;
  std::vector<streamPtr> sQ_, aQ_;
  std::vector<carrierPtr> leftQ_;
  wakeQueue kick_;

  std::mutex budgetMu_;
  std::shared_ptr<protocol::Signal> budgetCh_;

  mutable std::mutex errMu_;
  Error err_, fault_;
  std::shared_ptr<protocol::Signal> done_;
  std::once_flag endOnce_;
  std::shared_ptr<const ranking> ranking_;
  std::mutex ctrlMu_;
  uint32_t high_ = 0;
  std::shared_ptr<protocol::Signal> authorized_;
};

}  // namespace orvix::orvix2
