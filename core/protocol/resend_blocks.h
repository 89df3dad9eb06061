#pragma once

// What a resumable stream wrote and its peer has not acknowledged, by stream
// offset: sent again from any offset over a new carrier, dropped as the
// peer's acknowledgements arrive. Unlocked: its owner's lock covers it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace orvix::protocol {

class ResendBlocks {
 public:
  // The bytes at stream offsets [off, off + data.size()), after those held.
  void append(uint64_t off, std::span<const uint8_t> data) {
    blocks_.push_back(Block{off, std::vector<uint8_t>(data.begin(), data.end())});
    bytes_ += data.size();
  }
  // Drops every byte below `ack`.
  void acknowledge(uint64_t ack) {
    while (!blocks_.empty()) {
      Block& b = blocks_.front();
      if (b.off + b.data.size() <= ack) {
        bytes_ -= b.data.size();
        blocks_.pop_front();
        continue;
      }
      if (b.off < ack) {
        const size_t cut = static_cast<size_t>(ack - b.off);
        b.data.erase(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(cut));
        bytes_ -= cut;
        b.off = ack;
      }
      return;
    }
  }
  // The held bytes from `cursor` to the end of the block holding it; empty
  // when no block holds it.
  std::span<const uint8_t> from(uint64_t cursor) const {
    for (const Block& b : blocks_) {
      if (cursor >= b.off && cursor < b.off + b.data.size())
        return std::span<const uint8_t>(b.data).subspan(static_cast<size_t>(cursor - b.off));
    }
    return {};
  }
  void clear() {
    blocks_.clear();
    bytes_ = 0;
  }
  size_t bytes() const { return bytes_; }

 private:
  struct Block {
    uint64_t off = 0;
    std::vector<uint8_t> data;
  };
  std::deque<Block> blocks_;
  size_t bytes_ = 0;
};

}  // namespace orvix::protocol
