#pragma once

// Table dumps over rtnetlink (libmnl): one socket per dump, in the calling
// thread's network namespace.

#include <memory>

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg::rtnl {

NetResult<std::vector<Route>> dumpRoutes(int family);
NetResult<std::vector<Interface>> dumpLinks();
// The links with their kind as rtnetlink names it ("wireguard", "tun",
// "veth"...; empty for a plain device), in the same order.
struct LinkKind {
  Interface link;
  std::string kind;
};
NetResult<std::vector<LinkKind>> dumpLinkKinds();
NetResult<std::vector<InterfaceAddress>> dumpAddresses(int family);

// Changes, each answered by the kernel's acknowledgement: 0 or an errno.
int changeRoute(bool add, const Route& route);
// The kernel's route to `destination`, through `outputInterface` alone when
// not 0; with `tableEntry`, the table entry that matched.
NetResult<Route> getRoute(const IpBytes& destination, uint32_t outputInterface = 0,
                          bool tableEntry = false);
// A socket subscribed to the kernel's routing, address and link notes.
std::unique_ptr<RoutingWatch> watchRouting();
int changeAddress(bool add, const InterfaceAddress& address);
int setLinkMtu(uint32_t index, uint32_t mtu);
int setLinkUp(uint32_t index, bool up);

}  // namespace tolvan::netcfg::rtnl
