#include "service/engines/vpn_bridge.h"

#include "service/install/installer_launch.h"
#include "service/install/package_install.h"

#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/text/utf8.h"
#include "platform/svc/vpn_dir.h"
#include "service/engines/amneziawg_backend.h"
#include "service/engines/bridge_log.h"
#include "service/engines/hysteria_backend.h"
#include "service/engines/native_routes.h"
#include "service/engines/net_admin_right.h"
#include "service/engines/openvpn_backend.h"
#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/tunnel_service.h"
#include "service/engines/wireguard_backend.h"
#include "service/engines/wstunnel_path.h"
#include "service/engines/xray_backend.h"

namespace tolvan::service {

using channels::EncodableMap;
using channels::EncodableValue;

namespace {

enum class Check { none, config, connect };

// Until the engine backends exist, each method answers what its backend
// answers when its program is missing: connects fail with MISSING_BINARY,
// disconnects find nothing to stop, status polls see no engine.
enum class Answer { missing, stopped, status, quality };

}  // namespace

struct EngineMethod {
  const char* name;
  Check check;
  Answer answer;
  const char* protocol;  // whose status word a status poll gives; empty: any engine's
  const char* missing;   // the MISSING_BINARY text, after the vpn folder when it ends in " in "
};

namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::shared_ptr<VpnBridge> VpnBridge::Create(Options options) {
  auto bridge = std::make_shared<VpnBridge>(Token{}, std::move(options));
  bridge->StartupCleanup();
  return bridge;
}

VpnBridge::VpnBridge(Token, Options options) : options_(std::move(options)) {
  if (options_.vpnDir.empty()) options_.vpnDir = svc::GetVpnDir();
  if (options_.programDataDir.empty()) options_.programDataDir = "/var/lib";
  if (options_.legacyConfigDir.empty()) options_.legacyConfigDir = "/tmp";
  if (options_.machineIdFile.empty()) options_.machineIdFile = "/etc/machine-id";
  const bool holds = options_.holdsNetAdmin ? options_.holdsNetAdmin() : HoldsNetAdmin();
  if (!holds) missingRight_ = NetAdminMissingText(OwnProgramPath());
  net_ = options_.net ? options_.net : netcfg::systemNetConfig();
  filters_ = options_.filters ? options_.filters : filter::nftablesEngine();
  const std::string stack = net_->stackId();
  services_ = options_.services
                  ? options_.services
                  : svc::processServiceManager(
                        stack.empty() ? options_.serviceRecords : options_.serviceRecords / stack,
                        ChildJob());
  serviceWaits_ = options_.serviceWaits;
  dnsRecord_ = scopedToStack(
      options_.dnsRecord ? options_.dnsRecord
                         : std::shared_ptr<OverrideRecord>(
                               folderRecord((options_.programDataDir / "TolvanVPN" / "values"))),
      stack);
  dnsHardening_ = std::make_unique<DnsHardening>(
      *net_, *dnsRecord_, network, [](const std::string& line) { BridgeLog(line); }, filters_);
  nativeRoutes.UseRecord(dnsRecord_);
}

VpnBridge::~VpnBridge() {
  Shutdown();
  dnsHardening_.reset();
  RestoreNetworkState(*net_, *dnsRecord_, network);
}

bool VpnBridge::shuttingDown() const {
  std::lock_guard lock(workerMutex);
  return shuttingDown_;
}

uint64_t VpnBridge::activeWorkers() const {
  std::lock_guard lock(workerMutex);
  return activeWorkers_;
}

bool VpnBridge::HoldsWork() {
  if (activeWorkers() > 0) return true;
  std::unique_lock lock(bridgeMutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return state != kDisconnected || !serverRouteAddress.empty() || network.ipv6Blocked ||
         dnsPolicyEngine != nullptr;
}

void VpnBridge::SetOwnedShutdown(OwnedShutdown hooks) {
  std::lock_guard lock(hooksMutex_);
  ownedShutdown_ = std::move(hooks);
}

void VpnBridge::RegisterVpnChannel(channels::BinaryMessenger& messenger) {
  std::weak_ptr<VpnBridge> weak = weak_from_this();
  channels::MethodChannel(messenger, kVpnChannel)
      .setMethodCallHandler([weak](const channels::MethodCall& call, Reply reply) {
        if (auto bridge = weak.lock()) {
          bridge->HandleVpnCall(call, std::move(reply));
        } else {
          reply->error(channels::refusal::kShuttingDown, "The VPN bridge is shutting down");
        }
      });
}

// A worker's place in the books, given back however its task ends: run,
// dropped unrun (its window went, or the shutdown), or refused at the queue.
struct VpnBridge::WorkerSlot {
  std::shared_ptr<VpnBridge> bridge;
  uint64_t id = 0;
  std::string what;
  std::shared_ptr<Reply> reply;
  ~WorkerSlot() {
    // Unrun: nobody else will answer it.
    if (*reply) (*reply)->error(channels::refusal::kShuttingDown, "The call was dropped before it ran");
    bridge->WorkerEnded(id, what);
  }
};

void VpnBridge::RunBridgeWorker(std::string what, Reply reply, Work work, Refused onRefused) {
  uint64_t id = 0;
  {
    std::lock_guard lock(workerMutex);
    if (shuttingDown_) {
      if (onRefused) onRefused();
      reply->error(channels::refusal::kShuttingDown, "The VPN bridge is shutting down");
      return;
    }
    ++activeWorkers_;
    id = ++nextWorkerId_;
    runningWorkers_[id] = what;
  }
  // The reply travels inside a shared box so that it is still here when no
  // worker can take it.
  auto box = std::make_shared<Reply>(std::move(reply));
  // Braces, not make_shared: clang builds no aggregate from parentheses.
  auto slot = std::shared_ptr<WorkerSlot>(new WorkerSlot{shared_from_this(), id, what, box});
  const WorkerPool::Origin origin =
      options_.workOrigin ? options_.workOrigin() : WorkerPool::Origin{};
  const auto posted = pool_.post(
      [slot, work = std::move(work)]() mutable {
        Reply reply = std::move(*slot->reply);
        slot->bridge->WorkerThread(std::move(reply), std::move(work));
      },
      origin);
  if (posted == WorkerPool::Posted::queued) return;
  if (onRefused) onRefused();
  Reply refused = std::move(*box);
  if (!refused) return;
  if (posted == WorkerPool::Posted::busy) {
    refused->error(kBusyCode, kBusyMessage);
  } else {
    refused->error("WORKER_START_FAILED", "No worker thread could be started");
  }
}

void VpnBridge::WorkerThread(Reply reply, Work work) {
  try {
    work(*reply);
  } catch (const std::exception& e) {
    BridgeLog(std::string("ERROR: uncaught VPN worker exception: ") + e.what());
    reply->error("WORKER_FAILED", std::string(e.what()));
  } catch (...) {
    BridgeLog("ERROR: uncaught unknown VPN worker exception");
    reply->error("WORKER_FAILED", "Unknown native VPN worker error");
  }
}

void VpnBridge::WorkerEnded(uint64_t id, const std::string& what) {
  bool abandoned = false;
  {
    std::lock_guard lock(workerMutex);
    --activeWorkers_;
    runningWorkers_.erase(id);
    abandoned = abandonedWorkers_.erase(id) > 0;
  }
  workersIdle.notify_all();
  // Only workers that outlived the shutdown's wait say so, to date their end.
  if (abandoned) BridgeLog("shutdown: abandoned VPN worker ended: " + what);
}

size_t VpnBridge::DropWaitingCalls(std::optional<uint64_t> window) {
  return pool_.dropWaiting(window);
}

bool VpnBridge::WaitForWorkers(std::chrono::steady_clock::time_point deadline,
                               std::vector<std::string>& abandoned) {
  std::unique_lock lock(workerMutex);
  shuttingDown_ = true;
  if (workersIdle.wait_until(lock, deadline, [this] { return activeWorkers_ == 0; })) return true;
  for (const auto& [id, name] : runningWorkers_) {
    abandoned.push_back(name);
    abandonedWorkers_.insert(id);
  }
  return false;
}

void VpnBridge::Shutdown() {
  Shutdown(options_.shutdownWait);
}

void VpnBridge::Shutdown(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // One undo at a time: a window's end may still run when the service stops.
  std::unique_lock once(shutdownMutex_, std::defer_lock);
  if (!once.try_lock_until(deadline)) {
    BridgeLog("WARNING: shutdown gave up waiting for an earlier end of work, which still runs");
    return;
  }
  OwnedShutdown hooks;
  {
    std::lock_guard lock(hooksMutex_);
    hooks = ownedShutdown_;
  }
  // What waits for a worker never runs: only the running work is waited for.
  pool_.dropWaiting(std::nullopt);
  // The core is told to stop first, so a connect still inside it gives up.
  const bool hadOwned = hooks.cancelAndRelease && hooks.cancelAndRelease();

  std::vector<std::string> abandoned;
  if (!WaitForWorkers(deadline, abandoned)) {
    // Said even when no connect opened the log in this run.
    OpenBridgeLog(options_.vpnDir);
    BridgeLog("WARNING: shutdown abandoned " + std::to_string(abandoned.size()) +
              " VPN worker(s) still running after " + std::to_string(wait.count()) +
              " ms: " + joinNames(abandoned));
  }

  std::unique_lock bridgeLock(bridgeMutex, std::defer_lock);
  const bool locked = bridgeLock.try_lock_until(deadline);
  if (!locked) {
    BridgeLog(
        "WARNING: shutdown could not take the bridge mutex from an abandoned worker; the "
        "running engine is left as it is");
  } else {
    if (hadOwned && hooks.drainAfterWorkers) hooks.drainAfterWorkers();
    if (wstunnelProcess.valid()) {
      wstunnelProcess.kill();
      wstunnelProcess.wait(std::chrono::milliseconds(3000));
      wstunnelProcess = svc::Process();
    }
    if (!hadOwned && state != kDisconnected) UndoProcessEngines();
  }

  const TunnelServiceState wireguard = QueryTunnelService(*services_, kWireGuardService);
  if (!wireguard.queried || wireguard.exists) {
    BridgeLog(std::string("Shutdown: removing leftover WireGuardTunnel$") + kWireGuardTunnel);
    services_->remove(kWireGuardService, serviceWaits_.stop);
  }
  std::string error;
  if (!RemoveWireGuardConfig(options_.programDataDir, &error)) {
    BridgeLog("WARNING: WireGuard config cleanup during shutdown failed: " + error);
  }
  // The DNS record is the abandoned worker's too while it runs.
  if (locked) dnsHardening_->RestoreDNSSync();
  if (!RemoveAwgService(*services_, &error, serviceWaits_)) {
    BridgeLog("WARNING: AWG service cleanup during shutdown failed: " + error);
  } else if (!RemoveAwgConfig(options_.programDataDir, &error)) {
    BridgeLog("WARNING: AWG config cleanup during shutdown failed: " + error);
  }
  if (locked) {
    // What the tunnel services' adapters had routed around them (their endpoints).
    nativeRoutes.DeleteAll(*net_);
    dnsPolicyEngine.reset();
    state = kDisconnected;
    activeProtocol.clear();
  }
}

void VpnBridge::EndWork() {
  Shutdown();
  std::lock_guard lock(workerMutex);
  shuttingDown_ = false;
}

void VpnBridge::EndWorkInBackground() {
  {
    std::lock_guard lock(workerMutex);
    // The end under way covers this one: no new work starts while it runs.
    if (endingWork_) return;
    endingWork_ = true;
  }
  auto end = [self = shared_from_this()] {
    self->EndWork();
    std::lock_guard lock(self->workerMutex);
    self->endingWork_ = false;
  };
  try {
    std::thread(end).detach();
  } catch (const std::system_error&) {
    end();
  }
}

void VpnBridge::UndoProcessEngines() {
  if (const Luid wintun = FindInterfaceLuid(*net_, "wintun"); wintun != 0) {
    for (const char* prefix : {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"})
      DeleteRoute(*net_, wintun, prefix, "");
  }
  if (!serverRouteAddress.empty()) DeleteRoutesForPrefix(*net_, serverRouteAddress + "/32");
  UnblockIPv6(*net_, network);
  dnsHardening_->RestoreDNSSync();
  TerminateTunnelProcesses(*this);
  if (hysteria) hysteria->Stop();
  if (activeProtocol == "wireguard") services_->remove(kWireGuardService, serviceWaits_.stop);
}

void VpnBridge::StartupCleanup() {
  if (const Luid wintun = FindInterfaceLuid(*net_, "wintun"); wintun != 0) {
    for (const char* prefix : {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"})
      DeleteRoute(*net_, wintun, prefix, "");
  }
  // The server and capture routes the engines' connects made (a killed run's).
  if (const int removed = nativeRoutes.RemoveLeft(*net_); removed > 0) {
    BridgeLog("startup: removed " + std::to_string(removed) +
              " engine route(s) left by a previous run");
  }
  // An IPv6 block that a killed run left: its route, whoever recorded it.
  NetworkState left;
  left.ipv6Blocked = true;
  UnblockIPv6(*net_, left);
  if (RestoreSavedDns(*net_, *dnsRecord_)) {
    BridgeLog("startup: restored primary-adapter DNS left by a previous run");
  }
  const TunnelServiceState wireguard = QueryTunnelService(*services_, kWireGuardService);
  if (!wireguard.queried || wireguard.exists) {
    services_->remove(kWireGuardService, serviceWaits_.stop);
  }
  std::string error;
  if (!RemoveWireGuardConfig(options_.programDataDir, &error)) {
    BridgeLog("startup: WireGuard config cleanup failed: " + error);
  }
  RemoveLegacyWireGuardConfig(options_.legacyConfigDir);
  if (RemoveAwgService(*services_, nullptr, serviceWaits_)) {
    RemoveAwgConfig(options_.programDataDir, nullptr);
  }
}

namespace {

constexpr EngineMethod kEngineMethods[] = {
    {channels::engine_calls::kConnect, Check::connect, Answer::missing, "", "xray not found in "},
    {channels::engine_calls::kDisconnect, Check::none, Answer::stopped, "", ""},
    {channels::engine_calls::kStatus, Check::none, Answer::status, "", ""},
    {channels::engine_calls::kOpenvpnConnect, Check::config, Answer::missing, "",
     "openvpn not found in | nor in the system: install Debian's openvpn package (sudo apt install "
     "openvpn)."},
    {channels::engine_calls::kOpenvpnDisconnect, Check::none, Answer::stopped, "", ""},
    {channels::engine_calls::kWireguardConnect, Check::config, Answer::missing, "",
     "wireguard-go is missing from the application's vpn folder and the system: install Debian's "
     "wireguard-go package (sudo apt install wireguard-go)."},
    {channels::engine_calls::kWireguardDisconnect, Check::none, Answer::stopped, "", ""},
    {channels::engine_calls::kWireguardStatus, Check::none, Answer::status, "wireguard", ""},
    {channels::engine_calls::kWireguardQuality, Check::none, Answer::quality, "wireguard", ""},
    {channels::engine_calls::kOpenvpnQuality, Check::none, Answer::quality, "openvpn", ""},
    {channels::engine_calls::kWireguardSetupRoutes, Check::config, Answer::missing, "",
     "wireguard-go is missing from the application's vpn folder and the system: install Debian's "
     "wireguard-go package (sudo apt install wireguard-go)."},
    {channels::engine_calls::kWireguardCleanupRoutes, Check::none, Answer::stopped, "", ""},
    {channels::engine_calls::kTolvanConnect, Check::config, Answer::missing, "",
     "Verified amneziawg is missing from the application's vpn folder"},
    {channels::engine_calls::kTolvanDisconnect, Check::none, Answer::stopped, "", ""},
    {channels::engine_calls::kTolvanStatus, Check::none, Answer::status, "tolvan", ""},
    {channels::engine_calls::kTolvanQuality, Check::none, Answer::quality, "tolvan", ""},
    {channels::engine_calls::kHysteriaConnect, Check::config, Answer::missing, "",
     "libhysteria_core.so not found in |"},
    {channels::engine_calls::kHysteriaDisconnect, Check::none, Answer::stopped, "", ""},
    {channels::engine_calls::kHysteriaStatus, Check::none, Answer::status, "hysteria2", ""},
    {channels::engine_calls::kWstunnelConnect, Check::config, Answer::missing, "",
     "wstunnel is not bundled with this build. This connection path is intentionally inert."},
    {channels::engine_calls::kWstunnelDisconnect, Check::none, Answer::stopped, "", ""},
};

// The methods whose backend exists; each runs under bridgeMutex with its own
// copy of the "config" text (empty for methods without one).
using BackendHandler = void (*)(VpnBridge& bridge, const std::string& config,
                                channels::MethodResult& reply);

struct BackendMethod {
  const char* name;
  BackendHandler run;
};

void nativeStatus(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  reply.success(GetNativeStatus(bridge));
}

void xrayDisconnect(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  XrayDisconnect(bridge, reply);
}

void hysteriaDisconnect(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  HysteriaDisconnect(bridge, reply);
}

void hysteriaStatus(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  HysteriaGetStatus(bridge, reply);
}

void wstunnelDisconnect(VpnBridge& bridge, const std::string&, channels::MethodResult& reply) {
  WstunnelDisconnect(bridge, reply);
}

constexpr BackendMethod kBackendMethods[] = {
    {channels::engine_calls::kDisconnect, xrayDisconnect},
    {channels::engine_calls::kStatus, nativeStatus},
    {channels::engine_calls::kHysteriaConnect, HysteriaConnect},
    {channels::engine_calls::kHysteriaDisconnect, hysteriaDisconnect},
    {channels::engine_calls::kHysteriaStatus, hysteriaStatus},
    {channels::engine_calls::kWstunnelConnect, WstunnelConnect},
    {channels::engine_calls::kWstunnelDisconnect, wstunnelDisconnect},
    {channels::engine_calls::kOpenvpnConnect, OpenVPNConnect},
    {channels::engine_calls::kOpenvpnDisconnect, OpenVPNDisconnect},
    {channels::engine_calls::kWireguardConnect, WireGuardConnect},
    {channels::engine_calls::kWireguardDisconnect, WireGuardDisconnect},
    {channels::engine_calls::kWireguardStatus, WireGuardGetStatus},
    {channels::engine_calls::kWireguardQuality, WireGuardQuality},
    {channels::engine_calls::kOpenvpnQuality, OpenVPNQuality},
    {channels::engine_calls::kWireguardSetupRoutes, WireGuardSetupRoutes},
    {channels::engine_calls::kWireguardCleanupRoutes, WireGuardCleanupRoutes},
    {channels::engine_calls::kTolvanConnect, TolvanConnect},
    {channels::engine_calls::kTolvanDisconnect, TolvanDisconnect},
    {channels::engine_calls::kTolvanStatus, TolvanGetStatus},
    {channels::engine_calls::kTolvanQuality, TolvanQuality},
};

BackendHandler findBackend(const char* name) {
  for (const auto& method : kBackendMethods) {
    if (std::string_view(name) == method.name) return method.run;
  }
  return nullptr;
}

const EngineMethod* findEngineMethod(const std::string& name) {
  for (const auto& method : kEngineMethods) {
    if (name == method.name) return &method;
  }
  return nullptr;
}

const std::string* textArg(const EncodableMap& args, const char* key, bool& present) {
  const auto it = args.find(EncodableValue(key));
  present = it != args.end();
  return present ? it->second.getIf<std::string>() : nullptr;
}

// The argument checks; false once an error was replied.
bool checkArguments(Check check, const EncodableValue& arguments, channels::MethodResult& reply) {
  if (check == Check::none) return true;
  const auto* args = arguments.getIf<EncodableMap>();
  if (args == nullptr) {
    reply.error(channels::refusal::kInvalidArgs, "Expected map arguments");
    return false;
  }
  bool hasConfig = false;
  const std::string* config = textArg(*args, channels::engine_calls::arg::kConfig, hasConfig);
  if (check == Check::connect) {
    bool hasProtocol = false;
    const std::string* protocol = textArg(*args, channels::engine_calls::arg::kProtocol, hasProtocol);
    if (!hasConfig || !hasProtocol) {
      reply.error(channels::refusal::kMissingArgs, "config and protocol are required");
      return false;
    }
    if (config == nullptr || protocol == nullptr) {
      reply.error(channels::refusal::kInvalidArgs, "config and protocol must be strings");
      return false;
    }
    return true;
  }
  if (!hasConfig) {
    reply.error(channels::refusal::kMissingArgs, "config is required");
    return false;
  }
  if (config == nullptr) {
    reply.error(channels::refusal::kInvalidArgs, "config must be a string");
    return false;
  }
  return true;
}

}  // namespace

const char* StateWord(ConnectionState state) {
  switch (state) {
    case kConnecting:
      return channels::state_word::kConnecting;
    case kConnected:
      return channels::state_word::kConnected;
    case kDisconnecting:
      return channels::state_word::kDisconnecting;
    default:
      return channels::state_word::kDisconnected;
  }
}

void VpnBridge::HandleVpnCall(const channels::MethodCall& call, Reply reply) {
  const EngineMethod* method = findEngineMethod(call.method);
  if (method == nullptr) return ReplyInline(call, *reply);
  if (method->answer == Answer::status) return AnswerStatus(*method, *reply);
  if (method->answer == Answer::quality) {
    // Read on a worker (the engine's socket may be slow to answer), and never
    // behind a start or stop: while one runs there are no figures to give.
    return RunBridgeWorker(method->name, std::move(reply),
                           [this, method](channels::MethodResult& result) {
                             std::unique_lock lock(bridgeMutex, std::try_to_lock);
                             if (!lock.owns_lock()) return result.success(EngineNoFiguresReply());
                             findBackend(method->name)(*this, {}, result);
                           });
  }
  if (!checkArguments(method->check, call.arguments, *reply)) return;
  if (method->answer == Answer::missing && !missingRight_.empty()) {
    return reply->error(kNetAdminMissingCode, missingRight_);
  }
  std::string config;
  if (const auto* args = call.arguments.getIf<EncodableMap>();
      args && method->check != Check::none) {
    bool present = false;
    if (const std::string* text = textArg(*args, channels::engine_calls::arg::kConfig, present))
      config = *text;
  }
  if (method->check == Check::connect) {
    // The one method with a protocol beside its configuration.
    bool present = false;
    std::string protocol =
        *textArg(*call.arguments.getIf<EncodableMap>(), channels::engine_calls::arg::kProtocol, present);
    return RunBridgeWorker(method->name, std::move(reply),
                           [this, config = std::move(config),
                            protocol = std::move(protocol)](channels::MethodResult& result) {
                             std::lock_guard lock(bridgeMutex);
                             XrayConnect(*this, config, protocol, result);
                           });
  }
  RunBridgeWorker(method->name, std::move(reply),
                  [this, method, config = std::move(config)](channels::MethodResult& result) {
                    RunEngineMethod(*method, config, result);
                  });
}

namespace {

// The engine a method of the engine channel works on, by its name.
std::string_view familyOf(std::string_view method) {
  for (const char* family : {"wireguard", "tolvan", "hysteria", "openvpn", "wstunnel"}) {
    if (method.starts_with(family))
      return family == std::string_view("hysteria") ? "hysteria2" : family;
  }
  return "";
}

}  // namespace

void VpnBridge::AnswerStatus(const EngineMethod& method, channels::MethodResult& reply) {
  // Answered at once: a start or stop that holds the bridge says, through
  // the state it keeps, what it is doing.
  std::unique_lock lock(bridgeMutex, std::try_to_lock);
  if (lock.owns_lock()) {
    if (const BackendHandler run = findBackend(method.name)) return run(*this, {}, reply);
    const bool ours = method.protocol[0] == '\0' || activeProtocol == method.protocol;
    return reply.success(ours ? StateWord(state) : channels::state_word::kDisconnected);
  }
  const char* busy = busyWith_.load();
  const bool ours = method.protocol[0] == '\0' ||
                    (busy != nullptr && familyOf(busy) == std::string_view(method.protocol));
  reply.success(ours ? StateWord(state) : channels::state_word::kDisconnected);
}

void VpnBridge::RunEngineMethod(const EngineMethod& method, const std::string& config,
                                channels::MethodResult& reply) {
  std::lock_guard lock(bridgeMutex);
  busyWith_ = method.name;
  struct Clear {
    std::atomic<const char*>& busy;
    ~Clear() { busy = nullptr; }
  } clear{busyWith_};
  if (const BackendHandler run = findBackend(method.name)) return run(*this, config, reply);
  switch (method.answer) {
    case Answer::quality:
      return reply.success(EngineNoFiguresReply());
    case Answer::stopped:
      return reply.success(true);
    case Answer::status: {
      const bool ours = method.protocol[0] == '\0' || activeProtocol == method.protocol;
      return reply.success(ours ? StateWord(state) : channels::state_word::kDisconnected);
    }
    case Answer::missing: {
      // "|" marks where the vpn folder goes.
      std::string text = method.missing;
      if (const auto bar = text.find('|'); bar != std::string::npos) {
        text.replace(bar, 1, options_.vpnDir.string());
      } else if (text.ends_with(" in ")) {
        text += options_.vpnDir.string();
      }
      OpenBridgeLog(options_.vpnDir);
      RestartBridgeLogClock();
      BridgeLog(std::string("ERROR: ") + method.name + ": " + text);
      return reply.error(channels::refusal::kMissingBinary, text);
    }
  }
}

EncodableValue VpnBridge::MachineGuid() const {
  std::ifstream in(options_.machineIdFile);
  std::string id;
  if (!std::getline(in, id) || id.empty() || !text::isValidUtf8(id)) return {};
  return id;
}

void VpnBridge::LaunchInstaller(const EncodableValue& arguments, channels::MethodResult& reply) {
  const auto* args = arguments.getIf<EncodableMap>();
  if (args == nullptr) return reply.error(channels::refusal::kInvalidArgs, "Expected map arguments");
  bool hasPath = false;
  const std::string* path = textArg(*args, channels::engine_calls::arg::kPath, hasPath);
  if (!hasPath) return reply.error(channels::refusal::kMissingArgs, "path is required");
  if (path == nullptr || path->empty()) {
    return reply.error(channels::refusal::kInvalidArgs, "path must be a non-empty string");
  }
  bool hasArgs = false;
  const std::string* given = textArg(*args, channels::engine_calls::arg::kArgs, hasArgs);
  const std::string params = given != nullptr ? *given : std::string();
  if (!text::isValidUtf8(*path) || !text::isValidUtf8(params)) {
    return reply.success(int32_t{87});
  }
  // What runs with the service's rights is exactly the signed release: its
  // digest and size travel with the path.
  bool hasDigest = false;
  const std::string* digest = textArg(*args, channels::engine_calls::arg::kSha256, hasDigest);
  const auto size = args->find(EncodableValue(channels::engine_calls::arg::kBytes));
  std::optional<int64_t> bytes;
  if (size != args->end()) {
    if (const auto* v = size->second.getIf<int64_t>()) bytes = *v;
    if (const auto* v = size->second.getIf<int32_t>()) bytes = *v;
  }
  if (digest == nullptr || digest->size() != 64 ||
      digest->find_first_not_of("0123456789abcdef") != std::string::npos || !bytes || *bytes <= 0) {
    return reply.error(channels::refusal::kInvalidArgs,
                       "sha256 (64 lower-case hex digits) and bytes (positive) are required");
  }
  // One install at a time: another one's staged package stays as it is.
  if (InstallRuns(InstallStatusFile(), kInstallLaunchGrace)) {
    BridgeLog("launchInstaller refused: an install runs");
    return reply.error(kBusyCode, "An update is being installed; try again once it has finished");
  }
  std::optional<InstallerCaller> caller;
  std::string signedVersion;
  if (const auto& signedOnly = options_.signedReleases) {
    // The caller is another user: the digest must be the signed release's, not one they chose.
    bool present = false;
    const std::string* manifest = textArg(*args, channels::engine_calls::arg::kManifest, present);
    const std::string* signature = textArg(*args, channels::engine_calls::arg::kSignature, present);
    if (manifest == nullptr || signature == nullptr) {
      return reply.error(channels::refusal::kInvalidArgs,
                         "manifest and signature (the signed release) are required");
    }
    std::string why;
    const auto key = ReadReleaseKey(signedOnly->programDir / "data" / "deployment.json",
                                    signedOnly->programDir, why);
    auto entry =
        key ? SignedNewerInstaller(*manifest, *signature, *key, signedOnly->runningVersion, why)
            : std::nullopt;
    if (entry && (entry->sha256 != *digest || entry->bytes != *bytes)) {
      why = "the file announced is not the signed release's installer";
      entry.reset();
    }
    if (signedOnly->caller) caller = signedOnly->caller();
    if (entry && !caller) why = "no caller to open the installer as";
    if (!entry || !caller) {
      BridgeLog("launchInstaller refused: " + why);
      return reply.success(int32_t{5});
    }
    signedVersion = update::trimmed(entry->version);
  }
  const uid_t asker = caller ? caller->uid : ::getuid();
  // Each caller's copies in a folder of their own: a launch removes only its caller's.
  const std::filesystem::path copies =
      options_.programDataDir / "TolvanVPN" / "installer" / std::to_string(asker);
  const VerifiedInstaller proven = CopyVerifiedInstaller(*path, *digest, *bytes, copies, caller);
  if (proven.code != 0) return reply.success(int32_t{proven.code});
  // A release here is this program's Debian package, for this machine, at
  // the signed version: anything else is refused and never run.
  const auto package = DebianPackageCopy(proven.path);
  const auto facts = package ? PackageFileFacts(*package) : std::nullopt;
  const std::string mismatch = !package  ? "the file is no Debian package"
                               : !facts ? "dpkg-deb cannot read the package"
                                        : ReleasePackageMismatch(*facts, signedVersion);
  if (!mismatch.empty()) {
    BridgeLog("launchInstaller refused: " + mismatch);
    std::error_code ignored;
    std::filesystem::remove(package ? *package : std::filesystem::path(proven.path), ignored);
    return reply.success(int32_t{5});
  }
  // Only now, with the new copy through every check, do the caller's earlier ones go.
  ForgetEarlierCopies(copies, package->filename().string());
  // The outcome is the helper's to record; until then the install runs.
  WriteInstallStatus(InstallStatusFile(),
                     {channels::engine_calls::install_state::kRunning, 0, {}, asker});
  const std::vector<std::string> argv =
      options_.packageInstall
          ? options_.packageInstall(*package, InstallStatusFile(), asker)
          : PackageInstallLaunch(SystemdIsRunning(), svc::GetProgramDir() / "tolvan-vpnd", *package,
                                 InstallStatusFile(), asker, facts->version);
  BridgeLog("launchInstaller: " + argv.front() + " (" + std::to_string(argv.size() - 1) + " arguments)");
  const int error = svc::startDetached(argv);
  if (error != 0)
    WriteInstallStatus(
        InstallStatusFile(),
        {channels::engine_calls::install_state::kFailed, 127,
         std::string("the install helper cannot be started: ") + std::strerror(error), asker});
  reply.success(int32_t{InstallerErrorCode(error)});
}

std::filesystem::path VpnBridge::InstallStatusFile() const {
  return options_.programDataDir / "TolvanVPN" / "install-status.json";
}

void VpnBridge::InstallerStatus(channels::MethodResult& reply) {
  const auto status = ReadInstallStatus(InstallStatusFile());
  if (!status) return reply.success();
  // An install's outcome is for whoever asked for it (and root).
  if (options_.signedReleases && options_.signedReleases->caller) {
    const auto caller = options_.signedReleases->caller();
    if (!caller || (caller->uid != 0 && caller->uid != status->uid)) return reply.success();
  }
  reply.success(EncodableMap{
      {EncodableValue(channels::engine_calls::reply::kState), EncodableValue(status->state)},
      {EncodableValue(channels::engine_calls::reply::kCode), EncodableValue(int32_t{status->code})},
      {EncodableValue(channels::engine_calls::reply::kWords), EncodableValue(status->words)}});
}

void VpnBridge::ReplyInline(const channels::MethodCall& call, channels::MethodResult& reply) {
  if (call.method == channels::engine_calls::kSetupVpn) return reply.success(true);
  if (call.method == channels::engine_calls::kWireguardDiag) {
    return reply.error("WIREGUARD_DIAGNOSTICS_UNAVAILABLE",
                       "Legacy file-export diagnostics are unavailable; use app diagnostics.");
  }
  if (call.method == channels::engine_calls::kGetMachineGuid) return reply.success(MachineGuid());
  if (call.method == channels::engine_calls::kMissingRights) {
    return missingRight_.empty() ? reply.success() : reply.success(missingRight_);
  }
  if (call.method == channels::engine_calls::kLaunchInstaller) return LaunchInstaller(call.arguments, reply);
  if (call.method == channels::engine_calls::kInstallerStatus) return InstallerStatus(reply);
  reply.notImplemented();
}

}  // namespace tolvan::service
