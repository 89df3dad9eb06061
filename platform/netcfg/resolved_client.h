#pragma once

// systemd-resolved's view of each link, read over D-Bus (sd-bus). Every
// answer is none when systemd-resolved does not answer: no bus, the name
// not owned (it is never started on our behalf), or a time-out.

#include <optional>
#include <string>
#include <vector>

#include "platform/netcfg/netcfg.h"

namespace tolvan::netcfg::resolved {

// The link's DNS servers and search domains (routing-only domains left out).
std::optional<InterfaceDns> linkDns(const std::string& busAddress, int timeoutMs, uint32_t ifindex);
// The search domains that belong to no link.
std::optional<std::vector<std::string>> globalDomains(const std::string& busAddress, int timeoutMs);

// Sets the link's DNS servers (an empty list returns it to its own) and its
// domain and search domains. ENOTSUP when systemd-resolved does not answer,
// else 0 or the call's errno.
int setLinkDns(const std::string& busAddress, int timeoutMs, uint32_t ifindex,
               const std::vector<IpBytes>& servers);
int setLinkDomains(const std::string& busAddress, int timeoutMs, uint32_t ifindex,
                   const std::vector<std::string>& domains);

// Empties systemd-resolved's cache; ENOTSUP when it does not answer.
int flushCaches(const std::string& busAddress, int timeoutMs);

}  // namespace tolvan::netcfg::resolved
