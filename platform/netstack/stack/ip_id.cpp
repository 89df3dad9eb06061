#include "platform/netstack/stack/ip_id.h"

namespace tolvan::netstack {

IpIdGenerator::IpIdGenerator(const HashKey& key) : key_(key) {
  // The starting values come from a key of their own, so they say nothing
  // of the bucket key.
  const HashKey seed = HashKey::random();
  for (uint32_t i = 0; i < kBuckets; ++i)
    counters_[i].store(static_cast<uint32_t>(KeyedHash(seed).add(i).finish()),
                       std::memory_order_relaxed);
}

uint32_t IpIdGenerator::next(const Address& src, const Address& dst, uint8_t protocol) {
  const uint64_t h =
      KeyedHash(key_).add(src.bytes()).add(dst.bytes()).add(std::span(&protocol, 1)).finish();
  return counters_[h % kBuckets].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tolvan::netstack
