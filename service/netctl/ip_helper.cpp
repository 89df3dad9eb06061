/*
 * Turns address text, prefixes and interface numbers into rows for a NetConfig, and its errno
 * answers into the bridge's error numbers. Single IPv4 routes are described by ipv4Row, and adds
 * go through createRoute, where a route that exists becomes success and only `created` tells the
 * difference. The gateway lookups share one scan of the route table, and the choice of the primary
 * interface builds on it. The only lasting state is the caller's NetworkState, where BlockIPv6
 * notes what UnblockIPv6 has to undo. No lock is taken here, so callers that share a NetworkState
 * must order their calls.
 */
#include "service/netctl/ip_helper.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

namespace tolvan::service {

using netcfg::InterfaceAddress;
using netcfg::IpBytes;
using netcfg::Route;

// Several answers fold into ERROR_NOT_FOUND because Linux reports a missing object differently by
// kind: ESRCH for a route, EADDRNOTAVAIL for an address, ENODEV for an interface. An errno without
// a case passes through as its own number, so EPERM comes out as 1.
uint32_t ErrorCodeOf(int error) {
  switch (error) {
    case 0:
      return 0;
    case EEXIST:
      return ERROR_OBJECT_ALREADY_EXISTS;
    case ENODEV:
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL:
      return ERROR_NOT_FOUND;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return static_cast<uint32_t>(error);
  }
}

namespace {

bool isMissing(uint32_t code) {
  return code == ERROR_NOT_FOUND || code == ERROR_FILE_NOT_FOUND;
}

bool parseAddress(int family, const std::string& text, IpBytes& out) {
  // inet_pton would read only up to a NUL: "10.0.0.1\0junk" is no address.
  if (text.find('\0') != std::string::npos) return false;
  uint8_t buf[16];
  if (inet_pton(family, text.c_str(), buf) != 1) return false;
  out.assign(buf, buf + (family == AF_INET ? 4 : 16));
  return true;
}

bool parsePrefix(int family, const std::string& text, IpBytes& address, uint8_t& length) {
  if (text.empty()) return false;
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string tail = text.substr(slash + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
  if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size()) return false;
  if (value > (family == AF_INET ? 32u : 128u)) return false;
  if (!parseAddress(family, text.substr(0, slash), address)) return false;
  length = static_cast<uint8_t>(value);
  return true;
}

// Bytes that are neither 4 nor 16 long give an empty text.
std::string addressText(const IpBytes& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  if (bytes.size() == 16) inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// True for an empty address too, so a default route listed without destination bytes still passes
// the test in defaultGatewayRoute.
bool allZero(const IpBytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// A number beyond 32 bits becomes 0, no interface. A plain cast would turn 4294967298 into index 2
// and act on another link.
uint32_t index(Luid luid) {
  return luid > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(luid);
}

// The IPv4 route row of AddRoute, DeleteRoute and AddHostRouteViaGateway.
bool ipv4Row(Luid luid, const std::string& prefix, const std::string& nextHop, uint32_t metric,
             Route& row) {
  row = Route{};
  row.family = AF_INET;
  row.interfaceIndex = index(luid);
  row.metric = metric;
  if (!ParseIPv4Prefix(prefix, row.destination, row.prefixLength)) return false;
  if (!nextHop.empty()) {
    if (!parseAddress(AF_INET, nextHop, row.gateway)) return false;
    if (allZero(row.gateway)) row.gateway.clear();
  }
  return true;
}

// `created` stays false for a route that was already there; that is how a caller learns whether
// the route is its own to remove later.
uint32_t createRoute(netcfg::NetConfig& net, const Route& row, bool* created) {
  if (created) *created = false;
  const uint32_t code = ErrorCodeOf(net.addRoute(row));
  if (code == ERROR_OBJECT_ALREADY_EXISTS) return 0;
  if (code == 0 && created) *created = true;
  return code;
}

// The winner of the default-gateway scan: the default route through a
// gateway with the lowest metric, the first one on a tie.
std::optional<Route> defaultGatewayRoute(netcfg::NetConfig& net, bool& readFailed) {
  auto routes = net.routes(AF_INET);
  readFailed = !routes.ok();
  if (readFailed) return std::nullopt;
  std::optional<Route> best;
  for (const auto& r : routes.value) {
    if (r.prefixLength != 0 || !allZero(r.destination)) continue;
    if (r.gateway.empty() || allZero(r.gateway)) continue;
    if (r.table != 0 && r.table != 254) continue;  // the main table only
    if (!best || r.metric < best->metric) best = r;
  }
  return best;
}

std::string interfaceName(netcfg::NetConfig& net, Luid luid) {
  auto iface = net.interfaceByIndex(index(luid));
  return iface.ok() ? iface.value.name : std::string();
}

}  // namespace

bool ParseIPv4Prefix(const std::string& text, IpBytes& address, uint8_t& length) {
  return parsePrefix(AF_INET, text, address, length);
}

bool ParseIPv6Prefix(const std::string& text, IpBytes& address, uint8_t& length) {
  return parsePrefix(AF_INET6, text, address, length);
}

uint32_t AddRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                  const std::string& nextHop, uint32_t metric, bool* created) {
  if (created) *created = false;
  Route row;
  if (!ipv4Row(luid, prefix, nextHop, metric, row)) return ERROR_INVALID_PARAMETER;
  return createRoute(net, row, created);
}

namespace {
// The route the interface, destination and next hop name, whatever its
// metric: the metric is not part of what names a route.
const Route* sameRoute(const std::vector<Route>& routes, const Route& row) {
  // The result points into `routes` and lives only as long as that list.
  for (const auto& r : routes) {
    if (r.interfaceIndex == row.interfaceIndex && r.destination == row.destination &&
        r.prefixLength == row.prefixLength && r.gateway == row.gateway)
      return &r;
  }
  return nullptr;
}
}  // namespace

bool HasRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
              const std::string& nextHop) {
  Route row;
  if (!ipv4Row(luid, prefix, nextHop, 0, row)) return false;
  auto routes = net.routes(AF_INET);
  // An unreadable route table gives the same answer as a missing route.
  return routes.ok() && sameRoute(routes.value, row) != nullptr;
}

uint32_t DeleteRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                     const std::string& nextHop) {
  Route row;
  if (!ipv4Row(luid, prefix, nextHop, 0, row)) return ERROR_INVALID_PARAMETER;
  // The caller gives no metric, so it is copied from the listed route to make the row describe
  // that one. With an unreadable table or no match, the delete is still tried with metric 0.
  auto routes = net.routes(AF_INET);
  if (routes.ok()) {
    if (const Route* there = sameRoute(routes.value, row)) row.metric = there->metric;
  }
  const uint32_t code = ErrorCodeOf(net.deleteRoute(row));
  return isMissing(code) ? 0 : code;
}

