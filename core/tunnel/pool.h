#pragma once

// The tunnel's protocol-v1 carrier pool: a fixed number of numbered slots,
// each one SSH connection to the node carrying one or more v1 sessions
// ("muxes"), on which flows are opened. A supervisor thread per slot dials
// through the tunnel's carrier dialer, backs off after failures and dials
// again when the slot's carriers are lost. The pool fails as a whole on a
// terminal refusal (codes 4 to 6), when no carrier comes back within a grace
// period, or when a slot stays missing too long while nothing proves the
// path alive. A health task judges each carrier from its pings, its receive
// timing and the kernel's TCP statistics, steers flows away from stalled
// carriers and closes carriers that stay stalled, so their slots redial.
//
//   auto p = pool::newPoolWithStartupTimeout(tunnelCtx, 4, dialSlot, 30s);
//   if (!p) return p.error();
//   auto conn = p.value()->DialContext(ctx, "tcp", "example.com:443");
//
// Every member may be called from any thread. The destructor closes the
// pool and waits for its threads, so the last reference must not be dropped
// inside a Done() end callback (which may run on one of them).

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/context/duration_text.h"
#include "core/protocol/endpoint.h"
#include "core/protocol/session.h"
#include "core/tunnel/carrier_outages.h"
#include "core/tunnel/conn.h"
#include "core/tunnel/features.h"
#include "core/tunnel/node_heard.h"
#include "core/tunnel/task_group.h"

