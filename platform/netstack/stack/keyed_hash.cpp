/*
 * Reads random bytes from the kernel and computes SipHash-2-4 over a stream of bytes. add()
 * gathers input into 8-byte words and absorb_ mixes each full word into the state; finish() adds
 * the rest and runs the closing rounds. How the input is split over add() calls does not change
 * the result. finish() alters the state, so it is called once per object.
 */
#include "platform/netstack/stack/keyed_hash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvan::netstack {

void randomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked for, so the loop goes on behind what it already
    // has.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
}

HashKey HashKey::random() {
  HashKey k;
  uint8_t raw[16];
  randomBytes(raw);
  std::memcpy(&k.k0, raw, 8);
  std::memcpy(&k.k1, raw + 8, 8);
  return k;
}

const HashKey& HashKey::process() {
  static const HashKey key = random();
  return key;
}

namespace {
inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

KeyedHash::KeyedHash(const HashKey& key)
    : v0_(key.k0 ^ 0x736f6d6570736575ull),
      v1_(key.k1 ^ 0x646f72616e646f6dull),
      v2_(key.k0 ^ 0x6c7967656e657261ull),
      v3_(key.k1 ^ 0x7465646279746573ull) {}

void KeyedHash::absorb_(uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

KeyedHash& KeyedHash::add(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    tail_ |= uint64_t{b} << (8 * tailBytes_);
    if (++tailBytes_ == 8) {
      absorb_(tail_);
      tail_ = 0;
      tailBytes_ = 0;
    }
  }
  length_ += bytes.size();
  return *this;
}

KeyedHash& KeyedHash::add(uint16_t v) {
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  return add(b);
}

KeyedHash& KeyedHash::add(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return add(b);
}

uint64_t KeyedHash::finish() {
  // At most 7 bytes wait in the tail, which leaves the top byte for the length modulo 256. An IPv4
  // four-tuple has 4 + 4 + 2 + 2 = 12 bytes: 8 are absorbed, 4 wait here and the top byte is 12.
  absorb_(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < 4; ++i) round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

}  // namespace tolvan::netstack
