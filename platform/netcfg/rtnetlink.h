#pragma once

// Table dumps over rtnetlink (libmnl): one socket per dump, in the calling
// thread's network namespace.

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
NetResult<Route> getRoute(const IpBytes& destination);
int changeAddress(bool add, const InterfaceAddress& address);
int setLinkMtu(uint32_t index, uint32_t mtu);
int setLinkUp(uint32_t index, bool up);

}  // namespace tolvan::netcfg::rtnl