namespace orvix::tunnel {

using PoolClock = std::chrono::steady_clock;
using PoolNow = std::function<PoolClock::time_point()>;

inline constexpr std::chrono::seconds allCarriersDownGrace{25};
inline constexpr std::chrono::milliseconds redialFloor{500};
inline constexpr std::chrono::seconds redialCeiling{8};
inline constexpr std::chrono::seconds outageRedialCeiling{2};
inline constexpr std::chrono::seconds carrierDialTimeout{45};
inline constexpr std::chrono::seconds carrierWatchTick{5};
inline constexpr std::chrono::seconds degradedGrace{120};
inline constexpr std::chrono::milliseconds slotStartStagger{150};
inline constexpr std::chrono::milliseconds emptyPoll{500};
// A carrier lost sooner than this after it came up did not prove the slot
// sound: the slot keeps backing off instead of redialling at once.
inline constexpr std::chrono::seconds carrierStableLife{10};
inline constexpr std::chrono::seconds initialCarrierTimeout{30};
inline constexpr const char* kDNSServiceAddress = "10.203.0.1:53";
// The node's DNS service, and an ICMP echo to `peer` (routed by its name
// when `routingDomain` is given), as flow endpoints.
protocol::Endpoint dnsServiceEndpoint();
protocol::Endpoint icmpEndpoint(std::string_view peer, std::string_view routingDomain);

inline constexpr std::chrono::milliseconds healthTick{150};
inline constexpr std::chrono::seconds healthIdleTick{1};
inline constexpr std::chrono::milliseconds probeInterval{500};
inline constexpr std::chrono::milliseconds probeQuietGap{250};
inline constexpr std::chrono::milliseconds probeFloor{400};
inline constexpr int probeRTTFactor = 3;
inline constexpr std::chrono::seconds peerRecent{2};
inline constexpr std::chrono::milliseconds loneStallLimit{2500};
// An idle pool pings its carriers in turn, one every idlePingGap, and
// replaces a carrier once its ping waits idlePingLimit unanswered with
// nothing else received: a node gone silent is seen within the sum, however
// many carriers there are, at one wake-up of the watch a ping. The watch
// rests at most idleProbeEvery.
inline constexpr std::chrono::seconds idleProbeEvery{5};
inline constexpr std::chrono::milliseconds idlePingGap{1250};
inline constexpr std::chrono::seconds idlePingLimit{3};
// Open flows with no data this long leave the pool to the idle care above.
inline constexpr std::chrono::seconds flowQuietAfter{2};
inline constexpr std::chrono::milliseconds rehomeAfter{700};
inline constexpr std::chrono::seconds replaceAfter{4};
inline constexpr std::chrono::milliseconds replaceAllAfter{2500};
inline constexpr std::chrono::milliseconds openAttemptMargin{250};
inline constexpr std::chrono::milliseconds openAttemptFloor{750};
inline constexpr std::chrono::seconds openAttemptCeiling{3};
inline constexpr std::chrono::seconds openLivenessWindow{1};
inline constexpr std::chrono::seconds pathProofWindow{30};
inline constexpr std::chrono::milliseconds kernelLossHold{300};
inline constexpr std::chrono::milliseconds kernelClearHold{300};
// New flows prefer the carriers whose queue is within this of the shortest.
inline constexpr std::chrono::milliseconds queueWaitMargin{20};

// How long an answer on a carrier waits behind what the node may already
// have queued for it: the receive credit it holds over the rate the carrier
// delivers. None on a carrier that delivers less than 128 KiB/s: its credit
// is not in use.
PoolClock::duration queueWaitOf(std::uint64_t creditOutstanding, double bytesPerSecond);
// The positions of `waits` in the order new flows try them: those within
// queueWaitMargin of the shortest keep their order and come first, the
// others follow from the shortest wait up.
std::vector<std::size_t> byQueueWait(const std::vector<PoolClock::duration>& waits);

// While a flow opened within this, the bulk flows share one receive budget.
inline constexpr std::chrono::seconds bulkHoldAfterOpen{1};
// A flow that opens while another is opening, or within this of one's
// open, is one of a burst: a download manager's connections, a page's
// parts. Bursts keep off the quiet connection while three slots or more
// are up, and a flow opening alone takes it first while others carry bulk:
// an answer there waits behind no download's queue nor its lost packets,
// which on a lossy path hold a busy carrier's answers a round trip each.
inline constexpr std::chrono::milliseconds burstGap{50};
// Bursts keep off the quiet connection only while small flows have ended
// (answers, pages, lookups) within this: with no one waiting on answers,
// downloads take every carrier.
inline constexpr std::chrono::seconds answersRecent{30};
// That budget: what the carriers deliver over the shortest round trip plus
// the margin, times the growth: twice, as in-order delivery holds a lossy
// path's bytes for about one more round trip until its losses are resent,
// and twice again, so that the bulk may still speed up. Held to twice
// alone, the bulk moved a fifth less through 1 % loss.
inline constexpr double bulkBudgetGrowth = 4.0;
inline constexpr std::chrono::milliseconds bulkBudgetMargin{30};
// The least share of it a bulk flow gets.
inline constexpr std::uint64_t bulkShareLeast = 65536;
// Each bulk flow's share of the budget (0: not held), for `bulkFlows`
// flows; none before the rate and the round trip are known.
std::uint64_t bulkShareOf(double bytesPerSecond, PoolClock::duration minRtt, std::size_t bulkFlows);
// While held and some carriers carry more bulk flows than others, no bulk
// flow is granted more than this over the bulk flows' mean rate: those on a
// carrier with fewer of them would run ahead of the rest.
inline constexpr double bulkPaceHeadroom = 1.2;
// That pace, for `bulkFlows` flows sharing `bytesPerSecond`; 0 for none.
std::uint64_t bulkPaceOf(double bytesPerSecond, std::size_t bulkFlows);
// Which of the slots (each with its bulk flows and delivery rate) is kept
// quiet: the one with the fewest bulk flows, then the slowest; -1 with
// fewer than two slots.
int quietSlotOf(const std::map<int, std::pair<std::size_t, double>>& slots);
// The quiet slot after `current`: it stays while it is up and no other
// slot holds fewer bulk flows, so that a download begun there moves it.
int nextQuietSlot(int current, const std::map<int, std::pair<std::size_t, double>>& slots);

// A carrier's delivery rate from its received-byte count, over at least
// 300 ms between looks; not known again after 2 s without one.
struct deliveryMeter {
  PoolClock::time_point at{};
  std::uint64_t bytes = 0;
  double rate = 0;
  void update(PoolClock::time_point now, std::uint64_t received);
};

// One v1 session as the pool sees it. The capabilities below the line are
// optional: a mux that lacks one says so through its default.
class mux {
 public:
  virtual ~mux() = default;
  virtual Error Close() = 0;
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) = 0;
  virtual Result<ConnPtr> DialEndpoint(const Context& ctx, std::string_view network,
                                       const protocol::Endpoint& endpoint) = 0;
  // A scope that ends once the session has ended.
  virtual Context Done() const = 0;
  virtual Error Err() const = 0;

