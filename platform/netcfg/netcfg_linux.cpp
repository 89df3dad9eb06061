#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/netcfg/link_files.h"
#include "platform/netcfg/netcfg.h"
#include "platform/netcfg/resolved_client.h"
#include "platform/netcfg/rtnetlink.h"

namespace tolvan::netcfg {

namespace {

class LinuxNetConfig : public NetConfig {
 public:
  explicit LinuxNetConfig(LinuxOptions options) : options_(std::move(options)) {}

  NetResult<std::vector<Route>> routes(int family) override { return rtnl::dumpRoutes(family); }
  NetResult<std::vector<Interface>> interfaces() override { return rtnl::dumpLinks(); }

  NetResult<Interface> interfaceByIndex(uint32_t index) override {
    auto links = rtnl::dumpLinks();
    if (!links.ok()) return NetResult<Interface>::fail(links.error, links.message);
    for (auto& l : links.value) {
      if (l.index == index) return NetResult<Interface>::of(std::move(l));
    }
    return NetResult<Interface>::fail(ENODEV, "no interface with index " + std::to_string(index));
  }

  NetResult<std::vector<InterfaceAddress>> addresses(int family) override {
    return rtnl::dumpAddresses(family);
  }

  NetResult<InterfaceDns> interfaceDns(uint32_t index) override {
    auto link = interfaceByIndex(index);
    if (!link.ok()) return NetResult<InterfaceDns>::fail(link.error, link.message);
    if (useResolved()) {
      if (auto dns = resolved::linkDns(options_.resolvedBus, options_.busTimeoutMs, index)) {
        return NetResult<InterfaceDns>::of(std::move(*dns));
      }
    }
    return NetResult<InterfaceDns>::of(linkfiles::read(options_.fileRoot, index, link.value.name));
  }

  int addRoute(const Route& route) override { return rtnl::changeRoute(true, route); }
  int deleteRoute(const Route& route) override { return rtnl::changeRoute(false, route); }
  NetResult<Route> bestRoute(const IpBytes& destination) override {
    return rtnl::getRoute(destination);
  }
  NetResult<Route> bestRouteThrough(const IpBytes& destination, uint32_t interfaceIndex) override {
    auto entry = rtnl::getRoute(destination, interfaceIndex, true);
    if (!entry.ok()) return entry;
    if (entry.value.blackhole)
      return NetResult<Route>::fail(EHOSTUNREACH, "no route through that interface");
    // The entry names no source of its own unless configured with one; the
    // kernel's route through the interface carries the one it would pick.
    if (entry.value.source.empty()) {
      if (auto route = rtnl::getRoute(destination, interfaceIndex); route.ok())
        entry.value.source = std::move(route.value.source);
    }
    return entry;
  }
  std::unique_ptr<RoutingWatch> watchRouting() override { return rtnl::watchRouting(); }
  int addAddress(const InterfaceAddress& address) override {
    return rtnl::changeAddress(true, address);
  }
  int deleteAddress(const InterfaceAddress& address) override {
    return rtnl::changeAddress(false, address);
  }
  int setMtu(uint32_t index, uint32_t mtu) override { return rtnl::setLinkMtu(index, mtu); }
  // A named namespace (one that `ip netns` keeps under /run/netns) by its
  // name; any other is taken for the machine's own, whose records are the
  // folder's own (a container keeps its own folder).
  std::string stackId() override {
    struct stat own {};
    if (::stat("/proc/thread-self/ns/net", &own) != 0) return {};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
      struct stat named {};
      if (::stat(entry.path().c_str(), &named) == 0 && named.st_dev == own.st_dev &&
          named.st_ino == own.st_ino)
        return "netns-" + entry.path().filename().string();
    }
    return {};
  }
  int setLinkUp(uint32_t index, bool up) override { return rtnl::setLinkUp(index, up); }

  // Link DNS settings go to systemd-resolved; the link files belong to the
  // tools that wrote them (DHCP clients, networkd), which would overwrite
  // ours at the next lease.
  int setDnsServers(uint32_t index, const std::vector<IpBytes>& servers) override {
    if (!useResolved()) return ENOTSUP;
    return resolved::setLinkDns(options_.resolvedBus, options_.busTimeoutMs, index, servers);
  }
  int setDnsDomains(uint32_t index, const std::string& domain,
                    const std::vector<std::string>& search) override {
    if (!useResolved()) return ENOTSUP;
    std::vector<std::string> all;
    if (!domain.empty()) all.push_back(domain);
    all.insert(all.end(), search.begin(), search.end());
    return resolved::setLinkDomains(options_.resolvedBus, options_.busTimeoutMs, index, all);
  }

  int flushDnsCache() override {
    if (!useResolved()) return ENOTSUP;
    return resolved::flushCaches(options_.resolvedBus, options_.busTimeoutMs);
  }

  std::vector<std::string> systemSearchDomains() override {
    if (!useResolved()) return {};
    return resolved::globalDomains(options_.resolvedBus, options_.busTimeoutMs)
        .value_or(std::vector<std::string>{});
  }

 private:
  bool useResolved() const { return options_.resolvedBus != "none"; }
  const LinuxOptions options_;
};

}  // namespace

std::shared_ptr<NetConfig> systemNetConfig() {
  static const auto instance = std::make_shared<LinuxNetConfig>(LinuxOptions{});
  return instance;
}

std::shared_ptr<NetConfig> linuxNetConfig(LinuxOptions options) {
  return std::make_shared<LinuxNetConfig>(std::move(options));
}

}  // namespace tolvan::netcfg
