#include "core/protocol/orvix2/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

namespace orvix::orvix2 {

namespace {

std::string textf(const char* fmt, auto... args) {
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n > 0 ? std::min<size_t>(size_t(n), sizeof buf - 1) : 0);
}

int64_t wholeMS(nanos d) {
  return d / kMilli;
}

}  // namespace

std::string rateText(int64_t kbps) {
  if (kbps < 1000) return textf("%lldk", static_cast<long long>(kbps));
  // One decimal with an exact half going to the even digit.
  const double tenths = std::nearbyint(static_cast<double>(kbps) / 100.0);
  return textf("%.1fM", tenths / 10.0);
}

std::string Stats::Summary(int target) const {
  int live = 0;
  for (const auto& c : Carriers)
    if (c.Role.empty() && c.State != "stalled" && c.State != "dead" && !c.Draining) ++live;
  std::string out = textf("ORVIX/2 %d/%d", live, target);
  for (const auto& c : Carriers) {
    const double stalled = static_cast<double>(c.StalledMS) / 1000.0;
    if (c.Role.empty()) {
      if (c.State == "stalled")
        out += textf(" c%u=stalled(%.1fs)", c.ID, stalled);
      else
        out += textf(" c%u=%s/%lldms/", c.ID, c.State.c_str(), static_cast<long long>(c.SRTTMS)) +
               rateText(c.RateKbps);
    } else if (c.Role == "standby" && c.State != "stalled") {
      out += " sb=held";
    } else if (c.State == "stalled") {
      out += textf(" sb=stalled(%.1fs)", stalled);
    } else {
      out += textf(" sb=active/%lldms", static_cast<long long>(c.SRTTMS));
    }
  }
  out +=
      textf(" flows=%lld/%lld rtx=%llu resumes=%llu dup=%.1f%%/%llu",
            static_cast<long long>(Streams), static_cast<long long>(Assocs),
            static_cast<unsigned long long>(Retransmits), static_cast<unsigned long long>(Resumes),
            HedgedPct, static_cast<unsigned long long>(HedgedChunks + DupDatagrams));
  if (StandbyFires != 0 || Blackouts != 0)
    out += textf(" blackouts=%llu fires=%llu", static_cast<unsigned long long>(Blackouts),
                 static_cast<unsigned long long>(StandbyFires));
  return out;
}

std::string Stats::toJSON() const {
  using J = nlohmann::ordered_json;
  J carriers = J::array();
  for (const auto& c : Carriers) {
    J o;
    o["id"] = c.ID;
    o["name"] = c.Name;
    o["state"] = c.State;
    o["srtt_ms"] = c.SRTTMS;
    o["min_rtt_ms"] = c.MinRTTMS;
    o["rttvar_ms"] = c.RTTVarMS;
    o["cwnd"] = c.Cwnd;
    o["inflight"] = c.Inflight;
    o["queued"] = c.Queued;
    o["rate_kbps"] = c.RateKbps;
    o["sent"] = c.Sent;
    o["received"] = c.Received;
    o["timeouts"] = c.Timeouts;
    o["stalls"] = c.Stalls;
    o["stalled_ms"] = c.StalledMS;
    o["stalled_for_ms"] = c.StalledFor;
    o["expired_dgrams"] = c.Expired;
    o["writer_drops"] = c.Drops;
    o["age_s"] = c.AgeS;
    if (c.Draining) o["draining"] = true;
    if (!c.Role.empty()) o["role"] = c.Role;
    carriers.push_back(std::move(o));
  }
  J j;
  auto some = [&j](const char* key, uint64_t v) {
    if (v != 0) j[key] = v;
  };
  j["protocol"] = Protocol;
  j["session"] = Session;
  j["carriers"] = std::move(carriers);
  j["streams"] = Streams;
  j["assocs"] = Assocs;
  j["send_held"] = SendHeld;
  j["recv_held"] = RecvHeld;
  j["budget"] = Budget;
  j["retransmits"] = Retransmits;
  j["spurious"] = Spurious;
  j["dup_chunks"] = DupChunks;
  some("lost_chunks", LostChunks);
  some("recovery_copies", RecoveryCopies);
  some("credit_probes", CreditProbes);
  some("credit_violations", CreditViolations);
  some("lock_waits", LockWaits);
  some("lock_wait_us", LockWaitUS);
  if (Credit) j["credit"] = true;
  j["resumes"] = Resumes;
  j["dup_datagrams"] = DupDatagrams;
  j["dup_dropped"] = DupDropped;
  j["dup_skipped"] = DupSkipped;
  j["hedged_chunks"] = HedgedChunks;
  j["hedged_pct"] = HedgedPct;
  j["carrier_joins"] = Joins;
  j["carrier_losses"] = Losses;
  j["opens"] = Opens;
  j["open_errors"] = OpenErrors;
  some("blackouts", Blackouts);
  some("standby_fires", StandbyFires);
  some("standby_activations", StandbyOn);
  j["max_flows"] = MaxFlows;
  j["evicted"] = Evicted;
  some("evicted_done", EvictedDone);
  some("evicted_half_closed", EvictedHalfClosed);
  some("evicted_udp_idle", EvictedUDPIdle);
  some("evicted_open_idle", EvictedOpenIdle);
  j["retired"] = Retired;
  j["limit_refused"] = LimitRefused;
  if (Parked) j["parked"] = true;
  some("parks", Parks);
  some("parked_silences", ParkedSilences);
  return j.dump();
}

