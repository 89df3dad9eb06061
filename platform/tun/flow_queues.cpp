#include "platform/tun/flow_queues.h"

#include <algorithm>
#include <cstring>

namespace tolvan::tun {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// One end of a flow: its address (16 bytes, IPv4 in the first 4) and port.
uint64_t endHash(const uint8_t* address, size_t length, uint16_t port) {
  uint64_t words[2] = {0, 0};
  std::memcpy(words, address, length);
  return mix(words[0] ^ mix(words[1] ^ port));
}

}  // namespace

uint32_t flowHash(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  size_t header = 0, addressAt = 0, addressLength = 0;
  uint8_t protocol = 0;
  if (version == 4 && p.size() >= 20) {
    header = size_t(p[0] & 0x0f) * 4;
    addressAt = 12;
    addressLength = 4;
    protocol = p[9];
    // Fragments after the first carry no ports: the addresses alone, for all.
    const bool fragment = ((p[6] & 0x3f) | p[7]) != 0;
    if (fragment) header = 0;
  } else if (version == 6 && p.size() >= 40) {
    header = 40;
    addressAt = 8;
    addressLength = 16;
    protocol = p[6];
  } else {
    return 0;
  }
  uint16_t sport = 0, dport = 0;
  if ((protocol == 6 || protocol == 17) && header >= 20 && p.size() >= header + 4) {
    sport = uint16_t(p[header] << 8 | p[header + 1]);
    dport = uint16_t(p[header + 2] << 8 | p[header + 3]);
  }
  const uint64_t a = endHash(p.data() + addressAt, addressLength, sport);
  const uint64_t b = endHash(p.data() + addressAt + addressLength, addressLength, dport);
  // A sum is the same whichever end comes first.
  return uint32_t(mix(a + b + protocol) >> 32);
}

bool opensTcp(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  size_t header = 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20 && p[9] == 6) {
    if (((p[6] & 0x1f) | p[7]) != 0) return false;  // a later fragment
    header = size_t(p[0] & 0x0f) * 4;
  } else if ((p[0] >> 4) == 6 && p.size() >= 40 && p[6] == 6) {
    header = 40;
  } else {
    return false;
  }
  if (header < 20 || p.size() < header + 14) return false;
  const uint8_t flags = p[header + 13];
  return (flags & 0x02) != 0 && (flags & 0x10) == 0;
}

}  // namespace tolvan::tun
