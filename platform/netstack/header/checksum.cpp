#include "platform/netstack/header/checksum.h"

#include <cstring>

namespace tolvan::netstack::header {

uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // 32-bit big-endian words into a 64-bit accumulator: no carry is lost
  // before 2^32 words.
  while (n >= 4) {
    sum += (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += (uint32_t{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
  }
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
