#pragma once

// The system's network configuration as far as the core reads it: routes,
// interfaces with their addresses and state, and each interface's own DNS
// servers and search suffixes. `systemNetConfig()` reads the Linux kernel
// (rtnetlink) and, for DNS, systemd-resolved or the link's own
// configuration files; `MemoryNetConfig` is a table that tests fill.
//
//   auto net = tolvan::netcfg::systemNetConfig();
//   auto routes = net->routes(AF_INET);
//   if (routes.ok()) for (const auto& r : routes.value) ...
//
// DNS is read per link on purpose, never from /etc/resolv.conf: once the
// tunnel hardens DNS, the system resolver points into the tunnel.
//
// Every member is safe to call from any thread; each call reads the system
// afresh (callers cache).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvan::netcfg {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
using IpBytes = std::vector<uint8_t>;

template <class T>
struct NetResult {
  T value{};
  int error = 0;  // errno, 0 for success
  std::string message;
  bool ok() const { return error == 0; }

  static NetResult of(T v) { return {std::move(v), 0, {}}; }
  static NetResult fail(int error, std::string message) { return {T{}, error, std::move(message)}; }
};

struct Route {
  int family = 0;  // AF_INET or AF_INET6
  IpBytes destination;
  uint8_t prefixLength = 0;
  IpBytes gateway;  // empty for an on-link route
  uint32_t interfaceIndex = 0;
  uint32_t metric = 0;
  uint32_t table = 0;
  // Drops what it matches (no interface); only changes and best-route
  // answers carry it, the route dump lists unicast routes alone.
  bool blackhole = false;
  // The source address a socket taking this route gets; only best-route
  // answers carry it, empty when the kernel names none.
  IpBytes source{};
};

struct Interface {
  uint32_t index = 0;
  std::string name;
  bool up = false;         // administratively up
  bool connected = false;  // up with its lower layer running (carrier)
  uint32_t mtu = 0;
  bool loopback = false;
};

struct InterfaceAddress {
  uint32_t interfaceIndex = 0;
  int family = 0;
  IpBytes address;
  uint8_t prefixLength = 0;
};

struct InterfaceDns {
  // In the link's own order; entries may be IPv4 or IPv6.
  std::vector<IpBytes> servers;
  // The link's own domain (a DHCP domain name), empty when it has none.
  std::string connectionSuffix;
  // The link's search domains, in order; routing-only domains are left out.
  std::vector<std::string> searchSuffixes;
  // Where the facts came from ("resolved", "networkd", "resolvconf",
  // "dhclient", "memory"); empty when nothing was found.
  std::string source;
};

// Notes the kernel's changes of routing (routes, routing rules, addresses,
// links) from the moment it is made, in the network namespace it was made in.
// One caller at a time (its owner's lock).
class RoutingWatch {
 public:
  virtual ~RoutingWatch() = default;
  // Whether anything changed since the watch was made or since the last call;
  // also true when notes were lost. Never blocks.
  virtual bool changed() = 0;
};

class NetConfig {
 public:
  virtual ~NetConfig() = default;
  // The unicast routes of every table but the local one, in kernel order.
  // A multipath route gives one entry per next hop.
  virtual NetResult<std::vector<Route>> routes(int family) = 0;
  virtual NetResult<std::vector<Interface>> interfaces() = 0;
  // The interface with that index; error ENODEV when there is none.
  virtual NetResult<Interface> interfaceByIndex(uint32_t index) = 0;
  virtual NetResult<std::vector<InterfaceAddress>> addresses(int family) = 0;
  // The DNS facts of one link; an empty record when it has none. Error
  // ENODEV when the link does not exist.
  virtual NetResult<InterfaceDns> interfaceDns(uint32_t index) = 0;
  // Search domains that belong to no link (systemd-resolved's global ones).
  virtual std::vector<std::string> systemSearchDomains() = 0;

  // Changes, each an errno (0 for success). Adding what exists gives
  // EEXIST and deleting what is missing ESRCH: the callers decide whether
  // that matters. Routes go to the main table; `table` is ignored.
  virtual int addRoute(const Route& route) = 0;
  virtual int deleteRoute(const Route& route) = 0;
  // The route the kernel would take to `destination`; ENETUNREACH when none.
  // A destination that ends in a blackhole gives a blackhole route or an
  // error (the kernel answers EINVAL for IPv6).
  virtual NetResult<Route> bestRoute(const IpBytes& destination) = 0;
  // The table entry the kernel would take to `destination` for a socket
  // bound to `interfaceIndex`: its prefix and metric as the table holds them,
  // with the source address that socket would get. ENETUNREACH or
  // EHOSTUNREACH when no entry leads there through that interface; a
  // blackhole is never one.
  virtual NetResult<Route> bestRouteThrough(const IpBytes& destination,
                                            uint32_t interfaceIndex) = 0;
  // A watch in the calling thread's network namespace; null when none can be
  // had.
  virtual std::unique_ptr<RoutingWatch> watchRouting() = 0;
  virtual int addAddress(const InterfaceAddress& address) = 0;
  virtual int deleteAddress(const InterfaceAddress& address) = 0;
  virtual int setMtu(uint32_t index, uint32_t mtu) = 0;
  // Sets the link administratively up or down.
  virtual int setLinkUp(uint32_t index, bool up) = 0;
  // The link's own DNS servers; an empty list returns it to the servers it
  // obtains by itself. ENOTSUP where no resolver service takes link settings.
  virtual int setDnsServers(uint32_t index, const std::vector<IpBytes>& servers) = 0;
  virtual int setDnsDomains(uint32_t index, const std::string& domain,
                            const std::vector<std::string>& search) = 0;
  // Empties the resolver service's cache; ENOTSUP where none runs.
  virtual int flushDnsCache() = 0;
  // Names the network stack these tables belong to, for records that must
  // outlive the process: empty for the machine's own stack (or when that
  // cannot be told), else a name that differs between stacks.
  virtual std::string stackId() { return {}; }
};

