/*
 * Picks one of two engines for a new flow from what earlier flows to the same destination carried.
 * OnFlowOpen finds or makes the destination's entry, hands out an id and decides; OnFlowBytes and
 * OnFlowClose take that id back and feed the bulk and short counts that later opens read. A flow
 * shares ownership of its destination entry, so an entry evicted from the LRU list still takes the
 * reports of its open flows.
 */
#include "core/protocol/flowclassify/classifier.h"

#include <algorithm>

namespace orvix::flowclassify {
namespace {

using namespace std::chrono_literals;

// Old behaviour fades: a pair about to grow past 1024 is halved first.
void bump(std::uint32_t& first, std::uint32_t& second, bool countFirst) {
  // 1000 and 24 reach the limit, become 500 and 12, and only then is one raised. The first count
  // rounds up, so a lone 1 survives the halving, while a 1 in the second fades to 0.
  if (std::uint64_t(first) + second >= 1024) {
    first = (first + 1) / 2;
    second = second / 2;
  }
  ++(countFirst ? first : second);
}

bool interactivePort(std::uint16_t port) {
  switch (port) {
    case 22:
    case 53:
    case 853:
    case 993:
    case 5222:
    case 5223:
      return true;
    default:
      return false;
  }
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  // Testing b against cap first keeps cap - b from wrapping. With a cap of 1048576, 1048000 plus
  // 1000 yields the cap, because 1048000 is not below 1047576.
  return b >= cap || a >= cap - b ? cap : a + b;
}

}  // namespace

std::string hostname(std::string_view name) {
  // One byte above the limit of 253, to leave room for a trailing dot that is dropped first.
  if (name.size() > 254) return {};
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty() || out.size() > 253) return {};
  std::size_t start = 0;
  // The last label ends at out.size(), which moves start past the end and stops the loop. "a.."
  // loses one dot and then fails on the empty label after the other.
  while (start <= out.size()) {
    const std::size_t dot = std::min(out.find('.', start), out.size());
    const std::string_view label(out.data() + start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return {};
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
    }
    start = dot + 1;
  }
  return out;
}

bool Classifier::destination::learnedBulk() const {
  // Once any grouped flow was counted, the group counts decide alone; a tie, say 2 and 2, is bulk.
  if (groupBulk + groupShort > 0) return groupBulk > 0 && groupShort <= groupBulk;
  return bulk > 0 && shortFlows <= bulk;
}

void Classifier::destination::reset() {
  bulk = shortFlows = groupBulk = groupShort = 0;
  // Flows still open keep the old generation: closing early they no longer count as short, and
  // passing BulkBytes they are counted afresh.
  ++generation;
}

Classifier::Classifier(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.MaxDestinations <= 0) cfg_.MaxDestinations = 2048;
  if (cfg_.MaxFlows <= 0) cfg_.MaxFlows = 4096;
  if (cfg_.BulkBytes == 0) cfg_.BulkBytes = 1048576;
  if (cfg_.HistoryTTL <= 0ns) cfg_.HistoryTTL = 300s;
  if (cfg_.BurstWindow <= 0ns) cfg_.BurstWindow = 1s;
  if (cfg_.PromotionTTL <= 0ns) cfg_.PromotionTTL = 2s;
  if (cfg_.BurstThreshold == 0) cfg_.BurstThreshold = 8;
  cfg_.BurstThreshold = std::min(cfg_.BurstThreshold, 64);
  if (cfg_.LearnedConcurrency <= 0) cfg_.LearnedConcurrency = 2;
  for (const auto& h : cfg_.BulkHosts) {
    if (auto n = hostname(h); !n.empty()) bulkHosts_.insert(std::move(n));
  }
  for (const auto& h : cfg_.InteractiveHosts) {
    if (auto n = hostname(h); !n.empty()) interactiveHosts_.insert(std::move(n));
  }
}

// Caller holds mu_. Threads may deliver their times out of order; an earlier one is raised to the
// latest seen, so history never runs backwards.
Time Classifier::monotonic(Time t) {
  if (t < clock_) return clock_;
  clock_ = t;
  return t;
}

