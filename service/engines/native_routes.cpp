#include "service/engines/native_routes.h"

#include <sys/socket.h>

#include <cstdlib>

#include "service/engines/process_utils.h"
#include "service/engines/vpn_bridge.h"

namespace tolvan::service {

namespace {

bool isInterfaceRoute6(const RecordedRoute& route) {
  return route.prefix.find(':') != std::string::npos && route.nextHop.empty();
}

uint32_t deleteRoute(netcfg::NetConfig& net, const RecordedRoute& route) {
  return isInterfaceRoute6(route) ? DeleteInterfaceRoute(net, route.luid, route.prefix)
                                  : DeleteRoute(net, route.luid, route.prefix, route.nextHop);
}

}  // namespace

void NativeRoutes::writeRecord() {
  if (!record_) return;
  if (routes_.empty()) return record_->remove(kRecordValue);
  // One "prefix luid next-hop" line per route; the next hop may be empty.
  std::string text;
  for (const auto& route : routes_)
    text += route.prefix + " " + std::to_string(route.luid) + " " + route.nextHop + "\n";
  record_->write(kRecordValue, text);
}

uint32_t NativeRoutes::Add(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                           const std::string& nextHop, uint32_t metric) {
  const RecordedRoute route{prefix, luid, nextHop};
  // Recorded before it is made; a route there already is not ours.
  const bool absent = !HasRoute(net, luid, prefix, nextHop);
  if (absent) {
    routes_.push_back(route);
    writeRecord();
  }
  bool created = false;
  const uint32_t code = isInterfaceRoute6(route)
                            ? AddInterfaceRoute(net, luid, prefix, metric, &created)
                            : AddRoute(net, luid, prefix, nextHop, metric, &created);
  if (absent != created) {  // the add failed, or the route came or went meanwhile
    if (absent) {
      routes_.pop_back();
    } else {
      routes_.push_back(route);
    }
    writeRecord();
  }
  return code;
}

uint32_t NativeRoutes::AddViaGateway(netcfg::NetConfig& net, const std::string& prefix,
                                     const std::string& gateway, uint32_t metric) {
  Luid luid = gateway.empty() ? 0 : BestInterfaceLuidFor(net, gateway);
  if (luid == 0) luid = PrimaryInterfaceLuid(net);
  if (luid == 0) return ERROR_NOT_FOUND;
  return Add(net, luid, prefix, gateway, metric);
}

void NativeRoutes::DeleteAll(netcfg::NetConfig& net) {
  // Newest first, so a more specific route goes before what it narrows.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) deleteRoute(net, *it);
  routes_.clear();
  writeRecord();
}

int NativeRoutes::RemoveLeft(netcfg::NetConfig& net) {
  if (!record_) return 0;
  bool failed = false;
  const auto text = record_->read(kRecordValue, failed);
  if (!text) return 0;
  std::vector<RecordedRoute> left;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    RecordedRoute route{line.substr(0, first), std::strtoull(line.c_str() + first + 1, nullptr, 10),
                        line.substr(second + 1)};
    if (route.prefix.empty() || route.luid == 0) continue;
    left.push_back(std::move(route));
  }
  int removed = 0;
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    if (deleteRoute(net, *it) == 0) ++removed;
  }
  // A route that did not go is gone already, with its interface: forgotten.
  record_->remove(kRecordValue);
  return removed;
}

bool VerifyTunnelCapture(netcfg::NetConfig& net, Luid adapter, const std::string& adapterName,
                         const std::string& probe, std::string& message) {
  if (adapter == 0 || !net.interfaceByIndex(static_cast<uint32_t>(adapter)).ok()) {
    message = "The tunnel adapter " + adapterName + " did not appear";
    return false;
  }
  Luid best = 0;
  if (probe.find(':') == std::string::npos) {
    best = BestInterfaceLuidFor(net, probe);
  } else {
    netcfg::IpBytes address;
    uint8_t length = 0;
    if (ParseIPv6Prefix(probe + "/128", address, length)) {
      const auto route = net.bestRoute(address);
      if (route.ok() && !route.value.blackhole) best = route.value.interfaceIndex;
    }
  }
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

}  // namespace tolvan::service
