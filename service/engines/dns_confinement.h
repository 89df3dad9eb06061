#pragma once

// DNS confined to a tunnel adapter: name queries (port 53) may leave only
// through the adapter or to loopback, and the service's own marked sockets may
// still ask a resolver on the local network. The filters live as long as the
// returned session.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/filter/filter.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

// None when the filters could not all be installed (nothing stays then).
// With `redirectTo` (the tunnel's DNS server where the adapter takes none),
// queries to any other server go there too (AddDnsRedirectFilters).
std::unique_ptr<filter::Session> OpenDnsConfinement(
    filter::Engine& engine, Luid tunnel, const std::function<void(std::string_view)>& log,
    const netcfg::IpBytes& redirectTo = {});

}  // namespace tolvan::service