NodeHeard nodeHeardOf(Session& s) {
  NodeHeard h;
  h.idleProbe = s.lim.IdleProbe;
  const nanos at = s.heardAt.load(std::memory_order_relaxed);
  if (at == 0) return h;
  const nanos now = s.now();
  h.age = std::max<nanos>(now - at, 0);
  std::lock_guard lk(s.mu);
  nanos latest = 0;
  for (const auto& c : s.carriers) {
    if (c->dead) continue;
    const nanos recv = c->lastRecv.load();
    if (recv >= latest) {
      latest = recv;
      h.srtt = c->srtt;
    }
  }
  return h;
}

Stats sessionStatsOf(Session& s) {
  Stats st;
  const nanos now = s.now();
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < 4; ++i) {
    st.Session += digits[s.id[i] >> 4];
    st.Session += digits[s.id[i] & 15];
  }
  const nanos probe = s.cfg.ProbeInterval;
  {
    std::lock_guard lk(s.mu);
    st.Streams = std::max<int64_t>(static_cast<int64_t>(s.streams.size()) - (s.ctrl ? 1 : 0), 0);
    for (const auto& c : s.carriers) {
      CarrierStats cs;
      cs.ID = c->id;
      cs.Name = c->name;
      cs.State = healthName(c->state(now, probe));
      cs.SRTTMS = wholeMS(c->srtt);
      cs.MinRTTMS = wholeMS(c->minrtt);
      cs.RTTVarMS = wholeMS(c->rttvar);
      cs.Cwnd = c->cwnd;
      cs.Inflight = c->inflight;
      cs.Queued = c->queued();
      cs.RateKbps = static_cast<int64_t>(8 * c->rateBps / 1000);
      cs.Sent = c->sentBytes.load();
      cs.Received = c->recvBytes.load();
      cs.Timeouts = c->timeouts;
      cs.Stalls = c->stalls;
      cs.StalledMS = c->wasStalled ? wholeMS(now - c->stallSince) : 0;
      cs.StalledFor = wholeMS(c->stalledFor);
      cs.Expired = c->expired.load();
      cs.Drops = c->drops.load();
      cs.AgeS = c->joined > 0 ? (now - c->joined) / kSecond : 0;
      cs.Draining = c->draining;
      if (c->standby) cs.Role = c->active ? "standby-active" : "standby";
      st.Carriers.push_back(std::move(cs));
    }
    for (const auto& [id, stream] : s.streams) {
      st.Spurious += stream->stats.spurious;
      st.DupChunks += stream->stats.dups;
      st.LostChunks += stream->stats.lost;
    }
  }
  {
    std::shared_lock lk(s.amu);
    st.Assocs = static_cast<int64_t>(s.assocs.size());
  }
  const sessionStats& c = s.stats;
  st.SendHeld = s.totals().sendHeld.load();
  st.RecvHeld = s.totals().recvHeld.load();
  st.Budget = s.lim.ConnectionWindow;
  st.Retransmits = c.retransmits.load();
  st.RecoveryCopies = c.recoveryCopies.load();
  st.CreditProbes = c.creditProbes.load();
  st.CreditViolations = c.creditViolations.load() + s.totals().creditViolations;
  st.Credit = s.lim.has("credit");
  st.LockWaits = s.mu.waits();
  st.LockWaitUS = s.mu.waitedNs() / 1000;
  st.Resumes = s.resumes.load();
  st.DupDatagrams = c.dupDatagrams.load();
  st.DupDropped = c.dupDropped.load();
  st.DupSkipped = c.dupSkipped.load();
  st.HedgedChunks = c.hedgedChunks.load();
  const uint64_t moved = c.bytesOut.load() + c.bytesIn.load();
  st.HedgedPct =
      moved == 0 ? 0 : 100.0 * static_cast<double>(c.dupBytes.load()) / static_cast<double>(moved);
  st.Joins = c.carrierJoins.load();
  st.Losses = c.carrierLosses.load();
  st.Opens = c.opens.load();
  st.OpenErrors = c.openErrors.load();
  st.MaxFlows = s.lim.MaxFlows;
  st.Evicted = c.evicted.load();
  st.EvictedDone = c.evictedBy[0].load();
  st.EvictedHalfClosed = c.evictedBy[1].load();
  st.EvictedUDPIdle = c.evictedBy[2].load();
  st.EvictedOpenIdle = c.evictedBy[3].load();
  st.Retired = s.retired.load();
  st.LimitRefused = c.limitRefused.load();
  st.Blackouts = s.blackouts.load();
  st.StandbyFires = s.standbyFires.load();
  st.StandbyOn = s.standbyActivations.load();
  st.ParkedSilences = s.parkedSilences.load();
  return st;
}

}  // namespace orvix::orvix2
