#include "platform/netstack/tcp/sack_scoreboard.h"

#include <algorithm>
#include <iterator>

namespace tolvan::netstack::tcp {

void SackScoreboard::erase_(std::map<uint64_t, uint64_t>::iterator it) {
  sacked_ -= it->second - it->first;
  ranges_.erase(it);
}

void SackScoreboard::update(std::span<const Block> blocks, uint64_t una, uint64_t max) {
  for (const Block& b : blocks) {
    uint64_t s = std::max(b.start, una), e = std::min(b.end, max);
    if (e <= s) continue;
    // Absorb every range that touches [s, e).
    auto it = ranges_.upper_bound(s);
    if (it != ranges_.begin() && std::prev(it)->second >= s) --it;
    while (it != ranges_.end() && it->first <= e) {
      s = std::min(s, it->first);
      e = std::max(e, it->second);
      auto next = std::next(it);
      erase_(it);
      it = next;
    }
    ranges_.emplace_hint(it, s, e);
    sacked_ += e - s;
    while (ranges_.size() > kMaxRanges) erase_(std::prev(ranges_.end()));
  }
}

void SackScoreboard::ackTo(uint64_t una) {
  while (!ranges_.empty() && ranges_.begin()->second <= una) erase_(ranges_.begin());
  if (!ranges_.empty() && ranges_.begin()->first < una) {
    auto node = ranges_.extract(ranges_.begin());
    sacked_ -= una - node.key();
    node.key() = una;
    ranges_.insert(std::move(node));
  }
}

void SackScoreboard::clear() {
  ranges_.clear();
  sacked_ = 0;
}

uint64_t SackScoreboard::sackedBelow(uint64_t seq) const {
  if (ranges_.empty() || seq >= ranges_.rbegin()->second) return sacked_;
  uint64_t n = 0;
  for (const auto& [s, e] : ranges_) {
    if (s >= seq) break;
    n += std::min(e, seq) - s;
  }
  return n;
}

uint64_t SackScoreboard::lostBytes(uint64_t from) const {
  const uint64_t top = highest(from);
  if (top <= from) return 0;
  return (top - from) - (sacked_ - sackedBelow(from));
}

bool SackScoreboard::nextHole(uint64_t from, uint64_t limit, uint64_t maxLen, uint64_t& start,
                              uint64_t& len) const {
  // Step past a range that covers `from`, then the hole runs to the next one.
  auto it = ranges_.upper_bound(from);
  if (it != ranges_.begin() && std::prev(it)->second > from) from = std::prev(it)->second;
  it = ranges_.upper_bound(from);
  if (it == ranges_.end()) return false;  // nothing sacked above: not a hole
  const uint64_t end = std::min(it->first, limit);
  if (from >= end) return false;
  start = from;
  len = std::min(end - from, maxLen);
  return true;
}

}  // namespace tolvan::netstack::tcp
