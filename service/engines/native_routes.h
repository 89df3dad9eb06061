#pragma once

// What the outside-engine backends share about the routes they change: a
// record of the routes a backend added itself (so that a dead engine's clean-up
// removes those and never another VPN's), the check that the tunnel really
// carries the traffic before a connect reports success, and the undo of a
// failed connect or a dead engine.

#include <memory>
#include <string>
#include <vector>

#include "platform/netcfg/netcfg.h"
#include "service/netctl/interface_dns.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

class VpnBridge;

// The address whose best route tells where the machine's traffic leaves.
inline constexpr const char* kCaptureProbeAddress = "1.1.1.1";
// The same for a tunnel that captures no IPv4.
inline constexpr const char* kCaptureProbeAddress6 = "2606:4700:4700::1111";

struct RecordedRoute {
  std::string prefix;  // IPv4 or IPv6 prefix text
  Luid luid = 0;
  std::string nextHop;  // empty: on-link
};

// The routes one backend created. A route that existed before the add is not
// recorded: it belongs to someone else. With a record (the bridge's), each
// route is written there before it is made, so that a run killed at any
// point leaves none unrecorded for the next start to remove.
class NativeRoutes {
 public:
  // The record name the routes are kept under.
  static constexpr const char* kRecordValue = "NativeRoutes";

  void UseRecord(std::shared_ptr<OverrideRecord> record) { record_ = std::move(record); }
  // An IPv4 or IPv6 route through `luid`; 0 also when it was already there.
  uint32_t Add(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
               const std::string& nextHop, uint32_t metric);
  // A host route to `prefix` via `gateway` on the interface that reaches the
  // gateway (the primary one when none does), as AddHostRouteViaGateway.
  uint32_t AddViaGateway(netcfg::NetConfig& net, const std::string& prefix,
                         const std::string& gateway, uint32_t metric);
  // Deletes every recorded route (each on its own interface) and forgets them.
  void DeleteAll(netcfg::NetConfig& net);
  // At start-up: deletes the routes a killed run recorded; how many went.
  int RemoveLeft(netcfg::NetConfig& net);
  const std::vector<RecordedRoute>& routes() const { return routes_; }
  bool empty() const { return routes_.empty(); }

 private:
  void writeRecord();

  std::vector<RecordedRoute> routes_;
  std::shared_ptr<OverrideRecord> record_;
};

// True when the adapter exists and the best route to `probe` leaves through
// it; else false with one sentence in `message`.
bool VerifyTunnelCapture(netcfg::NetConfig& net, Luid adapter, const std::string& adapterName,
                         const std::string& probe, std::string& message);

// Undoes what a process engine's connect changed: its recorded routes, the
// server host routes, the IPv6 block and the DNS override, and ends its
// programs. `state` becomes kDisconnected; `clearProtocol` also empties
// `activeProtocol` (a failed connect leaves nothing that blocks the next one).
// Runs under bridgeMutex.
void UndoNativeConnect(VpnBridge& bridge, bool clearProtocol);

// The generic status poll: when the engine program of a connected tunnel has
// ended, undoes what its connect changed (its own routes only) and reports
// "disconnected". Runs under bridgeMutex.
std::string GetNativeStatus(VpnBridge& bridge);

}  // namespace tolvan::service
