#pragma once

// Table dumps over rtnetlink (libmnl): one socket per dump, in the calling
// thread's network namespace.

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg::rtnl {

NetResult<std::vector<Route>> dumpRoutes(int family);
NetResult<std::vector<Interface>> dumpLinks();
NetResult<std::vector<InterfaceAddress>> dumpAddresses(int family);

}  // namespace tolvan::netcfg::rtnl
