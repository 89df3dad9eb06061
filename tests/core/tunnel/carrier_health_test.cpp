// Carrier health: the kernel's judgement of a carrier socket, the health
// pass's stall verdicts and replacements, attempt budgets and the health
// record, all on a hand-moved clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/core/tunnel/captured_log.h"
#include "tests/core/tunnel/pool_test_support.h"

namespace orvix::tunnel::test {
namespace {

using protocol::SessionHealth;

// A descriptor that is not a socket: the carrier has a "raw connection"
// whose kernel statistics cannot be read.
struct pipeFds {
  pipeFds() { EXPECT_EQ(::pipe(fds), 0); }
  ~pipeFds() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

// `sessions` muxes per slot (slot by slot in `muxes`), each with health;
// `withRaw` gives them raw connections.
struct healthPool {
  healthPool(int slots, manualClock& clock, bool withRaw, int sessions = 1) {
    for (int i = 0; i < slots * sessions; ++i) {
      auto m = std::make_shared<fakeMux>("s" + std::to_string(i));
      m->withHealth = true;
      if (withRaw) m->fd = pipe.fds[0];
      muxes.push_back(m);
    }
    auto list = muxes;
    carrierDialer dial = [list, sessions](const Context& ctx, int slot,
                                          lateSinkFunc) -> Result<std::vector<muxPtr>> {
      const auto first = list.begin() + slot * sessions;
      if ((*first)->Done().Done()) {  // no second carrier for a slot
        ctx.Wait();
        return ctx.Err();
      }
      return std::vector<muxPtr>(first, first + sessions);
    };
    poolOptions o;
    o.now = clock.fn();
    o.watch = false;
    o.portStalled = [this](int fd) {
      std::lock_guard lock(mu);
      reported.push_back(fd);
    };
    auto r = pool::newPoolWithStartupTimeout(Context::Background(), slots, dial, 5s, o);
    EXPECT_TRUE(r);
    p = r.value();
    EXPECT_TRUE(waitUntil([&] { return p->Count() == slots * sessions; }));
  }
  int closed() const {
    int n = 0;
    for (const auto& m : muxes) n += m->closes.load() > 0;
    return n;
  }
  std::size_t reports() {
    std::lock_guard lock(mu);
    return reported.size();
  }

