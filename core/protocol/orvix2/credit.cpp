// Credit flow control: the receiver's grants, the sender's blocked state and
// probes, and the settlement of streams that end before all their bytes
// arrived.

#include "core/protocol/orvix2/credit.h"

#include <algorithm>
#include <cmath>

#include "core/protocol/orvix2/session.h"

namespace orvix::orvix2 {

const Error errCreditSettlement =
    Error::New("orvix2: too many streams awaiting final credit settlement");

void sessionCredit::init(bool enabled, int64_t streamWindow, int64_t connectionWindow) {
  on = enabled;
  initialCredit = std::min(streamWindow, initialWindow);
  ctrlReserve = std::clamp<int64_t>(connectionWindow / 8, 65536, 262144);
  ctrlReserve = std::min(ctrlReserve, connectionWindow / 2);
  dataBudget = connectionWindow - ctrlReserve;
  sEdgeAdv = cEdge = static_cast<uint64_t>(std::max<int64_t>(dataBudget, 0));
  lastSOut = dataBudget;
}

int64_t sessionCredit::committed() const {
  return std::max<int64_t>(heldData.load(), 0) + std::max<int64_t>(grantedOut - idleOut, 0);
}

bool advanceEdge(uint64_t& edge, uint32_t wire) {
  const auto d = static_cast<int32_t>(wire - static_cast<uint32_t>(edge));
  if (d <= 0) return false;
  edge += static_cast<uint64_t>(d);
  return true;
}

namespace {

double seconds(nanos d) {
  return static_cast<double>(d) / static_cast<double>(kSecond);
}

std::vector<uint8_t> u32Payload(uint32_t v) {
  std::vector<uint8_t> p(4);
  putU32(p.data(), v);
  return p;
}

}  // namespace

void receiveRateMeter::update(nanos now, uint64_t received) {
  if (at == 0) {
    at = now;
    bytes = received;
    return;
  }
  const nanos el = now - at;
  if (el < 200 * kMilli) return;
  // After a second unlooked at the rate is not known again: a pause would
  // otherwise read as a slow path and hold the next burst to it.
  const double r = static_cast<double>(received - bytes) / seconds(el);
  if (el > kSecond)
    rate = 0;
  else
    rate = rate == 0 ? r : 0.5 * rate + 0.5 * r;
  at = now;
  bytes = received;
}

int64_t coupledReceiveBudget(double rate, nanos minRtt) {
  if (rate <= 0 || minRtt <= 0) return 0;
  return std::max<int64_t>(static_cast<int64_t>(3 * rate * seconds(minRtt + 30 * kMilli)),
                           8 * initialWindow);
}

int64_t Session::coupledBulkBudget(nanos now) {
  credit.inRate.update(now, stats.bytesIn.load());
  if (!paced(now)) return 0;
  nanos rtt = 0;
  for (const auto& c : carriers)
    if (!c->dead && !c->held() && c->minrtt > 0 && (rtt == 0 || c->minrtt < rtt)) rtt = c->minrtt;
  return std::min(coupledReceiveBudget(credit.inRate.rate, rtt), credit.dataBudget);
}

bool Session::quietHold(const stream& st, nanos now) const {
  // Beside answers, the carrier that brings them carries no more bulk than
  // a trickle: through loss, an answer behind bulk bytes waits for the
  // resend of whichever of them was lost.
  const auto grewBulk = [](const stream& s) {
    return !s.ctrl && (s.bulk.load() || s.rcvd > static_cast<uint64_t>(interactiveBytes));
  };
  if (!grewBulk(st) || quietCarrier.load() < 0 || st.rxCarrier.load() != quietCarrier.load() ||
      !paced(now) || now - quietAt.load() >= kSecond)
    return false;
  // Every download's first chunks look like an answer. The stream that
  // brought the latest one and then grew into bulk was none: it is not
  // held behind itself, and nothing is held for it. One that ended still
  // counts for its second.
  const int64_t quiet = quietStream.load();
  if (quiet == static_cast<int64_t>(st.id)) return false;
  const auto it = streams.find(static_cast<uint32_t>(quiet));
  return it == streams.end() || !grewBulk(*it->second);
}

nanos Session::readerHorizon() const {
  nanos h = readRateWindow;
  for (const auto& c : carriers)
    if (!c->standby && c->srtt > 0) h = std::max(h, std::min(4 * c->srtt, kSecond));
  return h;
}

void Session::readerPace(stream& st, nanos now, bool lagging, uint64_t rel) {
  ++st.readWin;
  if (lagging) ++st.readLag;
  if (st.readAt == 0) {
    st.readAt = now;
    st.readMark = rel;
    return;
  }
  const nanos dt = now - st.readAt;
  if (dt < readRateWindow) return;
  if (dt > kSecond && st.readLag == 0) {
    st.readRate = st.readPrev = 0;
    st.readerBound = false;
    st.readKept = 0;
  } else {
    const double r = static_cast<double>(rel - std::min(rel, st.readMark)) / seconds(dt);
    st.readRate = std::max(r, st.readPrev);
    st.readPrev = r;
    if (st.readWin >= 2 && st.readLag * 2 >= st.readWin) {
      st.readerBound = true;
      st.readKept = 0;
    } else if (st.readLag * 8 < st.readWin) {
      if (++st.readKept >= 2) st.readerBound = false;
    }
  }
  st.readAt = now;
  st.readMark = rel;
  st.readLag = st.readWin = 0;
}

Session::creditPlan Session::plan(stream& st, int64_t held, uint64_t rel) {
  (void)held;
  const int64_t initial = credit.initialCredit;
  const int64_t budget = credit.dataBudget;
  const int64_t reserve = std::min<int64_t>(budget / 8, 524288);
  const int64_t fair = std::max<int64_t>(
      (budget - reserve) / std::max<int64_t>(credit.activeRecv.load(), 1), initial);
  const int64_t free = budget - credit.committed();
  int64_t t = std::max(st.target, initial);
  const double horizon = seconds(readerHorizon());
  if (free >= budget / 8 + reserve && st.rcvd >= 16384) {
    int64_t jump = 0;
    if (!st.readerBound) {
      jump = std::min(fair / 2, lim.StreamWindow);
      if (st.readRate > 0) jump = std::min(jump, static_cast<int64_t>(horizon * 4 * st.readRate));
    }
    t = std::max(t, jump);
  }
  // Edges never come back: a stream is held to a fair share before the
  // budget runs short, not once it has, so streams whose readers stop
  // together never hold the reserve that the others then need.
  t = std::max(std::min(t, fair), initial);
  // Bulk beside interactive traffic: one budget for all bulk streams, so
  // that the node's queue on no carrier grows long.
  if (!st.ctrl && (st.bulk.load() || st.rcvd > static_cast<uint64_t>(interactiveBytes)))
    if (const int64_t coupled = coupledBulkBudget(now()); coupled > 0)
      t = std::max(
          std::min(t, coupled /
                          std::max<int64_t>(credit.activeRecv.load() - credit.quietRecv.load(), 1)),
          initial);
  if (st.readerBound) {
    const auto cap = std::max<int64_t>(static_cast<int64_t>(horizon * st.readRate), 1);
    t = std::max(std::min(cap, t), initial);
  }
  if (quietHold(st, now())) t = std::min(t, quietTrickle);
  creditPlan p;
  p.target = t;
  p.want = rel + static_cast<uint64_t>(t);
  if (st.edge < p.want) {
    // What the reader took comes back up to the first window whatever the
    // others hold: no stream holds more than it could at its start that
    // way, and one beside stuck streams moves on as fast as it is read.
    const uint64_t first = std::max(st.edge, rel + static_cast<uint64_t>(initial));
    // Past that, grants never take the reserve: streams that got their
    // shares while read, or on an active count up to 250 ms old, and then
    // stopped leave it to the others.
    const int64_t exempt = static_cast<int64_t>(first - st.edge);
    const int64_t avail = free - reserve - exempt;
    p.grow = exempt +
             std::max<int64_t>(std::min<int64_t>(avail, static_cast<int64_t>(p.want - first)), 0);
  }
  return p;
}

void Session::grant(stream& st) {
  const int64_t held = std::max<int64_t>(st.readyHeld.load(), 0);
  const uint64_t rel = st.rcvd - std::min(st.rcvd, static_cast<uint64_t>(held));
  if (st.ctrl) {
    st.edge = std::max(st.edge, rel + static_cast<uint64_t>(credit.ctrlReserve));
    st.lastWin = static_cast<int64_t>(st.edge - st.rcvd);
    return;
  }
  if (st.finRecv) {
    credit.starved.erase(st.id);
    st.lastWin = static_cast<int64_t>(st.edge - std::min(st.edge, st.rcvd));
    return;
  }
  const int64_t prev = st.lastWin.load();
  const nanos t = now();
  const auto [readyB, readyFrom] = st.readyState();
  const bool lagging = readyB > 0 && readyFrom != 0 && t - readyFrom > readerLagAge;
  readerPace(st, t, lagging, rel);
  if (st.rcvd - st.growMark >= static_cast<uint64_t>(std::max<int64_t>(st.target, 1))) {
    if (t - st.growAt < kSecond && held < st.target / 2)
      st.target = std::min(lim.StreamWindow, 2 * st.target);
    st.growMark = st.rcvd;
    st.growAt = t;
  }
  const creditPlan p = plan(st, held, rel);
  st.target = p.target;
  if (p.grow > 0) {
    const int64_t before = st.granted();
    st.edge += static_cast<uint64_t>(p.grow);
    credit.grantedOut += st.granted() - before;
  }
  if (st.edge < p.want)
    credit.starved[st.id] = st.weak_from_this();
  else
    credit.starved.erase(st.id);
  st.lastWin = static_cast<int64_t>(st.edge - std::min(st.edge, st.rcvd));
  st.lastAlloc = p.target;
  if (prev < initialWindow && st.lastWin.load() >= initialWindow) {
    st.reopenAt = t + reopenRepeat;
    st.reopenShots = 2;
    st.reopenSince = t;
    if (!st.removed) ackWatch[st.id] = st.shared_from_this();
  }
}

void Session::regrant() {
  if (credit.starved.empty()) return;
  int64_t free = credit.dataBudget - credit.committed();
  int chosen = 0;
  for (auto it = credit.starved.begin(); it != credit.starved.end();) {
    if (free < 16384 || chosen >= 64) break;
    streamPtr st = it->second.lock();
    if (!st || st->removed || st->finRecv) {
      it = credit.starved.erase(it);
      continue;
    }
    const int64_t held = std::max<int64_t>(st->readyHeld.load(), 0);
    const uint64_t rel = st->rcvd - std::min(st->rcvd, static_cast<uint64_t>(held));
    const creditPlan p = plan(*st, held, rel);
    const uint64_t need = p.want - std::min(st->edge, p.want);
    if (p.grow > 0 && static_cast<uint64_t>(p.grow) >= std::min<uint64_t>(need, 16384)) {
      ackSet[st->id] = st;
      free -= p.grow;
      ++chosen;
    }
    ++it;
  }
}

bool Session::reopenDue(stream& st, nanos now) {
  if (st.reopenShots == 0 || now < st.reopenAt) return false;
  if (st.lastDataAt > st.reopenSince) {
    st.reopenShots = 0;
    return false;
  }
  --st.reopenShots;
  st.reopenAt = now + 2 * reopenRepeat;
  return true;
}

uint64_t Session::advertiseSession() {
  const int64_t held = std::max<int64_t>(credit.heldData.load(), 0);
  const uint64_t r = credit.sRcvd;
  const int64_t budget = receiveCreditBudget(now());
  const uint64_t candidate =
      credit.sRcvd - std::min(r, static_cast<uint64_t>(held)) + static_cast<uint64_t>(budget);
  credit.sEdgeAdv = std::max(credit.sEdgeAdv, candidate);
  credit.lastSOut = static_cast<int64_t>(credit.sEdgeAdv - credit.sRcvd);
  credit.relSinceSAdv = 0;
  return credit.sEdgeAdv;
}

int64_t Session::receiveCreditBudget(nanos now) {
  const int64_t budget = credit.dataBudget;
  if (!cfg.ReceiveBDP || !credit.on) return budget;
  receiveQueueController& q = credit.rq;
  const uint64_t in = stats.bytesIn.load();
  if (q.at == 0) {
    q.at = q.started = now;
    q.bytes = in;
    return budget;
  }
  bool sampled = false;
  if (now - q.at >= kSecond) {
    const uint64_t delta = in - q.bytes;
    const double elapsed = seconds(now - q.at);
    q.at = now;
    q.bytes = in;
    if (delta >= 16384) {
      sampled = true;
      const double r = static_cast<double>(delta) / elapsed;
      q.rate = q.rate == 0 ? r : (r + q.rate) / 2;
      if (q.rate > q.peak || now - q.peakAt > 10 * kSecond) {
        q.peak = q.rate;
        q.peakAt = now;
      }
    }
  }
  const double rmax = std::max(q.rate, q.peak);
  if (now - q.started < kSecond || rmax == 0 || rmax >= 2097152) {
    q.network = 0;
    q.probeAt = 0;
    return budget;
  }
  nanos rtt = 0, delay = 0;
  bool fresh = false;
  for (const auto& c : carriers) {
    if (c->dead || (c->standby && !c->active) || c->minrtt <= 0) continue;
    if (rtt == 0 || c->minrtt < rtt) rtt = c->minrtt;
    if (c->qdelayAt != 0 && now - c->qdelayAt <= 2 * kSecond) {
      if (!fresh || c->qdelay < delay) delay = c->qdelay;
      fresh = true;
    }
  }
  if (rtt == 0) return budget;
  const int64_t target =
      std::max<int64_t>(static_cast<int64_t>(2 * rmax * seconds(rtt + 50 * kMilli)), 262144);
  q.network = std::max(q.network, target);
  if (sampled && q.probeAt != 0 && now - q.probeAt >= 3 * kSecond) {
    if (q.rate < 1.1 * q.probeRate) {
      q.network = target;
      q.probeAfter = now + 3 * kSecond;
      q.probeAt = 0;
    } else {
      q.probeAt = now;
      q.probeRate = q.rate;
    }
  }
  if (sampled && fresh) {
    if (delay < 50 * kMilli && now >= q.probeAfter) {
      if (q.probeAt == 0) {
        q.probeAt = now;
        q.probeRate = q.rate;
      }
      q.network += std::max<int64_t>(q.network / 4, 16384);
    } else if (delay > 200 * kMilli) {
      q.network = std::max(target, q.network / 2);
      q.probeAt = 0;
      q.probeAfter = now + 3 * kSecond;
    }
  }
  q.network = std::min(q.network, budget);
  return std::min(q.network + std::max<int64_t>(credit.heldData.load(), 0), budget);
}

outFrame Session::ackOut(stream& st) {
  outFrame f;
  f.a = st.id;
  f.small = true;
  if (!credit.on) {
    f.t = fAck;
    f.data = encodeAck(st.makeAck());
    return f;
  }
  grant(st);
  const uint64_t sedge = advertiseSession();
  ackFrame a;
  a.stream = st.id;
  a.cum = st.recvNext;
  a.sack = st.sackRanges();
  a.credit = true;
  a.edge = static_cast<uint32_t>(st.edge);
  a.sedge = static_cast<uint32_t>(sedge);
  f.t = fAck2;
  f.data = encodeAck2(a);
  return f;
}

void Session::copyControl(carrier* used, const outFrame& f) {
  if (!credit.on) return;
  carrier* other = pick(now(), 64, used, true);
  if (other == nullptr || other == used) return;
  other->enqueue(f);
  ++stats.ackCopies;
}

void Session::creditBlocked(stream& st, nanos now) {
  if (st.blockedAt == 0) {
    st.blockedAt = now;
    st.probeEvery = creditProbeFirst;
    st.probeAt = now + creditProbeFirst;
    return;
  }
  if (now < st.probeAt) return;
  carrier* c = pick(now, 64, nullptr, false);
  if (c == nullptr) return;
  outFrame f;
  f.t = fCreditProbe;
  f.a = st.id;
  f.data = u32Payload(st.id);
  f.small = true;
  c->enqueue(f);
  copyControl(c, f);
  ++stats.creditProbes;
  st.probeEvery = std::min(2 * st.probeEvery, creditProbeMax);
  st.probeAt = now + st.probeEvery;
}

void Session::unblocked(stream& st, nanos now) {
  if (st.blockedAt == 0) return;
  const nanos d = now - st.blockedAt;
  stats.creditWaitNs += std::max<nanos>(d, 0);
  int64_t longest = stats.creditWaitMaxNs.load();
  if (longest < d) stats.creditWaitMaxNs = d;
  st.blockedAt = 0;
}

void Session::creditRetired(stream& st, nanos now) {
  if (!credit.on || st.ctrl) return;
  credit.starved.erase(st.id);
  credit.grantedOut -= st.granted();
  if (!st.eofQueued) {
    if (st.peerFinalKnown) {
      const bool valid = st.peerFinal >= st.rcvd && st.peerFinal <= st.edge &&
                         credit.sEdgeAdv >= credit.sRcvd &&
                         credit.sEdgeAdv - credit.sRcvd >= st.peerFinal - st.rcvd;
      if (valid)
        credit.sRcvd += st.peerFinal - st.rcvd;
      else
        failCredit(ErrProtocol);
    } else {
      zombie z;
      z.rcvd = st.rcvd;
      z.edge = st.edge;
      z.recvNext = st.recvNext;
      for (const auto& [seq, data] : st.ooo) z.seen.insert(seq);
      z.at = now;
      addZombie(st.id, std::move(z));
    }
  }
  if (!st.finAcked) credit.finals.push_back({st.id, st.sentU});
}

void Session::addZombie(uint32_t sid, zombie z) {
  if (!credit.zombies.contains(sid)) {
    if (credit.zombies.size() >= zombieLimit) {
      failCredit(errCreditSettlement);
      return;
    }
    if (credit.zombieOrder.size() >= zombieLimit)
      std::erase_if(credit.zombieOrder, [&](uint32_t id) { return !credit.zombies.contains(id); });
    credit.zombieOrder.push_back(sid);
  }
  credit.zombies[sid] = std::move(z);
}

Error Session::zombieChunk(uint32_t sid, uint32_t seq, uint64_t n) {
  auto it = credit.zombies.find(sid);
  if (it == credit.zombies.end()) return {};
  zombie& z = it->second;
  if (seq < z.recvNext || z.seen.contains(seq)) return {};
  const bool bad = seq - z.recvNext > farAhead || z.edge < z.rcvd || n > z.edge - z.rcvd ||
                   credit.sEdgeAdv < credit.sRcvd || n > credit.sEdgeAdv - credit.sRcvd;
  if (bad) {
    ++stats.creditViolations;
    return ErrProtocol;
  }
  z.seen.insert(seq);
  z.rcvd += n;
  credit.sRcvd += n;
  while (z.seen.erase(z.recvNext) != 0) ++z.recvNext;
  return {};
}

Error Session::onFinal(uint32_t sid, uint64_t n) {
  auto valid = [&](uint64_t rcvd, uint64_t edge) {
    return n >= rcvd && n <= edge && credit.sEdgeAdv >= credit.sRcvd &&
           credit.sEdgeAdv - credit.sRcvd >= n - rcvd;
  };
  if (sid != 0) {
    if (auto it = streams.find(sid); it != streams.end()) {
      stream& st = *it->second;
      if (!valid(st.rcvd, st.edge) || (st.peerFinalKnown && st.peerFinal != n)) return ErrProtocol;
      st.peerFinal = n;
      st.peerFinalKnown = true;
      return {};
    }
  }
  auto z = credit.zombies.find(sid);
  if (z == credit.zombies.end()) return {};
  if (!valid(z->second.rcvd, z->second.edge)) return ErrProtocol;
  if (z->second.rcvd < n) {
    credit.sRcvd += n - z->second.rcvd;
    sessAck = true;
  }
  credit.zombies.erase(z);
  wakeSender();
  return {};
}

void Session::sendFinals(const std::vector<finalMsg>& fs) {
  for (const finalMsg& f : fs) {
    ctrlMsg m;
    m.t = cFinal;
    m.flow = f.id;
    m.payload.resize(8);
    putU64(m.payload.data(), f.n);
    sendCtrl(m);
  }
}

void Session::creditScan(nanos now) {
  int64_t active = 0, idle = 0, quiet = 0;
  for (const auto& [sid, st] : streams) {
    if (sid == 0) continue;
    if ((st->lastDataAt != 0 && now - st->lastDataAt < activeWithin) ||
        now - st->openedAt < activeWithin || st->readyHeld.load() > 0) {
      ++active;
      // The others share the bulk's budget among themselves.
      if (quietHold(*st, now)) ++quiet;
    } else if (credit.on && st->lastDataAt != 0) {
      idle += st->granted();
    }
  }
  credit.activeRecv = active;
  credit.quietRecv = quiet;
  credit.idleOut = idle;
  while (!credit.zombieOrder.empty() && !credit.zombies.contains(credit.zombieOrder.front()))
    credit.zombieOrder.pop_front();
}

void Session::failCredit(Error err) {
  if (credit.err) return;
  credit.err = err;
  // The caller holds mu, which fail needs.
  std::weak_ptr<Session> weak = shared_from_this();
  asio::post(ex_, [weak, err] {
    if (auto s = weak.lock()) s->fail(err);
  });
}

}  // namespace orvix::orvix2
