// The pool's judgement of its carriers: pings and receive timing from each
// session, the kernel's TCP statistics of each carrier socket, and how the
// carriers compare with each other.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log/logger.h"
#include "core/physnet/carrier_socket.h"
#include "core/tunnel/pool.h"

namespace orvix::tunnel {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::int64_t millisOf(PoolClock::duration d) {
  return duration_cast<milliseconds>(d).count();
}

struct healthView {
  carrierStatePtr st;
  protocol::SessionHealth h;
  std::optional<protocol::SessionStats> stats;
  bool probed = false;
  bool kernelStalled = false;
  bool overdue = false;
};

// What waits in a carrier's socket: bytes come in that nobody read point at
// this side, none at the far one.
std::string socketBacklog(int fd) {
  const auto q = physnet::readSocketQueues(fd);
  if (!q) return "its socket unreadable";
  return std::to_string(q->unread) + " bytes unread and " + std::to_string(q->unacked) +
         " unacknowledged in its socket";
}

// Flows count as traffic while data moves on them, or something of the
// carrier waits (a ping, a write): a desktop holds connections open for
// hours without a byte, and those need no more care than an idle pool.
bool carries(const protocol::SessionHealth& h) {
  if (h.Flows == 0) return false;
  return !h.FlowIdle || *h.FlowIdle < flowQuietAfter || h.PingWait > PoolClock::duration::zero() ||
         h.WriteStall > PoolClock::duration::zero();
}

bool rxWithin(PoolClock::duration idle, PoolClock::duration window) {
  return idle >= std::chrono::nanoseconds(1) && idle < window;
}

}  // namespace

carrierState::carrierState(int index, muxPtr mux)
    : slot(index),
      m(std::move(mux)),
      raw(m->offersTransport() ? m->Transport() : -1),
      health(m->offersHealth()) {}

bool kernelJudge::update(const tcpSample& s, PoolClock::time_point now) {
  last = s;
  if (seen) {
    const bool progress = s.rxBytes > prev.rxBytes || s.ackedBytes > prev.ackedBytes;
    if (progress) {
      lastProgress = now;
      lossPending = false;
    }
    if ((s.retrans > prev.retrans || s.rtoEpisodes > prev.rtoEpisodes || s.backoff != 0) &&
        s.inflight != 0 && !progress) {
      lossPending = true;
    }
    if (s.backoff >= 2) {
      stalled = true;
      lossAt = now;
    } else {
      const PoolClock::duration hold = std::max(
          {PoolClock::duration(milliseconds(2 * std::int64_t(s.rttMS))),
           PoolClock::duration(milliseconds(s.rtoMS)), PoolClock::duration(kernelLossHold)});
      if (lossPending && s.inflight != 0 && now - lastProgress >= hold) {
        stalled = true;
        lossAt = now;
      } else if (stalled && (progress || s.inflight == 0) && now - lossAt >= kernelClearHold) {
        stalled = false;
        lossPending = false;
      }
    }
  } else {
    lastProgress = now;
  }
  prev = s;
  seen = true;
  return stalled;
}

std::optional<tcpSample> readTCPSample(int fd) {
  if (fd < 0) return std::nullopt;
  const auto info = physnet::readTcpInfo(fd);
  if (!info) return std::nullopt;
  tcpSample s;
  s.backoff = info->backoff;
  s.retrans = info->totalRetrans;
  // Linux counts no time-out episodes; its backoff tells of them instead.
  s.inflight = std::uint64_t(info->unacked) * info->mss;
  s.rxBytes = info->bytesReceived;
  s.ackedBytes = info->bytesAcked;
  s.rttMS = info->rttUs / 1000;
  s.rtoMS = info->rtoUs / 1000;
  s.minRttUS = info->minRttUs;
  return s;
}

carrierStatePtr pool::stateOf(const muxPtr& m) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(m.get());
  return it == states_.end() ? nullptr : it->second;
}

