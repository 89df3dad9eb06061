#pragma once

// The tunnel engine: one adapter with its session, the outbound packet pump
// (adapter → tunnel, up to 64 packets per batch), the adapter writer (tunnel
// → adapter) and the supervisor task. A multi-queue adapter has a session and
// a pump per queue, each pump handing its batches to the tunnel as its
// queue's; the writer goes through the first queue's session, which sends
// each packet out through its flow's queue. The adapter, session, writer and pump
// are made before the tunnel; a stop releases them in reverse: the tunnel
// stops before the adapter closes, the pump ends before its session, and the
// device key seed is cleared last.
//
// A pump that fails leaves the engine running but not connected (State 1)
// with the failure as its last error; the supervisor opens a new session and
// pump on the same adapter after the restart back-off.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/adapter_writer.h"
#include "core/engine/engine.h"
#include "core/engine/packet_pump.h"
#include "core/journal/journal.h"
#include "core/lifecycle/restart_attempt.h"
#include "core/tunnel/start_operation.h"
#include "core/winpolicy/renewal.h"
#include "platform/tun/tun.h"

namespace orvix::engine {

inline constexpr std::size_t kOutboundBatch = 64;
inline constexpr const char* kDefaultAdapterName = "TolvanVPN ORVIX";

// What an engine is made of; the product's parts or a test's.
struct EngineDeps {
  using TunnelStart = std::function<Result<std::shared_ptr<tunnel::Tunnel>>(
      tunnel::StartOperation& operation, const std::string& envelope,
      const std::vector<std::uint8_t>& seed, const std::string& roots, tunnel::PacketWriter& writer,
      tunnel::SocketProtector* protector)>;

  // Creates the adapter by name; on failure fills the error text.
  std::function<std::unique_ptr<tolvan::tun::Adapter>(const std::string& name,
                                                      tolvan::tun::TunResult& error)>
      createAdapter;
  TunnelStart startTunnel;
  // The carrier socket protector for the adapter of this index; may be none.
  std::function<std::shared_ptr<tunnel::SocketProtector>(std::uint64_t luid)> makeProtector;
  Journal* journal = &Journal::Process();
  // The data home under which the policy folder is made; empty skips it.
  std::function<std::string()> policyHome;
  // How often the supervisor looks; three times less often while the
  // tunnel carries and nothing is amiss (the state it reports stays live).
  std::chrono::milliseconds superviseEvery = std::chrono::seconds(1);
};

// Linux TUN adapters, the tunnel start of the start operation.
EngineDeps ProductDeps();

// The queues of the product's adapter: ORVIX_ADAPTER_QUEUES when it holds a
// number from 1 to tolvan::tun::kMaxQueues (for measurements), else the
// default for this machine's processors.
std::size_t adapterQueues();

class AdapterEngine : public Engine, public std::enable_shared_from_this<AdapterEngine> {
 public:
  using Clock = std::chrono::steady_clock;

  // One queue's session with the eventfd that wakes its pump's wait.
  struct QueueReader {
    std::unique_ptr<tolvan::tun::Session> session;
    int pumpStop = -1;
  };
  struct Parts {
    std::unique_ptr<tolvan::tun::Adapter> adapter;
    std::vector<QueueReader> readers;  // one per queue, the first at least
    engine::Settings settings;
    std::string envelope, roots, features;
    winpolicy::Profile facts;
    std::vector<std::uint8_t> seed;
    bool forceV1 = false;
  };

  AdapterEngine(Parts parts, EngineDeps deps);
  ~AdapterEngine() override;

  void Stop() override;
  int State() const override;
  engine::Settings Settings() const override { return settings_; }
  Error LastError() const override;
  std::string QualityMetrics() const override;
  Error Renew(const std::string& envelope, const std::string& roots) override;
  void SetFeatures(const std::string& features, bool forceV1) override;
  Result<std::string> SetAppRoutes(const std::string& routes) override;
  std::string AppRoutesStatus() const override;

  void SetRestartBinder(std::shared_ptr<RestartBinder> binder) override;
  void setErr(Error error);
  std::shared_ptr<tunnel::Tunnel> currentTunnel() const;
  tunnel::PacketWriter& writer() { return writer_; }
  tunnel::SocketProtector* protector() const { return protector_.get(); }

