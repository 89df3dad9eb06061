#pragma once

// The client of protocol v2: one session kept over several carrier slots.
// Dial races at most two first dials (the second 3 s after the first, or at
// once when the first fails plainly), joins the carriers that connected
// meanwhile to their slots and supervises every slot for the session's
// life: redials with back-off, refreshes by age, replaces stalled carriers,
// parks all but slot 0 and fails the session once no carrier was left for
// the grace. When the session reports its carriers silent, a racer dials
// the node until the path is back and then fires the standby carriers.
//
// Everything runs on the executor Dial is called on, a strand or a
// one-thread context; SetParked, Close, Stats and LastDialError may be
// called from any thread.
//
//   ClientConfig cfg;  cfg.Families = dialer;  cfg.Session.Logf = journal;
//   auto c = co_await Dial(ctx, cfg);
//   auto flow = co_await c.value()->s->DialContext(ctx, "tcp", "10.0.0.1:80");

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/carrier.h"
#include "core/protocol/orvix2/family_dialer.h"
#include "core/protocol/orvix2/handshake_records.h"
#include "core/protocol/orvix2/session.h"
#include "core/protocol/orvix2/stats.h"
#include "core/protocol/signal.h"

namespace orvix::orvix2 {

// "orvix2: every carrier is down".
extern const Error ErrAllCarriersDown;
// "orvix2: no carrier dialer".
extern const Error ErrNoCarrierDialer;

inline constexpr nanos firstHead = 3 * kSecond;
inline constexpr nanos startLimit = 6 * kSecond;
inline constexpr nanos joinLimit = 30 * kSecond;
inline constexpr nanos redialFirst = 500 * kMilli;
inline constexpr nanos redialMax = 8 * kSecond;
inline constexpr nanos watchEvery = 500 * kMilli;
inline constexpr nanos refreshSpread = 35 * kSecond;
inline constexpr nanos probeFamiliesEvery = 5 * kSecond;
inline constexpr uint32_t probeSeq = 65536;
inline constexpr uint32_t standbySeqFirst = 131072;

// One dialled carrier: the stream and its name, or the error.
struct carrierDial {
  protocol::CarrierPtr rwc;
  std::string name;
  Error err;
};
using CarrierDialer = std::function<asio::awaitable<carrierDial>(Context ctx, int slot)>;

// The client's time: its waits and its random jitter. Tests drive it by
// hand; the steady clock and real timers when a member is empty.
struct clientClock {
  std::function<nanos()> now;
  // Waits `d`; false when `stop` fired first.
  std::function<asio::awaitable<bool>(std::shared_ptr<protocol::Signal> stop, nanos d)> sleep;
  // Uniform in [0, 1].
  std::function<double()> random;
};

// One plain TCP connection attempt to the node, for the path-back racer.
using RacerDial = std::function<asio::awaitable<Result<protocol::tcp::socket>>(Context ctx)>;

// The path-back racer: connection attempts at a steady cadence until one
// reaches the node, which proves the path is back. At most MaxInFlight stay
// open (a new one cancels the oldest) and at most Budget are made.
struct Racer {
  RacerDial Dial;
  nanos Cadence = 0;    // 250 ms
  int MaxInFlight = 0;  // 2
  int Budget = 0;       // 120
  // After SlowAfter of the run the cadence becomes Slow (when Slow > 0).
  nanos SlowAfter = 0;
  nanos Slow = 0;
  clientClock Time;
  struct outcome {
    std::optional<protocol::tcp::socket> conn;
    int attempts = 0;
    Error err;
  };
  // The first connection; or the last attempt's error once the budget is
  // spent, or the context's once it ended. Later connections are closed.
  asio::awaitable<outcome> Run(Context ctx);
};

struct ClientConfig {
  int Carriers = 0;
  ::orvix::orvix2::Limits Limits;
  Config Session;
  CarrierDialer Dial;
  nanos StallReplace = 0;
  nanos CarrierRefresh = 0;
  nanos AllDownGrace = 0;
  nanos Stagger = 0;
  std::shared_ptr<FamilyDialer> Families;
  bool Standby = false;
  // The path-back racer's dial; derived from Families when empty.
  RacerDial Racer;
  nanos RacerCadence = 0;
  std::function<void()> OnParkLifted;
  clientClock Time;
};

// The hello a client sends on a carrier.
hello helloRole(const ClientConfig& cfg, const std::array<uint8_t, 16>& id, uint32_t seq, bool join,
                const std::string& role);
// A refusal (codes 4, 5 and 6) that ends every further dial.
bool terminal(const Error& err);
// Tells the carrier's transport that the carrier stalled, when it can.
void markRWCStalled(const protocol::CarrierPtr& rwc);
// Whether a failure says the carrier's path does not get through: a
// time-out or the byte stream failing. The node's answers (refusals,
// session errors, no free slot, its end of the channel, a malformed
// record) prove the path works and mark nothing.
bool pathFailure(const Error& err);
// The limits the node's settings grant, with the caller's routing revision.
Limits limitsOf(const settings& s, uint32_t routingRevision);

class Client;
using ClientPtr = std::shared_ptr<Client>;

asio::awaitable<Result<ClientPtr>> Dial(Context ctx, ClientConfig cfg);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The logical session; every flow is opened on it.
  const SessionPtr s;
  const ClientConfig cfg;

