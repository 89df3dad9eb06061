#include "platform/netstack/ipv4/fragment_reassembler.h"

#include <cstring>

namespace tolvan::netstack {

namespace {
constexpr uint32_t kMaxPayload = 65535;
constexpr size_t kPieceOverhead = 64;
}

FragmentReassembler::FragmentReassembler(size_t maxBytes, std::chrono::milliseconds timeout)
    : maxBytes_(maxBytes), timeout_(timeout) {}

void FragmentReassembler::evict_(std::list<Pending>::iterator it) {
  bytes_ -= it->bytes;
  ++dropped_;
  pending_.erase(it);
}

void FragmentReassembler::expire_(Clock::time_point now) {
  while (!pending_.empty() && pending_.front().deadline <= now) evict_(pending_.begin());
}

std::optional<FragmentReassembler::Done> FragmentReassembler::add(
    const Key& key, uint16_t offset, bool more, std::span<const uint8_t> payload,
    std::span<const uint8_t> header, Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire_(now);
  const uint32_t end = uint32_t{offset} + static_cast<uint32_t>(payload.size());
  // Non-final fragments carry multiples of 8 bytes; nothing may pass 64 KiB.
  if (end > kMaxPayload || (more && payload.size() % 8 != 0) || payload.size() > maxBytes_) {
    ++dropped_;
    return std::nullopt;
  }
  auto it = pending_.begin();
  for (; it != pending_.end(); ++it)
    if (it->key == key) break;
  if (it == pending_.end()) {
    if (payload.empty() && more) return std::nullopt;
    pending_.push_back(Pending{key, now + timeout_, {}, {}, std::nullopt, 0});
    it = std::prev(pending_.end());
  }
  Pending& p = *it;
  auto fail = [&]() -> std::optional<Done> {
    evict_(it);
    return std::nullopt;
  };
  if (!more) {
    if ((p.total && *p.total != end)) return fail();
    p.total = end;
  }
  if (p.total && end > *p.total) return fail();
  // Overlap check against the neighbours; an exact duplicate is ignored.
  auto next = p.pieces.lower_bound(offset);
  if (next != p.pieces.end() && next->first == offset && next->second.size() == payload.size())
    return std::nullopt;
  if (next != p.pieces.end() && next->first < end) return fail();
  if (next != p.pieces.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > offset) return fail();
  }
  if (offset == 0) p.header.assign(header.begin(), header.end());
  p.pieces.emplace(offset, std::vector<uint8_t>(payload.begin(), payload.end()));
  // Each piece costs its bookkeeping too, so tiny fragments cannot pile up.
  const size_t cost = payload.size() + kPieceOverhead + (offset == 0 ? header.size() : 0);
  p.bytes += cost;
  bytes_ += cost;
  // Keep the total bounded: evict the oldest others first, then this one.
  while (bytes_ > maxBytes_ && pending_.begin() != it) evict_(pending_.begin());
  if (bytes_ > maxBytes_) return fail();

  if (!p.total) return std::nullopt;
  uint32_t covered = 0;
  for (const auto& [off, data] : p.pieces) {
    if (off != covered) return std::nullopt;
    covered += static_cast<uint32_t>(data.size());
  }
  if (covered != *p.total) return std::nullopt;
  Done done;
  done.header = std::move(p.header);
  done.payload.reserve(covered);
  for (auto& [off, data] : p.pieces) done.payload.insert(done.payload.end(), data.begin(), data.end());
  bytes_ -= p.bytes;
  pending_.erase(it);
  return done;
}

size_t FragmentReassembler::bytesHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}
size_t FragmentReassembler::packetsHeld() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}
uint64_t FragmentReassembler::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace tolvan::netstack