  pipeFds pipe;
  std::vector<fakeMuxPtr> muxes;
  std::mutex mu;
  std::vector<int> reported;
  std::shared_ptr<pool> p;
};

TEST(KernelJudge, StallsAfterTwiceTheRttWithoutProgressAndClearsAfterItsHold) {
  struct Case {
    std::uint32_t rttMS;
    std::chrono::milliseconds stallsAfter;
  };
  for (const Case c : {Case{400, 800ms}, Case{100, 300ms}}) {
    kernelJudge k;
    const PoolClock::time_point t0{};
    tcpSample s{.inflight = 4000, .rxBytes = 100, .ackedBytes = 100, .rttMS = c.rttMS};
    EXPECT_FALSE(k.update(s, t0));
    std::chrono::milliseconds at{0};
    while (at < 3s) {
      at += 50ms;
      ++s.retrans;
      if (k.update(s, t0 + at)) break;
    }
    EXPECT_EQ(at, c.stallsAfter) << "rtt " << c.rttMS;

    // Progress clears it only once the hold since the last confirmation
    // has passed.
    const auto confirmed = t0 + at;
    s.rxBytes += 10;
    EXPECT_TRUE(k.update(s, confirmed + 100ms));
    s.rxBytes += 10;
    EXPECT_TRUE(k.update(s, confirmed + 200ms));
    s.rxBytes += 10;
    EXPECT_FALSE(k.update(s, confirmed + 300ms));
  }
  // A backoff of two stalls at once; nothing in flight clears after the hold.
  kernelJudge k;
  EXPECT_FALSE(k.update({}, PoolClock::time_point{}));
  EXPECT_TRUE(k.update({.backoff = 2, .inflight = 10}, PoolClock::time_point{} + 10ms));
  EXPECT_TRUE(k.update({}, PoolClock::time_point{} + 200ms));
  EXPECT_FALSE(k.update({}, PoolClock::time_point{} + 310ms));
}

// New flows go first to the carriers whose queue, the credit the node may
// fill over the rate the carrier delivers, is within 20 ms of the shortest.
TEST(QueueWait, NewFlowsPreferTheCarriersWithTheShortestQueues) {
  EXPECT_EQ(queueWaitOf(8000000, 1e7), 800ms);
  EXPECT_EQ(queueWaitOf(8000000, 65536), 0ms) << "below 128 KiB/s the credit is not in use";
  EXPECT_EQ(queueWaitOf(0, 1e7), 0ms);

  const struct {
    std::vector<PoolClock::duration> waits;
    std::vector<std::size_t> order;
  } cases[] = {
      {{0ms, 0ms, 0ms}, {0, 1, 2}},               // all alike: the turn stays
      {{0ms, 20ms, 21ms}, {0, 1, 2}},             // within the margin, or just past it
      {{300ms, 100ms, 0ms, 10ms}, {2, 3, 1, 0}},  // the short ones, then by wait
      {{50ms, 40ms, 200ms, 45ms}, {0, 1, 3, 2}},
      {{}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(byQueueWait(k.waits), k.order);

  // Two carriers deliver 10 MB/s with 8 MB of credit out; the third
  // delivers nothing: new flows try it first, then the turn of the others.
  manualClock clock;
  healthPool f(3, clock, false);
  for (auto& m : f.muxes) m->setHealth({.Flows = 1, .RXIdle = 10ms});
  const auto look = [&](std::uint64_t received) {
    f.muxes[0]->setStats(8000000, received);
    f.muxes[1]->setStats(8000000, received);
    f.muxes[2]->setStats(8000000, 0);
    f.p->healthPass(clock.now());
  };
  look(0);
  EXPECT_EQ(f.p->pick(0), (std::vector<muxPtr>{f.muxes[0], f.muxes[1], f.muxes[2]}));
  clock.advance(300ms);
  look(3000000);
  EXPECT_EQ(f.p->pick(0), (std::vector<muxPtr>{f.muxes[2], f.muxes[0], f.muxes[1]}));
  EXPECT_EQ(f.p->pick(1), (std::vector<muxPtr>{f.muxes[2], f.muxes[1], f.muxes[0]}));
  // Flows opening together before the next pass spread by how many each
  // carrier took since, not all on the one that looked shortest.
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.1:80"));
  for (auto& m : f.muxes) EXPECT_EQ(m->records().size(), 2u) << m->name;
  // Once nothing flows, no queue is left to avoid.
  for (auto& m : f.muxes) m->setHealth({.RXIdle = 10ms});
  clock.advance(300ms);
  f.p->healthPass(clock.now());
  EXPECT_EQ(f.p->pick(0), (std::vector<muxPtr>{f.muxes[0], f.muxes[1], f.muxes[2]}));
}

// Flows spread over the slots, and within each over its two sessions:
// every slot then costs the node's SSH server alike per byte, and their
// flows move at one pace.
TEST(QueueWait, ASlotsFlowsSpreadOverItsSessions) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answers lately" : "no answers");
    manualClock clock;
    healthPool f(4, clock, false, 2);
    for (auto& m : f.muxes) m->setStats(0, 0, 0, answered ? 3 : 0);
    f.p->healthPass(clock.now());
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.1:80"));
    std::vector<std::size_t> bySlot;
    for (std::size_t slot = 0; slot < 4; ++slot) {
      const std::size_t a = f.muxes[2 * slot]->records().size();
      const std::size_t b = f.muxes[2 * slot + 1]->records().size();
      EXPECT_LE(std::max(a, b) - std::min(a, b), 1u)
          << "slot " << slot << ": " << a << " and " << b;
      bySlot.push_back(a + b);
    }
    std::sort(bySlot.begin(), bySlot.end());
    EXPECT_EQ(bySlot, answered ? (std::vector<std::size_t>{0, 2, 3, 3})
                               : (std::vector<std::size_t>{2, 2, 2, 2}));
  }
}

// While flows open, the bulk flows share one receive budget (four times
// what the carriers deliver over the shortest round trip plus 30 ms, split over
// the bulk flows), those on the connection that new flows try first too;
// a second after the last open the hold is lifted.
TEST(BulkShare, BulkFlowsShareOneBudgetBesideAQuietCarrierWhileFlowsOpen) {
  const struct {
    double rate;
    PoolClock::duration rtt;
    std::size_t flows;
    std::uint64_t share;
  } cases[] = {
      {1e7, 70ms, 4, 1000000},
      {1e7, 70ms, 1, 4000000},
      {1e5, 10ms, 8, bulkShareLeast},  // never below the least share
      {1e7, 70ms, 0, 0},               // no bulk to hold
      {0, 70ms, 4, 0},                 // rate not known
      {1e7, 0ms, 4, 0},                // round trip not known
  };
  for (const auto& c : cases) EXPECT_EQ(bulkShareOf(c.rate, c.rtt, c.flows), c.share);
  // The fewest bulk flows, then the least delivered; none of one slot.
  EXPECT_EQ(quietSlotOf({{0, {2, 1e6}}, {1, {1, 5e6}}, {2, {1, 2e6}}}), 2);
  EXPECT_EQ(quietSlotOf({{0, {2, 1e6}}, {1, {2, 1e6}}}), 0);
  EXPECT_EQ(quietSlotOf({{3, {2, 1e6}}}), -1);

  manualClock clock;
  healthPool f(3, clock, false);
  f.muxes[0]->setHealth({.Flows = 2, .RTT = 40ms, .RXIdle = 10ms});
  f.muxes[1]->setHealth({.Flows = 2, .RTT = 60ms, .RXIdle = 10ms});
  f.muxes[2]->setHealth({.Flows = 1, .RTT = 60ms, .RXIdle = 10ms});
  const auto look = [&](std::uint64_t received) {
    f.muxes[0]->setStats(0, received, 2);
    f.muxes[1]->setStats(0, received, 2);
    f.muxes[2]->setStats(0, received / 2, 1);
    f.p->healthPass(clock.now());
  };
  look(0);
  clock.advance(300ms);
  look(3000000);
  for (auto& m : f.muxes)
    EXPECT_EQ(m->bulkShare.load(), 0u) << "no flow opened: the bulk runs free";
  EXPECT_EQ(f.p->pick(0), (std::vector<muxPtr>{f.muxes[0], f.muxes[1], f.muxes[2]}));

  EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.1:80"));
  clock.advance(300ms);
  look(6000000);
  // 25 MB/s in all, the shortest round trip 40 ms, five bulk flows; the
  // quiet carrier's one holds the same share as the others.
  for (auto& m : f.muxes) EXPECT_EQ(m->bulkShare.load(), 1400000u);
  EXPECT_EQ(f.p->pick(0, true), (std::vector<muxPtr>{f.muxes[2], f.muxes[0], f.muxes[1]}));
  EXPECT_EQ(f.p->pick(1, true), (std::vector<muxPtr>{f.muxes[2], f.muxes[1], f.muxes[0]}));

  // A download begun on the quiet carrier: the quiet moves to one with
  // fewer bulk flows, and the download takes its share.
  EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.1:80"));
  clock.advance(300ms);
  f.muxes[0]->setStats(0, 9000000, 2);
  f.muxes[1]->setStats(0, 9000000, 2);
  f.muxes[2]->setStats(0, 4500000, 3);
  f.p->healthPass(clock.now());
  for (auto& m : f.muxes) EXPECT_EQ(m->bulkShare.load(), 1000000u) << "25 MB/s over seven flows";
  EXPECT_EQ(f.p->pick(1, true), (std::vector<muxPtr>{f.muxes[0], f.muxes[1], f.muxes[2]}));

  clock.advance(1200ms);
  look(12000000);
  for (auto& m : f.muxes) EXPECT_EQ(m->bulkShare.load(), 0u) << "a second after the open";
  EXPECT_EQ(f.p->pick(0), (std::vector<muxPtr>{f.muxes[0], f.muxes[1], f.muxes[2]}));
}

// Eight downloads on four carriers while small requests open flows beside
// them: the carrier the requests try first keeps its two flows at the share
// of the other six, however long the requests go on.
TEST(BulkShare, TheQuietCarriersBulkFlowsKeepAFairShareWhileRequestsGoOn) {
  manualClock clock;
  healthPool f(4, clock, false);
  for (auto& m : f.muxes) m->setHealth({.Flows = 2, .RTT = 40ms, .RXIdle = 10ms});
  std::uint64_t received = 0;
  for (int pass = 0; pass < 8; ++pass) {
    EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.1:80"));
    received += 3000000;
    // The carrier whose flows are held delivers less: no loop of holding
    // the slowest because it is held.
    for (std::size_t i = 0; i < f.muxes.size(); ++i)
      f.muxes[i]->setStats(0, i == 3 ? received / 2 : received, 2);
    f.p->healthPass(clock.now());
    clock.advance(300ms);
  }
  const std::uint64_t share = f.muxes[0]->bulkShare.load();
  EXPECT_GT(share, 0u) << "held while flows open";
  for (auto& m : f.muxes) EXPECT_EQ(m->bulkShare.load(), share);

  // Eight flows opening together take the quiet carrier first only while
  // it holds no more flows than the others: they spread, not pile there.
  std::vector<std::size_t> before;
  for (auto& m : f.muxes) before.push_back(m->records().size());
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.2:80"));
  for (std::size_t i = 0; i < f.muxes.size(); ++i)
    EXPECT_LE(f.muxes[i]->records().size() - before[i], 3u) << f.muxes[i]->name;
}

// Eight downloads opening together while answers have lately come and
// gone keep off the quiet connection, so that an answer there waits behind
// none of their queues or lost packets; with no answers lately they take
// every carrier. A request opening alone beside the downloads takes the
// quiet connection first, and a burst that one began moves the quiet off.
TEST(QuietCarrier, BurstsKeepOffItWhileAnswersComeAndLoneFlowsTakeIt) {
  const auto placed = [](healthPool& f) {
    std::vector<std::size_t> n;
    for (auto& m : f.muxes) n.push_back(m->records().size());
    return n;
  };
  const auto burst = [](healthPool& f, int flows) {
    for (int i = 0; i < flows; ++i)
      EXPECT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.0.0.1:80"));
  };
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answers lately" : "no answers");
    manualClock clock;
    healthPool f(4, clock, false);
    for (auto& m : f.muxes) m->setStats(0, 0, 0, answered ? 3 : 0);
    f.p->healthPass(clock.now());
    burst(f, 8);
    if (!answered) {
      EXPECT_EQ(placed(f), (std::vector<std::size_t>{2, 2, 2, 2}));
      continue;
    }
    auto n = placed(f);
    EXPECT_EQ(n[0], 0u) << "the quiet connection took part of a burst";
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::size_t>{0, 2, 3, 3}));