  // Absent: counts as attached.
  virtual std::optional<bool> CarrierAttached() const { return std::nullopt; }
  // Health and Probe come together.
  virtual bool offersHealth() const { return false; }
  virtual protocol::SessionHealth Health() const { return {}; }
  virtual bool Probe() { return false; }
  // The raw TCP connection's descriptor; -1 without one.
  virtual bool offersTransport() const { return false; }
  virtual int Transport() const { return -1; }
  // Absent: nullopt.
  virtual std::optional<bool> RecoverCarrier() { return std::nullopt; }
  // The session's statistics for the tunnel's metrics; absent: nullopt.
  virtual std::optional<protocol::SessionStats> Stats() const { return std::nullopt; }
  // Holds each bulk flow's receive credit to `bytes`, granted at most `pace`
  // bytes a second (0: no pace); 0 bytes lifts the hold.
  virtual void SetBulkShare(std::uint64_t /*bytes*/, std::uint64_t /*pace*/) {}
  // Whether the node takes exit hints on flow endpoints.
  virtual bool ExitHints() const { return false; }
  // The flows open on it now, read without waiting for the session.
  virtual std::size_t OpenFlows() const { return 0; }
};
using muxPtr = std::shared_ptr<mux>;

// A v1 session as a mux; its flows become blocking connections run on
// `executor`, the session's own.
muxPtr sessionMux(asio::any_io_executor executor, protocol::SessionPtr session);

// Hands a mux that became ready after the dialer returned to its slot.
using lateSinkFunc = std::function<void(muxPtr)>;
// The muxes of one fresh carrier connection for `slot` (0-based), or an
// error. `late` takes the sessions that become ready on that connection
// after the call has returned.
using carrierDialer =
    std::function<Result<std::vector<muxPtr>>(const Context& ctx, int slot, lateSinkFunc late)>;

// "ORVIX no carrier available": the pool has no live carrier.
const Error& errNoCarrier();
// True for an error that is, or wraps, code 4, 5 or 6.
bool isTerminal(const Error& error);
// Whether a failed flow attempt may be repeated on another carrier.
bool retryElsewhere(const Error& error);
// d − ⌊d/4⌋ + a uniform draw from 0…⌊d/2⌋ (ns) for d > 0; d otherwise.
PoolClock::duration jittered(PoolClock::duration d);
using orvix::durationText;

// One reading of the kernel's TCP statistics of a carrier socket.
struct tcpSample {
  std::uint32_t backoff = 0;
  std::uint64_t retrans = 0;
  std::uint64_t rtoEpisodes = 0;
  std::uint64_t inflight = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t ackedBytes = 0;
  std::uint32_t rttMS = 0;
  std::uint32_t rtoMS = 0;
  std::uint32_t minRttUS = 0;
};
// The kernel's TCP statistics of a carrier socket; nullopt when they cannot
// be read.
std::optional<tcpSample> readTCPSample(int fd);

// The kernel's word on one TCP connection: stalled after retransmissions
// without progress for a hold, clear again after progress.
struct kernelJudge {
  bool seen = false;
  tcpSample prev, last;
  bool stalled = false;
  PoolClock::time_point lossAt{}, lastProgress{};
  bool lossPending = false;
  bool update(const tcpSample& s, PoolClock::time_point now);
};

struct carrierState {
  carrierState(int slot, muxPtr m);
  const int slot;
  const muxPtr m;
  std::atomic<bool> flag{false};  // in a stall

  std::mutex mu;  // guards what follows
  int raw = -1;
  bool health = false;
  kernelJudge kernel;
  PoolClock::time_point stallStart{}, lastProbe{}, lastPong{};
  PoolClock::duration rtt{}, srtt{}, pingWait{};
  std::uint64_t stalls = 0;
  PoolClock::duration stallTotal{}, stallMax{};
  deliveryMeter delivery;
  // queueWaitOf the session's credit and rate at the last health pass; read
  // under the pool's lock when flows open.
  std::atomic<std::int64_t> queueWaitNs{0};
  // The shortest round trip seen: the kernel's, else the pings'.
  PoolClock::duration minRtt{};
  // The session's small flows ended at the last health pass.
  std::uint64_t smallEnded = 0;
  // Reports the loss of the connection `raw` was when the mux came.
  std::function<void()> lossReport = [] {};
};
using carrierStatePtr = std::shared_ptr<carrierState>;

struct carrierHealthSnapshot {
  int Slot = 0;
  bool Stalled = false;
  std::uint64_t Stalls = 0;
  std::int64_t StallMillis = 0, StallMaxMillis = 0, RTTMillis = 0, SmoothedRTTMillis = 0,
               PingWaitMillis = 0;
  std::uint64_t KernelRetrans = 0, KernelRTOEpisodes = 0;
  std::uint32_t KernelBackoff = 0;
  std::uint64_t KernelInflight = 0;
  std::uint32_t KernelRTTMillis = 0, KernelRTOMillis = 0;
};

