// Selective acknowledgement: the blocks we send for out-of-order data, and
// the sender's scoreboard of what the peer holds (RFC 2018, RFC 6675).

#include <algorithm>

#include "platform/netstack/tcp/endpoint.h"

namespace tolvan::netstack::tcp {

void TcpEndpoint::fillReceiverSack_(header::TcpOptions& o) const {
  if (ooo_.empty()) return;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [s, d] : ooo_) {
    const uint64_t e = s + d.size();
    if (!ranges.empty() && s <= ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, e);
    else
      ranges.emplace_back(s, e);
  }
  // The block holding the latest arrival goes first (RFC 2018 section 4).
  auto latest = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) {
    return lastOoo_ >= r.first && lastOoo_ < r.second;
  });
  if (latest != ranges.end()) std::rotate(ranges.begin(), latest, latest + 1);
  const size_t max = o.hasTimestamp ? 3 : 4;
  o.sackCount = 0;
  for (size_t i = 0; i < ranges.size() && o.sackCount < max; ++i)
    o.sack[o.sackCount++] = {static_cast<uint32_t>(ranges[i].first),
                             static_cast<uint32_t>(ranges[i].second)};
}

void TcpEndpoint::updateScoreboard_(const header::TcpOptions& o) {
  for (size_t i = 0; i < o.sackCount; ++i) {
    uint64_t s = sndAbs_(o.sack[i].start), e = sndAbs_(o.sack[i].end);
    s = std::max(s, sndUna_);
    e = std::min(e, sndMax_);
    if (e <= s) continue;
    // Insert and merge: the board stays sorted and disjoint.
    auto it = std::lower_bound(scoreboard_.begin(), scoreboard_.end(), std::make_pair(s, e));
    it = scoreboard_.insert(it, {s, e});
    if (it != scoreboard_.begin() && std::prev(it)->second >= it->first) {
      std::prev(it)->second = std::max(std::prev(it)->second, it->second);
      it = std::prev(scoreboard_.erase(it));
    }
    while (std::next(it) != scoreboard_.end() && std::next(it)->first <= it->second) {
      it->second = std::max(it->second, std::next(it)->second);
      scoreboard_.erase(std::next(it));
    }
  }
}

uint64_t TcpEndpoint::sackedBytes_() const {
  uint64_t n = 0;
  for (const auto& [s, e] : scoreboard_) n += e - s;
  return n;
}

uint64_t TcpEndpoint::highestSacked_() const {
  return scoreboard_.empty() ? sndUna_ : scoreboard_.back().second;
}

bool TcpEndpoint::nextHole_(uint64_t& start, size_t& len) const {
  const uint64_t top = highestSacked_();
  uint64_t cursor = std::max(highRxt_, sndUna_);
  for (const auto& [s, e] : scoreboard_) {
    if (cursor < s) {
      const uint64_t end = std::min(s, top);
      if (cursor >= end) return false;
      // Only data bytes are retransmitted here; the FIN has its own path.
      const uint64_t dataEnd = dataEnd_();
      const uint64_t stop = std::min(end, dataEnd);
      if (cursor >= stop) return false;
      start = cursor;
      len = static_cast<size_t>(std::min<uint64_t>(stop - cursor, mss_));
      return true;
    }
    cursor = std::max(cursor, e);
  }
  return false;
}

uint64_t TcpEndpoint::pipe_() const {
  uint64_t outstanding = sndNxt_ - sndUna_;
  uint64_t sacked = 0;
  for (const auto& [s, e] : scoreboard_)
    if (s < sndNxt_) sacked += std::min(e, sndNxt_) - s;
  outstanding -= std::min(outstanding, sacked);
  if (inRecovery_ && sackOk_) {
    // Holes below the highest SACK not yet retransmitted are deemed lost.
    uint64_t lost = 0, cursor = std::max(highRxt_, sndUna_);
    const uint64_t top = highestSacked_();
    for (const auto& [s, e] : scoreboard_) {
      if (cursor < s && cursor < top) lost += std::min(s, top) - cursor;
      cursor = std::max(cursor, e);
    }
    outstanding -= std::min(outstanding, lost);
  }
  return outstanding;
}

}  // namespace tolvan::netstack::tcp