Decision Classifier::OnFlowOpen(const std::optional<protocol::IPAddr>& address, std::uint16_t port,
                                std::string_view host, Time at) {
  std::lock_guard lock(mu_);
  const Time now = monotonic(at);
  // Refused flows get id 0, which is never given to a tracked flow, so later reports for them find
  // nothing and are ignored.
  if (flows_.size() >= static_cast<std::size_t>(cfg_.MaxFlows))
    return {0, 0, Engine::U2, "flow-cap"};
  const std::string name = hostname(host);
  std::string key;
  if (!name.empty()) {
    key = "h/" + name;
  } else if (address) {
    key = "a/" + address->unmap().String();
  } else {
    return {0, 0, Engine::U2, "unknown-destination"};
  }
  key += "/" + std::to_string(port);

  destinationPtr d;
  if (auto it = destinations_.find(key); it != destinations_.end()) {
    d = it->second;
    lru_.splice(lru_.begin(), lru_, d->lru);
  } else {
    if (destinations_.size() >= static_cast<std::size_t>(cfg_.MaxDestinations) && !lru_.empty()) {
      // The map entry goes first, since its key is read from the list node that pop_back destroys.
      destinations_.erase(lru_.back());
      lru_.pop_back();
    }
    d = std::make_shared<destination>();
    d->key = key;
    lru_.push_front(key);
    d->lru = lru_.begin();
    destinations_.emplace(key, d);
  }

  // Expired history is dropped before this open can be judged by it.
  if (now >= d->bulkUntil && d->bulk + d->shortFlows > 0) d->reset();
  const bool near = d->lastOpen != Time{} && now - d->lastOpen <= cfg_.LearnedBurstWindow;
  d->lastOpen = now;
  ++d->active;

  // Past the wrap an id may still belong to a long-lived flow: taking it
  // again would overwrite that flow's entry.
  do {
    if (++next_ == 0) next_ = 1;
  } while (flows_.contains(next_));
  const std::uint64_t id = next_;
  flow& f = flows_[id];
  f = flow{};
  f.dst = d;
  f.generation = d->generation;
  if (near) {
    f.grouped = true;
    // The flow before this one opened alone and only now proves to be the start of a group. If it
    // was already counted as bulk, the group count missed it and is made up here.
    if (auto prev = flows_.find(d->lastFlow); prev != flows_.end() && prev->first != id &&
                                              prev->second.dst == d && !prev->second.grouped) {
      prev->second.grouped = true;
      if (prev->second.learned && prev->second.generation == d->generation)
        bump(d->groupBulk, d->groupShort, true);
    }
  }
  d->lastFlow = id;
  d->groupSize = near ? d->groupSize + 1 : 1;

  Decision out{d->groupSize, id, Engine::U2, "default"};
  // A listed port wins over any history. Otherwise active already includes this flow, so with a
  // concurrency of 2 one other open flow is enough.
  if (interactivePort(port)) {
    out.Reason = "interactive-hint";
  } else if (near && d->learnedBulk() && now < d->bulkUntil &&
             d->active >= cfg_.LearnedConcurrency) {
    out.engine = Engine::U1;
    out.Reason = "learned-concurrent";
  }
  return out;
}

void Classifier::OnFlowBytes(std::uint64_t id, std::uint64_t sent, std::uint64_t received,
                             Time at) {
  std::lock_guard lock(mu_);
  const Time now = monotonic(at);
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  flow& f = it->second;
  f.bytes = saturatingAdd(f.bytes, sent, cfg_.BulkBytes);
  f.bytes = saturatingAdd(f.bytes, received, cfg_.BulkBytes);
  // An empty report on a flow already at the cap must not prolong the bulk history.
  if (f.bytes < cfg_.BulkBytes || (sent == 0 && received == 0)) return;
  destination& d = *f.dst;
  if (now >= d.bulkUntil && d.bulk + d.shortFlows > 0) d.reset();
  // Counts a flow once per generation, however many reports follow; each of them still extends
  // bulkUntil below.
  if (!f.learned || f.generation != d.generation) {
    bump(d.bulk, d.shortFlows, true);
    if (f.grouped) bump(d.groupBulk, d.groupShort, true);
    f.learned = true;
    f.generation = d.generation;
  }
  d.bulkUntil = now + cfg_.HistoryTTL;
}

void Classifier::OnFlowClose(std::uint64_t id, Time at) {
  std::lock_guard lock(mu_);
  const Time now = monotonic(at);
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  // A copy, because erase destroys the entry while its dst is still needed to keep the destination
  // alive.
  const flow f = it->second;
  flows_.erase(it);
  destination& d = *f.dst;
  --d.active;
  // Short flows count only against living bulk history, so a destination that never had a bulk
  // flow gathers no counts.
  if (!f.learned && f.bytes > 0 && now < d.bulkUntil && f.generation == d.generation) {
    bump(d.bulk, d.shortFlows, false);
    if (f.grouped) bump(d.groupBulk, d.groupShort, false);
  }
}

std::size_t Classifier::destinations() const {
  std::lock_guard lock(mu_);
  return destinations_.size();
}

std::size_t Classifier::flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

void Classifier::setLastIdForTest(std::uint64_t id) {
  std::lock_guard lock(mu_);
  next_ = id;
}

}  // namespace orvix::flowclassify
