#pragma once

// Identification values for outbound datagrams and fragments (RFC 7739):
// a counter per bucket of (source, destination, protocol), the bucket
// picked by a keyed hash and each counter starting at a random value. Ids
// a peer sees tell it nothing of the ids towards other peers, and give no
// count of what the stack sends. Lock-free.

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/netstack/stack/address.h"
#include "platform/netstack/stack/keyed_hash.h"

namespace tolvan::netstack {

class IpIdGenerator {
 public:
  explicit IpIdGenerator(const HashKey& key = HashKey::random());
  uint32_t next(const Address& src, const Address& dst, uint8_t protocol);

 private:
  static constexpr size_t kBuckets = 2048;
  const HashKey key_;
  std::array<std::atomic<uint32_t>, kBuckets> counters_;
};

}  // namespace tolvan::netstack
