#include <cerrno>

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg {

void MemoryNetConfig::setRoutes(int family, std::vector<Route> routes) {
  std::lock_guard lock(mu_);
  routes_[family] = std::move(routes);
}

void MemoryNetConfig::setInterface(Interface iface) {
  std::lock_guard lock(mu_);
  interfaces_[iface.index] = std::move(iface);
}

void MemoryNetConfig::removeInterface(uint32_t index) {
  std::lock_guard lock(mu_);
  interfaces_.erase(index);
}

void MemoryNetConfig::setAddresses(std::vector<InterfaceAddress> addresses) {
  std::lock_guard lock(mu_);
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
