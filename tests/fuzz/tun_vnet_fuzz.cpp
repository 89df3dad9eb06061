// Arbitrary offload headers and packets through the TUN layer's checks: no
// crash or read out of bounds, and a packet accepted always says its own
// length (which is what the stack relies on). The first 10 bytes are the
// offload header, the next one picks whether checksums are completed.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tun/vnet_header.h"

using namespace tolvan::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(VnetHeader) + 1) return 0;
  VnetHeader h;
  std::memcpy(&h, data, sizeof h);
  const bool complete = data[sizeof h] & 1;
  // A copy of exactly the packet's size, so that a read past it is caught.
  std::vector<uint8_t> packet(data + sizeof h + 1, data + size);
  bool verified = false;
  if (!acceptOffloaded(h, packet, complete, verified)) return 0;
  const uint8_t* p = packet.data();
  const size_t told = (p[0] >> 4) == 4 ? size_t(p[2] << 8 | p[3]) : size_t(p[4] << 8 | p[5]) + 40;
  if (told != packet.size()) std::abort();
  return 0;
}
