#pragma once

// The local network's DNS facts: the physical interface's own DNS servers
// and search suffixes, plus the system-wide search suffixes, composed into
// the two comma-joined texts the tunnel's local-network routing reads.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/netcfg/netcfg.h"

namespace orvix::physnet {

// The memoised local DNS facts.
struct LocalDNSFacts {
  std::string servers;   // IPv4 servers in dotted decimal, joined by ","
  std::string suffixes;  // search suffixes, joined by ","
  bool operator==(const LocalDNSFacts&) const = default;
};

struct AdapterDNS {
  std::vector<std::string> servers;   // as `Resolvers` writes them
  std::vector<std::string> suffixes;  // the link's own suffix first, then its search list
};

// A reader of one system value: (key path, value name) → (text, found).
using ValueReader =
    std::function<std::pair<std::string, bool>(std::string_view key, std::string_view value)>;

struct SystemKey {
  std::string_view path;
  std::array<std::string_view, 3> values;
};
// The keys the system search suffixes are read from, in order.
extern const std::array<SystemKey, 2> SystemKeys;

// The IPv4 servers (4-byte or IPv4-mapped 16-byte addresses) in dotted
// decimal, in order; IPv6 and empty entries are dropped.
std::vector<std::string> Resolvers(const std::vector<tolvan::netcfg::IpBytes>& servers);

// Every value of `SystemKeys`, in order, split at ",", " " and ";".
std::vector<std::string> SystemSuffixes(const ValueReader& reader);

// The servers joined by ","; the adapter suffixes then the system ones,
// joined by ",". Nothing is removed, reordered or lower-cased.
LocalDNSFacts Compose(const std::vector<std::string>& servers,
                      const std::vector<std::string>& adapterSuffixes,
                      const std::vector<std::string>& systemSuffixes);

// The DNS facts of the interface `index`, unless it is the tunnel adapter
// (`tunnelLUID`, 0 excludes nothing). Any failure gives no facts.
AdapterDNS adapterDNS(tolvan::netcfg::NetConfig& net, std::uint32_t index,
                      std::uint64_t tunnelLUID);

// The system values on Linux: the search list of the TCP/IP parameters key
// is the system-wide search domains (systemd-resolved's global ones); no
// other value exists here.
std::pair<std::string, bool> registryString(tolvan::netcfg::NetConfig& net, std::string_view key,
                                            std::string_view value);

}  // namespace orvix::physnet
