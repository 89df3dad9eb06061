// The session's sender: the pump, which carrier takes each chunk, retransmission and
// FIN, the copies of small interactive chunks, recovery copies of chunks that
// look lost, and the carrier ranking the datagram sender reads.

#include <algorithm>

#include "core/protocol/orvix2/session.h"

namespace orvix::orvix2 {

namespace {

nanos pto(const carrier& c) {
  nanos srtt = c.srtt != 0 ? c.srtt : 100 * kMilli;
  return std::max(2 * srtt + 10 * kMilli, recoveryMinDelay);
}

nanos reoWnd(const carrier& c) {
  return std::max({2 * c.rttvar, c.minrtt / 4, 5 * kMilli});
}

bool silentOwing(const carrier& c, nanos now) {
  if (!c.owes() || c.srtt == 0) return false;
  nanos since = std::max({c.lastRecv.load(), c.oweSince, c.lastProgress});
  return now - since > c.srtt + 2 * c.rttvar + 5 * kMilli;
}

bool healthyOrSuspect(Health h) {
  return h == Health::Healthy || h == Health::Suspect;
}

outFrame chunkFrameOf(const stream& st, const chunkPtr& c, bool prio, bool hedge) {
  outFrame f;
  f.t = fChunk;
  f.a = st.id;
  f.b = c->seq;
  f.c = st.gen;
  f.ref = c->data;
  f.ch = c;
  f.prio = prio;
  f.hedge = hedge;
  return f;
}

}  // namespace

bool Session::paced(nanos now) const {
  return now - interactiveLast() < kSecond || answerWaits;
}

void Session::markSmall(stream& st, nanos now) {
  st.smallMarked = true;
  smallMarks[st.id] = now;
  if (now > smallAt.load()) smallAt = now;
}

void Session::dropSmall(stream& st) {
  if (!st.smallMarked) return;
  st.smallMarked = false;
  smallMarks.erase(st.id);
  nanos latest = 0;
  for (const auto& [sid, at] : smallMarks) latest = std::max(latest, at);
  smallAt = latest;
}

int64_t Session::reorderBudget() const {
  return std::min<int64_t>(lim.StreamWindow / 4, 4194304);
}

bool Session::unusable(const carrier& c, nanos now) const {
  if (c.dead || c.draining || c.held()) return true;
  Health h = c.state(now, cfg.ProbeInterval);
  if (h == Health::Stalled || h == Health::Dead) return true;
  if (c.standby || !recovering()) return false;
  // A regular carrier that owes and stays silent while a standby carrier
  // carries the traffic.
  bool standbyActive = false;
  for (const auto& o : carriers)
    if (o->standby && o->active && !o->dead) standbyActive = true;
  return standbyActive && c.owes() && now - c.lastRecv.load() > c.silenceLimit();
}

void Session::drainQueues() {
  for (auto& st : takeSendQueue())
    if (!st->removed) sendSet[st->id] = st;
  for (auto& st : takeAckQueue()) {
    if (st->removed) continue;
    st->ackPending = true;
    ackWatch[st->id] = st;
    ackSet[st->id] = st;
  }
}

void Session::data(nanos now) {
  std::vector<streamPtr> list;
  if (auto it = sendSet.find(0); it != sendSet.end()) list.push_back(it->second);
  for (auto& [sid, st] : sendSet)
    if (sid != 0 && !st->bulk.load()) list.push_back(st);
  for (auto& [sid, st] : sendSet)
    if (sid != 0 && st->bulk.load()) list.push_back(st);
  while (!list.empty()) {
    std::vector<streamPtr> next;
    for (auto& st : list) {
      if (st->removed) {
        sendSet.erase(st->id);
        continue;
      }
      sendResult r = sendOne(st, now);
      if (!r.more)
        sendSet.erase(st->id);
      else if (r.sent)
        next.push_back(st);
    }
    list.swap(next);
  }
}

Session::sendResult Session::sendOne(const streamPtr& st, nanos now) {
  if (!st->rtxq.empty()) {
    chunkPtr c = st->rtxq.front();
    if (st->chunkAt(c->seq) != c) {
      st->rtxq.erase(st->rtxq.begin());
      return {true, true};
    }
    carrier* car = carrierFor(*st, now, c->len(), c->car);
    if (car == nullptr) return {false, true};
    st->rtxq.erase(st->rtxq.begin());
    ++c->rtx;
    ++st->stats.retransmits;
    ++stats.retransmits;
    transmit(*st, c, *car, now);
    return {true, true};
  }
  if (int64_t k = st->peekNew(); k > 0) {
    carrier* car = carrierFor(*st, now, k, nullptr);
    if (car == nullptr) return {false, true};
    chunkPtr c = st->popPending();
    if (!c) return {false, true};
    if (credit.on) unblocked(*st, now);
    st->sentBytes += c->len();
    transmit(*st, c, *car, now);
    unackSet[st->id] = st;
    return {true, true};
  }
  if (!st->hasPending()) {
    if (!st->finQueued && st->wantsFin()) {
      st->finQueued = true;
      st->finQAt = now;
      st->finSeq = st->nextSeq;
      unackSet[st->id] = st;
    }
    if (!st->finQueued || st->finSent || st->finAcked) return {false, false};
    carrier* car = carrierFor(*st, now, 16, st->finCar);
    if (car == nullptr) return {false, true};
    st->finSent = true;
    st->finAt = now;
    st->finCar = car;
    outFrame f;
    f.t = fFin;
    f.data.resize(8);
    putU32(f.data.data(), st->id);
    putU32(f.data.data() + 4, st->finSeq);
    f.small = true;
    car->enqueue(std::move(f));
    car->lastUse = now;
    return {true, false};
  }
  if (credit.on) creditBlocked(*st, now);
  return {false, true};
}

carrier* Session::carrierFor(stream& st, nanos now, int64_t n, carrier* exclude) {
  // Interactive chunks go where the least is queued ahead of them: behind
  // another carrier's bulk they would wait its whole queue.
  if (st.pinned == nullptr)
    return pick(now, n, exclude, true,
                !st.bulk.load() && (st.ctrl || st.sendRun <= interactiveBytes));
  carrier& h = *st.pinned;
  if (unusable(h, now)) return nullptr;
  const bool pacing = paced(now);
  if (pacing && h.inflight > 0 && h.paceCap() < n + h.inflight) return nullptr;
  const bool room = h.queueRoom(n) && (h.inflight == 0 || n + h.inflight <= h.bulkCap());
  if (room && !h.backlogged(n) && !h.lagging()) return &h;
  // Beside interactive traffic a home whose flight is full waits for it, so
  // that the path's queues stay short; one whose own queue backs up has its
  // carrier's thread as the bound, and the others take the rest within
  // their pace. A home that is only behind spills to a carrier that is no
  // stream's home and whose writer keeps up, and else keeps the chunk.
  // Behind is a backlog in its writer's queue, or a queue past the writer
  // that its round trips show: what a lagging home takes lands after the
  // chunks sent later on a clear carrier, and those wait at the peer,
  // holding the stream's window, until it does.
  if (pacing && h.inflight > 0 && n + h.inflight > h.bulkCap()) return nullptr;
  carrier* t = spillTarget(now, h, n, pacing, room);
  if (t == nullptr || !reorderOK(st, t, now)) return room ? &h : nullptr;
  ++st.stats.spilled;
  ++stats.spilled;
  if (pacing) ++stats.spilledPaced;
  return t;
}

carrier* Session::pick(nanos now, int64_t n, carrier* exclude, bool needRoom, bool leastQueue) {
  const nanos probe = cfg.ProbeInterval;
  auto candidate = [&](carrier& c) {
    return !c.dead && !c.draining && !c.held() && healthyOrSuspect(c.state(now, probe)) &&
           (!needRoom || c.queueRoom(n));
  };
  carrier* best = nullptr;
  nanos bestScore = 0, bestWait = 0;
  for (auto& cp : carriers) {
    carrier& c = *cp;
    if (&c == exclude || !candidate(c)) continue;
    nanos sc = c.score(now, probe);
    nanos wait = 0;
    if (leastQueue) {
      wait = c.queueWait(now);
      if (c.state(now, probe) == Health::Suspect) wait += 200 * kMilli;
    }
    if (best == nullptr || wait < bestWait || (wait == bestWait && sc < bestScore)) {
      best = &c;
      bestScore = sc;
      bestWait = wait;
    }
  }
  // The carrier to avoid may have left the session and be gone: a chunk
  // taken back for retransmission keeps the one it was lost on.
  if (best == nullptr && exclude != nullptr &&
      std::any_of(carriers.begin(), carriers.end(),
                  [&](const carrierPtr& cp) { return cp.get() == exclude; }) &&
      candidate(*exclude))
    return exclude;
  return best;
}

carrier* Session::spillTarget(nanos now, carrier& pinned, int64_t n, bool pacing, bool freeOnly) {
  const nanos probe = cfg.ProbeInterval;
  const nanos limit = 2 * pinned.score(now, probe) + 20 * kMilli;
  carrier* best = nullptr;
  nanos bestScore = 0;
  for (auto& cp : carriers) {
    carrier& c = *cp;
    if (&c == &pinned || &c == reserved || c.dead || c.draining || c.held()) continue;
    if (freeOnly && c.homes != 0) continue;
    if (c.state(now, probe) != Health::Healthy) continue;
    if (&c == light && c.inflight > 0 && n + c.inflight > c.lightCap()) continue;
    if (!c.queueRoom(n) || c.backlogged(n)) continue;
    if (c.inflight > 0 && n + c.inflight > c.bdpCap()) continue;
    if (pacing && c.inflight > 0 && n + c.inflight > c.paceCap()) continue;
    nanos sc = c.score(now, probe);
    if (sc > limit) continue;
    if (best == nullptr || sc < bestScore) {
      best = &c;
      bestScore = sc;
    }
  }
  return best;
}

bool Session::reorderOK(stream& st, carrier* c, nanos now) {
  if (st.ctrl || !st.bulk.load() || c == nullptr) return true;
  const nanos probe = cfg.ProbeInterval;
  bool any = false;
  nanos best = 0;
  double fast = 0;
  for (auto& cp : carriers) {
    if (unusable(*cp, now)) continue;
    nanos sc = cp->score(now, probe);
    if (!any || sc < best) best = sc;
    any = true;
    fast = std::max(fast, cp->rateBps);
  }
  if (!any || fast <= 0) return true;
  ++st.reorderChecks;
  auto spread = static_cast<nanos>(static_cast<double>(reorderBudget()) / fast * kSecond);
  if (st.reorderTight) spread /= 2;
  if ((st.reorderTight && silentOwing(*c, now)) || c->score(now, probe) - best > spread) {
    ++st.stats.reorderAvoided;
    return false;
  }
  return true;
}

carrier* Session::pickHome(nanos now) {
  const nanos probe = cfg.ProbeInterval;
  nanos base = 0;
  for (auto& cp : carriers)
    if (!unusable(*cp, now) && cp->minrtt > 0 && (base == 0 || cp->minrtt < base))
      base = cp->minrtt;
  carrier* best = nullptr;
  for (auto& cp : carriers) {
    carrier& c = *cp;
    if (unusable(c, now) || &c == reserved || &c == light) continue;
    if (base >= 1 && c.homes == 0 && c.minrtt > 2 * base + 50 * kMilli) continue;
    if (best == nullptr) {
      best = &c;
      continue;
    }
    carrier& b = *best;
    if (c.homes < b.homes || (c.homes == b.homes && c.rateBps > 1.2 * b.rateBps) ||
        (c.homes == b.homes && c.rateBps >= b.rateBps / 1.2 &&
         c.score(now, probe) < b.score(now, probe)))
      best = &c;
  }
  if (best != nullptr) return best;
  return pick(now, 16384, nullptr, false);
}

void Session::reserve(nanos now) {
  reserved = nullptr;
  light = nullptr;
  const auto regular =
      std::count_if(carriers.begin(), carriers.end(), [](auto& c) { return !c->standby; });
  if (paced(now) && regular >= 4) {
    auto live = [&](carrier* c) {
      return c != nullptr && !c->dead && !c->standby && !unusable(*c, now);
    };
    if (clearEpisode) {
      if (live(keep)) light = keep;
    } else if (live(keep) && keep->homes == 0) {
      reserved = keep;
    } else {
      carrier* best = nullptr;
      nanos bestScore = 0;
      for (auto& cp : carriers) {
        carrier& c = *cp;
        if (c.standby || c.homes != 0 || unusable(c, now)) continue;
        nanos sc = c.score(now, cfg.ProbeInterval);
        if (best == nullptr || sc < bestScore) {
          best = &c;
          bestScore = sc;
        }
      }
      if (best != keep) clearSince = 0;
      reserved = keep = best;
    }
  }
  // Watching the path: a clear episode starts once bulk has flowed for
  // 1.5 s beside a reserved carrier without queue for 1 s.
  if (now - bulkAt.load() >= 250 * kMilli) {
    bulkSince = 0;
    clearEpisode = false;
  } else if (bulkSince == 0) {
    bulkSince = now;
  }
  if (reserved != nullptr && reserved->qdelayAt != 0 && now - reserved->qdelayAt <= 2 * kSecond &&
      reserved->qdelay < spillQueueMax) {
    if (clearSince == 0) clearSince = now;
  } else {
    clearSince = 0;
  }
  if (!clearEpisode && reserved != nullptr && bulkSince != 0 && clearSince != 0 &&
      now - bulkSince >= 1500 * kMilli && now - clearSince >= pathProof)
    clearEpisode = true;
}

bool Session::worthCopy(const carrier& c, nanos now) const {
  return c.risky(now, cfg.ProbeInterval) || now - bulkAt.load() < kSecond;
}

void Session::transmit(stream& st, const chunkPtr& c, carrier& car, nanos now) {
  c->car = &car;
  c->sentAt = now;
  c->inflight = true;
  if (c->rtx == 0) {
    st.sendRun += c->len();
    st.recvRun = 0;
  }
  // The control stream marks nothing: it opens every flow, and a flow
  // shows what it is by its own stream.
  if (!st.ctrl && !st.bulk.load() && st.sendRun <= interactiveBytes) {
    markSmall(st, now);
  } else if (!st.ctrl) {
    dropSmall(st);
    if (st.bulk.load()) bulkAt = now;
  }
  nanos rto = std::max({car.rto(), car.srtt + 4 * car.rttvar, rtxFloor});
  for (int i = 0; i < std::min(c->rtx, 4); ++i) rto = rto * 3 / 2;
  c->deadline = now + rto;
  c->rto = rto;
  c->wrote = 0;
  c->on = &car;
  car.startOwing(now);
  car.sending(now);
  car.inflight += c->len();
  car.lastUse = now;
  stats.bytesOut += static_cast<uint64_t>(c->len()) + headerSize + chunkFields;
  const bool prio = !st.bulk.load() || c->rtx > 0;
  car.enqueue(chunkFrameOf(st, c, prio, false));
  const uint64_t copyBytes = static_cast<uint64_t>(c->len()) + headerSize + chunkFields;
  if (cfg.Duplicate && c->rtx == 0 && st.pinned == nullptr && c->len() <= hedgeChunk &&
      (st.ctrl || st.sentBytes <= PromoteBytes) && lim.has("dgram-dup") && worthCopy(car, now) &&
      dupAllowed(copyBytes)) {
    carrier* second = pick(now, c->len(), &car, true);
    if (second != nullptr && second != &car) {
      stats.dupBytes += copyBytes;
      ++stats.hedgedChunks;
      second->lastUse = now;
      c->hedged = true;
      second->enqueue(chunkFrameOf(st, c, prio, true));
    }
  }
}

void Session::publishRanking(nanos now) {
  const nanos probe = cfg.ProbeInterval;
  std::vector<std::pair<carrierPtr, nanos>> list;
  for (auto& c : carriers)
    if (!c->dead && !c->draining && !c->held() && healthyOrSuspect(c->state(now, probe)))
      list.emplace_back(c, c->score(now, probe));
  if (list.empty())
    for (auto& c : carriers)
      if (!c->dead && !c->draining && !c->held()) list.emplace_back(c, 3600 * kSecond);
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second < b.second; });
  auto r = std::make_shared<ranking>();
  for (auto& [c, sc] : list) {
    r->cars.push_back(c);
    r->scores.push_back(sc);
    r->risky.push_back(worthCopy(*c, now));
  }
  std::atomic_store(&ranking_, std::shared_ptr<const ranking>(std::move(r)));
}