bool pool::isStalled(const muxPtr& m) const {
  auto st = stateOf(m);
  return st && st->flag.load();
}

std::vector<carrierStatePtr> pool::stateSnapshot() const {
  std::lock_guard lock(mu_);
  std::vector<carrierStatePtr> out;
  out.reserve(live_.size());
  for (const auto& m : live_) {
    auto it = states_.find(m.get());
    if (it != states_.end()) out.push_back(it->second);
  }
  return out;
}

void pool::enterStall(carrierState& st, PoolClock::time_point at) {
  int raw = -1;
  {
    std::lock_guard lock(st.mu);
    if (st.flag.load()) return;
    st.stallStart = at;
    ++st.stalls;
    st.flag = true;
    ++stall_.count;
    raw = st.raw;
  }
  reportStalled(raw);
}

void pool::leaveStall(carrierState& st, PoolClock::time_point at, bool record) {
  std::lock_guard lock(st.mu);
  if (!st.flag.load()) return;
  st.flag = false;
  if (!record) return;
  const auto d = std::max(at - st.stallStart, PoolClock::duration::zero());
  st.stallTotal += d;
  st.stallMax = std::max(st.stallMax, d);
  const auto ms = static_cast<std::uint64_t>(millisOf(d));
  stall_.totalMS += ms;
  std::uint64_t seen = stall_.maxMS.load();
  while (ms > seen && !stall_.maxMS.compare_exchange_weak(seen, ms)) {
  }
}

void pool::watchHealth() {
  auto wait = PoolClock::duration(healthTick);
  for (;;) {
    if (wait > healthIdleTick) {
      // A rest a new flow may end (nudgeHealth).
      auto [nap, wake] = WithCancel(ctx_);
      {
        std::lock_guard lock(healthNapMu_);
        healthNap_ = wake;
      }
      nap.WaitFor(wait);
      {
        std::lock_guard lock(healthNapMu_);
        healthNap_ = nullptr;
      }
      wake();
    } else {
      ctx_.WaitFor(wait);
    }
    if (ctx_.Done() || doneCtx_.Done()) return;
    wait = healthPass(now());
  }
}

void pool::nudgeHealth() {
  std::lock_guard lock(healthNapMu_);
  if (healthNap_) healthNap_();
}