uint32_t DeleteRoutesForPrefix(netcfg::NetConfig& net, const std::string& prefix) {
  IpBytes address;
  uint8_t length = 0;
  if (!ParseIPv4Prefix(prefix, address, length)) return ERROR_INVALID_PARAMETER;
  auto routes = net.routes(AF_INET);
  if (!routes.ok()) return ErrorCodeOf(routes.error);
  // Destination and length alone decide, so matching routes go whatever their interface, gateway
  // or metric. A delete that fails is not reported.
  for (const auto& r : routes.value) {
    if (r.destination == address && r.prefixLength == length) (void)net.deleteRoute(r);
  }
  return 0;
}

uint32_t AddHostRouteViaGateway(netcfg::NetConfig& net, const std::string& prefix,
                                const std::string& gateway, uint32_t metric) {
  Route row;
  // Interface 0 is a placeholder: building the row first rejects bad text before any lookup is
  // made.
  if (!ipv4Row(0, prefix, gateway, metric, row)) return ERROR_INVALID_PARAMETER;
  Luid luid = 0;
  // The interface that reaches the gateway is preferred; the primary one stands in when no gateway
  // is given or no interface is found for it.
  if (!gateway.empty()) luid = BestInterfaceLuidFor(net, gateway);
  if (luid == 0) luid = PrimaryInterfaceLuid(net);
  if (luid == 0) return ERROR_NOT_FOUND;
  row.interfaceIndex = index(luid);
  return createRoute(net, row, nullptr);
}

// For IPv6 only, and without a gateway, so the destination is on-link; AddRoute is the IPv4
// counterpart.
uint32_t AddInterfaceRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix,
                           uint32_t metric, bool* created) {
  if (created) *created = false;
  Route row;
  row.family = AF_INET6;
  row.interfaceIndex = index(luid);
  row.metric = metric;
  if (!ParseIPv6Prefix(prefix, row.destination, row.prefixLength)) return ERROR_INVALID_PARAMETER;
  return createRoute(net, row, created);
}