    // The downloads run; a request opens alone beside them.
    std::uint64_t received = 0;
    const auto look = [&] {
      received += 3000000;
      for (auto& m : f.muxes) {
        const std::size_t bulk = m->openFlows.load();
        m->setHealth({.Flows = bulk, .RTT = 40ms, .RXIdle = 10ms});
        m->setStats(0, bulk == 0 ? 0 : received, bulk, 3);
      }
      f.p->healthPass(clock.now());
      clock.advance(300ms);
    };
    look();
    look();
    const auto before = placed(f);
    burst(f, 1);
    EXPECT_EQ(placed(f)[0], before[0] + 1) << "a lone request waits on no download";
    f.muxes[0]->openFlows = 0;  // its answer came
    // Held to one pace: the carrier with two downloads would run its two
    // ahead of the others' three.
    look();
    const std::uint64_t pace = f.muxes[1]->bulkPace.load();
    EXPECT_EQ(pace, bulkPaceOf(3 * 3000000 / 0.3, 8));
    for (auto& m : f.muxes) EXPECT_EQ(m->bulkPace.load(), pace);

    // A burst that began alone on the quiet connection: the rest of it
    // moves the quiet to the least loaded other connection and keeps off it.
    clock.advance(300ms);
    const auto ahead = placed(f);
    burst(f, 4);
    const auto after = placed(f);
    EXPECT_GT(after[0], ahead[0]);
    std::size_t least = 1;
    for (std::size_t i = 2; i < 4; ++i)
      if (ahead[i] < ahead[least]) least = i;
    EXPECT_EQ(after[least], ahead[least]) << "the burst went to the new quiet connection";
  }
}

