#include "runner/bridge/native_routes.h"

#include <sys/socket.h>

#include "runner/bridge/process_utils.h"
#include "runner/bridge/vpn_bridge.h"

namespace tolvan::runner {

uint32_t NativeRoutes::Add(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                           const std::string& nextHop, uint32_t metric) {
  bool created = false;
  const bool six = prefix.find(':') != std::string::npos;
  const uint32_t code = six && nextHop.empty()
                            ? AddInterfaceRoute(net, luid, prefix, metric, &created)
                            : AddRoute(net, luid, prefix, nextHop, metric, &created);
  if (code == 0 && created) routes_.push_back({prefix, luid, nextHop});
  return code;
}

void NativeRoutes::DeleteAll(netcfg::NetConfig& net) {
  // Newest first, so a more specific route goes before what it narrows.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->prefix.find(':') != std::string::npos && it->nextHop.empty()) {
      DeleteInterfaceRoute(net, it->luid, it->prefix);
    } else {
      DeleteRoute(net, it->luid, it->prefix, it->nextHop);
    }
  }
  routes_.clear();
}

bool VerifyTunnelCapture(netcfg::NetConfig& net, Luid adapter, const std::string& adapterName,
                         const std::string& probe, std::string& message) {
  if (adapter == 0 || !net.interfaceByIndex(static_cast<uint32_t>(adapter)).ok()) {
    message = "The tunnel adapter " + adapterName + " did not appear";
    return false;
  }
  const Luid best = BestInterfaceLuidFor(net, probe);
  if (best != adapter) {
    message = "system traffic would bypass the tunnel: the best route to " + probe +
              " leaves through interface " + std::to_string(best) + ", not the adapter " +
              adapterName + " (" + std::to_string(adapter) + ")";
    return false;
  }
  return true;
}

void UndoNativeConnect(VpnBridge& bridge, bool clearProtocol) {
  netcfg::NetConfig& net = bridge.net();
  bridge.nativeRoutes.DeleteAll(net);
  for (const auto& address : bridge.extraRouteAddresses) {
    DeleteRoutesForPrefix(net, address + "/32");
  }
  bridge.extraRouteAddresses.clear();
  if (!bridge.serverRouteAddress.empty()) {
    DeleteRoutesForPrefix(net, bridge.serverRouteAddress + "/32");
    bridge.serverRouteAddress.clear();
  }
  UnblockIPv6(net, bridge.network);
  bridge.dnsHardening().RestoreDNSSync();
  TerminateTunnelProcesses(bridge);
  bridge.state = kDisconnected;
  if (clearProtocol) bridge.activeProtocol.clear();
}

std::string GetNativeStatus(VpnBridge& bridge) {
  // tun2socks carries an engine's traffic into its adapter: without it the
  // adapter and its routes are gone and traffic leaves beside the tunnel.
  auto ended = [](svc::Process& process) { return process.valid() && !process.running(); };
  if (bridge.state == kConnected &&
      (ended(bridge.engineProcess) || ended(bridge.tun2socksProcess))) {
    // The adapter went with the engine; what the connect added around it stays
    // until removed here. The protocol is kept for the next disconnect.
    UndoNativeConnect(bridge, false);
  }
  return StateWord(bridge.state);
}

}  // namespace tolvan::runner