PoolClock::duration pool::healthPass(PoolClock::time_point at) {
  const auto states = dropSilent(stateSnapshot());
  if (states.empty()) return healthIdleTick;
  // The flows placed before the carriers are read are in what they report.
  std::map<int, std::size_t> placed;
  {
    std::lock_guard lock(mu_);
    placed = placedSince_;
  }
  std::vector<healthView> views(states.size());
  bool active = false;
  // Each slot's bulk flows and delivery rate.
  std::map<int, std::pair<std::size_t, double>> slots;
  for (std::size_t i = 0; i < states.size(); ++i) {
    views[i].st = states[i];
    // A stalled slot is no quiet one.
    if (!states[i]->flag.load()) slots[states[i]->slot];
    if (states[i]->health) {
      views[i].h = states[i]->m->Health();
      views[i].stats = states[i]->m->Stats();
      views[i].probed = true;
      if (carries(views[i].h)) active = true;
    }
  }
  for (const auto& v : views) {
    if (!v.stats) continue;
    std::lock_guard lock(v.st->mu);
    if (v.stats->small_flows_ended > v.st->smallEnded)
      smallEndedAt_ = at.time_since_epoch().count();
    v.st->smallEnded = v.stats->small_flows_ended;
  }
  const auto noteSlots = [&] {
    std::lock_guard lock(mu_);
    quietSlot_ = holdBulk.load() ? nextQuietSlot(quietSlot_.load(), slots) : -1;
    slotBulk_.clear();
    for (const auto& [slot, load] : slots) slotBulk_[slot] = load.first;
    for (const auto& [slot, n] : placed) {
      auto& since = placedSince_[slot];
      since -= std::min(since, n);
    }
  };
  if (!active) {
    for (const auto& st : states) {
      leaveStall(*st, at, false);
      st->queueWaitNs = 0;
      st->m->SetBulkShare(0, 0);
    }
    noteSlots();
    return idleHealthPass(states, at);
  }

  std::map<int, PoolClock::duration> slotIdle;
  for (const auto& v : views) {
    if (!v.probed) continue;
    auto [it, added] = slotIdle.emplace(v.st->slot, v.h.RXIdle);
    if (!added) it->second = std::min(it->second, v.h.RXIdle);
  }

  for (auto& v : views) {
    carrierState& st = *v.st;
    std::lock_guard lock(st.mu);
    if (st.m->offersTransport()) {
      const int raw = st.m->Transport();
      if (raw != st.raw) {
        st.raw = raw;
        st.kernel = kernelJudge{};
      }
    }
    if (st.raw >= 0) {
      if (auto sample = readTCPSample(st.raw)) {
        v.kernelStalled = st.kernel.update(*sample, at);
        if (sample->minRttUS > 0) st.minRtt = std::chrono::microseconds(sample->minRttUS);
      }
    }
    if (!v.probed) continue;
    const bool quiet = slotIdle[st.slot] >= probeQuietGap || st.flag.load();
    if (v.h.PingWait == PoolClock::duration::zero() && quiet &&
        at - st.lastProbe >= probeInterval) {
      if (st.m->Probe()) st.lastProbe = at;
    }
    const auto limit = std::max(PoolClock::duration(v.h.SmoothedRTT * probeRTTFactor),
                                PoolClock::duration(probeFloor));
    v.overdue = v.h.PingWait > limit && v.h.RXIdle > probeFloor;
    if (v.stats) {
      st.delivery.update(at, v.stats->wire_received_bytes);
      st.queueWaitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           queueWaitOf(v.stats->credit_outstanding, st.delivery.rate))
                           .count();
    }
    if (st.raw < 0 && v.h.RTT > PoolClock::duration::zero() &&
        (st.minRtt == PoolClock::duration::zero() || v.h.RTT < st.minRtt))
      st.minRtt = v.h.RTT;
    st.lastPong = v.h.LastPong;
    st.rtt = v.h.RTT;
    st.srtt = v.h.SmoothedRTT;
    st.pingWait = v.h.PingWait;
  }

  // While flows open, the bulk flows share one receive budget from what the
  // carriers deliver, so that what the node queues ahead of a new flow's
  // answer stays short on every carrier; the bulk flows of the quiet
  // connection, should one begin there, hold the same fair share: held to
  // a trickle, they would crawl for as long as flows open beside them.
  {
    double rate = 0;
    PoolClock::duration rtt{};
    std::size_t bulk = 0;
    for (const auto& v : views) {
      if (!v.stats) continue;
      std::lock_guard lock(v.st->mu);
      rate += v.st->delivery.rate;
      if (v.st->minRtt > PoolClock::duration::zero() &&
          (rtt == PoolClock::duration::zero() || v.st->minRtt < rtt))
        rtt = v.st->minRtt;
      bulk += v.stats->bulk_flows;
      if (const auto slot = slots.find(v.st->slot); slot != slots.end()) {
        slot->second.first += v.stats->bulk_flows;
        slot->second.second += v.st->delivery.rate;
      }
    }
    const auto opened = openedAt_.load();
    const bool recent = holdBulk.load() && opened != 0 &&
                        at - PoolClock::time_point(PoolClock::duration(opened)) < bulkHoldAfterOpen;
    const std::uint64_t share = recent ? bulkShareOf(rate, rtt, bulk) : 0;
    // Paced only while some carriers hold more bulk flows than others.
    std::size_t most = 0, fewest = SIZE_MAX;
    for (const auto& [slot, load] : slots) {
      if (load.first == 0) continue;
      most = std::max(most, load.first);
      fewest = std::min(fewest, load.first);
    }
    const std::uint64_t pace = share != 0 && most > fewest ? bulkPaceOf(rate, bulk) : 0;
    noteSlots();
    for (const auto& v : views)
      if (v.stats) v.st->m->SetBulkShare(share, pace);
  }

  std::map<int, bool> slotKernel;
  for (const auto& v : views) slotKernel[v.st->slot] = slotKernel[v.st->slot] || v.kernelStalled;
  for (auto& v : views) v.kernelStalled = slotKernel[v.st->slot];

  for (std::size_t i = 0; i < views.size(); ++i) {
    auto& v = views[i];
    carrierState& st = *v.st;
    bool stalled = v.kernelStalled;
    if (v.overdue && !v.kernelStalled) {
      bool peerAlive = false;
      for (std::size_t j = 0; j < views.size(); ++j) {
        const auto& o = views[j];
        if (j == i || !o.probed || o.overdue) continue;
        const bool pong = o.h.PingWait == PoolClock::duration::zero() &&
                          o.h.LastPong != PoolClock::time_point{} && at - o.h.LastPong < peerRecent;
        if (pong || o.h.RXIdle < peerRecent) peerAlive = true;
      }
      int raw;
      {
        std::lock_guard lock(st.mu);
        raw = st.raw;
      }
      stalled =
          peerAlive || (raw >= 0 && v.h.PingWait >= loneStallLimit && v.h.RXIdle >= loneStallLimit);
    }
    if (stalled && !st.flag.load()) (void)st.m->RecoverCarrier();
    if (stalled) {
      enterStall(st, at);
    } else if (st.flag.load()) {
      bool recovered = !v.kernelStalled;
      if (v.probed) {
        std::lock_guard lock(st.mu);
        recovered = recovered && v.h.PingWait == PoolClock::duration::zero() &&
                    v.h.LastPong > st.stallStart;
      }
      if (recovered) leaveStall(st, at, true);
    }
  }

  const bool allStalled =
      std::all_of(states.begin(), states.end(), [](const auto& st) { return st->flag.load(); });
  std::optional<int> replaced;
  for (auto& v : views) {
    carrierState& st = *v.st;
    if (!st.flag.load()) continue;
    PoolClock::duration age;
    int raw;
    {
      std::lock_guard lock(st.mu);
      age = at - st.stallStart;
      raw = st.raw;
    }
    if (age >= rehomeAfter && !noRehome.load()) rehomeFrom(st.m, at);
    const auto limit =
        allStalled ? PoolClock::duration(replaceAllAfter) : PoolClock::duration(replaceAfter);
    if (raw >= 0 && age >= limit && (allStalled || !replaced || *replaced == st.slot)) {
      replaced = st.slot;
      reportStalled(raw);
      // Its TCP flows end with it: say why, so that a reset a user sees has a cause.
      log::Print("ORVIX carrier " + std::to_string(st.slot) + " replaced after a stall of " +
                 std::to_string(millisOf(age)) + " ms (ping waiting " +
                 std::to_string(millisOf(v.h.PingWait)) + " ms, nothing received for " +
                 std::to_string(millisOf(v.h.RXIdle)) + " ms, " + std::to_string(v.h.Flows) +
                 " flows" + (v.kernelStalled ? ", the kernel saw no progress" : "") + ", " +
                 socketBacklog(raw) + ")");
      muxPtr m = st.m;
      spawn([m] { m->Close(); });
    }
  }
  return healthTick;
}