TEST(HealthPass, OverdueCarrierStallsWhenAPeerShowsLife) {
  manualClock clock;
  healthPool f(2, clock, false);
  f.muxes[0]->setHealth({.Flows = 1, .PingWait = 500ms, .SmoothedRTT = 50ms, .RXIdle = 500ms});
  f.muxes[1]->setHealth({.Flows = 1, .RXIdle = 100ms});
  f.p->healthPass(clock.now());
  EXPECT_TRUE(f.p->isStalled(f.muxes[0]));
  EXPECT_FALSE(f.p->isStalled(f.muxes[1]));

  // A pong after the stall began, with no ping outstanding, ends it and
  // records its length.
  clock.advance(1200ms);
  f.muxes[0]->setHealth({.Flows = 1, .LastPong = clock.now() - 100ms, .RXIdle = 100ms});
  f.p->healthPass(clock.now());
  EXPECT_FALSE(f.p->isStalled(f.muxes[0]));
  EXPECT_EQ(f.p->healthSnapshot(clock.now()).StallMaxMillis, 1200u);
}

TEST(HealthPass, ALoneCarrierStallsOnlyWithARawConnectionAfterTwoAndAHalfSeconds) {
  struct Case {
    bool raw;
    std::chrono::milliseconds pingWait, rxIdle;
    bool stalled;
  };
  const std::vector<Case> cases = {
      {true, 2000ms, 3000ms, false},
      {true, 2500ms, 2500ms, true},
      {false, 3000ms, 3000ms, false},
  };
  for (const auto& c : cases) {
    manualClock clock;
    healthPool f(1, clock, c.raw);
    f.muxes[0]->setHealth({.Flows = 1, .PingWait = c.pingWait, .RXIdle = c.rxIdle});
    f.p->healthPass(clock.now());
    EXPECT_EQ(f.p->isStalled(f.muxes[0]), c.stalled)
        << c.raw << " " << c.pingWait.count() << " " << c.rxIdle.count();
    // Entering the stall reports the raw connection to the port fallback.
    EXPECT_EQ(f.reports(), c.stalled ? 1u : 0u);
  }
}

