#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg {

void MemoryNetConfig::setRoutes(int family, std::vector<Route> routes) {
  std::lock_guard lock(mu_);
  ++*changes_;
  routes_[family] = std::move(routes);
}

void MemoryNetConfig::setInterface(Interface iface) {
  std::lock_guard lock(mu_);
  ++*changes_;
  interfaces_[iface.index] = std::move(iface);
}

void MemoryNetConfig::removeInterface(uint32_t index) {
  std::lock_guard lock(mu_);
  ++*changes_;
  interfaces_.erase(index);
}

void MemoryNetConfig::setAddresses(std::vector<InterfaceAddress> addresses) {
  std::lock_guard lock(mu_);
  ++*changes_;
  addresses_ = std::move(addresses);
}

void MemoryNetConfig::setDns(uint32_t index, InterfaceDns dns) {
  std::lock_guard lock(mu_);
  dns.source = "memory";
  dns_[index] = std::move(dns);
}

void MemoryNetConfig::setSystemSearchDomains(std::vector<std::string> domains) {
  std::lock_guard lock(mu_);
  systemDomains_ = std::move(domains);
}

void MemoryNetConfig::failRoutes(int error) {
  std::lock_guard lock(mu_);
  routeError_ = error;
}

void MemoryNetConfig::failRouteDeletes(int error) {
  std::lock_guard lock(mu_);
  routeDeleteError_ = error;
}

NetResult<std::vector<Route>> MemoryNetConfig::routes(int family) {
  ++routeReads_;
  std::lock_guard lock(mu_);
  if (routeError_ != 0)
    return NetResult<std::vector<Route>>::fail(routeError_, "route table unavailable");
  const auto it = routes_.find(family);
  return NetResult<std::vector<Route>>::of(it == routes_.end() ? std::vector<Route>{} : it->second);
}

NetResult<std::vector<Interface>> MemoryNetConfig::interfaces() {
  std::lock_guard lock(mu_);
  std::vector<Interface> out;
  for (const auto& [index, iface] : interfaces_) out.push_back(iface);
  return NetResult<std::vector<Interface>>::of(std::move(out));
}

NetResult<Interface> MemoryNetConfig::interfaceByIndex(uint32_t index) {
  std::lock_guard lock(mu_);
  const auto it = interfaces_.find(index);
  if (it == interfaces_.end()) return NetResult<Interface>::fail(ENODEV, "no such interface");
  return NetResult<Interface>::of(it->second);
}

NetResult<std::vector<InterfaceAddress>> MemoryNetConfig::addresses(int family) {
  std::lock_guard lock(mu_);
  std::vector<InterfaceAddress> out;
  for (const auto& a : addresses_) {
    if (family == 0 || a.family == family) out.push_back(a);
  }
  return NetResult<std::vector<InterfaceAddress>>::of(std::move(out));
}

NetResult<InterfaceDns> MemoryNetConfig::interfaceDns(uint32_t index) {
  ++dnsReads_;
  std::lock_guard lock(mu_);
  if (!interfaces_.count(index)) return NetResult<InterfaceDns>::fail(ENODEV, "no such interface");
  const auto it = dns_.find(index);
  return NetResult<InterfaceDns>::of(it == dns_.end() ? InterfaceDns{} : it->second);
}

std::vector<std::string> MemoryNetConfig::systemSearchDomains() {
  std::lock_guard lock(mu_);
  return systemDomains_;
}

}  // namespace tolvan::netcfg