std::vector<carrierStatePtr> pool::dropSilent(std::vector<carrierStatePtr> states) {
  // While data moves on any carrier the node is not silent: the stall watch
  // judges, since a busy link may answer a ping late.
  std::vector<std::optional<protocol::SessionHealth>> health(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i]->health) continue;
    const protocol::SessionHealth h = states[i]->m->Health();
    const bool still = h.Flows == 0 || (h.FlowIdle && *h.FlowIdle >= flowQuietAfter &&
                                        h.WriteStall == PoolClock::duration::zero());
    if (!still) return states;
    health[i] = h;
  }
  std::vector<carrierStatePtr> kept;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto& h = health[i];
    if (!h || h->PingWait < idlePingLimit || h->RXIdle < idlePingLimit) {
      kept.push_back(states[i]);
      continue;
    }
    const carrierStatePtr& st = states[i];
    int raw;
    {
      std::lock_guard lock(st->mu);
      raw = st->raw;
    }
    reportStalled(raw);
    log::Print("ORVIX carrier " + std::to_string(st->slot) + " replaced: idle, its ping waited " +
               std::to_string(millisOf(h->PingWait)) + " ms unanswered");
    muxPtr m = st->m;
    spawn([m] { m->Close(); });
  }
  return kept;
}

PoolClock::duration pool::idleHealthPass(const std::vector<carrierStatePtr>& states,
                                         PoolClock::time_point at) {
  // Without flows nothing else would notice a node gone silent, and the
  // tunnel would say it is up while it carries nothing: the carriers are
  // pinged in turn, the one pinged longest ago first, and the watch rests
  // until the next ping is due or a waiting one reaches its limit.
  std::size_t watched = 0;
  carrierStatePtr next;
  PoolClock::duration rest = idleProbeEvery;
  for (const auto& st : states) {
    if (!st->health) continue;
    ++watched;
    const protocol::SessionHealth h = st->m->Health();
    if (h.PingWait > PoolClock::duration::zero()) {
      // Past its limit it waits only because something else came in.
      rest = std::min<PoolClock::duration>(
          rest, h.PingWait < idlePingLimit ? idlePingLimit - h.PingWait : healthIdleTick);
      continue;
    }
    std::lock_guard lock(st->mu);
    if (!next || st->lastProbe < next->lastProbe) next = st;
  }
  if (watched == 0) return idleProbeEvery;
  if (next && at - lastIdlePing_ >= idlePingGap) {
    std::lock_guard lock(next->mu);
    if (next->m->Probe()) next->lastProbe = at;
    lastIdlePing_ = at;
  }
  rest = std::min<PoolClock::duration>(rest, lastIdlePing_ + idlePingGap - at);
  return std::clamp<PoolClock::duration>(rest, probeFloor / 4, idleProbeEvery);
}

