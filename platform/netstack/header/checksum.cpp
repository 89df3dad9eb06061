#include "platform/netstack/header/checksum.h"

#include <bit>
#include <cstring>

namespace tolvan::netstack::header {

uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // The one's complement sum does not depend on byte order (RFC 1071 2.B):
  // add native 64-bit words as two 32-bit halves, then swap the folded
  // result into network order. The accumulator cannot overflow below
  // gigabytes.
  uint64_t acc = 0;
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32) +
           (w[2] & 0xffffffff) + (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffff) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
  }
  uint16_t folded = checksumFold(acc);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  sum += folded;
  if (n) sum += uint32_t{p[0]} << 8;
  return sum;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t pseudoHeaderSum(const Address& src, const Address& dst, uint8_t protocol,
                         uint32_t length) {
  uint64_t sum = checksumAdd(0, src.bytes());
  sum = checksumAdd(sum, dst.bytes());
  sum += protocol;
  sum += length;
  return sum;
}

}  // namespace tolvan::netstack::header