namespace tolvan::netcfg {

namespace {

bool sameRoute(const Route& a, const Route& b) {
  return a.family == b.family && a.destination == b.destination &&
         a.prefixLength == b.prefixLength && a.gateway == b.gateway &&
         a.interfaceIndex == b.interfaceIndex && a.metric == b.metric;
}

bool inPrefix(const IpBytes& address, const IpBytes& prefix, uint8_t length) {
  if (address.size() != prefix.size()) return false;
  for (size_t bit = 0; bit < length; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((address[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

int MemoryNetConfig::addRoute(const Route& route) {
  std::lock_guard lock(mu_);
  if (!route.blackhole && !interfaces_.count(route.interfaceIndex)) return ENODEV;
  auto& table = route.blackhole ? blackholes_ : routes_[route.family];
  for (const auto& r : table) {
    if (sameRoute(r, route)) return EEXIST;
  }
  table.push_back(route);
  ++*changes_;
  return 0;
}

int MemoryNetConfig::deleteRoute(const Route& route) {
  std::lock_guard lock(mu_);
  if (routeDeleteError_ != 0) return routeDeleteError_;
  auto& table = route.blackhole ? blackholes_ : routes_[route.family];
  const auto before = table.size();
  std::erase_if(table, [&](const Route& r) { return sameRoute(r, route); });
  if (table.size() == before) return ESRCH;
  ++*changes_;
  return 0;
}

IpBytes MemoryNetConfig::sourceOf(uint32_t interfaceIndex, int family) const {
  for (const auto& a : addresses_) {
    if (a.interfaceIndex == interfaceIndex && a.family == family) return a.address;
  }
  return {};
}

NetResult<Route> MemoryNetConfig::bestRoute(const IpBytes& destination) {
  ++routeLookups_;
  std::lock_guard lock(mu_);
  if (routeError_ != 0) return NetResult<Route>::fail(routeError_, "route table unavailable");
  const int family = destination.size() == 4 ? AF_INET : AF_INET6;
  const Route* best = nullptr;
  auto consider = [&](const Route& r) {
    if (r.family != family || !inPrefix(destination, r.destination, r.prefixLength)) return;
    if (!best || r.prefixLength > best->prefixLength ||
        (r.prefixLength == best->prefixLength && r.metric < best->metric))
      best = &r;
  };
  for (const auto& r : routes_[family]) consider(r);
  for (const auto& r : blackholes_) consider(r);
  if (!best) return NetResult<Route>::fail(ENETUNREACH, "no route");
  Route found = *best;
  if (!found.blackhole) found.source = sourceOf(found.interfaceIndex, family);
  return NetResult<Route>::of(std::move(found));
}

NetResult<Route> MemoryNetConfig::bestRouteThrough(const IpBytes& destination,
                                                   uint32_t interfaceIndex) {
  ++routeLookups_;
  std::lock_guard lock(mu_);
  if (routeError_ != 0) return NetResult<Route>::fail(routeError_, "route table unavailable");
  const int family = destination.size() == 4 ? AF_INET : AF_INET6;
  const Route* best = nullptr;
  for (const auto& r : routes_[family]) {
    if (r.interfaceIndex != interfaceIndex || !inPrefix(destination, r.destination, r.prefixLength))
      continue;
    if (!best || r.prefixLength > best->prefixLength ||
        (r.prefixLength == best->prefixLength && r.metric < best->metric))
      best = &r;
  }
  if (!best) return NetResult<Route>::fail(EHOSTUNREACH, "no route through that interface");
  Route found = *best;
  found.source = sourceOf(interfaceIndex, family);
  return NetResult<Route>::of(std::move(found));
}

namespace {

class MemoryRoutingWatch : public RoutingWatch {
 public:
  explicit MemoryRoutingWatch(std::shared_ptr<std::atomic<uint64_t>> changes)
      : changes_(std::move(changes)), seen_(changes_->load()) {}
  bool changed() override {
    const uint64_t now = changes_->load();
    return std::exchange(seen_, now) != now;
  }

 private:
  const std::shared_ptr<std::atomic<uint64_t>> changes_;
  uint64_t seen_;
};

}  // namespace

std::unique_ptr<RoutingWatch> MemoryNetConfig::watchRouting() {
  return std::make_unique<MemoryRoutingWatch>(changes_);
}

int MemoryNetConfig::addAddress(const InterfaceAddress& address) {
  std::lock_guard lock(mu_);
  if (!interfaces_.count(address.interfaceIndex)) return ENODEV;
  for (const auto& a : addresses_) {
    if (a.interfaceIndex == address.interfaceIndex && a.address == address.address) return EEXIST;
  }
  addresses_.push_back(address);
  ++*changes_;
  return 0;
}

int MemoryNetConfig::deleteAddress(const InterfaceAddress& address) {
  std::lock_guard lock(mu_);
  const auto before = addresses_.size();
  std::erase_if(addresses_, [&](const InterfaceAddress& a) {
    return a.interfaceIndex == address.interfaceIndex && a.address == address.address &&
           a.prefixLength == address.prefixLength;
  });
  if (addresses_.size() == before) return EADDRNOTAVAIL;
  ++*changes_;
  return 0;
}

int MemoryNetConfig::setMtu(uint32_t index, uint32_t mtu) {
  std::lock_guard lock(mu_);
  const auto it = interfaces_.find(index);
  if (it == interfaces_.end()) return ENODEV;
  it->second.mtu = mtu;
  return 0;
}

int MemoryNetConfig::setLinkUp(uint32_t index, bool up) {
  std::lock_guard lock(mu_);
  const auto it = interfaces_.find(index);
  if (it == interfaces_.end()) return ENODEV;
  it->second.up = up;
  it->second.connected = up;
  ++*changes_;
  return 0;
}

int MemoryNetConfig::setDnsServers(uint32_t index, const std::vector<IpBytes>& servers) {
  std::lock_guard lock(mu_);
  if (const int e = std::exchange(dnsSettingError_, 0)) return e;
  if (!interfaces_.count(index)) return ENODEV;
  auto& dns = dns_[index];
  dns.servers = servers;
  dns.source = "memory";
  return 0;
}

int MemoryNetConfig::setDnsDomains(uint32_t index, const std::string& domain,
                                   const std::vector<std::string>& search) {
  std::lock_guard lock(mu_);
  if (const int e = std::exchange(dnsSettingError_, 0)) return e;
  if (!interfaces_.count(index)) return ENODEV;
  auto& dns = dns_[index];
  dns.connectionSuffix = domain;
  dns.searchSuffixes = search;
  dns.source = "memory";
  return 0;
}

int MemoryNetConfig::flushDnsCache() {
  ++dnsFlushes_;
  return 0;
}

void MemoryNetConfig::failDnsSettings(int error) {
  std::lock_guard lock(mu_);
  dnsSettingError_ = error;
}

std::vector<Route> MemoryNetConfig::blackholes() const {
  std::lock_guard lock(mu_);
  return blackholes_;
}

}  // namespace tolvan::netcfg
