#include <cerrno>
#include <optional>

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg {

NetResult<Route> bestRouteAvoiding(NetConfig& net, const IpBytes& destination, uint32_t excluded) {
  auto direct = net.bestRoute(destination);
  if (direct.ok() && !direct.value.blackhole && direct.value.interfaceIndex != 0 &&
      direct.value.interfaceIndex != excluded)
    return direct;
  if (excluded == 0) return NetResult<Route>::fail(ENETUNREACH, "no route");
  // The kernel's answer is the excluded interface (or a blackhole): ask it
  // again for each other interface as if a socket were bound there.
  auto links = net.interfaces();
  if (!links.ok()) return NetResult<Route>::fail(links.error, links.message);
  std::optional<Route> best;
  for (const auto& link : links.value) {
    if (link.index == excluded || !link.connected) continue;
    auto through = net.bestRouteThrough(destination, link.index);
    if (!through.ok()) continue;
    const Route& r = through.value;
    if (!best || r.prefixLength > best->prefixLength ||
        (r.prefixLength == best->prefixLength && r.metric < best->metric))
      best = r;
  }
  if (!best) return NetResult<Route>::fail(ENETUNREACH, "no route beside the excluded interface");
  return NetResult<Route>::of(std::move(*best));
}

}  // namespace tolvan::netcfg