  // Start steps 10 to 12: the tunnel, the pump and the supervisor.
  Error run(tunnel::StartOperation& operation);
  // One supervisor tick.
  void superviseOnce(Clock::time_point now);
  // Releases the writer, the pump with its session, and the adapter.
  void teardown();

 private:
  std::shared_ptr<PacketPump> makePump(std::shared_ptr<tolvan::tun::Session> session, int pumpStop,
                                       std::size_t queue);
  void pumpOutbound(const std::atomic<bool>& stop, tolvan::tun::Session& session, int pumpStop,
                    std::size_t queue);
  void flush(tolvan::tun::PacketBatch& batch, std::size_t queue);
  void pumpFailed(Error error);
  // Records an exception that ended a pump run or a supervisor tick.
  enum class Task { Pump, Supervisor };
  void taskThrew(Task task, const char* what) noexcept;
  Error restartPump();
  void supervise();
  void supervisePump(Clock::time_point now);
  // Restarts a dead tunnel, or one without a carrier for a minute, after
  // the back-off; `now` is the tick's time throughout.
  void superviseTunnel(Clock::time_point now);
  void restartTunnel(std::shared_ptr<tunnel::Tunnel> former, Clock::time_point now);
  // What the next restart starts with; the seed is a copy to clear after use.
  struct startInputs {
    std::string envelope, roots, features;
    bool forceV1 = false;
    std::vector<std::uint8_t> seed;
  };
  startInputs nextStart() const;
  // Installs the held app routes in a new tunnel; a refusal is journalled.
  void applyAppRoutes(tunnel::Tunnel& tunnel, const std::string& routes);
  // The carrier summary, at most once a minute.
  void journalPool(tunnel::Tunnel& tunnel, Clock::time_point now);
  // Journals the tunnel's health when it changes between carrying flows,
  // degraded and down.
  void journalHealth(const tunnel::Tunnel& tunnel);

  EngineDeps deps_;
  const engine::Settings settings_;

  mutable std::mutex mu_;
  bool stopped_ = false;  // `done`, under mu_
  std::condition_variable doneSignal_;
  std::unique_ptr<tolvan::tun::Adapter> adapter_;
  std::vector<std::shared_ptr<PacketPump>> pumps_;  // by queue
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  std::uint64_t tunnelNumber_ = 0;  // counts the tunnels installed, under mu_
  std::shared_ptr<lifecycle::RestartAttempt> restart_;
  std::shared_ptr<RestartBinder> binder_;
  Error lastErr_;
  std::string envelope_, roots_, features_, appRoutes_;
  winpolicy::Profile facts_;
  std::vector<std::uint8_t> seed_;
  bool forceV1_ = false;
  int attempt_ = 0;
  Clock::time_point retryAt_{}, upSince_{}, downSince_{}, poolAt_{};
  std::string healthJournaled_;  // "", "down" or "degraded", under mu_
  // The carrier outages of tunnel number `outagesTunnel_` already seen,
  // under mu_.
  std::uint64_t outagesSeen_ = 0, outagesTunnel_ = 0;
  bool pumpDown_ = false;  // the pump ended with an error
  bool settled_ = false;   // the last look found the tunnel carrying, well
  int pumpAttempts_ = 0;   // pump restarts since it last stayed up
  Clock::time_point pumpRetryAt_{}, pumpUpSince_{};

  adapterWriter writer_;
  std::shared_ptr<tunnel::SocketProtector> protector_;
  std::atomic<bool> connected_{false};
  std::thread supervisor_;
  std::once_flag stopOnce_;
};

// A session and a pump stop event for every queue of `adapter`; on failure
// the error, with nothing left open.
Result<std::vector<AdapterEngine::QueueReader>> openQueueReaders(tolvan::tun::Adapter& adapter);

// The engine start with the given parts (StartWithFeatures uses ProductDeps).
Result<std::shared_ptr<AdapterEngine>> startEngine(
    tunnel::StartOperation& operation, const std::string& envelope, const std::string& seedB64,
    const std::string& roots, const std::string& adapterName, const std::string& features,
    bool forceV1, const EngineDeps& deps);

}  // namespace orvix::engine
