// Parking of the v1 pool, and the registry of its UDP flows that can move.
//
// A parked pool keeps slot 0 and drains the others: their carriers go last
// in every order, are closed once they carry no flow, and their supervisors
// wait instead of redialling. A dormant pool does the same to slot 0 too.

#include <map>

#include "core/tunnel/battery_saver.h"
#include "core/tunnel/pool.h"
#include "core/tunnel/rehoming_conn.h"

namespace orvix::tunnel {

// Rehoming.

void pool::registerFlow(const std::shared_ptr<rehomingConn>& flow) {
  {
    std::lock_guard lock(flowMu_);
    flows_[flow.get()] = flow;
    if (!flowsEnded_) return;
  }
  flow->poolEnded();
}

void pool::endFlows() {
  std::vector<std::shared_ptr<rehomingConn>> ending;
  {
    std::lock_guard lock(flowMu_);
    flowsEnded_ = true;
    for (const auto& [raw, weak] : flows_) {
      if (auto flow = weak.lock()) ending.push_back(std::move(flow));
    }
  }
  for (const auto& flow : ending) flow->poolEnded();
}

void pool::unregisterFlow(const rehomingConn* flow) {
  std::lock_guard lock(flowMu_);
  flows_.erase(flow);
}

std::size_t pool::registeredFlows() const {
  std::lock_guard lock(flowMu_);
  return flows_.size();
}

void pool::rehomeFrom(const muxPtr& m, PoolClock::time_point at) {
  std::vector<std::shared_ptr<rehomingConn>> moving;
  {
    std::lock_guard lock(flowMu_);
    for (const auto& [raw, weak] : flows_) {
      auto flow = weak.lock();
      if (flow && flow->carrier() == m) moving.push_back(std::move(flow));
    }
  }
  for (const auto& flow : moving) flow->rehome(*this, at);
}

bool pool::takeRehomeSlot() {
  int seen = rehoming_.load();
  while (seen < rehomeParallel) {
    if (rehoming_.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

void pool::giveRehomeSlot() {
  --rehoming_;
}

// Parking.

void pool::attachSaver(std::shared_ptr<batterySaver> saver) {
  std::lock_guard lock(saverMu_);
  saver_ = std::move(saver);
}

std::shared_ptr<batterySaver> pool::saver() const {
  std::lock_guard lock(saverMu_);
  return saver_;
}

bool pool::isParked() const {
  std::lock_guard lock(parkMu_);
  return parkOn_;
}

bool pool::dormant() const {
  std::lock_guard lock(parkMu_);
  return parkOn_ && parkAll_;
}

int pool::parkedSlots() const {
  int n = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(slots_); ++i) {
    if (parked_[i].load()) ++n;
  }
  return n;
}

void pool::park(bool on, bool all) {
  if (slots_ < 1 || (!all && slots_ < 2)) return;
  const auto n = static_cast<std::size_t>(slots_);
  if (on) {
    {
      std::lock_guard lock(parkMu_);
      if (!parkOn_) {
        // Parking never starts without a live slot 0 to keep.
        if (!all && !slotUp_[0].load()) return;
        parkOn_ = true;
        parkAll_ = all;
        std::tie(parkWake_, raiseParkWake_) = WithCancel(Context::Background());
        for (std::size_t i = 1; i < n; ++i) drain_[i] = true;
        drain_[0] = all;
        parkAny_ = true;
      } else if (parkAll_ != all) {
        parkAll_ = all;
        drain_[0] = all;
        raiseParkWake_();
        std::tie(parkWake_, raiseParkWake_) = WithCancel(Context::Background());
      }
    }
    drainParked();
    return;
  }
  bool wasDormant = false;
  {
    std::lock_guard lock(parkMu_);
    if (!parkOn_) return;
    wasDormant = parkAll_;
    parkOn_ = false;
    parkAll_ = false;
    parkAny_ = false;
    for (std::size_t i = 0; i < n; ++i) drain_[i] = false;
    raiseParkWake_();
  }
  // An empty watch that ran while dormant let the pool be; its grace
  // counts from now.
  if (wasDormant && Count() == 0 && !ctx_.Done()) {
    empty_ = true;
    spawn([this] { watchEmpty(); });
  }
}

void pool::drainParked() {
  std::map<int, std::vector<muxPtr>> bySlot;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : live_) {
      auto it = states_.find(m.get());
      if (it == states_.end()) continue;
      const int slot = it->second->slot;
      if (slot >= 0 && slot < slots_ && drain_[static_cast<std::size_t>(slot)].load())
        bySlot[slot].push_back(m);
    }
  }
  const auto flowsOn = [](const std::vector<muxPtr>& muxes) {
    int flows = 0;
    for (const auto& m : muxes) {
      if (m->offersHealth()) flows += m->Health().Flows;
    }
    return flows;
  };
  for (const auto& [slot, muxes] : bySlot) {
    const auto i = static_cast<std::size_t>(slot);
    if (parkClose_[i].load() || flowsOn(muxes) != 0) continue;
    {
      std::lock_guard lock(parkMu_);
      if (!parkOn_ || !drain_[i].load() || parkClose_[i].load()) continue;
      parkClose_[i] = true;
    }
    // From here on no open picks the slot; a flow opened on it just before
    // keeps it up until a later look finds it idle.
    if (flowsOn(muxes) != 0) {
      parkClose_[i] = false;
      continue;
    }
    for (const auto& m : muxes) m->Close();
  }
}

bool pool::parkedTeardown(int slot) {
  if (slot < 0 || slot >= slots_) return false;
  const auto i = static_cast<std::size_t>(slot);
  if (!parkClose_[i].exchange(false)) return false;
  parked_[i] = true;
  slotUp_[i] = false;
  if (missingSlots() == 0) degradedAt_ = 0;
  return true;
}

bool pool::waitUnparked(int slot) {
  if (slot < 0 || slot >= slots_) return true;
  const auto i = static_cast<std::size_t>(slot);
  bool waited = false;
  for (;;) {
    Context wake;
    bool held = false;
    {
      std::lock_guard lock(parkMu_);
      held = parkOn_ && (slot != 0 || parkAll_);
      wake = parkWake_;
      if (held) parked_[i] = true;
    }
    if (!held) break;
    if (!waited && missingSlots() == 0) degradedAt_ = 0;
    waited = true;
    auto [stop, raise] = WithCancel(ctx_);
    EndCallback hook = wake.AfterEnd(raise);
    stop.Wait();
    hook.Withdraw();
    raise();
    if (ctx_.Done()) return false;
  }
  if (waited && ctx_.WaitFor(jittered(slotStartStagger * slot))) return false;
  if (parked_[i].exchange(false) && !slotUp_[i].load()) {
    std::int64_t expected = 0;
    degradedAt_.compare_exchange_strong(
        expected,
        std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  }
  return true;
}

void pool::liftPark() {
  if (ctx_.Done() || closing_.load()) return;
  {
    std::lock_guard lock(parkMu_);
    if (!parkOn_ || parkAll_) return;
  }
  park(false, false);
  if (auto s = saver()) s->lifted();
}

bool pool::slotDraining(const muxPtr& m) const {
  auto it = states_.find(m.get());
  if (it == states_.end()) return false;
  const int slot = it->second->slot;
  return slot >= 0 && slot < slots_ && drain_[static_cast<std::size_t>(slot)].load();
}

void pool::noteParkedFlows() {
  auto s = saver();
  if (!s) return;
  std::vector<muxPtr> kept;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : live_) {
      if (!slotDraining(m)) kept.push_back(m);
    }
  }
  int flows = 0;
  for (const auto& m : kept) {
    if (m->offersHealth()) flows += m->Health().Flows;
  }
  if (flows > s->config().WakeFlows && s->parked()) s->unpark("flows");
}

}  // namespace orvix::tunnel
