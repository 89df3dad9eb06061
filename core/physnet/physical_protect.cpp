#include "core/physnet/physical_protect.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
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

namespace {

// The destination's address: 4 bytes for IPv4 (also when mapped into IPv6),
// 16 for IPv6; empty for anything else.
tolvan::netcfg::IpBytes addressOf(const sockaddr& destination) {
  if (destination.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(destination);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return {p, p + 4};
  }
  if (destination.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(destination);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return {p + 12, p + 16};
    return {p, p + 16};
  }
  return {};
}

void bindToInterface(int socket, std::uint32_t index) {
  const int value = static_cast<int>(index);
  if (setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0 &&
      errno == ENOPROTOOPT) {
    // Kernels before 5.7 know the binding only by name.
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name)) {
      setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name)));
    }
  }
}

// The route's source address; the port is still chosen at connect, so that
// binding first does not narrow the ports a burst of carriers can take.
void bindToSource(int socket, int family, const tolvan::netcfg::IpBytes& source,
                  std::uint32_t index) {
  const int one = 1;
  if (family == AF_INET && source.size() == 4) {
    setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr, source.data(), 4);
    bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else if (family == AF_INET6 && source.size() == 16) {
    setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    memcpy(&a.sin6_addr, source.data(), 16);
    a.sin6_scope_id = index;  // needed by a link-local source, ignored by others
    bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
}

}  // namespace

physicalProtect::Egress physicalProtect::egressFor(const tolvan::netcfg::IpBytes& destination) {
  std::lock_guard lock(egressMu_);
  const auto now = clock_();
  const std::uint64_t adapter = adapterLUID.load();
  // Made before the first lookup, so that no change after it goes unseen;
  // without one nothing is cached.
  if (!routing_) routing_ = net_->watchRouting();
  if (!routing_ || routing_->changed()) egress_.clear();
  std::erase_if(egress_, [&](const auto& entry) {
    return now - entry.second.at >= CacheFor || entry.second.adapter != adapter;
  });
  EgressKey key{};
  key[0] = static_cast<std::uint8_t>(destination.size());
  std::copy_n(destination.begin(), std::min<std::size_t>(destination.size(), 16), key.begin() + 1);
  if (const auto it = egress_.find(key); it != egress_.end()) return it->second.egress;
  Egress found;
  if (auto route = tolvan::netcfg::bestRouteAvoiding(*net_, destination,
                                                     static_cast<std::uint32_t>(adapter));
      route.ok()) {
    found.interfaceIndex = route.value.interfaceIndex;
    found.source = std::move(route.value.source);
  }
  if (routing_) egress_[key] = {found, now, adapter};
  return found;
}

bool physicalProtect::Protect(int socket, const sockaddr& destination) {
  const auto address = addressOf(destination);
  if (address.empty()) return true;
  const Egress egress = egressFor(address);
  if (egress.interfaceIndex == 0) return true;
  bindToInterface(socket, egress.interfaceIndex);
  bindToSource(socket, destination.sa_family, egress.source, egress.interfaceIndex);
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
