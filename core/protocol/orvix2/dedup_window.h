#pragma once

// The duplicate window of a datagram association: each sequence number is
// accepted once among the 960 numbers ending at the newest one seen, in 1024
// bits. Sequence numbers compare in serial-number arithmetic (RFC 1982), so
// the window slides on across the wrap of the 32-bit counter instead of
// calling every datagram after it too old. Not locked: the association's
// lock guards it.

#include <array>
#include <cstdint>

namespace orvix::orvix2 {

class dedupWin {
 public:
  static constexpr uint32_t kWords = 16;
  static constexpr uint32_t kSpan = 960;

  // True when `n` is a duplicate or too old; otherwise records it.
  bool seen(uint32_t n);

 private:
  uint64_t& word(uint32_t n) { return bits_[(n >> 6) % kWords]; }

  uint32_t max_ = 0;
  std::array<uint64_t, kWords> bits_{};
  bool init_ = false;
};

}  // namespace orvix::orvix2
