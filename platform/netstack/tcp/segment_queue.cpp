#include "platform/netstack/tcp/segment_queue.h"

#include <algorithm>
#include <iterator>

namespace tolvan::netstack::tcp {

bool SegmentQueue::insert(uint64_t seq, std::span<const uint8_t> data, size_t memoryLimit) {
  const uint64_t end = seq + data.size();
  if (data.empty()) return true;
  // The gaps of [seq, end) that no piece covers yet.
  std::vector<Range> gaps;
  uint64_t cursor = seq;
  auto it = pieces_.upper_bound(seq);
  if (it != pieces_.begin()) --it;
  for (; it != pieces_.end() && it->first < end; ++it) {
    const uint64_t ps = it->first, pe = ps + it->second.size();
    if (pe <= cursor) continue;
    if (ps > cursor) gaps.push_back({cursor, ps});
    cursor = std::max(cursor, pe);
  }
  if (cursor < end) gaps.push_back({cursor, end});
  size_t cost = 0;
  for (const Range& g : gaps) cost += pieceCost(g.end - g.start);
  if (memory_ + cost > memoryLimit) return false;
  for (const Range& g : gaps) {
    auto from = data.begin() + static_cast<std::ptrdiff_t>(g.start - seq);
    pieces_.emplace(
        g.start, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(g.end - g.start)));
    bytes_ += g.end - g.start;
    memory_ += pieceCost(g.end - g.start);
  }
  addRange_(seq, end);
  return true;
}

void SegmentQueue::addRange_(uint64_t s, uint64_t e) {
  auto it = ranges_.upper_bound(s);
  if (it != ranges_.begin() && std::prev(it)->second >= s) --it;
  while (it != ranges_.end() && it->first <= e) {
    s = std::min(s, it->first);
    e = std::max(e, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, s, e);
  noteArrival_({s, e});
}

void SegmentQueue::noteArrival_(Range merged) {
  // The merged extent goes first; blocks it swallowed go; the rest keep
  // their order behind it.
  std::array<Range, kMaxSackBlocks> next{};
  size_t n = 0;
  next[n++] = merged;
  for (size_t i = 0; i < blockCount_ && n < kMaxSackBlocks; ++i) {
    const Range& b = blocks_[i];
    if (b.end < merged.start || b.start > merged.end) next[n++] = b;
  }
  blocks_ = next;
  blockCount_ = n;
}

uint64_t SegmentQueue::popInOrder(uint64_t rcvNxt,
                                  const std::function<void(std::span<const uint8_t>)>& sink) {
  while (!pieces_.empty()) {
    auto it = pieces_.begin();
    const uint64_t s = it->first, e = s + it->second.size();
    if (s > rcvNxt) break;
    if (e > rcvNxt) {
      sink(std::span<const uint8_t>(it->second).subspan(rcvNxt - s));
      rcvNxt = e;
    }
    bytes_ -= it->second.size();
    memory_ -= pieceCost(it->second.size());
    pieces_.erase(it);
  }
  while (!ranges_.empty() && ranges_.begin()->first < rcvNxt) {
    const uint64_t e = ranges_.begin()->second;
    ranges_.erase(ranges_.begin());
    if (e > rcvNxt) ranges_.emplace(rcvNxt, e);
  }
  size_t n = 0;
  for (size_t i = 0; i < blockCount_; ++i) {
    Range b = blocks_[i];
    if (b.end <= rcvNxt) continue;
    b.start = std::max(b.start, rcvNxt);
    blocks_[n++] = b;
  }
  blockCount_ = n;
  return rcvNxt;
}

void SegmentQueue::clear() {
  pieces_.clear();
  ranges_.clear();
  bytes_ = memory_ = 0;
  blockCount_ = 0;
}

}  // namespace tolvan::netstack::tcp
