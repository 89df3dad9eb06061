#pragma once

// What the caller needs of a running engine to set up routes and the adapter.

#include <cstdint>
#include <string>
#include <vector>

namespace orvix::engine {

struct Settings {
  std::vector<std::string> Carriers;  // node addresses
  std::string TunnelIPv6;
  int MTU = 0;
  std::vector<std::string> DNS;
  std::uint64_t LUID = 0;  // the adapter's interface index here

  // "carriers=a,b[ tunnel6=…][ mtu=…][ dns=x,y][ luid=…]", the text after
  // "OK " in a successful start reply.
  std::string Describe() const;
};

}  // namespace orvix::engine
