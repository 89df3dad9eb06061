#pragma once

// VpnBridge: the service's one object for everything that changes the
// machine's networking. It owns the engine channel "com.tolvanvpn.vpn", the
// state the engines share, the network changes to undo and the worker
// threads that run long operations; the core driver works on the same
// object. Handlers run on the platform thread and never block: anything that
// may wait runs on a worker, which sends the reply itself (the messenger
// posts it back to the caller's thread).
//
// The bridge is always held by a shared pointer: every worker holds one, so
// a worker that the shutdown had to abandon still finds the bridge alive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"
#include "platform/filter/filter.h"
#include "platform/netcfg/netcfg.h"
#include "platform/svc/process.h"
#include "platform/svc/service_manager.h"
#include "service/engines/engine_heard.h"
#include "service/engines/native_routes.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/worker_pool.h"
#include "service/install/installer_launch.h"
#include "service/netctl/interface_dns.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

enum ConnectionState : int32_t {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kDisconnecting = 3,
};
// "connecting", "connected", "disconnecting", else "disconnected".
const char* StateWord(ConnectionState state);

struct EngineMethod;
class HysteriaLibrary;

class VpnBridge : public std::enable_shared_from_this<VpnBridge> {
  struct Token {};

 public:
  static constexpr const char* kVpnChannel = channels::engine_calls::kChannel;
  static constexpr size_t kWorkerThreads = 8;
  // A call refused because the caller, or everyone, has enough calls waiting.
  static constexpr const char* kBusyCode = "BUSY";
  static constexpr const char* kBusyMessage =
      "The VPN service is busy with earlier calls; try again when they are answered";
  // How long an install recorded as running counts as running before its
  // helper holds the install lock.
  static constexpr std::chrono::seconds kInstallLaunchGrace{60};

  using Reply = std::unique_ptr<channels::MethodResult>;
  // Sends its own reply through the result it is given.
  using Work = std::function<void(channels::MethodResult& reply)>;
  // Runs instead of the work when the worker is refused or cannot start.
  using Refused = std::function<void()>;

  // Where the bridge reaches the system. Empty members take the system's.
  struct Options {
    std::shared_ptr<netcfg::NetConfig> net;
    // Where the process engines' DNS confinement filters go.
    std::shared_ptr<filter::Engine> filters;
    // Where the primary-adapter DNS override is recorded across runs.
    std::shared_ptr<OverrideRecord> dnsRecord;
    // The folder of the outside engines and of vpn_bridge.log.
    std::filesystem::path vpnDir;
    // The machine-wide data folder that holds the protected configurations.
    std::filesystem::path programDataDir;
    // Where older versions left an unprotected WireGuard configuration.
    std::filesystem::path legacyConfigDir;
    // The tunnel services; none: child processes recorded under
    // `serviceRecords`, in a folder of each named network namespace's own, as
    // the DNS records are: a bridge must never stop an engine that a bridge in
    // another namespace started (a service side by side with another one).
    std::shared_ptr<svc::ServiceManager> services;
    std::filesystem::path serviceRecords = "/run/tolvanvpn/services";
    // A folder of the service's own (0700) for the engines' control sockets.
    std::filesystem::path engineRuntimeDir = "/run/tolvanvpn/engines";
    TunnelServiceWaits serviceWaits;
    // Engine programs installed by the system, used when the vpn folder has none.
    std::filesystem::path systemOpenVpn = "/usr/sbin/openvpn";
    std::filesystem::path systemWireGuard = kSystemWireGuardProgram;
    // The WireGuard-family adapters. Their engines' configuration sockets are
    // named by adapter in one folder for every namespace, so tests that run
    // side by side give each bridge names of its own.
    std::string wireguardAdapter = kWireGuardTunnel;
    std::string awgAdapter = kAwgTunnel;
    // Read by "getMachineGuid".
    std::filesystem::path machineIdFile;
    // Whose call starts a worker (the user its queue bounds count against,
    // the window whose going drops it); none: everyone's is one.
    std::function<WorkerPool::Origin()> workOrigin;
    // Whether the service holds the network administration right; empty: capget.
    std::function<bool()> holdsNetAdmin;
    // How long the shutdown waits for running workers (and for the bridge
    // mutex they may hold) before it abandons them.
    std::chrono::milliseconds shutdownWait{15000};
    // Set by the service, whose callers are other users: "launchInstaller"
    // then runs only the installer of a signed release newer than this
    // program, proven under the release key of the deployment file beside
    // it, and opens the file with the caller's rights.
    struct SignedReleases {
      std::filesystem::path programDir;  // data/deployment.json lies in it
      std::string runningVersion;
      std::function<std::optional<InstallerCaller>()> caller;
    };
    std::optional<SignedReleases> signedReleases;
    // The command that installs a release that is a Debian package (the
    // package, the status file to record the outcome in, who asked); none:
    // the install helper (package_install.h) over apt-get.
    std::function<std::vector<std::string>(const std::filesystem::path& package,
                                           const std::filesystem::path& statusFile, uid_t asker)>
        packageInstall;
  };