uint32_t DeleteInterfaceRoute(netcfg::NetConfig& net, Luid luid, const std::string& prefix) {
  IpBytes address;
  uint8_t length = 0;
  if (!ParseIPv6Prefix(prefix, address, length)) return ERROR_INVALID_PARAMETER;
  auto routes = net.routes(AF_INET6);
  if (!routes.ok()) return ErrorCodeOf(routes.error);
  // The row is deleted as listed, so its metric comes along. A route with a gateway is passed
  // over, the search ends at the first match, and no match counts as success.
  for (const auto& r : routes.value) {
    if (r.interfaceIndex == index(luid) && r.destination == address && r.prefixLength == length &&
        r.gateway.empty()) {
      const uint32_t code = ErrorCodeOf(net.deleteRoute(r));
      return isMissing(code) ? 0 : code;
    }
  }
  return 0;
}

uint32_t SetInterfaceAddress(netcfg::NetConfig& net, Luid luid, const std::string& address,
                             uint8_t prefixLength) {
  IpBytes wanted;
  if (!parseAddress(AF_INET, address, wanted) || prefixLength > 32) return ERROR_INVALID_PARAMETER;
  bool present = false;
  auto current = net.addresses(AF_INET);
  if (current.ok()) {
    for (const auto& a : current.value) {
      if (a.interfaceIndex != index(luid)) continue;
      if (a.address != wanted || a.prefixLength != prefixLength) {
        (void)net.deleteAddress(a);
      } else {
        present = true;
      }
    }
  }
  if (present) return 0;
  InterfaceAddress row{index(luid), AF_INET, wanted, prefixLength};
  const uint32_t code = ErrorCodeOf(net.addAddress(row));
  return code == ERROR_OBJECT_ALREADY_EXISTS ? 0 : code;
}

uint32_t SetInterfaceMtuMetric(netcfg::NetConfig& net, Luid luid, uint32_t mtu, uint32_t) {
  return ErrorCodeOf(net.setMtu(index(luid), mtu));
}

uint32_t InterfaceIPv4Ready(netcfg::NetConfig& net, Luid luid, bool& hasAddress, bool& hasDns,
                            const std::vector<IpBytes>& servedDns) {
  hasAddress = false;
  hasDns = false;
  auto iface = net.interfaceByIndex(index(luid));
  if (!iface.ok()) return ERROR_NOT_FOUND;
  auto addresses = net.addresses(AF_INET);
  if (!addresses.ok()) return ErrorCodeOf(addresses.error);
  // 169.254.x.x is the range a host picks from by itself when it was given no address, so such an
  // address does not make the interface ready.
  for (const auto& a : addresses.value) {
    if (a.interfaceIndex == index(luid) && a.address.size() == 4 &&
        !(a.address[0] == 169 && a.address[1] == 254))
      hasAddress = true;
  }
  const auto ipv4 = [](const IpBytes& s) { return s.size() == 4; };
  auto dns = net.interfaceDns(index(luid));
  // A failed DNS read is no error here, since the served servers can still satisfy the check. IPv6
  // servers count in neither list.
  if (dns.ok()) hasDns = std::any_of(dns.value.servers.begin(), dns.value.servers.end(), ipv4);
  if (!hasDns) hasDns = std::any_of(servedDns.begin(), servedDns.end(), ipv4);
  return 0;
}

Luid FindInterfaceLuid(netcfg::NetConfig& net, const std::string& text) {
  if (text.empty()) return 0;
  // Digits are tried as an index first and then as a name, so an interface named "7" is found when
  // there is no index 7. Zero and numbers too large for 32 bits also go on to the name search.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && value != 0 && net.interfaceByIndex(value).ok()) return value;
  }
  auto links = net.interfaces();
  if (!links.ok()) return 0;
  for (const auto& l : links.value) {
    if (l.name == text) return l.index;
  }
  return 0;
}

Luid BestInterfaceLuidFor(netcfg::NetConfig& net, const std::string& address) {
  IpBytes bytes;
  if (!parseAddress(AF_INET, address, bytes)) return 0;
  auto best = net.bestRoute(bytes);
  // A blackhole route can be the best match yet leads to no interface.
  if (!best.ok() || best.value.blackhole) return 0;
  return best.value.interfaceIndex;
}

Luid LoopbackLuid(netcfg::NetConfig& net) {
  if (const Luid lo = FindInterfaceLuid(net, "lo")) return lo;
  auto links = net.interfaces();
  if (!links.ok()) return 0;
  for (const auto& l : links.value) {
    if (l.loopback) return l.index;
  }
  return 0;
}

