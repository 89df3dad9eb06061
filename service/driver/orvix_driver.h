#pragma once

// The core driver: the channel app.tolvanvpn/orvix, the owned connect with
// its numbered steps, DNS confinement, and the owned clean-up and stop. Every
// system change of a core connect is recorded here and undone only by the
// clean-up, after a failed connect, on disconnect and at shutdown.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"
#include "platform/filter/filter.h"
#include "platform/netcfg/netcfg.h"
#include "service/driver/orvix_connect_arguments.h"
#include "service/driver/orvix_core_library.h"
#include "service/driver/owned_operation.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

struct CarrierRoute {
  std::string destination;
  Luid luid = 0;
  std::string nextHop;
};

struct CoreConnectResult {
  bool ok = false;
  std::string code;
  std::string message;
};

// A connect's arguments and the operation that owns its changes.
struct OrvixConnectWork : OrvixConnectArguments {
  std::shared_ptr<owned_orvix::Operation> operation;
};

// Splits at spaces into key=value pieces; a later key replaces an earlier one.
std::map<std::string, std::string> ParseKeyValues(std::string_view text);
std::vector<std::string> SplitCommaList(std::string_view text);
// The interface and next hop (empty on link) of the route the system takes
// to an IPv4 address, routes through `excluded` (the adapter) left out.
bool BestRouteTo(netcfg::NetConfig& net, const std::string& address, uint32_t& interfaceIndex,
                 std::string& nextHop, uint32_t excluded = 0);
uint32_t BestInterfaceIndexFor(netcfg::NetConfig& net, const std::string& address);

// What the driver uses beyond the bridge; empty members take the system's.
struct OrvixDriverEnv {
  std::shared_ptr<filter::Engine> filters;
  // The bridge log: opened in the vpn folder with its clock restarted, and one line.
  std::function<void()> openLog;
  std::function<void(std::string_view)> log;
  // The debugger output (stderr by default).
  std::function<void(std::string_view)> debugOutput;
  int adapterWaitMs = 5000;
  int captureRetryMs = 1000;
};

class OrvixDriver : public std::enable_shared_from_this<OrvixDriver> {
 public:
  static constexpr const char* kChannel = channels::core_calls::kChannel;
  static constexpr const char* kAdapterName = "TolvanVPN ORVIX";
  static constexpr const char* kProtocol = "tolvan-orvix";

  // Installs the driver's part of the bridge's shutdown.
  static std::shared_ptr<OrvixDriver> Create(std::shared_ptr<VpnBridge> bridge,
                                             OrvixDriverEnv env = {});
  OrvixDriver(std::shared_ptr<VpnBridge> bridge, OrvixDriverEnv env);

  void RegisterOrvixChannel(channels::BinaryMessenger& messenger);

  // On the platform thread.
  void HandleOrvixCall(const channels::MethodCall& call,
                       std::unique_ptr<channels::MethodResult> result);

  // The works, on a worker thread; each answers `result` once.
  void RunOwnedConnect(const std::shared_ptr<OrvixConnectWork>& work,
                       channels::MethodResult& result);
  void RunOwnedStop(const std::shared_ptr<owned_orvix::Operation>& operation,
                    channels::MethodResult& result);

  bool CleanupCoreAdapter();
  bool DrainOwnedOperation(owned_orvix::Operation& operation);
  // With `redirectTo`, queries to any other server are sent to it.
  bool LimitDnsToTunnel(Luid tunnel, const netcfg::IpBytes& redirectTo);
  void CopyLocalDnsSuffixes(Luid adapter, uint32_t physicalIndex, uint32_t adapterIndex);

  OwnedOperationRegistry& registry() { return registry_; }
  // Clears the core's diagnostics and blocked-site events: what a user's
  // ended work leaves must not reach the next user.
  void ClearTraces();
  OrvixCoreLibrary& core() { return core_; }
  uint32_t coreAdapterIndex() const { return coreAdapterIndex_; }
  Luid coreAdapterLuid() const { return coreAdapterLuid_; }
  int coreState() const { return coreState_; }
  const std::vector<CarrierRoute>& carrierRoutes() const { return carrierRoutes_; }
  bool dnsConfined() const { return dnsPolicy_ != nullptr; }
  const std::string& coreFeatures() const { return coreFeatures_; }

