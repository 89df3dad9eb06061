#include "platform/netstack/ipv4/fragment_reassembler.h"

#include <algorithm>

namespace tolvan::netstack {

namespace {
constexpr uint32_t kMaxPayload = 65535;

// What the allocator takes for `n` bytes: its chunk header, rounding to 16
// and its smallest chunk (glibc's malloc; others are alike).
constexpr size_t heapCost(size_t n) {
  return n == 0 ? 0 : std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t{15});
}
// A node of the piece map: the tree's links and colour, then the value.
constexpr size_t kPieceNode =
    heapCost(4 * sizeof(void*) + sizeof(std::pair<const uint16_t, std::vector<uint8_t>>));
}  // namespace

size_t FragmentReassembler::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(KeyedHash(key)
                                 .add(k.src.bytes())
                                 .add(k.dst.bytes())
                                 .add(k.id)
                                 .add(std::span<const uint8_t>(&k.protocol, 1))
                                 .finish());
}

FragmentReassembler::FragmentReassembler(size_t maxBytes, std::chrono::milliseconds timeout,
                                         const HashKey& hashKey)
    : maxBytes_(maxBytes), timeout_(timeout), index_(0, KeyHash{hashKey}) {}

void FragmentReassembler::evict_(Order::iterator it) {
  bytes_ -= it->bytes;
  ++dropped_;
  index_.erase(it->key);
  pending_.erase(it);
}

void FragmentReassembler::expire_(Clock::time_point now) {
  while (!pending_.empty() && pending_.front().deadline <= now) evict_(pending_.begin());
}

std::optional<FragmentReassembler::Done> FragmentReassembler::add(const Key& key, uint16_t offset,
                                                                  bool more,
                                                                  std::span<const uint8_t> payload,
                                                                  std::span<const uint8_t> header,
                                                                  Clock::time_point now) {
  // A datagram in progress: its list node, its index entry (node, cached
  // hash, bucket) and its header's copy.
  constexpr size_t kDatagramCost =
      heapCost(2 * sizeof(void*) + sizeof(Pending)) +
      heapCost(sizeof(void*) + sizeof(std::pair<const Key, Order::iterator>) + sizeof(size_t)) +
      sizeof(void*);
  std::lock_guard lock(mu_);
  expire_(now);
  const uint32_t end = uint32_t{offset} + static_cast<uint32_t>(payload.size());
  // Non-final fragments carry multiples of 8 bytes; nothing may pass 64 KiB.
  if (end > kMaxPayload || (more && payload.size() % 8 != 0) || payload.size() > maxBytes_) {
    ++dropped_;
    return std::nullopt;
  }
  auto found = index_.find(key);
  const bool fresh = found == index_.end();
  if (payload.empty() && more) return std::nullopt;  // carries nothing
  const size_t cost = kPieceNode + heapCost(payload.size()) +
                      (offset == 0 ? heapCost(header.size()) : 0) + (fresh ? kDatagramCost : 0);
  if (bytes_ + cost > maxBytes_) {
    // Held datagrams keep their room; this one cannot complete without
    // the piece, so it goes too.
    if (fresh)
      ++dropped_;
    else
      evict_(found->second);
    return std::nullopt;
  }
  Order::iterator it;
  if (fresh) {
    pending_.push_back(Pending{key, now + timeout_, {}, {}, std::nullopt, 0});
    it = std::prev(pending_.end());
    index_.emplace(key, it);
  } else {
    it = found->second;
  }
  Pending& p = *it;
  auto fail = [&]() -> std::optional<Done> {
    evict_(it);
    return std::nullopt;
  };
  if (!more) {
    if (p.total && *p.total != end) return fail();
    // Pieces that came first must end within the datagram.
    if (!p.pieces.empty()) {
      const auto& last = *p.pieces.rbegin();
      if (last.first + last.second.size() > end) return fail();
    }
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
  p.bytes += cost;
  bytes_ += cost;
  p.received += static_cast<uint32_t>(payload.size());

  // Pieces neither overlap nor pass the end: complete once they add up.
  if (!p.total || p.received != *p.total) return std::nullopt;
  Done done;
  done.header = std::move(p.header);
  done.payload.reserve(p.received);
  for (auto& [off, data] : p.pieces)
    done.payload.insert(done.payload.end(), data.begin(), data.end());
  bytes_ -= p.bytes;
  index_.erase(it->key);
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