void Session::recover(stream& st, nanos now) {
  if (st.unacked.empty() || st.recoveryB >= recoveryInflight) return;
  int64_t walked = 0;
  bool head = true;
  for (size_t i = 0;
       i < st.unacked.size() && walked < recoveryRange && st.recoveryB < recoveryInflight;
       ++i, head = false) {
    chunkPtr c = st.unacked[i];
    if (!c) continue;
    walked += c->len();
    const int64_t w = c->wrote.load();
    if (!c->inflight || c->car == nullptr || w == 0) continue;
    if (c->copyAt != 0 && now - c->copyAt < 4 * pto(*c->car)) continue;
    bool late = w < st.rackWrote && now - w > c->car->srtt + reoWnd(*c->car);
    if (head && now - std::max(w, st.progressAt) > pto(*c->car)) late = true;
    if (late) copyChunk(st, c, now);
  }
}

void Session::copyChunk(stream& st, const chunkPtr& c, nanos now) {
  carrier* to = pick(now, c->len(), c->car, true);
  const uint64_t n = static_cast<uint64_t>(c->len()) + headerSize + chunkFields;
  if (to == nullptr || to == c->car || !recoveryAllowed(n)) return;
  c->copyAt = now;
  c->hedged = true;
  if (c->copyOf == nullptr) {
    c->copyOf = &st;
    st.recoveryB += c->len();
  }
  ++stats.recoveryCopies;
  stats.recoveryBytes += n;
  stats.bytesOut += n;
  to->lastUse = now;
  to->enqueue(chunkFrameOf(st, c, true, true));
}

