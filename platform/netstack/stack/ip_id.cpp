#include "platform/netstack/stack/ip_id.h"

namespace tolvan::netstack {

IpIdGenerator::IpIdGenerator(const HashKey& key) : key_(key) {
  // The starting values are random bytes of their own, so they say nothing
  // of the bucket key; one read instead of a keyed hash per bucket, which
  // made up most of a new stack's cost.
  std::array<uint32_t, kBuckets> start;
  randomBytes(std::span(reinterpret_cast<uint8_t*>(start.data()), sizeof start));
  for (size_t i = 0; i < kBuckets; ++i) counters_[i].store(start[i], std::memory_order_relaxed);
}

uint32_t IpIdGenerator::next(const Address& src, const Address& dst, uint8_t protocol) {
  const uint64_t h =
      KeyedHash(key_).add(src.bytes()).add(dst.bytes()).add(std::span(&protocol, 1)).finish();
  return counters_[h % kBuckets].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tolvan::netstack
