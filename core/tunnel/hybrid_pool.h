#pragma once

// Hybrid mode: a v1 pool (u1) and a v2 pool (u2) side by side. A TCP flow
// the classifier calls bulk prefers the engine where it is expected to move
// fastest (placeBulk), all others u2 (in u1-only mode every flow prefers u1
// and u2 starts only after u1 failed or was lost once); a flow goes to the
// other engine when its own is unavailable or refuses in a way that allows
// a retry. Lost engines are restarted with a back-off; the pool ends on a
// terminal refusal, when no engine ever came up, when no engine stays up
// through a grace period and both are down at its end, or when closed.
//
//   auto pool = hybridPool::New(ctx, {startV1, startV2}, hybridClassifierWith(guard), modeHybrid);
//
// Every member may be called from any thread; the destructor closes the
// pool and waits for its tasks.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context/context.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/hybrid_classifier.h"
#include "core/tunnel/hybrid_conn.h"
#include "core/tunnel/hybrid_slow_path.h"
#include "core/tunnel/routed_dialer.h"
#include "core/tunnel/task_group.h"
#include "core/tunnel/tunnel_carrier.h"

namespace orvix::tunnel {

inline constexpr int hybridU1 = 0;
inline constexpr int hybridU2 = 1;
inline constexpr int modeHybrid = 0;
inline constexpr int modeU1Only = 1;
inline constexpr std::chrono::seconds hybridStableAfter{15};
inline constexpr std::chrono::seconds hybridDownGrace{20};
inline constexpr std::chrono::seconds hintWarmup{4};
// Whether hybrid mode guards the v1 sessions' windows (the default setting).
inline constexpr bool kHybridQueueGuard = true;

class policySession;

using hybridStart = std::function<Result<tunnelCarrierPtr>(const Context&)>;

struct hybridOptions {
  std::chrono::nanoseconds stableAfter = hybridStableAfter;
  std::chrono::nanoseconds downGrace = hybridDownGrace;
  // Runs `fn` after `d` unless the pool has ended; tests fire the timers
  // themselves.
  std::function<void(std::chrono::nanoseconds d, std::function<void()> fn)> after;
  std::function<HybridClock::time_point()> now;
  // Runs once the pool and its tasks have ended: what its engines' flows
  // run on may end from then on.
  std::function<void()> released;
};

// Whether flows can go to `carrier` now.
bool hybridAvailable(const tunnelCarrierPtr& carrier);

inline constexpr double placeBulkRatio = 2;

// One engine as a new bulk flow sees it.
struct bulkLoad {
  bool available = false;
  int carriers = 0;
  int flows = 0;       // its open bulk flows
  double perFlow = 0;  // bytes per second per bulk flow; 0: not measured
};
// The engine for a new bulk flow: the one that keeps v1's part of the open
// bulk flows nearest `split` (bulkSplit's share, learned from groups on
// both engines). Before any group taught one, by measured rates when one is
// at least twice the other (each of an engine's flows keeps its rate while
// they are no more than its carriers, beyond that they share them), else by
// v1's part of all carriers. v1 on ties, and whenever one engine is
// unavailable; `whole` (bulkSplit's) while both are.
int placeBulk(const std::array<bulkLoad, 2>& engines, double split = 0, int whole = -1);

class hybridPool final : public tunnelCarrier,
                         public RoutedDialer,
                         public HintedDialer,
                         public parkable,
                         public std::enable_shared_from_this<hybridPool> {
 public:
  // Returns once the first engine is up, or why none came up.
  static Result<std::shared_ptr<hybridPool>> New(const Context& parent,
                                                 std::array<hybridStart, 2> starts,
                                                 hybridClassifierPtr classify, int mode,
                                                 hybridOptions options = {});
  ~hybridPool() override;

  void learn(std::shared_ptr<policySession> session);

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;
  Result<ConnPtr> DialRoutedIP(const Context& ctx, std::string_view network,
                               std::string_view address, std::string_view host) override;
  bool CanDialICMP() const override { return true; }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override;
  Result<ConnPtr> DialRoutedICMP(const Context& ctx, std::string_view address,
                                 std::string_view host) override;
  Result<ConnPtr> DialHinted(const Context& ctx, std::string_view network, std::string_view address,
                             std::string_view domain, std::string_view hint) override;

  bool CanReconnect() const override;
  Error Close() override;
  Context Done() const override { return doneCtx_; }
  Error Err() const override;
  int Count() const override;
  std::string Status() const override;
  std::string Protocol() const override { return "ORVIX/1+2"; }
  // Status, the start mode, the bytes each side received and the policy's
  // fields.
  std::string StatusLine() const override;
  std::vector<std::string> SessionStats() const override;
  std::optional<std::string> PoolHealth() const override;
  std::optional<std::string> Orvix2Stats() const override;
  std::shared_ptr<pool> v1Pool() const override;
  // Over both engines, and the engines they replaced.
  std::optional<nodeHeard> Heard() const override;

  void SetParked(bool on) override;
  void attachSaver(std::shared_ptr<batterySaver> saver) override;

  std::array<tunnelCarrierPtr, 2> snapshot() const;
  const std::shared_ptr<hybridSlowPath>& path() const { return path_; }
  const std::shared_ptr<hybridCounters>& counters() const { return counters_; }
  std::uint64_t opens(int engine) const { return opens_[engine].load(); }
  bool u1Dormant() const { return u1Dormant_.load(); }
  // The journal fields of the classifier, when it offers them.
  std::string JournalFields() const;

 private:
  hybridPool(const Context& parent, hybridClassifierPtr classify, int mode, hybridOptions options);
  using engineDial = std::function<Result<ConnPtr>(tunnelCarrier& engine)>;
  Result<ConnPtr> open(const Context& ctx, int preferred, const engineDial& dial, int* used);
  Result<ConnPtr> dial(const Context& ctx, std::string_view network, std::string_view address,
                       std::string_view host);
  void start(int index, hybridStart op);
  void finish(const Error& error, bool terminal);
  Error startupFailure(const Context& parent, const Error& fallback);
  void engineUp(int index);    // under mu_
  void engineDown(int index);  // under mu_
  void checkDown();
  // The engine for a new bulk flow (placeBulk).
  int bulkEngine() const;
  void wakeU2();
  void applyPark();
  void parkEngine(const tunnelCarrierPtr& engine);
  void engineLostWhileParked(int index);
  void spawn(std::function<void()> task);
  HybridClock::time_point now() const { return options_.now(); }
  std::shared_ptr<batterySaver> saver() const;

  hybridOptions options_;
  Context ctx_;
  CancelFunc cancel_;
  Context doneCtx_, readyCtx_, u2wake_;
  CancelFunc raiseDone_, raiseReady_, raiseU2wake_;
  const hybridClassifierPtr classify_;
  const int mode_;

  mutable std::mutex mu_;
  std::array<tunnelCarrierPtr, 2> engines_;  // under mu_
  mutable heardMemory heard_;
  // The engines the pool's end closed, kept until its destructor: flows of
  // theirs may outlive that end until their owner drops them.
  std::array<tunnelCarrierPtr, 2> closed_;   // under mu_
  std::array<bool, 2> pending_{true, true};  // under mu_
  bool started_ = false;                     // under mu_
  Error failure_;                            // under mu_
  bool terminal_ = false;                    // under mu_
  std::array<std::uint64_t, 2> gen_{};       // under mu_
  std::array<bool, 2> stable_{};             // under mu_
  HybridClock::time_point downSince_{};      // under mu_
  std::once_flag finishOnce_;

  std::atomic<std::uint64_t> opens_[2] = {0, 0};
  const std::shared_ptr<hybridCounters> counters_ = std::make_shared<hybridCounters>();
  const std::shared_ptr<hybridSlowPath> path_ = std::make_shared<hybridSlowPath>();
  mutable std::mutex sessionMu_;
  std::shared_ptr<policySession> session_;  // under sessionMu_
  std::shared_ptr<batterySaver> saver_;     // under sessionMu_
  std::atomic<bool> parked_{false}, u1Dormant_{false};

  taskGroup tasks_;
};

}  // namespace orvix::tunnel