bool Session::recoveryAllowed(uint64_t n) {
  const uint64_t extra = stats.dupBytes.load() + stats.recoveryBytes.load();
  const uint64_t budget =
      (stats.bytesOut.load() + stats.bytesIn.load()) / extraShareDen + extraBurst;
  if (extra + n > budget) return false;
  const nanos t = now();
  int64_t at = recWin.load();
  if (t - at > kSecond && recWin.compare_exchange_strong(at, t)) recWinBytes = 0;
  return static_cast<uint64_t>(recWinBytes += static_cast<int64_t>(n)) <= recoveryPerSec;
}

asio::awaitable<void> Session::pump() {
  // The first pass comes from a kick; later ones also when nextWake says.
  auto wakeAt = protocol::Clock::now() + std::chrono::hours(1);
  for (;;) {
    auto token = kick_.current();
    co_await protocol::waitAny(wakeAt, token.get(), done_.get());
    if (done_->fired()) co_return;
    kick_.consume(token);
    // Behind whatever else is ready on the session's executor (the
    // carriers' batches of frames), so that one pass serves them all.
    co_await asio::post(ex_, asio::use_awaitable);
    if (done_->fired()) co_return;
    takeLeftFrames();
    if (done_->fired()) co_return;
    const nanos t = now();
    ++pumps;
    nanos next;
    std::vector<std::function<void()>> resets;
    std::vector<finalMsg> finals;
    {
      std::lock_guard lk(mu);
      drainQueues();
      watchRecovery(t);
      watch(t);
      probes(t);
      maintain(t);
      acks(t);
      data(t);
      publishRanking(t);
      resets = housekeeping(t);
      next = nextWake(t);
      finals = takeFinals();
    }
    sendFinals(finals);
    for (auto& r : resets) r();
    wakeAt = protocol::Clock::now() + std::chrono::nanoseconds(next);
  }
}

}  // namespace orvix::orvix2