PoolClock::duration pool::attemptBudget(const muxPtr& m) const {
  auto st = stateOf(m);
  if (!st) return openAttemptCeiling;
  PoolClock::duration srtt;
  {
    std::lock_guard lock(st->mu);
    srtt = st->srtt;
  }
  if (srtt <= PoolClock::duration::zero()) return openAttemptCeiling;
  return std::clamp<PoolClock::duration>(4 * srtt + openAttemptMargin, openAttemptFloor,
                                         openAttemptCeiling);
}

std::shared_ptr<std::atomic<bool>> pool::guardAttempt(const Context& attempt, CancelFunc cancel,
                                                      const muxPtr& m) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  const auto budget = attemptBudget(m);
  auto st = stateOf(m);
  spawn([attempt, cancel = std::move(cancel), m, st, budget, expired] {
    PoolClock::duration wait = budget;
    bool probed = false;
    for (;;) {
      if (attempt.WaitFor(wait)) return;
      if (!st || !st->health) break;
      const auto h = m->Health();
      const bool fresh = rxWithin(h.RXIdle, openLivenessWindow) && (probed || !st->flag.load());
      if (fresh) {
        wait = openLivenessWindow;
        probed = false;
        continue;
      }
      if (!probed && m->Probe()) {
        wait = openLivenessWindow;
        probed = true;
        continue;
      }
      break;
    }
    *expired = true;
    cancel();
  });
  return expired;
}

void pool::noteOpenTimeout(const muxPtr& m, PoolClock::time_point at) {
  if (auto st = stateOf(m)) enterStall(*st, at);
}

