#pragma once

// The receiver's out-of-order queue: data that arrived beyond RCV.NXT,
// waiting for the hole below it to fill. The canonical way of using it is
// insert() for each out-of-order segment, popInOrder() after RCV.NXT moves,
// and sackBlocks() when building an ACK.
//
// Bytes already held are never stored twice, and the queue is bounded by
// the memory it really takes (payload plus bookkeeping per piece), so a
// flood of tiny or overlapping segments cannot grow it. The SACK blocks are
// kept as segments arrive (the latest first, RFC 2018 section 4), so an ACK
// never walks the queue. Not thread-safe: the owning connection's lock
// guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace tolvan::netstack::tcp {

class SegmentQueue {
 public:
  struct Range {
    uint64_t start, end;
  };
  static constexpr size_t kMaxSackBlocks = 4;
  // What one stored piece really costs: its bytes in their own allocation,
  // its node in the piece map and at most one node in the range map, each
  // allocation with the allocator's own header and rounding.
  static constexpr size_t kAllocOverhead = 16;
  static constexpr size_t kNodeHeader = 4 * sizeof(void*);  // colour, parent, two children
  static constexpr size_t kPieceOverhead =
      kAllocOverhead +
      (kNodeHeader + sizeof(std::pair<const uint64_t, std::vector<uint8_t>>) + kAllocOverhead) +
      (kNodeHeader + sizeof(std::pair<const uint64_t, uint64_t>) + kAllocOverhead);
  static constexpr size_t pieceCost(size_t bytes) {
    return ((bytes + kAllocOverhead - 1) & ~(kAllocOverhead - 1)) + kPieceOverhead;
  }

  // Stores the bytes of [seq, seq + data.size()) not yet held, if they fit
  // in `memoryLimit`. Returns false when the segment was dropped for lack
  // of room (nothing of it is stored then).
  bool insert(uint64_t seq, std::span<const uint8_t> data, size_t memoryLimit);
  // Hands the data now contiguous with `rcvNxt` to `sink`, in order, and
  // returns the new RCV.NXT.
  uint64_t popInOrder(uint64_t rcvNxt, const std::function<void(std::span<const uint8_t>)>& sink);
  void clear();

  bool empty() const { return pieces_.empty(); }
  size_t bytes() const { return bytes_; }
  size_t memory() const { return memory_; }
  // The blocks to report, latest arrival first.
  std::span<const Range> sackBlocks() const { return {blocks_.data(), blockCount_}; }

 private:
  void addRange_(uint64_t s, uint64_t e);
  void noteArrival_(Range merged);

  std::map<uint64_t, std::vector<uint8_t>> pieces_;  // disjoint, by start
  std::map<uint64_t, uint64_t> ranges_;              // merged extents: start -> end
  size_t bytes_ = 0, memory_ = 0;
  std::array<Range, kMaxSackBlocks> blocks_{};
  size_t blockCount_ = 0;
};

}  // namespace tolvan::netstack::tcp