TEST(HealthPass, StalledCarriersAreClosedOneSlotAPassUnlessAllAreStalled) {
  for (const bool all : {false, true}) {
    manualClock clock;
    healthPool f(4, clock, true);
    const auto t0 = clock.now();
    for (int i = 0; i < 4; ++i) {
      f.muxes[static_cast<std::size_t>(i)]->setHealth({.Flows = 1, .RXIdle = 10ms});
      if (i < 3 || all) f.p->noteOpenTimeout(f.muxes[static_cast<std::size_t>(i)], t0);
    }
    f.p->healthPass(t0 + (all ? 2500ms : 4s) - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.closed(), 0);
    f.p->healthPass(t0 + (all ? 2500ms : 4s));
    const int expected = all ? 4 : 1;
    EXPECT_TRUE(waitUntil([&] { return f.closed() == expected; })) << f.closed();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.closed(), expected);
  }
}

TEST(HealthPass, WithoutOpenFlowsStallsEndUnrecorded) {
  manualClock clock;
  healthPool f(2, clock, false);
  const auto fresh = nlohmann::json::parse(f.p->healthSnapshot(clock.now()).toJson());
  EXPECT_EQ(fresh["stall_count"], 0);
  EXPECT_EQ(fresh["carriers"].size(), 2u);
  EXPECT_EQ(f.p->stallSummary(), "");

  f.p->noteOpenTimeout(f.muxes[1], clock.now());
  clock.advance(3s);
  EXPECT_LE(f.p->healthPass(clock.now()), idleProbeEvery);
  EXPECT_FALSE(f.p->isStalled(f.muxes[1]));
  const auto snap = f.p->healthSnapshot(clock.now());
  EXPECT_EQ(snap.StallCount, 1u);
  EXPECT_EQ(snap.StallTotalMillis, 0u);
  EXPECT_EQ(f.p->stallSummary(), " stalls=1 stall_max=0ms rehomed=0");
}