struct poolHealthSnapshot {
  std::uint64_t StallCount = 0, StallTotalMillis = 0, StallMaxMillis = 0, RehomedFlows = 0;
  std::uint64_t HedgedDNS = 0, HedgeWins = 0;
  std::vector<carrierHealthSnapshot> Carriers;
  // The metrics document's "pool" record, keys in the fixed order.
  std::string toJson() const;
};

struct poolOptions {
  // The clock of every judgement (stalls, degradation, status); tests move
  // it by hand. Waits still run on the steady clock.
  PoolNow now = PoolClock::now;
  // Run the health task and the carrier watch (tests drive the passes).
  bool watch = true;
  // Reports a carrier connection found stalled (the port fallback).
  std::function<void(int fd)> portStalled;
  // Binds, while a carrier's connection is open, the report of its loss.
  std::function<std::function<void()>(int fd)> portReporter;
  // Writes a line to the engine's journal: each carrier lost or not dialled,
  // with its reason, at most one line every `lossJournalEvery`.
  std::function<void(const std::string& line)> journal;
  // How long a rehomed UDP flow keeps reading its old carrier.
  PoolClock::duration rehomeDrain = std::chrono::seconds(10);
  // How long the pool waits with no carrier up before it fails.
  PoolClock::duration emptyGrace = allCarriersDownGrace;
};

// The least time between two journal lines of carrier losses; the losses in
// between are counted in the next line.
inline constexpr PoolClock::duration lossJournalEvery = std::chrono::seconds(5);

// Whether a DNS-service stream of a pool runs on a carrier in a stall.
bool dnsServiceStalled(const ConnPtr& conn);

class batterySaver;
class rehomingConn;

class pool : public Dialer, public std::enable_shared_from_this<pool> {
 public:
  // Builds and starts a pool, and returns once its first carrier is up.
  static Result<std::shared_ptr<pool>> newPoolWithStartupTimeout(const Context& parent, int slots,
                                                                 carrierDialer dial,
                                                                 PoolClock::duration timeout,
                                                                 poolOptions options = {});
  ~pool() override;
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  // Live muxes, and those of them attached.
  int Count() const;
  int Ready() const;
  std::vector<muxPtr> snapshot() const;
  std::string Status() const;
  std::string StatusWithStalls() const;
  // StatusWithStalls, and while a slot is missing the kind of the last
  // loss ("protocol_1", "closed", "timeout" …), which the loss text alone
  // may not name.
  std::string StatusLine() const;
  // Every time the last live carrier was lost while the pool ran.
  CarrierOutages Outages() const;
  // When its sessions last heard from the node, those since removed too.
  std::optional<nodeHeard> Heard() const;

  // A scope that ends when the pool has ended (failure or Close).
  Context Done() const { return doneCtx_; }
  Error Err() const;
  bool CanReconnect() const { return !terminal_.load(); }
  Error Close();

