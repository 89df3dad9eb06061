#pragma once

// The tunnel's carrier on protocol v2: one v2 client, rebuilt when its
// session ends, its flows as blocking connections for the tunnel's flow
// threads. And the start race: v2 with a 3 s head start, then v1 beside it,
// the first ready wins; a node on which v2 failed runs v1 only for 30 min
// while a probe a minute later finds out whether v2 works there again.
//
//   auto won = startOrvix2Race(ctx, plan, profile, startV1);

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/protocol/orvix2/carrier_thread.h"
#include "core/protocol/orvix2/client.h"
#include "core/protocol/profile.h"
#include "core/protocol/queue_guard.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/carrier_plan.h"
#include "core/tunnel/connect_stages.h"
#include "core/tunnel/routed_dialer.h"
#include "core/tunnel/tunnel_carrier.h"

namespace orvix::tunnel {

inline constexpr std::chrono::seconds orvix2StartBudget{12};
inline constexpr std::chrono::seconds orvix2Head{3};
inline constexpr std::chrono::minutes orvix2Memory{30};
inline constexpr std::chrono::seconds orvix2Probe{60};
inline constexpr std::chrono::seconds orvix2ProbeDeadline{20};
inline constexpr std::chrono::seconds orvix2RebuildDeadline{45};
inline constexpr int orvix2Carriers = 8;
// The session's receive budget the pool proposes, the most the protocol
// allows. Each flow is held to a fair share of it, and with the 8 MiB
// default eight busy flows got under 1 MiB each: less than a carrier's round
// trip under load carries, so eight downloads waited for credit. With 32 MiB
// eight uploads over a 40 ms path at 1 % loss still waited for it a third
// of their time: a share of 4 MiB is little more than sshd's 2 MiB channel
// window and the carrier's queue hold, and a loss stalls its return. A flow
// whose reader stops still holds no more than its share, so this bounds
// what a session buffers unread.
inline constexpr uint32_t orvix2ConnectionWindow = 64 << 20;
// The window of one stream the pool proposes. One bulk flow holds its whole
// window between the flow's reader and the node's target (the carrier's
// queue, the SSH connection's buffers, the node): under load that path
// holds more than the 4 MiB default, and one upload waited for
// acknowledgements most of its time.
inline constexpr uint32_t orvix2StreamWindow = 16 << 20;

// The limits the pool proposes: the v2 defaults with the larger windows
// above and the profile's routing revision (its low 32 bits).
orvix2::Limits orvix2Limits(const protocol::Profile& profile);

class orvix2Pool : public tunnelCarrier,
                   public RoutedDialer,
                   public parkable,
                   public std::enable_shared_from_this<orvix2Pool> {
 public:
  // Dials the first client within 12 s; no pool when that fails.
  static Result<std::shared_ptr<orvix2Pool>> New(const Context& parent, orvix2::ClientConfig cfg);
  ~orvix2Pool() override;

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;
  bool CanDialICMP() const override { return true; }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override;
  // Flows that carry the name they were meant for, so that the node routes
  // them by the plan's domain rules.
  Result<ConnPtr> DialRoutedIP(const Context& ctx, std::string_view network,
                               std::string_view address, std::string_view domain) override;
  Result<ConnPtr> DialRoutedICMP(const Context& ctx, std::string_view address,
                                 std::string_view domain) override;
  bool CanReconnect() const override { return !term_.load(); }
  Error Close() override;
  Context Done() const override { return done_; }
  Error Err() const override;
  int Count() const override;
  // The client's summary, the rebuilt sessions, families down, the last
  // carrier error while slots are empty, and " family=" with the family
  // health ("v4" on a single-stack node).
  std::string Status() const override;
  std::string Protocol() const override { return "ORVIX/2"; }
  // The current session's last violation, else the one that ended an
  // earlier session.
  std::string PeerFault() const override;
  std::optional<std::string> Orvix2Stats() const override;
  // Over the current session and the ones it replaced.
  std::optional<nodeHeard> Heard() const override;

  void SetParked(bool on) override;
  void attachSaver(std::shared_ptr<batterySaver> saver) override;
  // The lowest recent queueing delay and minimum round trip over the
  // current session's usable carriers: the v1 queue guard's delay source.
  protocol::QueueGuard::Delay accessQueueDelay() const;
  int64_t sessionsRebuilt() const { return lost_.load(); }
  orvix2::ClientPtr client() const;

 private:
  orvix2Pool(Context ctx, CancelFunc cancel, orvix2::ClientConfig cfg,
             std::shared_ptr<orvix2::carrierThread> loop);
  Result<ConnPtr> dialEndpoint(const Context& ctx, std::string network, protocol::Endpoint ep);
  void supervise();
  void finish(const Error& err);

  Context ctx_;
  CancelFunc cancel_;
  const orvix2::ClientConfig cfg_;
  // The thread the client's session and carriers run on.
  std::shared_ptr<orvix2::carrierThread> loop_;
  mutable std::mutex mu_;
  orvix2::ClientPtr client_;
  Context done_;
  CancelFunc closeDone_;
  mutable std::mutex errMu_;
  Error err_;
  Error fault_;  // under errMu_
  std::atomic<bool> term_{false};
  std::atomic<int64_t> lost_{0};
  std::atomic<bool> parked_{false};
  mutable heardMemory heard_;
  std::mutex saverMu_;
  std::shared_ptr<batterySaver> saver_;  // under saverMu_
};

// The client configuration of a pool for `plan` and `profile`.
orvix2::ClientConfig orvix2PoolConfig(const carrierPlan& plan, const protocol::Profile& profile);

// What the race runs; tests give their own.
struct raceDeps {
  std::function<Result<tunnelCarrierPtr>(const Context&)> startV2;
  std::function<Result<tunnelCarrierPtr>(const Context&)> probeV2;  // the 1-carrier probe
  std::chrono::milliseconds head = orvix2Head;
  // Waits `d` unless `ctx` ends first; false when it ended.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  connectStagesPtr stages;
};

// Which protocol carries the tunnel: the v2 pool, or the v1 pool that
// `startV1` makes.
Result<tunnelCarrierPtr> raceOrvix2(
    const Context& ctx, const std::string& key,
    const std::function<Result<tunnelCarrierPtr>(const Context&)>& startV1, raceDeps deps);

// The tunnel start's race for a node's carrier plan: the v2 pool against
// `startV1`, with the 1-carrier probe after a failure.
Result<tunnelCarrierPtr> startOrvix2Race(
    const Context& ctx, std::shared_ptr<const carrierPlan> plan, const protocol::Profile& profile,
    std::function<Result<tunnelCarrierPtr>(const Context&)> startV1);

bool orvix2FailedRecently(const std::string& key, std::chrono::steady_clock::time_point now);
namespace testing {
void forgetOrvix2Failures();
}

// The pipelined-login hook of v2 carriers; installed once per process.
void installOrvix2PipelinedHook();

}  // namespace orvix::tunnel