  Client(SessionPtr s, ClientConfig cfg, Context ctx, CancelFunc cancel);
  ~Client();

  void SetParked(bool parked);
  asio::awaitable<void> Close();
  Error LastDialError();
  ::orvix::orvix2::Stats Stats();
  // 1 while parked, else Carriers.
  int Target();
  std::string Summary();
  bool isParked();
  uint64_t parks() const { return parks_.load(); }

  // Under mu: the carrier slot `slot` holds, for tests and the pool.
  carrierPtr slot(int slot);

  // A carrier dialled during the first dial, waiting for its slot.
  struct preSlot;

 private:
  friend asio::awaitable<Result<ClientPtr>> dialFirst(Context ctx, int slot,
                                                      std::shared_ptr<const ClientConfig> cfg);
  // A queue of capacity 1 of wake-ups: a burst collapses into one.
  struct signalQueue {
    std::mutex mu;
    bool pending = false;
    std::shared_ptr<protocol::Signal> sig;
    void put();
    bool take(const asio::any_io_executor& ex);
    std::shared_ptr<protocol::Signal> current();
  };

  nanos now() const { return cfg.Time.now(); }
  bool over() const { return ended_->fired() || s->Done().fired(); }
  asio::awaitable<bool> sleep(nanos d);  // false at the session's end
  void log(const std::string& line) const;
  void start(int firstSlot, std::vector<std::shared_ptr<preSlot>> pre);

  asio::awaitable<carrierPtr> joinRole(int slot, uint32_t seq, std::string role);
  asio::awaitable<carrierPtr> joinConn(int slot, uint32_t seq, std::string role,
                                       protocol::CarrierPtr rwc, std::string name);
  void dialFailed(const std::string& name, const Error& err);
  void noteDialError(const Error& err);
  void putSlot(int slot, const carrierPtr& c);
  void clearSlot(int slot, const carrierPtr& c);
  int slotOf(const carrierPtr& c);
  void liftPark(const std::string& reason);
  // The racer: started when the session reports silence, stopped when it
  // hears again; one run at a time.
  RacerDial racerDial();
  void startRacer();
  void stopRacer();
  static asio::awaitable<void> runRacer(ClientPtr self, RacerDial dial, Context ctx, uint64_t run);
  void parkedPathBack();
  bool parkedAwaitsProof();
  asio::awaitable<bool> waitUnparked(int slot, signalQueue& rebind);
  void Rebind();

  asio::awaitable<void> supervise(int slot, std::shared_ptr<preSlot> pre);
  // Asks the slot again for a replacement of `c` after `wait`, while `c`
  // still holds it and is still stalled.
  static asio::awaitable<void> retryReplace(ClientPtr self, int slot, carrierPtr c, nanos wait);
  asio::awaitable<void> watch();
  asio::awaitable<void> probeFamilies();
  asio::awaitable<void> superviseStandby();
  // One pass of the watch at `now`; false once it failed the session.
  // Between passes it sleeps until the session tells of a stall or a loss
  // while every carrier is well (watchQuiet_).
  bool watchPass(nanos now);
  signalQueue watchKick_;
  bool watchQuiet_ = false;

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<protocol::Signal> ended_;  // the session's end
  std::mutex mu_;
  std::vector<carrierPtr> slots_;
  Error dialErr_;
  bool parked_ = false;
  std::shared_ptr<protocol::Signal> parkWake_;
  std::vector<std::unique_ptr<signalQueue>> rebind_, parkSig_;
  signalQueue sbRebind_, sbPark_;
  nanos downAt_ = 0, blackoutAt_ = 0;
  bool blackoutRebound_ = false;
  // Stalled carriers whose slots were asked for a replacement; on the watch.
  std::set<uint32_t> replacing_;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> parks_{0};
  std::mutex racerMu_;
  CancelFunc racerCancel_;
  uint64_t racerRun_ = 0;
  bool hasRacer_ = false;
  std::atomic<bool> racerSpent_{false}, liftedOnProof_{false};
};

}  // namespace orvix::orvix2