Luid PrimaryInterfaceLuid(netcfg::NetConfig& net, std::string* alias) {
  if (alias) alias->clear();
  bool readFailed = false;
  Luid found = 0;
  if (auto route = defaultGatewayRoute(net, readFailed)) {
    // Reached both when no default route has a gateway and when the table could not be read; the
    // first connected link in listing order is taken then.
    found = route->interfaceIndex;
  } else if (auto links = net.interfaces(); links.ok()) {
    for (const auto& l : links.value) {
      if (!l.loopback && l.connected) {
        found = l.index;
        break;
      }
    }
  }
  if (found != 0 && alias) *alias = interfaceName(net, found);
  return found;
}

// An empty result means no gateway or an unreadable table; FindDefaultGateway tells the two apart.
void DetectDefaultGateway(netcfg::NetConfig& net, std::string& gateway) {
  bool readFailed = false;
  auto route = defaultGatewayRoute(net, readFailed);
  gateway = route ? addressText(route->gateway) : std::string();
}

int FindDefaultGateway(netcfg::NetConfig& net, std::string& gateway,
                       const std::atomic<bool>* cancel, bool* entered) {
  if (entered) *entered = true;
  gateway.clear();
  if (cancel && *cancel) return 2;
  bool readFailed = false;
  auto route = defaultGatewayRoute(net, readFailed);
  // Looked at again after the scan, so that a cancel during it wins over a read failure and over a
  // gateway that was found.
  if (cancel && *cancel) return 2;
  if (readFailed) return 5;
  if (route) gateway = addressText(route->gateway);
  return 0;
}

namespace {

// Adding and deleting both use this row, so the delete names the same route as the add.
Route ipv6BlockRoute() {
  Route r;
  r.family = AF_INET6;
  r.destination.assign(16, 0);
  r.prefixLength = 0;
  r.metric = 1;
  r.blackhole = true;
  return r;
}

}  // namespace

// Without `cancel`, a block that already exists is adopted and UnblockIPv6 will remove it. With
// `cancel`, an existing block also gives true but is not recorded, so the undo leaves it in place.
bool BlockIPv6(netcfg::NetConfig& net, NetworkState& state, const std::atomic<bool>* cancel,
               bool* entered) {
  if (entered) *entered = true;
  if (cancel && *cancel) return false;
  if (state.ipv6Blocked) return true;
  const Luid lo = LoopbackLuid(net);
  // The block route names no interface; the loopback is only a precondition. A cancellable block
  // also confirms that it exists and remembers it, and UnblockIPv6 then insists on that same
  // interface.
  if (cancel) {
    if (lo == 0 || !net.interfaceByIndex(index(lo)).ok()) return false;
    state.loopbackLuid = lo;
  }
  if (lo == 0) return false;
  bool created = false;
  const uint32_t code = createRoute(net, ipv6BlockRoute(), &created);
  if (code != 0) return false;
  // A cancellable block owns only a route it made itself.
  if (!cancel || created) state.ipv6Blocked = true;
  return true;
}

bool UnblockIPv6(netcfg::NetConfig& net, NetworkState& state, bool* entered) {
  if (entered) *entered = true;
  if (!state.ipv6Blocked) return true;
  const Luid lo = state.loopbackLuid != 0 ? state.loopbackLuid : LoopbackLuid(net);
  if (lo == 0) return false;
  if (state.loopbackLuid != 0 && !net.interfaceByIndex(index(lo)).ok()) return false;
  const uint32_t code = ErrorCodeOf(net.deleteRoute(ipv6BlockRoute()));
  // A route that is already gone counts as undone. After another failure the state is kept, so a
  // later call tries again.
  if (code != 0 && !isMissing(code)) return false;
  state.loopbackLuid = 0;
  state.ipv6Blocked = false;
  return true;
}

void RunIpHelperStep(const std::atomic<bool>& cancelled, const std::string& name,
                     const std::function<uint32_t()>& step,
                     const std::function<void(std::string_view)>& log) {
  if (cancelled) throw owned_orvix::Cancelled();
  const uint32_t code = step();
  // The cancel may come while the step runs. The exception then takes the place of the step's
  // result, and what the step changed stays changed.
  if (cancelled) throw owned_orvix::Cancelled();
  if (code != 0 && log) {
    log("WARNING: step " + name + " via IP helper failed (" + std::to_string(code) + ")");
  }
}

void AddCaptureRoutes(netcfg::NetConfig& net, const CaptureRoutesContext& context) {
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/0"}) {
    RunIpHelperStep(
        context.cancelled, std::string("route ") + prefix,
        [&]() -> uint32_t {
          if (!context.luidKnown) return ERROR_NOT_FOUND;
          return AddRoute(net, context.luid, prefix, "", 1);
        },
        context.log);
  }
}

}  // namespace tolvan::service
