#pragma once

// A keyed hash for tables and identifiers that peers choose the inputs of:
// SipHash-2-4 under a random 128-bit key, so that a peer can neither aim
// many entries at one bucket nor predict a value from another it saw.
//
//   const HashKey key = HashKey::random();
//   uint64_t h = KeyedHash(key).add(src.bytes()).add(port).finish();

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvan::netstack {

// Fills `out` from the kernel's random source.
void randomBytes(std::span<uint8_t> out);

struct HashKey {
  uint64_t k0 = 0, k1 = 0;
  // From the kernel's random source.
  static HashKey random();
  // One random key for this process, made at first use: for tables that
  // have no owner to hold a key of their own.
  static const HashKey& process();
};

class KeyedHash {
 public:
  explicit KeyedHash(const HashKey& key);
  KeyedHash& add(std::span<const uint8_t> bytes);
  KeyedHash& add(uint16_t v);
  KeyedHash& add(uint32_t v);
  uint64_t finish();

 private:
  void absorb_(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // bytes not yet absorbed, little-endian
  size_t tailBytes_ = 0;
  uint64_t length_ = 0;
};

}  // namespace tolvan::netstack
