// Seeds: a whole UDP packet over IPv4 and IPv6, and a segmented TCP packet
// of each family with a checksum left to complete.

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/tun/vnet_header.h"

using namespace tolvan::tun;

namespace {
using Bytes = std::vector<uint8_t>;

Bytes seed(const VnetHeader& h, bool v6, uint8_t protocol, size_t payload) {
  Bytes s(sizeof h + 1);
  std::memcpy(s.data(), &h, sizeof h);
  s[sizeof h] = 1;
  const size_t ipl = v6 ? 40 : 20;
  Bytes p(ipl + payload, 0x42);
  const size_t total = v6 ? payload : p.size();
  std::memset(p.data(), 0, ipl);
  p[0] = v6 ? 0x60 : 0x45;
  p[v6 ? 4 : 2] = static_cast<uint8_t>(total >> 8);
  p[v6 ? 5 : 3] = static_cast<uint8_t>(total);
  p[v6 ? 6 : 9] = protocol;
  s.insert(s.end(), p.begin(), p.end());
  return s;
}
}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const VnetHeader whole{0, kVnetGsoNone, 0, 0, 0, 0};
  const VnetHeader tcp4{kVnetNeedsChecksum, kVnetGsoTcpV4, 40, 1448, 20, 16};
  const VnetHeader tcp6{kVnetNeedsChecksum, kVnetGsoTcpV6, 60, 1428, 40, 16};
  return {seed(whole, false, 17, 40), seed(whole, true, 17, 40), seed(tcp4, false, 6, 3000),
          seed(tcp6, true, 6, 3000)};
}
