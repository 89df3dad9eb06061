#include "core/physnet/physical_protect.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace orvix::physnet {

std::vector<winpolicy::Route> defaultRoutes(tolvan::netcfg::NetConfig& net) {
  auto table = net.routes(AF_INET);
  if (!table.ok()) return {};
  auto ifaces = net.interfaces();
  if (!ifaces.ok()) return {};
  std::vector<winpolicy::Route> out;
  for (const auto& row : table.value) {
    if (row.prefixLength != 0) continue;
    const tolvan::netcfg::Interface* iface = nullptr;
    for (const auto& i : ifaces.value) {
      if (i.index == row.interfaceIndex) iface = &i;
    }
    if (!iface) continue;  // its interface cannot be read
    winpolicy::Route r;
    r.InterfaceLUID = row.interfaceIndex;
    r.InterfaceIndex = row.interfaceIndex;
    r.PrefixLength = row.prefixLength;
    r.RouteMetric = row.metric;
    r.IfaceMetric = 0;  // Linux keeps no per-interface metric
    r.Connected = iface->connected;
    out.push_back(r);
  }
  return out;
}

physicalProtect::physicalProtect(std::uint64_t luid, std::shared_ptr<tolvan::netcfg::NetConfig> net,
                                 ClockFn clock)
    : adapterLUID(luid),
      net_(net ? std::move(net) : tolvan::netcfg::systemNetConfig()),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {}

winpolicy::PhysicalChoice physicalProtect::physicalIndex() {
  return index.Get(clock_(), CacheFor, [this] {
    return winpolicy::PhysicalInterface(defaultRoutes(*net_), adapterLUID.load());
  });
}

bool physicalProtect::Protect(int socket) {
  const auto choice = physicalIndex();
  if (!choice.ok) return true;
  const int index = static_cast<int>(choice.index);
  if (setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0 &&
      errno == ENOPROTOOPT) {
    // Kernels before 5.7 know the binding only by name.
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(choice.index, name)) {
      setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name)));
    }
  }
  return true;
}

bool physicalProtect::LocalNetworkUp() {
  return physicalIndex().ok;
}

LocalDNSFacts physicalProtect::loadLocal() {
  const auto choice = physicalIndex();
  if (!choice.ok) return {};
  const auto adapter = adapterDNS(*net_, choice.index, adapterLUID.load());
  const auto system = SystemSuffixes([this](std::string_view key, std::string_view value) {
    return registryString(*net_, key, value);
  });
  return Compose(adapter.servers, adapter.suffixes, system);
}

std::string physicalProtect::LocalDNSServers() {
  return local.Get(clock_(), CacheFor, [this] { return loadLocal(); }).servers;
}

std::string physicalProtect::LocalDNSSuffixes() {
  return local.Get(clock_(), CacheFor, [this] { return loadLocal(); }).suffixes;
}

}  // namespace orvix::physnet