// A node that answers each ping at once until it falls silent: the health
// it gives each of the pool's carriers, from the pings the pool sent.
struct pingedNode {
  explicit pingedNode(std::size_t carriers, PoolClock::time_point start)
      : probedAt(carriers, start), heardAt(carriers, start), seen(carriers, 0) {}
  // Notes the pings sent by a pass at `at`.
  void observe(const healthPool& f, PoolClock::time_point at) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const int sent = f.muxes[i]->probes.load();
      if (sent == seen[i]) continue;
      seen[i] = sent;
      probedAt[i] = at;
      if (at < silentAt) heardAt[i] = at;
    }
  }
  void tell(healthPool& f, PoolClock::time_point at, std::size_t flows) const {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SessionHealth h{.Flows = flows,
                      .RXIdle = std::max<PoolClock::duration>(at - heardAt[i], 1ms)};
      if (probedAt[i] > heardAt[i]) h.PingWait = at - probedAt[i];
      if (flows > 0) h.FlowIdle = 10s;
      f.muxes[i]->setHealth(h);
    }
  }
  std::vector<PoolClock::time_point> probedAt, heardAt;
  std::vector<int> seen;
  PoolClock::time_point silentAt = PoolClock::time_point::max();
};

// An idle pool pings one carrier at a time, the one pinged longest ago, and
// rests between pings: one wake-up of the watch a ping, however many
// carriers there are, and each carrier pinged in its turn.
TEST(HealthPass, IdleCarriersArePingedInTurnOneAWakeUp) {
  for (const int n : {1, 2, 4, 8}) {
    manualClock clock;
    healthPool f(n, clock, false);
    pingedNode node(f.muxes.size(), clock.now());
    const auto start = clock.now();
    int passes = 0;
    while (clock.now() - start < 20s) {
      node.tell(f, clock.now(), 0);
      const auto wait = f.p->healthPass(clock.now());
      node.observe(f, clock.now());
      ++passes;
      for (std::size_t i = 0; i < f.muxes.size(); ++i)
        EXPECT_LE(clock.now() - node.probedAt[i], std::max(n, 4) * idlePingGap)
            << n << " carriers, " << i;
      clock.advance(wait);
    }
    EXPECT_LE(passes, 17) << n << " carriers";
    for (const auto& m : f.muxes) EXPECT_GE(m->probes.load(), 16 / n) << n << " carriers";
    EXPECT_EQ(f.closed(), 0);
  }
}

// Whenever the node falls silent, idle or with connections held open
// without a byte, the first carrier is replaced (and its slot redials) soon
// enough that the user's first dial comes within 5 s of the outage.
TEST(HealthPass, ANodeFallingSilentIsSeenWithinAPingGapAndItsLimit) {
  for (const std::size_t flows : {std::size_t(0), std::size_t(3)}) {
    for (const int n : {1, 4}) {
      // The pings repeat every gap: the offsets within one cover them all.
      for (auto offset = 0ms; offset < idlePingGap; offset += 125ms) {
        manualClock clock;
        healthPool f(n, clock, false);
        auto captured = std::make_shared<CapturedLog>();
        const auto before = log::Logger::Process().Output();
        log::Logger::Process().SetOutput(captured);
        pingedNode node(f.muxes.size(), clock.now());
        node.silentAt = clock.now() + 10s + offset;
        std::optional<PoolClock::time_point> seen;
        while (!seen && clock.now() < node.silentAt + 30s) {
          node.tell(f, clock.now(), flows);
          const auto wait = f.p->healthPass(clock.now());
          node.observe(f, clock.now());
          if (captured->contains("replaced")) seen = clock.now();
          clock.advance(wait);
        }
        log::Logger::Process().SetOutput(before);
        const std::string what = std::to_string(flows) + " flows, " + std::to_string(n) +
                                 " carriers, silent at +" + std::to_string(offset.count()) + " ms";
        ASSERT_TRUE(seen) << what;
        EXPECT_GE(*seen, node.silentAt) << what << ": replaced while the node answered";
        // The slot's redial follows at once: half a second is left for it.
        EXPECT_LE(*seen - node.silentAt, 4500ms) << what;
      }
    }
  }
}