  // Builds the bridge and runs the start-up clean-up.
  static std::shared_ptr<VpnBridge> Create(Options options);
  VpnBridge(Token, Options options);
  ~VpnBridge();
  VpnBridge(const VpnBridge&) = delete;
  VpnBridge& operator=(const VpnBridge&) = delete;

  // Installs HandleVpnCall as the handler of kVpnChannel.
  void RegisterVpnChannel(channels::BinaryMessenger& messenger);
  void HandleVpnCall(const channels::MethodCall& call, Reply reply);

  // Runs `work` on one of the bridge's worker threads, which owns `reply`. Refused with
  // SHUTTING_DOWN once the shutdown began; `what` names the work in the log
  // when the shutdown has to abandon it.
  void RunBridgeWorker(std::string what, Reply reply, Work work, Refused onRefused = {});

  // Drops the calls of `window` (of everyone: none) that wait for a worker;
  // how many. Their replies and what they hold end unanswered.
  size_t DropWaitingCalls(std::optional<uint64_t> window);

  // Undoes every engine and what earlier runs left; may run more than once.
  // Waits for running workers up to `wait` (Options::shutdownWait by default).
  void Shutdown();
  void Shutdown(std::chrono::milliseconds wait);
  // The same undo, after which the bridge serves again: for the service,
  // when the window that owned the running work went away.
  void EndWork();
  // The same, on a thread of its own, so that the caller's loop never waits for it.
  void EndWorkInBackground();

  // The core driver's part of the shutdown, installed by the core channel.
  struct OwnedShutdown {
    // Before the workers are waited for: cancels the current owned
    // operation and asks the core to release it. True when there was one.
    std::function<bool()> cancelAndRelease;
    // After the workers, under bridgeMutex: drains that operation if it is
    // still the current one, and retires it when drained.
    std::function<void()> drainAfterWorkers;
  };
  void SetOwnedShutdown(OwnedShutdown hooks);

  // Empty when the service holds the network administration right, else the
  // user's text of what is missing and how to start with it (checked at start).
  const std::string& missingRight() const { return missingRight_; }

  netcfg::NetConfig& net() { return *net_; }
  OverrideRecord& dnsRecord() { return *dnsRecord_; }
  svc::ServiceManager& services() { return *services_; }
  DnsHardening& dnsHardening() { return *dnsHardening_; }
  const TunnelServiceWaits& serviceWaits() const { return serviceWaits_; }
  filter::Engine& filters() { return *filters_; }
  const Options& options() const { return options_; }
  bool shuttingDown() const;
  uint64_t activeWorkers() const;
  // Whether any engine work runs or left something to undo (a start or stop
  // under way, a tunnel, routes, an IPv6 block, DNS filters); never waits.
  bool HoldsWork();

