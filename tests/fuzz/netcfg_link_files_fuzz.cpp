// Parses arbitrary text as each kind of link file. Every server taken must be
// a whole IPv4 or IPv6 address, and no search suffix may be empty or a
// routing-only domain.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/netcfg/link_files.h"

using namespace tolvan::netcfg;

namespace {
void check(const InterfaceDns& d) {
  for (const auto& s : d.servers) {
    if (s.size() != 4 && s.size() != 16) std::abort();
  }
  for (const auto& s : d.searchSuffixes) {
    if (s.empty() || s[0] == '~') std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(linkfiles::parseNetworkdLink(text));
  check(linkfiles::parseNetworkdLease(text));
  check(linkfiles::parseResolvconf(text));
  check(linkfiles::parseDhclientLeases(text, "eth0"));
  (void)linkfiles::parseAddress(text);
  return 0;
}
