// Standby carriers: held beside the regular ones, activated when every
// regular carrier falls silent (a blackout) or when the client fires them,
// and back to holding once the regular carriers have been heard for 2 s.
// While the client is parked the one kept carrier is watched instead.

#include <asio/post.hpp>

#include "core/protocol/orvix2/session.h"

namespace orvix::orvix2 {

namespace {

constexpr nanos holdAfterBack = 2 * kSecond;

bool heardWithin(const carrier& c, nanos now) {
  return now - c.lastRecv.load() <= c.silenceLimit();
}

}  // namespace

void Session::runHook(const std::function<void()>& hook) {
  if (!hook) return;
  asio::post(ex_, hook);
}

void Session::syncRecovering() {
  bool on = allSilent;
  for (const auto& c : carriers)
    if (c->standby && c->active) on = true;
  recoveringFlag.store(on);
}

bool Session::regularHeardWithin(nanos now, nanos d) const {
  for (const auto& c : carriers)
    if (!c->standby && !c->dead && !c->draining && now - c->lastRecv.load() <= d) return true;
  return false;
}

void Session::activate(carrier& c, nanos now, const std::string& reason) {
  c.active = true;
  c.activeSince = now;
  c.regularBackAt = 0;
  if (c.minrtt > 0) {
    c.srtt = c.minrtt * 5 / 4;
    c.rttvar = c.minrtt / 4;
  }
  c.lastRecv = now;
  if (c.wasStalled) c.recovered(now);
  ++standbyActivations;
  syncRecovering();
  publishRanking(now);
  log("orvix2: standby carrier " + std::to_string(c.id) + " active (" + reason + ")");
}

void Session::holdCarrier(carrier& c, nanos now) {
  c.active = false;
  evacuate(c, now);
  const size_t dropped = c.dropQueued();
  c.probeOutstanding = false;
  log("orvix2: standby carrier " + std::to_string(c.id) + " back to holding (" +
      std::to_string(dropped) + " queued frames dropped)");
}

void Session::heard(carrier& c, nanos now) {
  if (c.dead) return;
  if (c.held() && allSilent) activate(c, now, "fired");
  if (!c.standby)
    for (const auto& o : carriers)
      if (o->standby && o->active && o->regularBackAt <= o->activeSince) o->regularBackAt = now;
  if (allSilent) {
    allSilent = false;
    runHook(onBack);
  }
  if (parkSilent && !c.standby) {
    parkSilent = false;
    parkSilentA = false;
    runHook(onParkBack);
  }
  syncRecovering();
}

void Session::watchRecovery(nanos now) {
  if (parkWatch) {
    watchParked(now);
    return;
  }
  std::vector<carrier*> standbys;
  int regular = 0, silent = 0;
  for (const auto& cp : carriers) {
    carrier& c = *cp;
    if (c.dead) continue;
    if (c.standby) {
      standbys.push_back(&c);
      continue;
    }
    if (c.draining) continue;
    ++regular;
    if (c.owes() && !heardWithin(c, now)) ++silent;
  }
  if (standbys.empty()) {
    if (allSilent) {
      allSilent = false;
      syncRecovering();
    }
    return;
  }
  if (regular >= 1 && silent == regular && !allSilent) {
    bool standbyHeard = false;
    for (carrier* c : standbys)
      if (c->active && now - c->lastRecv.load() < c->silenceLimit()) standbyHeard = true;
    if (!standbyHeard) {
      allSilent = true;
      ++blackouts;
      syncRecovering();
      log("orvix2: every regular carrier silent");
      runHook(onAllSilent);
    }
  }
  if (allSilent) return;
  bool regularOK = false;
  for (const auto& c : carriers)
    if (!c->standby && !c->dead && !c->draining && !c->wasStalled &&
        c->state(now, cfg.ProbeInterval) == Health::Healthy)
      regularOK = true;
  bool held = false;
  for (carrier* c : standbys) {
    if (!c->active || now - c->activeSince < holdAfterBack) continue;
    if (regularOK && c->regularBackAt > c->activeSince && now - c->regularBackAt >= holdAfterBack) {
      holdCarrier(*c, now);
      held = true;
    }
  }
  if (held) {
    syncRecovering();
    publishRanking(now);
  }
}

void Session::watchParked(nanos now) {
  int regular = 0, silent = 0;
  for (const auto& c : carriers) {
    if (c->standby || c->dead || c->draining) continue;
    ++regular;
    if (!c->owes()) continue;
    const nanos since = std::max<nanos>(c->lastRecv.load(), c->oweSince);
    if (now - since > c->silenceLimit()) ++silent;
  }
  if (regular >= 1 && silent >= regular && !parkSilent) {
    parkSilent = true;
    parkSilentA = true;
    ++parkedSilences;
    log("orvix2: the parked carrier is silent");
    runHook(onParkSilent);
  }
}

void Session::setParkWatch(bool on) {
  parkWatch = on;
  if (on && allSilent) {
    allSilent = false;
    runHook(onBack);
  }
  if (!on && parkSilent) {
    parkSilent = false;
    parkSilentA = false;
    runHook(onParkBack);
  }
  syncRecovering();
}

int Session::Fire() {
  int fired = 0;
  {
    std::lock_guard lk(mu);
    const nanos t = now();
    for (const auto& cp : carriers) {
      carrier& c = *cp;
      if (!c.standby || c.active || c.dead || c.draining) continue;
      activate(c, t, "fire");
      c.startOwing(t);
      ++c.probeSeq;
      c.probeOutstanding = true;
      c.probeSent = t;
      c.lastUse = t;
      outFrame f;
      f.t = fProbe;
      f.data.resize(12);
      putU32(f.data.data(), c.probeSeq);
      putU64(f.data.data() + 4, static_cast<uint64_t>(t));
      f.small = true;
      c.enqueue(std::move(f));
      ++fired;
    }
    if (fired > 0) ++standbyFires;
  }
  wakeSender();
  return fired;
}

}  // namespace orvix::orvix2