  // The running engine: which one holds the adapter. Written under bridgeMutex.
  std::atomic<ConnectionState> state{kDisconnected};
  std::string activeProtocol;
  // The engine server's /32 host route through the physical gateway; empty when none.
  std::string serverRouteAddress;
  std::vector<std::string> extraRouteAddresses;
  // The routes the running engine's backend added through its adapter.
  NativeRoutes nativeRoutes;
  // The engines' programs (xray or openvpn; tun2socks; wstunnel), in the child job.
  svc::Process engineProcess;
  svc::Process tun2socksProcess;
  svc::Process wstunnelProcess;
  // How recently the running outside engine's peer was heard, and the
  // address its tunnel routes that a datagram asking the peer goes to.
  EngineHeard engineHeard;
  std::string engineProbe;
  // The OpenVPN engine's management socket; empty: none opened.
  std::filesystem::path openvpnManagement;
  // The hysteria2 client library, once loaded (never unloaded).
  std::shared_ptr<HysteriaLibrary> hysteria;
  // Network changes to undo (the DNS override and the IPv6 block).
  NetworkState network;
  // The WireGuard tunnel's DNS confinement; closing it removes its filters.
  std::unique_ptr<filter::Session> dnsPolicyEngine;
  // The tunnel's DNS server that the DNS filters redirect queries to, where
  // the adapter's own DNS servers could not be set; empty: none.
  netcfg::IpBytes tunnelDnsRedirect;
  // Held for the whole run of every engine connect and disconnect (a status
  // poll takes it only when it is free),
  // and of the core's connect and stop. Timed, so the shutdown can give up.
  std::timed_mutex bridgeMutex;

 private:
  void StartupCleanup();
  // The shutdown's undo of the Xray, hysteria2, OpenVPN and WireGuard engines.
  void UndoProcessEngines();
  struct WorkerSlot;
  void WorkerThread(Reply reply, Work work);
  void WorkerEnded(uint64_t id, const std::string& what);
  // Waits until no worker runs; false with the names of those still running.
  bool WaitForWorkers(std::chrono::steady_clock::time_point deadline,
                      std::vector<std::string>& abandoned);
  void ReplyInline(const channels::MethodCall& call, channels::MethodResult& reply);
  // A status poll, on the caller's thread; it never waits for bridgeMutex.
  void AnswerStatus(const EngineMethod& method, channels::MethodResult& reply);
  void RunEngineMethod(const EngineMethod& method, const std::string& config,
                       channels::MethodResult& reply);
  channels::EncodableValue MachineGuid() const;
  void LaunchInstaller(const channels::EncodableValue& arguments, channels::MethodResult& reply);
  // The last package install's outcome, for the user who asked for it.
  void InstallerStatus(channels::MethodResult& reply);
  std::filesystem::path InstallStatusFile() const;

  Options options_;
  std::string missingRight_;
  std::shared_ptr<netcfg::NetConfig> net_;
  std::shared_ptr<filter::Engine> filters_;
  std::shared_ptr<OverrideRecord> dnsRecord_;
  std::unique_ptr<DnsHardening> dnsHardening_;
  std::shared_ptr<svc::ServiceManager> services_;
  TunnelServiceWaits serviceWaits_;

  std::mutex hooksMutex_;
  OwnedShutdown ownedShutdown_;

  mutable std::mutex workerMutex;
  std::condition_variable workersIdle;
  uint64_t activeWorkers_ = 0;
  bool shuttingDown_ = false;
  bool endingWork_ = false;
  std::timed_mutex shutdownMutex_;
  uint64_t nextWorkerId_ = 0;
  std::map<uint64_t, std::string> runningWorkers_;
  std::set<uint64_t> abandonedWorkers_;
  // The engine method that holds bridgeMutex now, if any.
  std::atomic<const char*> busyWith_{nullptr};
  // Runs the workers: a few threads, however many calls come.
  WorkerPool pool_{kWorkerThreads};
};

}  // namespace tolvan::service
