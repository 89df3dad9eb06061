// The session's upkeep on every pass of the sender: stall notices, probes,
// chunk expiry and stream moves, acknowledgement timing, the sleep schedule
// and the sweep of finished streams and old tombs, at most every 250 ms and
// only while something can age.

#include <algorithm>
#include <array>
#include <chrono>
#include <shared_mutex>

#include "core/context/duration_text.h"
#include "core/protocol/orvix2/session.h"

namespace orvix::orvix2 {

namespace {

constexpr nanos standbyProbe = 5 * kSecond;
constexpr nanos standbyProbeFresh = 20 * kMilli;
constexpr nanos tombLife = 120 * kSecond;
constexpr nanos sweepEvery = 250 * kMilli;
// How long the sender sleeps when nothing at all is due.
constexpr nanos idleSleep = 3600 * kSecond;

std::string ms(nanos d) {
  return durationText(std::chrono::nanoseconds((d + kMilli / 2) / kMilli * kMilli));
}

std::string dur(nanos d) {
  return durationText(std::chrono::nanoseconds(d));
}

}  // namespace

bool Session::inUse(const carrier& c, nanos now) const {
  return now - c.lastUse < kSecond || now - c.dgramAt.load() < kSecond;
}

nanos Session::probeEvery(const carrier& c, nanos now) const {
  // A carrier that only receives is probed as often as one that sends
  // while interactive traffic is recent: interactive chunks choose their
  // carrier by the queueing delay that the probes measure.
  const bool receiving = paced(now) && now - c.lastRecv.load() < kSecond;
  if (!inUse(c, now) && c.inflight == 0 && !receiving) return lim.IdleProbe;
  return cfg.ProbeInterval;
}

// Moves the stream's home and keeps homes in step, as the count of streams pinned to each carrier.
// Setting pinned directly would break that count; null takes the home away.
void Session::setPinned(stream& st, carrier* c) {
  if (st.pinned == c) return;
  if (st.pinned != nullptr) --st.pinned->homes;
  st.pinned = c;
  if (c != nullptr) ++c->homes;
}

void Session::watch(nanos now) {
  for (auto& cp : carriers) {
    carrier& c = *cp;
    if (c.wasStalled || c.state(now, cfg.ProbeInterval) != Health::Stalled) continue;
    noteStall(c, now);
    log("orvix2: carrier " + std::to_string(c.id) + " stalled (gap " + ms(now - c.lastRecv.load()) +
        ", inflight " + std::to_string(c.inflight) + ", probe out " +
        (c.probeOutstanding ? "true" : "false") + " sent " + ms(now - c.probeSent) + " ago, srtt " +
        dur(c.srtt) + " rto " + dur(c.rto()) + ")");
  }
}

void Session::noteStall(carrier& c, nanos now) {
  c.wasStalled = true;
  ++c.stalls;
  c.stallSince = now;
  runHook(onWatch);
}

// Probes each living carrier whose interval has run out. A held carrier also needs a regular one
// heard in the last 20 ms, so its probe goes out while other traffic is arriving.
void Session::probes(nanos now) {
  bool awake = false;
  for (auto& c : carriers)
    if (!c->standby && !c->dead && !c->draining && now - c->lastRecv.load() <= standbyProbeFresh)
      awake = true;
  for (auto& cp : carriers) {
    carrier& c = *cp;
    if (c.dead) continue;
    nanos every = probeEvery(c, now);
    if (c.held()) {
      if (!awake) continue;
      every = standbyProbe;
    }
    if (now - c.probeSent < every) continue;
    c.startOwing(now);
    ++c.probeSeq;
    c.probeOutstanding = true;
    c.probeSent = now;
    outFrame f;
    f.t = fProbe;
    f.data.resize(12);
    putU32(f.data.data(), c.probeSeq);
    putU64(f.data.data() + 4, static_cast<uint64_t>(now));
    f.small = true;
    c.enqueue(std::move(f));
  }
}

// Moves chunks that have waited too long to rtxq. The wait depends on whether the chunk was
// written, on its carrier's health and on whether that carrier is the stream's home.
void Session::expire(stream& st, nanos now) {
  const nanos probe = cfg.ProbeInterval;
  // A carrier's health and risk, worked out once for all its chunks in the
  // window; a chunk taken back from it changes its counts, and with them
  // both.
  struct carrierView {
    carrier* car;
    Health health;
    int8_t risky;  // -1: not worked out yet
  };
  std::array<carrierView, 8> views;
  size_t nViews = 0;
  const auto viewOf = [&](carrier& car) -> carrierView& {
    for (size_t i = 0; i < nViews; ++i)
      if (views[i].car == &car) return views[i];
    // Past the array's carriers, the last slot serves the others in turn.
    carrierView& v = views[nViews < views.size() ? nViews++ : views.size() - 1];
    v = {&car, car.state(now, probe), -1};
    return v;
  };
  for (chunkPtr& c : st.unacked) {
    if (!c || !c->inflight || c->car == nullptr) continue;
    carrier& car = *c->car;
    const nanos w = c->wrote.load();
    carrierView& view = viewOf(car);
    const Health h = view.health;
    // An unwritten chunk has wrote at zero. On a live carrier that is healthy or suspect it waits
    // its turn, whatever its deadline says.
    if (w == 0 && !car.dead && !car.draining && (h == Health::Healthy || h == Health::Suspect))
      continue;
    const auto changed = [&] { view = {&car, car.state(now, probe), -1}; };
    auto takeBack = [&] {
      stream::unset(*c);
      car.inflight = std::max(car.inflight - c->len(), int64_t{0});
      st.rtxq.push_back(c);
      changed();
    };
    const auto risky = [&] {
      if (view.risky < 0) view.risky = car.risky(now, probe) ? 1 : 0;
      return view.risky == 1;
    };
    // Interactive data off its home does not wait out the timeout on a risky carrier. With srtt 40
    // ms and rttvar 5 ms the chunk is taken back once more than 50 ms have passed since it was
    // written.
    if (w != 0 && !st.bulk.load() && &car != st.pinned && risky() &&
        now - w > car.srtt + 2 * car.rttvar) {
      takeBack();
      continue;
    }
    if (w != 0 ? now < w + c->rto : now < c->deadline) continue;
    const bool home = &car == st.pinned && !car.dead;
    if (!home) {
      const nanos age = now - (w != 0 ? w : c->sentAt);
      // A healthy carrier that is not the home gets up to four times the chunk's rto: with 200 ms,
      // a chunk aged 500 ms stays where it is and one aged 800 ms is taken back.
      if (!car.dead && !car.draining && h == Health::Healthy && age < 4 * c->rto) {
        c->deadline = now + c->rto / 2;
        continue;
      }
      stream::unset(*c);
      car.onTimeout(now, c->len());
      st.rtxq.push_back(c);
      changed();
    } else if (w != 0 && now - w >= std::max(4 * c->rto, 500 * kMilli)) {
      // On a living home a written chunk is given the larger of four rto and 500 ms: 500 ms at an
      // rto of 100 ms, 800 ms at 200 ms. An unwritten one stays put.
      takeBack();
      ++st.stats.lost;
    }
  }
  // Chunks join rtxq at different times and from different carriers, so sorting puts the lowest
  // sequence number first again.
  std::sort(st.rtxq.begin(), st.rtxq.end(), [](auto& a, auto& b) { return a->seq < b->seq; });
}

// Gives the stream a new home, or none when no carrier fits and the old one is gone, and queues
// its chunks again. It may also return early and change nothing.
void Session::resume(const streamPtr& st, carrier* old, nanos now) {
  carrier* cand = pick(now, 0, old, false);
  if (cand == old) cand = nullptr;
  const bool oldLive = old != nullptr && !old->dead && !old->draining && !old->held();
  if (cand != nullptr && oldLive) {
    // Leaving a live carrier needs a candidate heard within its own silence limit, and later than
    // the old one by at least half the old one's limit. With a limit of 1 s, a lead of 300 ms is
    // too little and 500 ms is enough.
    const nanos candHeard = cand->lastRecv.load(), oldHeard = old->lastRecv.load();
    if (now - candHeard > cand->silenceLimit() || candHeard - oldHeard < old->silenceLimit() / 2)
      return;
  }
  // With no candidate, the stream stays on a live carrier; a dead, draining or held one is left
  // even for no home.
  if (cand == nullptr && oldLive) return;
  // Without the feature the peer knows no generations past the first and no
  // resume frame: the stream only changes home and sends its chunks again.
  if (resumeOn) {
    ++st->gen;
    ++st->stats.resumes;
    ++resumes;
  }
  setPinned(*st, cand);
  for (chunkPtr& c : st->unacked) {
    if (!c || !c->inflight || c->car == cand) continue;
    carrier* on = c->car;
    stream::unset(*c);
    if (on != nullptr) {
      on->inflight = std::max(on->inflight - c->len(), int64_t{0});
      if (on == old) ++old->timeouts;
    }
    st->rtxq.push_back(c);
  }
  std::sort(st->rtxq.begin(), st->rtxq.end(), [](auto& a, auto& b) { return a->seq < b->seq; });
  // An unacknowledged finish may have been lost with the old carrier, so it counts as unsent and
  // can go out again.
  if (st->finSent && !st->finAcked) st->finSent = false;
  if (cand != nullptr && resumeOn) {
    outFrame f;
    f.t = fResume;
    f.data.resize(16);
    putU32(f.data.data(), st->id);
    putU32(f.data.data() + 4, st->gen);
    putU32(f.data.data() + 8, st->nextSeq);
    putU32(f.data.data() + 12, st->recvNext);
    f.small = true;
    cand->enqueue(std::move(f));
  }
  sendSet[st->id] = st;
}

// Handles the streams with data out first, then those with something to send. Both sets are copied
// to vectors because resume adds to sendSet during the loops.
void Session::maintain(nanos now) {
  std::vector<streamPtr> owing;
  for (auto& [sid, st] : unackSet) owing.push_back(st);
  for (auto& st : owing) {
    if (st->pinned != nullptr && unusable(*st->pinned, now)) resume(st, st->pinned, now);
    recover(*st, now);
    expire(*st, now);
    if (!st->rtxq.empty()) sendSet[st->id] = st;
    if (st->finSent && !st->finAcked && st->finCar != nullptr) {
      carrier& fc = *st->finCar;
      const nanos since = now - st->finAt;
      const bool healthy = fc.state(now, cfg.ProbeInterval) == Health::Healthy;
      // With an rto of 200 ms the finish is sent again after more than 800 ms on a healthy
      // carrier, or more than 400 ms on another, provided rtxFloor has passed too.
      if (since > std::max(2 * fc.rto(), rtxFloor) && (!healthy || since > 4 * fc.rto())) {
        st->finSent = false;
        sendSet[st->id] = st;
      }
    }
  }
  std::erase_if(smallMarks, [&](const auto& m) { return now - m.second >= kSecond; });
  answerWaits = false;
  for (auto& [sid, st] : unackSet)
    if (!st->ctrl && !st->bulk.load() && st->sendRun <= interactiveBytes && st->unackedB > 0)
      answerWaits = true;
  reserve(now);
  std::vector<streamPtr> sending;
  for (auto& [sid, st] : sendSet) sending.push_back(st);
  for (auto& st : sending) {
    if (st->pinned != nullptr && unusable(*st->pinned, now) && st->unacked.empty())
      resume(st, st->pinned, now);
    if (!st->ctrl && st->sentBytes >= PromoteBytes) {
      st->bulk = true;
      dropSmall(*st);
      if (st->pinned == nullptr) setPinned(*st, pickHome(now));
    }
  }
}

// ackWatch holds streams that may need another acknowledgement later, ackSet those due in this
// pass. The first loop fills ackSet from ackWatch, the second empties it.
void Session::acks(nanos now) {
  if (sessAck) {
    sessAck = false;
    ackSet[0] = ctrl;
  }
  if (credit.on) regrant();
  for (auto it = ackWatch.begin(); it != ackWatch.end();) {
    stream& st = *it->second;
    if (st.removed) {
      it = ackWatch.erase(it);
      continue;
    }
    if (st.ackPending) {
      ackSet[st.id] = it->second;
    } else if (st.ooo.empty() && st.reopenShots == 0 &&
               (st.ackShots >= 2 || st.lastDataAt == 0)) {
      it = ackWatch.erase(it);
      continue;
    } else if (credit.on && reopenDue(st, now)) {
      ackSet[st.id] = it->second;
    } else if (!st.ooo.empty()) {
      if (now - st.lastAckAt > 100 * kMilli) ackSet[st.id] = it->second;
    } else if (st.ackShots < 2 && st.lastDataAt != 0 &&
               now > st.lastDataAt + (st.ackShots == 0 ? 150 * kMilli : 600 * kMilli)) {
      // After the last data the acknowledgement is repeated twice, past 150 ms and past 600 ms, so
      // losing one does not leave the peer waiting.
      ++st.ackShots;
      ackSet[st.id] = it->second;
    }
    ++it;
  }
  for (auto it = ackSet.begin(); it != ackSet.end(); it = ackSet.erase(it)) {
    const streamPtr& st = it->second;
    carrier* c = pick(now, 64, nullptr, true);
    if (c == nullptr) {
      // Without a carrier the debt moves to ackWatch through ackPending, and the next pass puts it
      // back in ackSet. A removed stream is let go.
      st->ackPending = true;
      if (!st->removed) ackWatch[st->id] = st;
      continue;
    }
    st->ackPending = false;
    st->lastAckAt = now;
    outFrame f = ackOut(*st);
    c->enqueue(f);
    c->lastUse = now;
    copyControl(c, f);
  }
}

// Returns how long the sender may sleep. Anything unsent or unacknowledged keeps it at 10 ms;
// otherwise the earliest deadline decides, up to an hour.
nanos Session::nextWake(nanos now) {
  if (!unackSet.empty() || !sendSet.empty() || !ackSet.empty()) {
    probeHint = 0;
    return 10 * kMilli;
  }
  for (auto& c : carriers)
    if (c->inflight > 0 || c->probeOutstanding) {
      probeHint = 0;
      return 10 * kMilli;
    }
  // With nothing owed the sender sleeps until its earliest deadline; work
  // (a flow's data, a frame that needs an answer) kicks it sooner.
  nanos at = now + idleSleep;
  // A deadline already past counts as 1 ms from now, so the sleep does not come out as zero or
  // negative.
  const auto due = [&](nanos t) { at = std::min(at, std::max(t, now + kMilli)); };
  nanos hint = 0;
  bool standbyActive = false;
  for (auto& cp : carriers) {
    carrier& c = *cp;
    if (c.dead) continue;
    if (c.standby && c.active) standbyActive = true;
    if (c.held()) {
      // A held carrier's next probe is no reason to wake up, so its time goes to probeHint, where
      // the earliest one wins and zero means there is none.
      if (hint == 0 || c.probeSent + standbyProbe < hint) hint = c.probeSent + standbyProbe;
      continue;
    }
    due(c.probeSent + probeEvery(c, now));
  }
  probeHint = hint;
  // A standby carrier goes back to holding a while after the regular ones
  // are heard again, which frames tell the session without waking it.
  if (standbyActive || allSilent || parkSilent) due(now + sweepEvery);
  // Streams short of credit get it as other streams' readers free some.
  if (credit.on && !credit.starved.empty()) due(now + sweepEvery);
  // Datagrams read the published ranking, whose copy marks lapse.
  if (const nanos b = bulkAt.load(); now - b < kSecond) due(b + kSecond);
  if (const nanos i = interactiveLast(); now - i < kSecond) due(i + kSecond);
  for (auto& [sid, st] : ackWatch) {
    if (st->ackPending || !st->ooo.empty() ||
        (st->ackShots <= 1 && st->lastDataAt != 0 && now - st->lastDataAt < kSecond))
      return 20 * kMilli;
    if (credit.on && st->reopenShots > 0) due(st->reopenAt);
  }
  if (sweepAt != 0) due(sweepAt);
  return at - now;
}

// While the finish is unacknowledged, both its age and the stream's idleness must exceed
// FinTimeout. Otherwise at least one direction must be closing or closed, and the idleness must
// exceed HalfClosedIdle.
bool Session::retirable(stream& st, bool appClosed, bool eof, nanos now) {
  const nanos idle = st.idleFor(now);
  if (st.finQueued && !st.finAcked)
    return now - st.finQAt > cfg.FinTimeout && idle > cfg.FinTimeout;
  const bool closeWrite = st.closedForWrite();
  if (!appClosed && !eof && !st.finRecv && !st.finQueued && !closeWrite) return false;
  return idle > cfg.HalfClosedIdle;
}

template <typename Ages>
void Session::agesAt(stream& st, const stream::lockedFlags& f, nanos now, const Ages& ages) {
  // The credit scan counts a stream active for a while after its data.
  if (st.lastDataAt != 0 && now - st.lastDataAt < activeWithin) ages(st.lastDataAt + activeWithin);
  if (st.readyHeld.load() > 0) ages(now);
  if (st.resetSent) return;
  const nanos last = now - st.idleFor(now);
  if (st.finQueued && !st.finAcked) {
    // retirable compares with greater-than, so the extra nanosecond makes this the first moment it
    // can say yes. The later of the two times counts because both waits must have passed.
    ages(std::max(st.finQAt, last) + cfg.FinTimeout + 1);
    return;
  }
  if (f.appClosed || f.eof || st.finRecv || st.closedForWrite())
    ages(last + cfg.HalfClosedIdle + 1);
}

// Sweeps what has aged and sets sweepAt for the next time. Resets are returned as actions for the
// caller to run; they hold the session weakly, so a waiting action does not keep it alive.
std::vector<std::function<void()>> Session::housekeeping(nanos now) {
  std::vector<std::function<void()>> actions;
  if (now - lastMaint < sweepEvery) {
    // This pass's work may have left something to sweep.
    if (sweepAt == 0 || sweepAt > lastMaint + sweepEvery) sweepAt = lastMaint + sweepEvery;
    return actions;
  }
  lastMaint = now;
  // The next sweep: only when something can age by then.
  nanos next = 0;
  const auto ages = [&](nanos t) {
    // No sweep is set sooner than 250 ms from now, and the earliest request wins. A call of
    // ages(now) therefore asks for the next regular sweep.
    t = std::max(t, now + sweepEvery);
    if (next == 0 || t < next) next = t;
  };
  buffers_->sweep();
  creditScan(now);
  std::vector<streamPtr> all;
  for (auto& [sid, st] : streams)
    if (sid != 0) all.push_back(st);
  std::weak_ptr<Session> weak = shared_from_this();
  for (auto& st : all) {
    stream::lockedFlags f = st->flags();
    if (f.err) {
      removeStream(st, st->recvNext, false);
    } else if (st->finAcked && f.eof) {
      removeStream(st, st->recvNext, true);
    } else if (f.appClosed && st->finAcked && !f.eof && !st->resetSent) {
      // The mark is set now, not when the action runs, so a sweep in between does not queue a
      // second reset.
      st->resetSent = true;
      actions.push_back([weak, st] {
        if (auto s = weak.lock()) s->resetStream(st, 0, true);
      });
    } else if (!st->resetSent && retirable(*st, f.appClosed, f.eof, now)) {
      // A stream open both ways is never retired here, however long its
      // reader pauses: only a full flow table evicts it.
      st->resetSent = true;
      ++retired;
      actions.push_back([weak, st] {
        if (auto s = weak.lock())
          s->resetStream(st, static_cast<uint16_t>(Code::IdleTimeout), true);
      });
    } else {
      agesAt(*st, f, now, ages);
    }
  }
  while (!tombOrder.empty()) {
    auto it = tombs.find(tombOrder.front());
    if (it != tombs.end() && now - it->second.at < tombLife) {
      ages(it->second.at + tombLife);
      break;
    }
    if (it != tombs.end()) tombs.erase(it);
    tombOrder.pop_front();
  }
  if (buffers_->kept() > 0) ages(now);
  std::vector<assocPtr> idle;
  {
    std::shared_lock lk(amu);
    for (auto& [aid, a] : assocs) {
      const nanos last = a->lastActivity.load();
      if (now - last > lim.UDPIdle)
        idle.push_back(a);
      else
        ages(last + lim.UDPIdle + 1);
    }
  }
  sweepAt = next;
  for (auto& a : idle)
    actions.push_back([weak, a] {
      if (auto s = weak.lock()) s->resetAssoc(a, static_cast<uint16_t>(Code::IdleTimeout), true);
    });
  return actions;
}

// Gives up one flow, chosen by class first and then by idleness. Lower classes go first, and a
// flow idle for less than its class's threshold is passed over.
std::optional<Session::eviction> Session::evictLocked(nanos now) {
  // The index is the class. Class 2 is for datagram flows, handled after the stream loop, so no
  // stream is given it.
  const nanos threshold[4] = {0, cfg.EvictIdle, cfg.EvictIdle, cfg.EvictOpenIdle};
  streamPtr best;
  int bestClass = 4;
  nanos bestIdle = 0;
  for (auto& [sid, st] : streams) {
    if (sid == 0 || st->removed || st->opening.load()) continue;
    stream::lockedFlags f = st->flags();
    const bool peerDone = f.eof || st->finRecv;
    const bool halfClosed = peerDone || f.closeWrite || st->finQueued;
    int cls;
    // A stream both sides are done with, with nothing unacknowledged, is class 0; one open both
    // ways is class 3; the rest are class 1.
    if (f.appClosed)
      cls = peerDone && st->unacked.empty() && st->unackedB == 0 ? 0 : 1;
    else
      cls = halfClosed ? 1 : 3;
    const nanos idle = st->idleFor(now);
    if (idle < threshold[cls]) continue;
    // Once past their thresholds, a half-closed stream idle for one minute beats an open one idle
    // for ten; idleness decides only within a class.
    if (cls < bestClass || (cls == bestClass && idle > bestIdle)) {
      best = st;
      bestClass = cls;
      bestIdle = idle;
    }
  }
  // The search found a fully open stream (3) or none at all (4), so an idle datagram flow is given
  // up first.
  if (bestClass > 1) {
    std::unique_lock lk(amu);
    assocPtr victim;
    nanos longest = 0;
    for (auto& [aid, a] : assocs) {
      if (a->opening.load() || a->removed) continue;
      const nanos idle = now - a->lastActivity.load();
      if (idle >= cfg.EvictIdle && (!victim || idle > longest)) {
        victim = a;
        longest = idle;
      }
    }
    if (victim) {
      victim->removed = true;
      assocs.erase(victim->id);
      ++stats.evicted;
      ++stats.evictedBy[2];
      return eviction{victim->id, [victim] {
                        victim->fail(Error::FromCode(Code::IdleTimeout));
                        if (victim->opening.exchange(false)) victim->openDone->fire();
                      }};
    }
  }
  if (!best) return std::nullopt;
  best->resetSent = true;
  removeStream(best, best->recvNext, false);
  ++stats.evicted;
  ++stats.evictedBy[bestClass];
  return eviction{best->id, [best] { best->fail(Error::FromCode(Code::IdleTimeout)); }};
}

}  // namespace orvix::orvix2