 private:
  // The connect's steps, in order; each answers its failure, else none.
  struct CoreAdapterPlan;
  CoreConnectResult OrvixConnect(OrvixConnectWork& work);
  std::optional<CoreConnectResult> ReserveCore(const OrvixConnectWork& work);
  std::optional<CoreConnectResult> CheckDefaultRoute(owned_orvix::Operation& operation);
  std::optional<CoreConnectResult> BlackholeIPv6(owned_orvix::Operation& operation);
  std::optional<CoreConnectResult> StartCore(OrvixConnectWork& work, CoreAdapterPlan& plan);
  std::optional<CoreConnectResult> AddCarrierRoutes(owned_orvix::Operation& operation,
                                                    const CoreAdapterPlan& plan);
  std::optional<CoreConnectResult> FindCoreAdapter(owned_orvix::Operation& operation,
                                                   CoreAdapterPlan& plan);
  void AddressCoreAdapter(owned_orvix::Operation& operation, CoreAdapterPlan& plan);
  std::optional<CoreConnectResult> CaptureSystemTraffic(owned_orvix::Operation& operation,
                                                        const CoreAdapterPlan& plan);
  std::optional<CoreConnectResult> ConfineDns(owned_orvix::Operation& operation,
                                              const CoreAdapterPlan& plan);
  void RunOwnedRenew(const std::shared_ptr<owned_orvix::Operation>& operation,
                     const std::string& profile, const std::string& roots,
                     const std::string& features, bool forceV1, channels::MethodResult& result);
  void RunBlockNotice(const std::shared_ptr<owned_orvix::Operation>& operation,
                      const std::string& request, channels::MethodResult& result);
  bool ReserveCoreStart(const OrvixConnectWork& work, std::string& receipt);

  void Connect(const channels::EncodableValue& arguments,
               std::unique_ptr<channels::MethodResult> result);
  void Disconnect(const channels::EncodableValue& arguments,
                  std::unique_ptr<channels::MethodResult> result);
  void Renew(const channels::EncodableValue& arguments,
             std::unique_ptr<channels::MethodResult> result);
  void BlockNotice(const channels::EncodableValue& arguments,
                   std::unique_ptr<channels::MethodResult> result);
  channels::EncodableValue Status();
  channels::EncodableValue RouteCheck();
  channels::EncodableValue AdapterState();
  // A core text, copied and released; `fallback` when the export is absent or answers NULL.
  std::string CoreText(char* (*const& slot)(), const std::string& fallback);
  bool CoreRunning();
  // The carrier routes outlive a killed service: they are recorded until the
  // clean-up removes them, and a later start removes what is recorded.
  void RecordCarrierRoutes();
  void RemoveLeftCarrierRoutes();
  static std::vector<std::string> SplitLines(const std::string& text);
  void Log(std::string_view line);

  std::shared_ptr<VpnBridge> bridge_;
  OrvixDriverEnv env_;
  netcfg::NetConfig& net_;
  // The operation the shutdown cancelled, drained once the workers are done.
  std::mutex shutdownLock_;
  std::shared_ptr<owned_orvix::Operation> shutdownOperation_;
  OrvixCoreLibrary core_;
  OwnedOperationRegistry registry_;

  struct NoticeOwner {
    std::string ownerEpoch;
    std::string commandNonce;
    std::shared_ptr<owned_orvix::Operation> operation;
  };
  std::mutex noticeLock_;
  NoticeOwner noticeOwner_;

  std::atomic<int> coreState_{0};
  std::atomic<uint32_t> coreAdapterIndex_{0};
  std::atomic<Luid> coreAdapterLuid_{0};
  // The tunnel's own DNS servers where the system took none on the adapter.
  std::mutex servedDnsLock_;
  std::vector<netcfg::IpBytes> servedDns_;
  std::string coreAdapterIndexText_;
  bool adapterSuffixesSet_ = false;
  std::vector<CarrierRoute> carrierRoutes_;
  std::unique_ptr<filter::Session> dnsPolicy_;
  std::string coreFeatures_;
  bool coreForceV1_ = false;
  std::atomic<uint64_t> operationSequence_{0};
};

}  // namespace tolvan::service