bool pool::pathProvenAlive(PoolClock::time_point at) const {
  for (const auto& st : stateSnapshot()) {
    if (!st->health) continue;
    const auto h = st->m->Health();
    if (rxWithin(h.RXIdle, pathProofWindow)) return true;
    if (h.LastPong != PoolClock::time_point{} && at - h.LastPong < pathProofWindow) return true;
  }
  return false;
}

poolHealthSnapshot pool::healthSnapshot(PoolClock::time_point at) const {
  poolHealthSnapshot snap;
  snap.StallCount = stall_.count.load();
  snap.StallTotalMillis = stall_.totalMS.load();
  snap.StallMaxMillis = stall_.maxMS.load();
  snap.RehomedFlows = stall_.rehomed.load();
  for (const auto& st : stateSnapshot()) {
    std::lock_guard lock(st->mu);
    carrierHealthSnapshot row;
    row.Slot = st->slot;
    row.Stalled = st->flag.load();
    row.Stalls = st->stalls;
    row.StallMillis = row.Stalled ? millisOf(at - st->stallStart) : 0;
    row.StallMaxMillis = millisOf(st->stallMax);
    row.RTTMillis = millisOf(st->rtt);
    row.SmoothedRTTMillis = millisOf(st->srtt);
    row.PingWaitMillis = millisOf(st->pingWait);
    const tcpSample& k = st->kernel.last;
    row.KernelRetrans = k.retrans;
    row.KernelRTOEpisodes = k.rtoEpisodes;
    row.KernelBackoff = k.backoff;
    row.KernelInflight = k.inflight;
    row.KernelRTTMillis = k.rttMS;
    row.KernelRTOMillis = k.rtoMS;
    snap.Carriers.push_back(row);
  }
  std::stable_sort(snap.Carriers.begin(), snap.Carriers.end(),
                   [](const auto& a, const auto& b) { return a.Slot < b.Slot; });
  return snap;
}

std::string poolHealthSnapshot::toJson() const {
  nlohmann::ordered_json carriers = nlohmann::ordered_json::array();
  for (const auto& c : Carriers) {
    carriers.push_back({{"slot", c.Slot},
                        {"stalled", c.Stalled},
                        {"stalls", c.Stalls},
                        {"stall_ms", c.StallMillis},
                        {"stall_max_ms", c.StallMaxMillis},
                        {"rtt_ms", c.RTTMillis},
                        {"srtt_ms", c.SmoothedRTTMillis},
                        {"ping_wait_ms", c.PingWaitMillis},
                        {"kernel_retrans", c.KernelRetrans},
                        {"kernel_rto_episodes", c.KernelRTOEpisodes},
                        {"kernel_backoff", c.KernelBackoff},
                        {"kernel_inflight", c.KernelInflight},
                        {"kernel_rtt_ms", c.KernelRTTMillis},
                        {"kernel_rto_ms", c.KernelRTOMillis}});
  }
  nlohmann::ordered_json doc = {
      {"stall_count", StallCount},      {"stall_total_ms", StallTotalMillis},
      {"stall_max_ms", StallMaxMillis}, {"rehomed_flows", RehomedFlows},
      {"hedged_dns", HedgedDNS},        {"hedge_wins", HedgeWins},
      {"carriers", std::move(carriers)}};
  return doc.dump();
}

std::string pool::stallSummary() const {
  const std::uint64_t count = stall_.count.load();
  if (count == 0) return {};
  std::string text = " stalls=" + std::to_string(count) +
                     " stall_max=" + std::to_string(stall_.maxMS.load()) +
                     "ms rehomed=" + std::to_string(stall_.rehomed.load());
  std::string now;
  for (const auto& st : stateSnapshot()) {
    if (!st->flag.load()) continue;
    now += (now.empty() ? "" : ",") + std::to_string(st->slot);
  }
  if (!now.empty()) text += " stalled_now=" + now;
  return text;
}

}  // namespace orvix::tunnel
