#include "core/protocol/orvix2/dedup_window.h"

namespace orvix::orvix2 {

bool dedupWin::seen(uint32_t n) {
  const uint64_t bit = uint64_t{1} << (n & 63);
  if (!init_) {
    init_ = true;
    max_ = n;
    word(n) |= bit;
    return false;
  }
  const uint32_t ahead = n - max_;
  // Newer in serial arithmetic: less than half the number space ahead.
  if (ahead != 0 && ahead < (uint32_t{1} << 31)) {
    if (ahead >= kWords * 64) {
      bits_.fill(0);
    } else {
      // The words between the old and the new newest number; block numbers
      // wrap with the counter, and 2^26 blocks are a multiple of 16 words.
      const uint32_t blocks = ((n >> 6) - (max_ >> 6)) & ((uint32_t{1} << 26) - 1);
      for (uint32_t k = 1; k <= blocks; ++k) bits_[((max_ >> 6) + k) % kWords] = 0;
    }
    max_ = n;
  } else if (max_ - n >= kSpan) {
    return true;
  }
  if (word(n) & bit) return true;
  word(n) |= bit;
  return false;
}

}  // namespace orvix::orvix2
