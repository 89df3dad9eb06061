#pragma once

// The sender's record of what the peer holds beyond SND.UNA, from the SACK
// blocks of its ACKs (RFC 2018, RFC 6675). The canonical way of using it is
// update() with each ACK's blocks, ackTo() when SND.UNA advances, and
// nextHole()/lostBytes() to drive SACK recovery.
//
// Ranges are disjoint, sorted and at most kMaxRanges: a peer that reports
// ever more scattered blocks cannot grow it without bound. Past the bound
// the highest ranges are forgotten, which only makes the sender resend
// what the peer already has. The sacked byte count is kept as ranges
// change, so asking for it costs nothing. Not thread-safe: the owning
// connection's lock guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

namespace tolvan::netstack::tcp {

class SackScoreboard {
 public:
  static constexpr size_t kMaxRanges = 128;

  struct Block {
    uint64_t start, end;
  };

  // Adds blocks (absolute sequence numbers), clipped to [una, max).
  void update(std::span<const Block> blocks, uint64_t una, uint64_t max);
  // Drops what lies below `una`.
  void ackTo(uint64_t una);
  void clear();

  bool empty() const { return ranges_.empty(); }
  size_t ranges() const { return ranges_.size(); }
  uint64_t sackedBytes() const { return sacked_; }
  // The end of the highest range, or `una` when there is none.
  uint64_t highest(uint64_t una) const { return ranges_.empty() ? una : ranges_.rbegin()->second; }
  // The start of the lowest range, or `fallback` when there is none.
  uint64_t lowest(uint64_t fallback) const {
    return ranges_.empty() ? fallback : ranges_.begin()->first;
  }
  // Sacked bytes below `seq`.
  uint64_t sackedBelow(uint64_t seq) const;
  // Bytes from `from` up to the highest range that are not sacked: the
  // holes that recovery deems lost (RFC 6675 IsLost, simplified).
  uint64_t lostBytes(uint64_t from) const;
  // The first hole at or above `from` below the highest range, cut at
  // `limit` and to at most `maxLen` bytes. False when there is none.
  bool nextHole(uint64_t from, uint64_t limit, uint64_t maxLen, uint64_t& start,
                uint64_t& len) const;

 private:
  void erase_(std::map<uint64_t, uint64_t>::iterator it);

  std::map<uint64_t, uint64_t> ranges_;  // start -> end
  uint64_t sacked_ = 0;
};

}  // namespace tolvan::netstack::tcp
