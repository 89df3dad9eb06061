#pragma once

// A link's DNS facts from the files its own configuration tools keep, for
// systems without systemd-resolved: systemd-networkd's link state and DHCP
// lease, resolvconf's per-interface records, and dhclient's leases. The
// first source that knows anything about the link answers.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg::linkfiles {

// Reads the sources under `root` ("/" on the system) for the link.
InterfaceDns read(const std::filesystem::path& root, uint32_t ifindex, const std::string& ifname);

// The parsers, one per file format.
InterfaceDns parseNetworkdLink(std::string_view text);   // /run/systemd/netif/links/<index>
InterfaceDns parseNetworkdLease(std::string_view text);  // /run/systemd/netif/leases/<index>
InterfaceDns parseResolvconf(std::string_view text);     // /run/resolvconf/interface/<name>*
// The last lease of `ifname` in a dhclient lease file.
InterfaceDns parseDhclientLeases(std::string_view text, std::string_view ifname);

// An address as text ("192.0.2.1", "2001:db8::1", with an optional port,
// zone or server name after it) as bytes; empty when it is none.
IpBytes parseAddress(std::string_view text);

}  // namespace tolvan::netcfg::linkfiles