  // Flow opening: the tunnel's dialer, the routed dials, ICMP echo and the
  // DNS proxy's streams.
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;
  Result<ConnPtr> DialRoutedIP(const Context& ctx, std::string_view network,
                               std::string_view address, std::string_view routingDomain);
  bool CanDialICMP() const override { return true; }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view peer) override;
  Result<ConnPtr> DialRoutedICMP(const Context& ctx, std::string_view peer,
                                 std::string_view routingDomain);
  // A flow to an exit service named by `hint`, over the carriers whose
  // node takes exit hints; ErrExitHintUnsupported() when none does.
  Result<ConnPtr> DialHinted(const Context& ctx, std::string_view network, std::string_view address,
                             std::string_view routingDomain, std::string_view hint);
  // A DNS-service stream, on another carrier than `avoid`'s when it can.
  Result<ConnPtr> DialDNSService(const Context& ctx, const ConnPtr& avoid);
  bool HedgesDNS() const { return true; }

  using flowDial = std::function<Result<ConnPtr>(const Context& attempt, const muxPtr& m)>;
  // `alone`: for a flow that opens apart from any other (see burstGap).
  std::vector<muxPtr> pick(std::uint64_t offset, bool alone = false) const;
  Result<ConnPtr> open(const Context& ctx, std::string_view network, const flowDial& f);
  muxPtr pickHealthyExcept(const muxPtr& avoid) const;

  // Feature switches; the tunnel start clears them again after applying a
  // grant.
  void applyFeatures(const FeatureSet& features);
  std::atomic<bool> noRehome{false}, noSteer{false}, noHedge{false}, noProbe{false};
  // Holds the bulk beside new flows and keeps the quiet connection for them
  // (off where only bulk flows come here).
  std::atomic<bool> holdBulk{true};

  // Health.
  bool isStalled(const muxPtr& m) const;
  std::vector<carrierStatePtr> stateSnapshot() const;
  PoolClock::duration healthPass(PoolClock::time_point now);
  // Returns how long the health watch may rest before the next pass.
  PoolClock::duration idleHealthPass(const std::vector<carrierStatePtr>& states,
                                     PoolClock::time_point now);
  // While no data moves, closes the carriers whose ping went unanswered,
  // and returns the others.
  std::vector<carrierStatePtr> dropSilent(std::vector<carrierStatePtr> states);
  PoolClock::duration attemptBudget(const muxPtr& m) const;
  void noteOpenTimeout(const muxPtr& m, PoolClock::time_point now);
  bool pathProvenAlive(PoolClock::time_point now) const;
  poolHealthSnapshot healthSnapshot(PoolClock::time_point now) const;
  std::string stallSummary() const;
  void noteRehomed(std::uint64_t n = 1) { stall_.rehomed += n; }

  // UDP flow rehoming: the registered flows, and the moves in progress
  // (at most rehomeParallel at once).
  void registerFlow(const std::shared_ptr<rehomingConn>& flow);
  void unregisterFlow(const rehomingConn* flow);
  // At the pool's close: every registered flow's pump ends, and so does that
  // of any flow registered later.
  void endFlows();
  // Asks every flow whose current leg runs on `m` to move.
  void rehomeFrom(const muxPtr& m, PoolClock::time_point at);
  bool takeRehomeSlot();
  void giveRehomeSlot();
  PoolClock::duration rehomeDrainTime() const { return options_.rehomeDrain; }
  std::size_t registeredFlows() const;
  // The pool's own scope: ends when it is closed or fails.
  Context context() const { return ctx_; }

  // Parking: every slot but slot 0 drained and closed once idle (parked),
  // or every slot (dormant). The battery saver parks the pool, the hybrid
  // pool makes it dormant.
  void SetParked(bool on) { park(on, false); }
  void SetDormant(bool on) { park(on, true); }
  void attachSaver(std::shared_ptr<batterySaver> saver);
  bool isParked() const;
  bool dormant() const;
  int parkedSlots() const;
  // One look of the carrier watch; true when it failed the pool.
  bool watchCarriersPass(PoolClock::time_point now);
  // One look of the empty watch after its grace: fails an empty pool.
  void emptyGraceExpired();

 private:
  friend class rehomingConn;
  struct lateMuxes;
  struct stallStats {
    std::atomic<std::uint64_t> count{0}, totalMS{0}, maxMS{0}, rehomed{0};
  };

  pool(const Context& parent, int slots, carrierDialer dial, poolOptions options);
  void start();
  void supervise(int slot);
  struct dialOutcome;
  dialOutcome dialCarrier(int slot, const std::shared_ptr<lateMuxes>& late);
  void addSlot(int slot, const std::vector<muxPtr>& muxes);
  // Takes `muxes` out of the pool; returns those the caller closes (not the
  // ones Close() took and closes itself).
  std::vector<muxPtr> remove(const std::vector<muxPtr>& muxes);
  void markSlot(int slot, bool up);
  void noteLoss(int slot, const Error& reason);
  // The last live carrier is gone: counted, with the status line then.
  void noteOutage();
  void fail(const Error& error);
  void recordFailure(const Error& error);
  int missingSlots() const;
  void watchHealth();
  // Ends the health watch's rest, so that a new flow's carrier is cared for
  // at once.
  void nudgeHealth();
  void watchCarriers();
  void watchEmpty();
  void spawn(std::function<void()> task);
  void enterStall(carrierState& st, PoolClock::time_point now);
  void leaveStall(carrierState& st, PoolClock::time_point now, bool record);
  carrierStatePtr stateOf(const muxPtr& m) const;
  std::vector<muxPtr> orderLocked(const std::vector<muxPtr>& list, std::uint64_t offset,
                                  bool alone) const;
  // Whether the quiet slot holds no more flows than any other live one:
  // its bulk flows at the last health pass and those placed since.
  bool quietLeastLocked(int quiet, const std::vector<muxPtr>& live) const;
  // The flows open on each slot of `list` now; under mu_.
  std::map<int, std::size_t> openBySlotLocked(const std::vector<muxPtr>& list) const;
  void notePlaced(const muxPtr& m, bool alone);
  // A burst begun by a flow that opened alone on the quiet connection moves
  // the quiet off it.
  void quietOffBurst();
  std::shared_ptr<std::atomic<bool>> guardAttempt(const Context& attempt, CancelFunc cancel,
                                                  const muxPtr& m);
  void reportStalled(int fd);
  PoolClock::time_point now() const { return options_.now(); }
  void park(bool on, bool all);
  void drainParked();
  bool waitUnparked(int slot);
  bool parkedTeardown(int slot);
  void liftPark();
  void noteParkedFlows();
  bool slotDraining(const muxPtr& m) const;  // under mu_
  std::shared_ptr<batterySaver> saver() const;

  carrierDialer dial_;
  poolOptions options_;
  Context ctx_;
  CancelFunc cancel_;
  Context readyCtx_, doneCtx_;
  CancelFunc raiseReady_, raiseDone_;
  const PoolClock::duration grace_ = options_.emptyGrace;
  std::mutex healthNapMu_;
  CancelFunc healthNap_;  // ends the health watch's rest; none while it runs a pass

  mutable heardMemory heard_;
  mutable std::mutex mu_;
  std::vector<muxPtr> live_;                // under mu_
  std::vector<muxPtr> closeTook_;           // under mu_: what Close() closes
  std::map<mux*, carrierStatePtr> states_;  // under mu_
  mutable std::atomic<std::uint64_t> next_{0};
  // When a flow last opened (PoolClock ticks); 0 before the first.
  std::atomic<std::int64_t> openedAt_{0};
  // The slot kept for flows that open alone; -1 when none.
  std::atomic<int> quietSlot_{-1};
  // When a health pass last saw a small flow end (PoolClock ticks); 0: never.
  std::atomic<std::int64_t> smallEndedAt_{0};
  // Opens under way, and when the last one ended (PoolClock ticks).
  std::atomic<int> opening_{0};
  std::atomic<std::int64_t> openEndedAt_{0};
  // The idle watch's last ping (the health watch's own).
  PoolClock::time_point lastIdlePing_{};
  // Each slot's bulk flows at the last health pass and the flows placed
  // there since; under mu_.
  std::map<int, std::size_t> slotBulk_, placedSince_;
  // The last flow placed opened alone on the quiet connection; under mu_.
  bool aloneOnQuiet_ = false;

  mutable std::mutex failMu_;
  Error failure_;  // under failMu_
  std::once_flag doneOnce_;
  std::atomic<bool> terminal_{false}, empty_{true}, closing_{false};
  std::unique_ptr<std::atomic<bool>[]> slotUp_;
  const int slots_;
  std::atomic<std::int64_t> degradedAt_{0};  // ns of the pool clock; 0: not degraded
  mutable std::mutex lossMu_;
  std::string lastLoss_;                     // under lossMu_
  Error lastLossError_;                      // under lossMu_
  CarrierOutages outages_;                   // under lossMu_
  PoolClock::time_point lossJournaledAt_{};  // under lossMu_
  int lossesUnjournaled_ = 0;                // under lossMu_
  stallStats stall_;
  std::atomic<int> supervisors_{0};

  mutable std::mutex flowMu_;
  std::map<const rehomingConn*, std::weak_ptr<rehomingConn>> flows_;  // under flowMu_
  bool flowsEnded_ = false;                                           // under flowMu_
  std::atomic<int> rehoming_{0};

  mutable std::mutex parkMu_;
  bool parkOn_ = false, parkAll_ = false;  // under parkMu_
  Context parkWake_;                       // under parkMu_
  CancelFunc raiseParkWake_;               // under parkMu_
  std::atomic<bool> parkAny_{false};
  std::unique_ptr<std::atomic<bool>[]> drain_, parkClose_, parked_;
  mutable std::mutex saverMu_;
  std::shared_ptr<batterySaver> saver_;  // under saverMu_

  // Tasks the pool runs on threads of their own; the destructor waits for
  // all of them.
  taskGroup tasks_;
};

}  // namespace orvix::tunnel