// While data moves on one carrier, a late ping on another is the stall
// watch's to judge: a busy link answers late, and the node is not silent.
TEST(HealthPass, ALatePingIsNotJudgedIdleWhileDataMovesOnAnotherCarrier) {
  manualClock clock;
  healthPool f(2, clock, false);
  auto captured = std::make_shared<CapturedLog>();
  const auto before = log::Logger::Process().Output();
  log::Logger::Process().SetOutput(captured);
  f.muxes[0]->setHealth({.Flows = 1, .RXIdle = 10ms, .FlowIdle = 100ms});
  f.muxes[1]->setHealth({.PingWait = 3500ms, .RXIdle = 3500ms});
  f.p->healthPass(clock.now());
  const bool judgedBusy = captured->contains("replaced: idle");
  f.muxes[0]->setHealth({.Flows = 1, .RXIdle = 10s, .FlowIdle = 10s});
  clock.advance(healthTick);
  f.p->healthPass(clock.now());
  log::Logger::Process().SetOutput(before);
  EXPECT_FALSE(judgedBusy) << captured->text;
  EXPECT_TRUE(captured->contains("replaced: idle")) << "once nothing moves, the ping is judged";
}

// Connections held open without a byte leave the pool to the idle care:
// the watch does not poll the carriers seven times a second for them. Data
// on a flow, a ping waiting or a write under way brings the close watch back.
TEST(HealthPass, OpenFlowsWithoutDataAreCaredForAsAnIdlePool) {
  manualClock clock;
  healthPool f(1, clock, false);
  struct Case {
    const char* what;
    protocol::SessionHealth health;
    bool watchedClosely;
  } cases[] = {
      {"data a moment ago", {.Flows = 3, .RXIdle = 10s, .FlowIdle = 100ms}, true},
      {"no data for 2 s", {.Flows = 3, .RXIdle = 10s, .FlowIdle = flowQuietAfter}, false},
      {"no data, a ping waits",
       {.Flows = 3, .PingWait = 50ms, .RXIdle = 10s, .FlowIdle = 10s},
       true},
      {"no data, a write stalls",
       {.Flows = 3, .RXIdle = 10s, .FlowIdle = 10s, .WriteStall = 1s},
       true},
      {"flows of a carrier that does not tell their data", {.Flows = 1, .RXIdle = 10s}, true},
  };
  for (const auto& c : cases) {
    f.muxes[0]->setHealth(c.health);
    clock.advance(10s);
    const auto wait = f.p->healthPass(clock.now());
    EXPECT_EQ(wait == healthTick, c.watchedClosely) << c.what << ": " << wait.count();
  }
}

TEST(HealthPass, QuietCarriersAreProbedAtMostTwiceASecond) {
  manualClock clock;
  healthPool f(1, clock, false);
  f.muxes[0]->setHealth({.Flows = 1, .RXIdle = 300ms});
  EXPECT_EQ(f.p->healthPass(clock.now()), healthTick);
  clock.advance(150ms);
  f.p->healthPass(clock.now());
  EXPECT_EQ(f.muxes[0]->probes.load(), 1);
  clock.advance(400ms);
  f.p->healthPass(clock.now());
  EXPECT_EQ(f.muxes[0]->probes.load(), 2);
  // A busy slot is never probed.
  f.muxes[0]->setHealth({.Flows = 1, .RXIdle = 20ms});
  clock.advance(1s);
  f.p->healthPass(clock.now());
  EXPECT_EQ(f.muxes[0]->probes.load(), 2);
}

TEST(AttemptBudget, FourSmoothedRttsAndAMarginWithinItsBounds) {
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases = {
      {100ms, 750ms}, {300ms, 1450ms}, {1000ms, 3000ms}, {0ms, 3000ms}};
  for (const auto& [srtt, budget] : cases) {
    manualClock clock;
    healthPool f(1, clock, false);
    f.muxes[0]->setHealth({.Flows = 1, .SmoothedRTT = srtt, .RXIdle = 10ms});
    f.p->healthPass(clock.now());
    EXPECT_EQ(f.p->attemptBudget(f.muxes[0]), budget) << srtt.count();
  }
  manualClock clock;
  healthPool f(1, clock, false);
  EXPECT_EQ(f.p->attemptBudget(std::make_shared<fakeMux>("stranger")), 3s);
}

}  // namespace
}  // namespace orvix::tunnel::test
