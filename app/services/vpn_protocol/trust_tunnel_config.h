// What a TrustTunnel client needs to reach its server, read from either of
// the two forms the server hands out (a TOML file or a tt:// link).

#pragma once

#include <string>
#include <vector>

namespace tolvan::vpn {

struct TrustTunnelClientConfig {
  std::string hostName;
  std::vector<std::string> addresses;  // in the order read; at least one, none empty
  std::string userName;
  std::string password;

  bool operator==(const TrustTunnelClientConfig&) const = default;
};

}  // namespace tolvan::vpn