// The route the kernel would take to `destination` with every route through
// `excluded` (a tunnel's adapter, with its capture routes) left out: the
// kernel's own answer when it leaves by another interface, else the best
// entry through another connected interface (the longest prefix, then the
// lowest metric). ENETUNREACH when there is none; `excluded` 0 leaves
// nothing out.
NetResult<Route> bestRouteAvoiding(NetConfig& net, const IpBytes& destination, uint32_t excluded);

// Where the Linux implementation looks. The defaults are the system's; tests
// point them at a folder and a private bus of their own.
struct LinuxOptions {
  // D-Bus address of the bus systemd-resolved is on; empty for the system
  // bus, "none" to skip systemd-resolved.
  std::string resolvedBus;
  // Prefix of the link configuration files (/run/systemd/netif, /run/resolvconf,
  // /var/lib/dhcp); "/" on the system.
  std::filesystem::path fileRoot = "/";
  // How long one D-Bus call may take.
  int busTimeoutMs = 1000;
};

// The Linux implementation in the calling thread's network namespace (the
// namespace is taken at each call, when its netlink socket is made).
std::shared_ptr<NetConfig> systemNetConfig();
std::shared_ptr<NetConfig> linuxNetConfig(LinuxOptions options);

// A table that tests fill and inspect. Counts the queries it answers.
class MemoryNetConfig : public NetConfig {
 public:
  void setRoutes(int family, std::vector<Route> routes);
  void setInterface(Interface iface);
  void removeInterface(uint32_t index);
  void setAddresses(std::vector<InterfaceAddress> addresses);
  void setDns(uint32_t index, InterfaceDns dns);
  void setSystemSearchDomains(std::vector<std::string> domains);
  // Makes route reads and lookups fail with `error` (0 to read again).
  void failRoutes(int error);
  // Makes route deletes fail with `error` (0 to delete again).
  void failRouteDeletes(int error);

  int routeReads() const { return routeReads_.load(); }
  int dnsReads() const { return dnsReads_.load(); }
  // Best-route questions answered, of either kind.
  int routeLookups() const { return routeLookups_.load(); }

  NetResult<std::vector<Route>> routes(int family) override;
  NetResult<std::vector<Interface>> interfaces() override;
  NetResult<Interface> interfaceByIndex(uint32_t index) override;
  NetResult<std::vector<InterfaceAddress>> addresses(int family) override;
  NetResult<InterfaceDns> interfaceDns(uint32_t index) override;
  std::vector<std::string> systemSearchDomains() override;
  int addRoute(const Route& route) override;
  int deleteRoute(const Route& route) override;
  NetResult<Route> bestRoute(const IpBytes& destination) override;
  NetResult<Route> bestRouteThrough(const IpBytes& destination, uint32_t interfaceIndex) override;
  // Sees every change made through this table's members.
  std::unique_ptr<RoutingWatch> watchRouting() override;
  int addAddress(const InterfaceAddress& address) override;
  int deleteAddress(const InterfaceAddress& address) override;
  int setMtu(uint32_t index, uint32_t mtu) override;
  int setLinkUp(uint32_t index, bool up) override;
  int setDnsServers(uint32_t index, const std::vector<IpBytes>& servers) override;
  int setDnsDomains(uint32_t index, const std::string& domain,
                    const std::vector<std::string>& search) override;
  int flushDnsCache() override;
  std::string stackId() override { return stack; }
  // What stackId() answers.
  std::string stack;
  int dnsFlushes() const { return dnsFlushes_.load(); }
  // Makes the next DNS setting fail with `error`.
  void failDnsSettings(int error);
  // Blackhole routes, which `routes` leaves out.
  std::vector<Route> blackholes() const;

 private:
  // The interface's first address of that family, the source its routes
  // give; called with `mu_` held.
  IpBytes sourceOf(uint32_t interfaceIndex, int family) const;

  mutable std::mutex mu_;
  std::map<int, std::vector<Route>> routes_;
  std::map<uint32_t, Interface> interfaces_;
  std::vector<InterfaceAddress> addresses_;
  std::map<uint32_t, InterfaceDns> dns_;
  std::vector<std::string> systemDomains_;
  int routeError_ = 0;
  int routeDeleteError_ = 0;
  int dnsSettingError_ = 0;
  std::vector<Route> blackholes_;
  std::atomic<int> routeReads_{0};
  std::atomic<int> dnsReads_{0};
  std::atomic<int> routeLookups_{0};
  // Counts the changes; shared with the watches, which may outlive the table.
  std::shared_ptr<std::atomic<uint64_t>> changes_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<int> dnsFlushes_{0};
};

}  // namespace tolvan::netcfg
