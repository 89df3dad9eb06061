// Hybrid mode over in-memory engines: the slow-path detector, the adapter
// classifier, the hybrid pool's start, routing, grace and parking, and the
// learned policy with its files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/protocol/orvix2/errors.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/hybrid_policy.h"
#include "core/tunnel/hybrid_pool.h"
#include "tests/core/tunnel/pool_test_support.h"

namespace orvix::tunnel::test {
namespace {

constexpr auto kHybridWait = 20s;
constexpr std::uint64_t kMiB = 1048576;

struct lines {
  std::mutex mu;
  std::vector<std::string> all;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      all.push_back(l);
    };
  }
  std::string last() {
    std::lock_guard lock(mu);
    return all.empty() ? "" : all.back();
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return all.size();
  }
};

TEST(HybridSlowPath, FiveSlowBusyWindowsFlipItAndOneFastWindowFlipsBack) {
  lines log;
  hybridSlowPath path(log.fn());
  auto t = HybridClock::time_point{} + 1000h;
  const auto window = [&](double mibPerSecond) {
    path.add(static_cast<std::uint64_t>(mibPerSecond * kMiB), t + 1s);
    t += 1s;
  };
  path.add(0, t);
  EXPECT_FALSE(path.provenFast(t));
  for (int i = 0; i < 4; ++i) window(1.5);
  // Idle windows neither count nor clear what came before.
  window(0.01);
  EXPECT_FALSE(path.slow());
  window(1.5);
  EXPECT_TRUE(path.slow());
  EXPECT_EQ(log.last(), "hybrid slow path: slow=true rate_mbit=12.6 transitions=1");
  window(4);
  EXPECT_FALSE(path.slow());
  EXPECT_EQ(log.last(), "hybrid slow path: slow=false rate_mbit=33.6 transitions=2");
  EXPECT_TRUE(path.provenFast(t + 59s));
  EXPECT_FALSE(path.provenFast(t + 60s));
  // A read after a 5 s pause opens a new window without a rate.
  t += 5s;
  path.add(10 * kMiB, t);
  EXPECT_EQ(path.flips(), 2);
}

TEST(HybridClassifierAdapter, ASmallLearnedGroupOnASlowPathStaysOffV1) {
  struct row {
    double firstMiBPerSecond;
    bool bulk;
  };
  for (const row r : {row{1, false}, row{4, true}}) {
    auto c = hybridClassifierWith(nullptr);
    auto t = HybridClock::time_point{} + 1000h;
    const auto first = c->Open("198.51.100.9:443", "cdn.example", t);
    c->Bytes(first.id, 0, static_cast<std::uint64_t>(r.firstMiBPerSecond * kMiB), t);
    c->Bytes(first.id, 0, 1, t + 1s);
    c->Close(first.id, t + 1s);
    t += 2s;
    EXPECT_FALSE(c->Open("198.51.100.9:443", "cdn.example", t).bulk);
    const auto third = c->Open("198.51.100.9:443", "cdn.example", t + 50ms);
    EXPECT_NE(third.id, 0u);
    EXPECT_EQ(third.bulk, r.bulk) << r.firstMiBPerSecond;
  }
  auto c = hybridClassifierWith(nullptr);
  for (const char* bad : {"nohost", "a:b:c", "h:99999", "h:"}) {
    EXPECT_EQ(c->Open(bad, "", HybridClock::now()).id, 0u) << bad;
  }
}

// A flow whose every read gives `chunk` bytes.
class streamConn : public namedConn {
 public:
  streamConn(std::string name, std::size_t chunk) : namedConn(std::move(name)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return chunk_; }

 private:
  const std::size_t chunk_;
};

// An engine of the hybrid pool.
class fakeEngine : public tunnelCarrier, public parkable, public dormantParker {
 public:
  explicit fakeEngine(std::string name) : name(std::move(name)) {
    std::tie(done_, end_) = WithCancel(Context::Background());
  }
  Result<ConnPtr> DialContext(const Context&, std::string_view network,
                              std::string_view address) override {
    {
      std::lock_guard lock(mu_);
      dials.push_back(std::string(network) + " " + std::string(address));
    }
    if (refuse) return refuse;
    if (chunk > 0) return ConnPtr(std::make_shared<streamConn>(name, chunk));
    return ConnPtr(std::make_shared<namedConn>(name));
  }
  bool CanReconnect() const override { return reconnect; }
  Error Close() override {
    end(protocol::ErrClosed);
    return {};
  }
  void end(const Error& e) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = e;
    }
    end_();
  }
  Context Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  int Count() const override { return count.load(); }
  std::string Status() const override { return name; }
  void SetParked(bool on) override {
    std::lock_guard lock(mu_);
    parks.push_back(on ? "parked" : "unparked");
  }
  void SetDormant(bool on) override {
    std::lock_guard lock(mu_);
    parks.push_back(on ? "dormant" : "awake");
  }
  void attachSaver(std::shared_ptr<batterySaver>) override {}
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return parks;
  }
  std::size_t dialCount() {
    std::lock_guard lock(mu_);
    return dials.size();
  }

  const std::string name;
  std::atomic<int> count{2};
  bool reconnect = true;
  Error refuse;
  std::size_t chunk = 0;  // bytes each read of its flows gives, when above 0
  std::vector<std::string> dials;

 private:
  mutable std::mutex mu_;
  Context done_;
  CancelFunc end_;
  Error err_;
  std::vector<std::string> parks;
};
using fakeEnginePtr = std::shared_ptr<fakeEngine>;

// A start operation that hands out prepared engines or errors in turn, and
// then waits until the pool ends.
class engineStarts {
 public:
  void offer(Result<tunnelCarrierPtr> next) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(next));
  }
  hybridStart fn() {
    return [this](const Context& ctx) -> Result<tunnelCarrierPtr> {
      std::unique_lock lock(mu_);
      ++calls_;
      if (queue_.empty()) {
        lock.unlock();
        ctx.Wait();
        return ctx.Err();
      }
      auto next = queue_.front();
      queue_.erase(queue_.begin());
      return next;
    };
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Result<tunnelCarrierPtr>> queue_;
  int calls_ = 0;
};

// Timers that fire when the test says, on a clock the test moves.
struct manualTimers {
  std::mutex mu;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> due;
  std::atomic<HybridClock::rep> offset{0};
  std::atomic<int> reads{0};  // of the clock
  hybridOptions options() {
    hybridOptions o;
    o.after = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      std::lock_guard lock(mu);
      due.emplace_back(d, std::move(fn));
    };
    o.now = [this] {
      ++reads;
      return HybridClock::time_point(HybridClock::duration(offset.load())) + 1000h;
    };
    return o;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return due.size();
  }
  void fire(std::size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = due.at(i).second;
    }
    fn();
  }
  void advance(std::chrono::nanoseconds d) { offset += HybridClock::duration(d).count(); }
};

// Every open and close the pool hands its classifier.
class countingClassifier : public hybridClassifier {
 public:
  opened Open(std::string_view, std::string_view, HybridClock::time_point) override {
    ++opens;
    return {static_cast<std::uint64_t>(opens.load()), bulk};
  }
  void Bytes(std::uint64_t, std::uint64_t out, std::uint64_t in, HybridClock::time_point) override {
    sent += out;
    received += in;
  }
  void Close(std::uint64_t, HybridClock::time_point) override { ++closes; }
  std::atomic<int> opens{0}, closes{0};
  std::atomic<std::uint64_t> sent{0}, received{0};
  bool bulk = false;
};

bool bothUp(const hybridPool& p) {
  return waitUntil(
      [&] {
        const auto e = p.snapshot();
        return e[hybridU1] && e[hybridU2];
      },
      kHybridWait);
}

struct hybridBed {
  explicit hybridBed(int mode = modeHybrid, hybridOptions options = {})
      : u1(std::make_shared<fakeEngine>("u1")),
        u2(std::make_shared<fakeEngine>("u2")),
        classify(std::make_shared<countingClassifier>()),
        mode(mode),
        options(std::move(options)) {}
  std::shared_ptr<hybridPool> start() {
    auto made = hybridPool::New(Context::Background(), {s1.fn(), s2.fn()}, classify, mode, options);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? made.value() : nullptr;
  }
  fakeEnginePtr u1, u2;
  engineStarts s1, s2;
  std::shared_ptr<countingClassifier> classify;
  int mode;
  hybridOptions options;
};

TEST(HybridPool, TheFirstEngineUpReturnsThePoolAndFlowsFallBackToIt) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  auto p = bed.start();
  ASSERT_TRUE(p);
  auto conn = p->DialContext(Context::Background(), "tcp", "198.51.100.9:443");
  ASSERT_TRUE(conn);
  EXPECT_NE(dynamic_cast<hybridConn*>(conn.value().get()), nullptr);
  EXPECT_EQ(p->Status(), "ORVIX/1+2 u1_muxes=2 u2_carriers=0 u1_opens=1 u2_opens=0 fallback=1");
  bed.s2.offer(tunnelCarrierPtr(bed.u2));  // u2's first attempt still waits: no matter
  p->Close();
  EXPECT_TRUE(p->Done().Done());
  EXPECT_TRUE(bed.u1->Done().Done());
}

// Bulk flows spread by each engine's part of the carriers: a
// group of downloads all on v1 crawls at a share of its carriers while v2's
// stand idle.
TEST(HybridPool, BulkFlowsSpreadOverBothEnginesByTheirCarriers) {
  hybridBed bed;
  bed.classify->bulk = true;
  bed.u2->count = 4;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(bothUp(*p));
  std::vector<ConnPtr> onV1, onV2;
  for (int i = 0; i < 6; ++i) {
    const auto before = p->opens(hybridU1);
    auto conn = p->DialContext(Context::Background(), "tcp", "198.51.100.9:443");
    ASSERT_TRUE(conn);
    (p->opens(hybridU1) > before ? onV1 : onV2).push_back(conn.value());
  }
  EXPECT_EQ(onV1.size(), 2u) << "two v1 carriers";
  EXPECT_EQ(onV2.size(), 4u) << "four v2 carriers";
  // A v1 flow that ends makes room there first.
  onV1.front()->Close();
  ASSERT_TRUE(p->DialContext(Context::Background(), "tcp", "198.51.100.9:443"));
  EXPECT_EQ(p->opens(hybridU1), 3u);
  p->Close();
}

// Eight bulk flows opening together, placed one after the other as the
// pool does: how many land on each engine.
std::array<int, 2> placeEight(bulkLoad u1, bulkLoad u2, double split) {
  std::array<bulkLoad, 2> engines{u1, u2};
  std::array<int, 2> placed{};
  for (int i = 0; i < 8; ++i) {
    const int e = placeBulk(engines, split);
    ++placed[static_cast<std::size_t>(e)];
    ++engines[static_cast<std::size_t>(e)].flows;
  }
  return placed;
}

// A group of downloads ends when its last flow does: spread by count over
// engines of unequal speed, it waits for the slower engine's share.
TEST(HybridPool, BulkFlowsGoWhereTheirEngineMovesThemFastest) {
  constexpr double MiBps = 1048576;
  struct row {
    const char* what;
    bulkLoad u1, u2;
    std::array<int, 2> placed;
    double split = 0;
  } rows[] = {
      {"no rate measured: by carriers", {true, 4, 0, 0}, {true, 4, 0, 60 * MiBps}, {4, 4}},
      {"equal rates: by carriers", {true, 4, 0, 50 * MiBps}, {true, 4, 0, 50 * MiBps}, {4, 4}},
      // 225 against 515 MiB/s over eight flows each: by count, v1's four
      // flows take 0.57 s for 64 MiB while all eight on v2 take 0.5 s.
      {"v1 slow", {true, 4, 0, 28 * MiBps}, {true, 4, 0, 64 * MiBps}, {0, 8}},
      {"v2 half as fast", {true, 4, 0, 60 * MiBps}, {true, 4, 0, 30 * MiBps}, {7, 1}},
      {"v2 twice as fast, sharing its carriers",
       {true, 4, 0, 30 * MiBps},
       {true, 4, 0, 60 * MiBps},
       {1, 7}},
      // Nearer than twice: what the machine's processor gives each, by count.
      {"v2 a little faster", {true, 4, 0, 40 * MiBps}, {true, 4, 0, 60 * MiBps}, {4, 4}},
      {"flows already open on v1", {true, 4, 2, 60 * MiBps}, {true, 4, 0, 60 * MiBps}, {3, 5}},
      {"v2 unavailable", {true, 4, 0, 10 * MiBps}, {false, 4, 0, 60 * MiBps}, {8, 0}},
      // Once a group on both engines ended, when each engine's part ended
      // says more than rates taken after the flows' start.
      {"a split learned", {true, 4, 0, 0}, {true, 4, 0, 0}, {2, 6}, 0.25},
      {"a split learned outranks rates",
       {true, 4, 0, 60 * MiBps},
       {true, 4, 0, 10 * MiBps},
       {2, 6},
       0.25},
      {"v2 unavailable, a split learned", {true, 4, 0, 0}, {false, 4, 0, 0}, {8, 0}, 0.25},
  };
  for (const auto& r : rows) EXPECT_EQ(placeEight(r.u1, r.u2, r.split), r.placed) << r.what;
}

// The rates come from the flows' own reads, on the pool's clock: two
// flows read at the same pace, v2's four times the bytes a read; the next
// six bulk flows all go to v2 (by count three would have gone to v1).
TEST(HybridPool, TheRatesTheFlowsReadPlaceTheNextBulkFlows) {
  manualTimers timers;
  hybridBed bed(modeHybrid, timers.options());
  bed.classify->bulk = true;
  bed.u1->count = bed.u2->count = 4;
  bed.u1->chunk = 64 * 1024;
  bed.u2->chunk = 256 * 1024;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(bothUp(*p));
  const auto dial = [&] { return p->DialContext(Context::Background(), "tcp", "h:443").value(); };
  std::vector<ConnPtr> flows{dial(), dial()};
  ASSERT_EQ(p->opens(hybridU1), 1u);
  std::vector<std::uint8_t> buffer(1);
  for (int ms = 0; ms <= 210; ms += 10) {
    for (auto& f : flows) ASSERT_TRUE(f->Read(buffer));
    timers.advance(10ms);
  }
  for (int i = 0; i < 6; ++i) flows.push_back(dial());
  EXPECT_EQ(p->opens(hybridU1), 1u);
  EXPECT_EQ(p->opens(hybridU2), 7u);
  p->Close();
}

// Two engines of four carriers whose flows give 64 KiB a read, on the
// test's clock, and groups of eight bulk flows opening together.
struct groupBed {
  groupBed() {
    bed.classify->bulk = true;
    bed.u1->count = bed.u2->count = 4;
    bed.u1->chunk = bed.u2->chunk = 64 * 1024;
    bed.s1.offer(tunnelCarrierPtr(bed.u1));
    bed.s2.offer(tunnelCarrierPtr(bed.u2));
    p = bed.start();
    if (p && !bothUp(*p)) p = nullptr;
  }
  ~groupBed() {
    if (p) p->Close();
  }
  // The group's flows by the engine each opened on.
  std::array<std::vector<ConnPtr>, 2> dialEight() {
    std::array<std::vector<ConnPtr>, 2> group;
    for (int i = 0; i < 8; ++i) {
      const auto before = p->opens(hybridU1);
      auto conn = p->DialContext(Context::Background(), "tcp", "h:443");
      EXPECT_TRUE(conn);
      if (conn) group[p->opens(hybridU1) > before ? hybridU1 : hybridU2].push_back(conn.value());
    }
    return group;
  }
  // Each of the group's flows reads once a `step` for `reads` steps, then
  // they all close.
  void run(std::array<std::vector<ConnPtr>, 2>& group, int reads, std::chrono::milliseconds step) {
    std::vector<std::uint8_t> buffer(1);
    for (int i = 0; i < reads; ++i) {
      for (const auto& engine : group)
        for (const auto& f : engine) EXPECT_TRUE(f->Read(buffer));
      timers.advance(step);
    }
    for (auto& engine : group) {
      for (const auto& f : engine) f->Close();
      engine.clear();
    }
  }
  manualTimers timers;
  hybridBed bed{modeHybrid, timers.options()};
  std::shared_ptr<hybridPool> p;
};

// A group's flows end at different times, and the last ones, alone on the
// machine, read faster than any group would: that pace is no part of their
// engine's rate (it drew seven of eight flows there, and kept them there
// group after group). Each row: eight flows spread four and four read at
// one pace for 210 ms, then some close and v1's last ones read four times
// as often for 200 ms.
TEST(HybridPool, TheLastFlowsOfAGroupAreNoPartOfTheirEnginesRate) {
  struct row {
    const char* what;
    int v1Left, v2Left;  // flows still reading in the tail
  } rows[] = {
      {"v2's flows ended first", 4, 0},
      {"v1's last flow, beside v2's", 1, 4},
  };
  for (const auto& r : rows) {
    groupBed g;
    ASSERT_TRUE(g.p);
    auto group = g.dialEight();
    ASSERT_EQ(group[hybridU1].size(), 4u) << r.what;
    std::vector<std::uint8_t> buffer(1);
    for (int ms = 0; ms <= 210; ms += 10) {
      for (const auto& engine : group)
        for (const auto& f : engine) ASSERT_TRUE(f->Read(buffer));
      g.timers.advance(10ms);
    }
    const std::size_t left[] = {std::size_t(r.v1Left), std::size_t(r.v2Left)};
    for (int e = 0; e < 2; ++e) {
      auto& flows = group[static_cast<std::size_t>(e)];
      while (flows.size() > left[e]) {
        flows.back()->Close();
        flows.pop_back();
      }
    }
    for (int ms = 0; ms <= 200; ms += 10) {
      for (const auto& f : group[hybridU1])
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->Read(buffer));
      for (const auto& f : group[hybridU2]) ASSERT_TRUE(f->Read(buffer));
      g.timers.advance(10ms);
    }
    // Both engines' flows read at one pace where both moved at their peak.
    const auto at = g.timers.options().now();
    const double v1 = g.p->counters()->rate[hybridU1].perFlow(at);
    const double v2 = g.p->counters()->rate[hybridU2].perFlow(at);
    EXPECT_GT(v2, 0) << r.what;
    EXPECT_NEAR(v1, v2, v2 / 4) << r.what;
  }
}

// A group ends with its last flow: eight equal flows spread four and four,
// one engine's starting at a third of their pace for 150 ms and so ending
// 100 ms after the other's (250 against 150 ms); once the whole group
// tried on the other engine moved slower, the next gives the slow engine
// three. The rates alone saw the same pace once both had started.
TEST(HybridPool, TheNextGroupSplitsByWhenEachEnginesFlowsEnded) {
  for (const int slow : {hybridU1, hybridU2}) {
    groupBed g;
    ASSERT_TRUE(g.p);
    auto group = g.dialEight();
    ASSERT_EQ(group[hybridU1].size(), 4u);
    std::vector<std::uint8_t> buffer(1);
    std::array<int, 2> reads{};
    for (int ms = 0; group[0].size() + group[1].size() > 0; ms += 10) {
      for (int e = 0; e < 2; ++e) {
        auto& flows = group[static_cast<std::size_t>(e)];
        if (flows.empty() || (e == slow && ms < 150 && ms % 30 != 0)) continue;
        for (const auto& f : flows) ASSERT_TRUE(f->Read(buffer));
        if (++reads[static_cast<std::size_t>(e)] < 15) continue;
        for (const auto& f : flows) f->Close();
        flows.clear();
      }
      g.timers.advance(10ms);
    }
    auto whole = g.dialEight();
    EXPECT_EQ(whole[static_cast<std::size_t>(1 - slow)].size(), 8u) << "slow " << slow;
    g.run(whole, 15, 40ms);
    const auto next = g.dialEight();
    EXPECT_EQ(next[hybridU1].size(), slow == hybridU1 ? 3u : 5u) << "slow " << slow;
  }
}

// Where both engines share one bound, a split teaches its own shares back:
// a whole group on the engine that carried most is tried, and the faster
// kind of group is kept until the other is tried again. Groups of eight
// flows each reading 64 KiB a step, split ones a step each 15 ms. From the
// third on they move eight times as much, whole ones at two thirds of their
// pace: unlike the first two, they leave the kind kept as it is.
TEST(HybridPool, AWholeGroupIsTriedAndTheFasterKindKept) {
  struct row {
    const char* what;
    std::chrono::milliseconds wholeStep;
    int wholeReads;  // of the tried whole group
    int kept;        // what groups 3 to 10 are: hybridU2 whole, or -1 split
  } rows[] = {
      {"one bound: whole on v2 is faster", 12ms, 20, hybridU2},
      {"two bounds: whole on v2 is slower", 30ms, 20, -1},
      {"a whole group unlike the split one proves nothing", 30ms, 160, -1},
  };
  const auto kind = [](const std::array<std::vector<ConnPtr>, 2>& group) {
    return group[hybridU1].empty() ? hybridU2 : group[hybridU2].empty() ? hybridU1 : -1;
  };
  for (const auto& r : rows) {
    groupBed g;
    ASSERT_TRUE(g.p);
    auto group = g.dialEight();
    ASSERT_EQ(kind(group), -1) << r.what;
    g.run(group, 20, 15ms);
    group = g.dialEight();
    ASSERT_EQ(kind(group), hybridU2) << r.what << ": v1 carried half, v2 is tried";
    g.run(group, r.wholeReads, r.wholeStep);
    // Each kind is tried again eight groups after it last ran.
    const int retry = bulkRetryGroups + (r.kept == -1 ? 2 : 1);
    for (int n = 3; n <= retry; ++n) {
      group = g.dialEight();
      EXPECT_EQ(kind(group), n == retry ? (r.kept == -1 ? hybridU2 : -1) : r.kept)
          << r.what << ", group " << n;
      g.run(group, 160, kind(group) == -1 ? 15ms : r.wholeStep * 3 / 2);
    }
  }
}

// What a bulk flow of an engine receives per second, on the test's clock.
TEST(HybridPool, AnEnginesRateCountsOnlyTheTimeItsBulkFlowsDeliver) {
  engineRate rate;
  const auto t0 = HybridClock::time_point() + 1000h;
  // The flows' start: a tenth of their pace.
  for (int ms = 0; ms <= 50; ms += 10)
    rate.add(kMiB / 10, 4, 4, t0 + std::chrono::milliseconds(ms));
  EXPECT_EQ(rate.perFlow(t0 + 50ms), 0) << "the start counts nothing";
  for (int ms = 60; ms < 200; ms += 10) rate.add(kMiB, 4, 4, t0 + std::chrono::milliseconds(ms));
  EXPECT_EQ(rate.perFlow(t0 + 190ms), 0) << "two windows are no rate yet";
  rate.add(kMiB, 4, 4, t0 + 200ms);
  // 5 MiB in 50 ms over four flows.
  EXPECT_NEAR(rate.perFlow(t0 + 200ms), 5.0 * kMiB / 0.05 / 4, 1);
  // A second later the next group: neither the pause nor its start is part
  // of a window, so the same pace keeps the same rate.
  const auto t1 = t0 + 1s;
  for (int ms = 0; ms <= 50; ms += 10)
    rate.add(kMiB / 10, 4, 4, t1 + std::chrono::milliseconds(ms));
  EXPECT_NEAR(rate.perFlow(t1 + 50ms), 5.0 * kMiB / 0.05 / 4, 1);
  // Twice the pace moves it halfway there.
  for (int ms = 60; ms <= 100; ms += 10)
    rate.add(2 * kMiB, 4, 4, t1 + std::chrono::milliseconds(ms));
  EXPECT_NEAR(rate.perFlow(t1 + 100ms), 7.5 * kMiB / 0.05 / 4, 1);
  EXPECT_EQ(rate.perFlow(t1 + 100ms + engineRateHold + 1ms), 0) << "an old rate is forgotten";
}

TEST(HybridPool, InU1OnlyModeU2StartsOnlyAfterU1IsLost) {
  hybridBed bed(modeU1Only);
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->DialContext(Context::Background(), "tcp", "198.51.100.9:443"));
  EXPECT_EQ(bed.s2.calls(), 0);
  bed.u1->end(Error::New("EOF"));
  ASSERT_TRUE(waitUntil([&] { return p->snapshot()[hybridU2] != nullptr; }, kHybridWait));
  EXPECT_FALSE(p->Done().Done());
}

TEST(HybridPool, ANodeWithoutV2LeavesU1AloneAndEveryU2FlowFallsBack) {
  hybridBed bed;
  bed.s2.offer(Result<tunnelCarrierPtr>(orvix2::ErrUnsupported));
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  auto p = bed.start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return bed.s2.calls() == 1; }, kHybridWait));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->DialContext(Context::Background(), "tcp", "h:443"));
  EXPECT_EQ(p->Status(), "ORVIX/1+2 u1_muxes=2 u2_carriers=0 u1_opens=3 u2_opens=0 fallback=3");
  EXPECT_EQ(bed.s2.calls(), 1);
}

TEST(HybridPool, DNSAndNonTcpFlowsAreNeitherClassifiedNorWrapped) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(bothUp(*p));
  const std::pair<const char*, const char*> plain[] = {{"tcp", "10.203.0.1:53"},
                                                       {"tcp", "198.51.100.9:53"},
                                                       {"tcp4", "198.51.100.9:443"},
                                                       {"udp", "198.51.100.9:443"}};
  for (const auto& [net, addr] : plain) {
    auto conn = p->DialContext(Context::Background(), net, addr);
    ASSERT_TRUE(conn);
    EXPECT_EQ(nameOf(conn), "u2") << net << " " << addr;
  }
  EXPECT_EQ(bed.classify->opens.load(), 0);
  // A bulk flow prefers u1 while it holds no more bulk flows a carrier than
  // u2; one whose dial fails is closed in the classifier.
  bed.classify->bulk = true;
  auto bulk = p->DialContext(Context::Background(), "tcp", "198.51.100.9:443");
  ASSERT_TRUE(bulk);
  EXPECT_EQ(dynamic_cast<hybridConn&>(*bulk.value()).inner()->Read({}).value(), 0u);
  EXPECT_EQ(static_cast<namedConn&>(*dynamic_cast<hybridConn&>(*bulk.value()).inner()).name, "u1");
  bed.u1->refuse = bed.u2->refuse = Error::FromCode(Code::ConnectionRefused);
  EXPECT_FALSE(p->DialContext(Context::Background(), "tcp", "198.51.100.9:443"));
  EXPECT_EQ(bed.classify->closes.load(), 1);
}

TEST(HybridPool, EnginesThatNeverStayUpEndThePoolAfterTheGrace) {
  manualTimers timers;
  hybridBed bed(modeHybrid, timers.options());
  auto second = std::make_shared<fakeEngine>("u1b");
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s1.offer(tunnelCarrierPtr(second));
  auto p = bed.start();
  ASSERT_TRUE(p);
  ASSERT_EQ(timers.count(), 1u);  // u1's stability mark
  bed.u1->end(Error::New("lost once"));
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 3; }, kHybridWait));  // the grace, u1 again
  timers.advance(5s);
  second->end(Error::New("lost twice"));
  ASSERT_TRUE(waitUntil([&] { return bed.s1.calls() == 3; }, kHybridWait));
  timers.fire(0);  // stale stability marks change nothing
  timers.fire(2);
  timers.advance(15s);
  timers.fire(1);
  ASSERT_TRUE(p->Done().Done());
  EXPECT_EQ(p->Err().message(), "ORVIX hybrid: no engine stayed up for 20s: lost twice");
  EXPECT_TRUE(p->CanReconnect());
}

TEST(HybridPool, AnEngineUpAtTheEndOfTheGraceKeepsThePoolAndTheNextLossStartsAnother) {
  manualTimers timers;
  hybridBed bed(modeHybrid, timers.options());
  auto back = std::make_shared<fakeEngine>("u1b");
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s1.offer(tunnelCarrierPtr(back));
  auto p = bed.start();
  ASSERT_TRUE(p);
  bed.u1->end(Error::New("lost"));
  // The grace and u1's new stability mark, which the check comes before.
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 3; }, kHybridWait));
  timers.advance(20s);
  timers.fire(1);
  EXPECT_FALSE(p->Done().Done()) << p->Err().message();
  ASSERT_TRUE(p->DialContext(Context::Background(), "udp", "198.51.100.9:443"));

  // Lost again before it became stable: a new grace, which ends the pool
  // when both engines are down at its check.
  back->end(Error::New("lost again"));
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 4; }, kHybridWait));
  timers.advance(20s);
  timers.fire(3);
  ASSERT_TRUE(p->Done().Done());
  EXPECT_EQ(p->Err().message(), "ORVIX hybrid: no engine stayed up for 20s: lost again");
}

TEST(HybridPool, AStableEngineKeepsThePoolThroughTheOthersLoss) {
  manualTimers timers;
  hybridBed bed(modeHybrid, timers.options());
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 2; }, kHybridWait));
  timers.fire(0);
  timers.fire(1);  // both stable
  bed.u2->end(Error::New("EOF"));
  ASSERT_TRUE(waitUntil([&] { return p->snapshot()[hybridU2] == nullptr; }, kHybridWait));
  EXPECT_EQ(timers.count(), 2u);  // no grace started
  // A loss that cannot reconnect ends the pool for good.
  bed.u1->reconnect = false;
  bed.u1->end(Error::New("refused"));
  ASSERT_TRUE(waitUntil([&] { return p->Done().Done(); }, kHybridWait));
  EXPECT_FALSE(p->CanReconnect());
}

TEST(HybridPool, ParkingMakesU1DormantWhileU2CarriesTheFlows) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(bothUp(*p));
  p->SetParked(true);
  EXPECT_EQ(bed.u1->seen(), std::vector<std::string>{"dormant"});
  EXPECT_EQ(bed.u2->seen(), std::vector<std::string>{"parked"});
  EXPECT_TRUE(p->Status().ends_with(" u1_dormant=1"));
  bed.classify->bulk = true;
  auto bulk = p->DialContext(Context::Background(), "tcp", "198.51.100.9:443");
  ASSERT_TRUE(bulk);
  EXPECT_EQ(static_cast<namedConn&>(*dynamic_cast<hybridConn&>(*bulk.value()).inner()).name, "u2");
  p->SetParked(false);
  EXPECT_EQ(bed.u1->seen().back(), "unparked");
  EXPECT_FALSE(p->u1Dormant());
  // An engine with no carrier ready takes no flow.
  bed.u2->count = 0;
  bed.classify->bulk = false;
  auto moved = p->DialContext(Context::Background(), "tcp", "198.51.100.9:443");
  EXPECT_EQ(static_cast<namedConn&>(*dynamic_cast<hybridConn&>(*moved.value()).inner()).name, "u1");
}

TEST(HybridPool, HintedFlowsUseOnlyU1) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(bothUp(*p));
  // An engine that cannot carry exit hints ends the attempt at once.
  auto hinted = p->DialHinted(Context::Background(), "tcp", "198.51.100.9:443", "", "7");
  ASSERT_FALSE(hinted);
  EXPECT_TRUE(hinted.error().Is(ErrExitHintUnsupported()));
  EXPECT_EQ(bed.u2->dialCount(), 0u);
}

TEST(HybridPool, AHintedDialWithoutV1GivesUpAfterFourSeconds) {
  manualTimers timers;
  hybridBed bed(modeHybrid, timers.options());
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(p);
  // Waits until the dial has read the clock `n` more times: each read is a
  // pass of its wait for v1.
  auto passes = [&](int n) {
    const int from = timers.reads.load();
    return waitUntil([&] { return timers.reads.load() >= from + n; }, kHybridWait);
  };
  const int before = timers.reads.load();
  auto dialed = std::async(std::launch::async, [&] {
    return p->DialHinted(Context::Background(), "tcp", "198.51.100.9:443", "", "7");
  });
  ASSERT_TRUE(waitUntil([&] { return timers.reads.load() >= before + 2; }, kHybridWait));
  timers.advance(3900ms);
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(dialed.wait_for(0s), std::future_status::timeout) << "still waiting for v1";
  timers.advance(200ms);
  ASSERT_EQ(dialed.wait_for(kHybridWait), std::future_status::ready);
  auto hinted = dialed.get();
  ASSERT_FALSE(hinted);
  EXPECT_TRUE(hinted.error().Is(ErrExitHintUnsupported()));
  EXPECT_EQ(bed.u2->dialCount(), 0u) << "a hinted flow never falls back to v2";
}

TEST(HybridPool, AFlowWhoseCarrierJustEndedOpensOnTheOtherEngine) {
  struct row {
    const char* name;
    Error refusal;
    const char* opensOn;  // nullptr: the flow fails with the refusal
  };
  const row rows[] = {
      {"carrier closed", protocol::ErrClosed, "u1"},
      {"session lost", orvix2::ErrSessionLost, "u1"},
      {"refused by the destination", Error::FromCode(Code::ConnectionRefused), nullptr},
  };
  for (const row& r : rows) {
    hybridBed bed;
    bed.s1.offer(tunnelCarrierPtr(bed.u1));
    bed.s2.offer(tunnelCarrierPtr(bed.u2));
    auto p = bed.start();
    ASSERT_TRUE(bothUp(*p)) << r.name;
    bed.u2->refuse = r.refusal;
    auto conn = p->DialContext(Context::Background(), "tcp", "198.51.100.9:443");
    EXPECT_EQ(bed.u2->dialCount(), 1u) << r.name << ": an interactive flow tries v2 first";
    if (!r.opensOn) {
      EXPECT_FALSE(conn) << r.name;
      EXPECT_EQ(bed.u1->dialCount(), 0u) << r.name << ": the destination's answer is final";
      continue;
    }
    ASSERT_TRUE(conn) << r.name << ": " << conn.error().message();
    EXPECT_EQ(static_cast<namedConn&>(*dynamic_cast<hybridConn&>(*conn.value()).inner()).name,
              r.opensOn)
        << r.name;
    EXPECT_TRUE(p->Status().ends_with(" fallback=1")) << r.name << ": " << p->Status();
  }
}

TEST(HybridPool, AnEngineWhoseStartFailedIsStartedAgain) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(Result<tunnelCarrierPtr>(Error::New("connection reset by peer")));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return p->snapshot()[hybridU2] == bed.u2; }, kHybridWait))
      << "v2 never came back after one failed start";
  EXPECT_EQ(bed.s2.calls(), 2);
  EXPECT_EQ(nameOf(p->DialContext(Context::Background(), "udp", "198.51.100.9:443")), "u2");
}

TEST(HybridPool, ParkedWithoutV2U1StaysAwakeAndCarriesTheFlows) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));  // v2's start never ends
  auto p = bed.start();
  ASSERT_TRUE(p);
  p->SetParked(true);
  EXPECT_EQ(bed.u1->seen(), std::vector<std::string>{"parked"});
  EXPECT_FALSE(p->u1Dormant());
  EXPECT_EQ(nameOf(p->DialContext(Context::Background(), "udp", "198.51.100.9:443")), "u1");
}

TEST(HybridPool, AV2EngineUpAtTheEndOfTheGraceKeepsThePool) {
  manualTimers timers;
  hybridBed bed(modeHybrid, timers.options());
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(bothUp(*p));
  ASSERT_EQ(timers.count(), 2u);  // the stability marks, neither fired
  bed.u1->end(Error::New("lost"));
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 3; }, kHybridWait));  // the grace
  timers.advance(20s);
  timers.fire(2);
  EXPECT_FALSE(p->Done().Done()) << p->Err().message();
  EXPECT_EQ(nameOf(p->DialContext(Context::Background(), "udp", "198.51.100.9:443")), "u2");
}

TEST(HybridPool, LosingV2WhileParkedLiftsTheSaversPark) {
  hybridBed bed;
  bed.s1.offer(tunnelCarrierPtr(bed.u1));
  bed.s2.offer(tunnelCarrierPtr(bed.u2));
  auto p = bed.start();
  ASSERT_TRUE(bothUp(*p));
  auto saver = batterySaver::New({}, p);
  saver->park(batterySaver::wallNow());
  ASSERT_TRUE(saver->parked());
  ASSERT_TRUE(p->u1Dormant());
  bed.u2->end(Error::New("EOF"));
  // The saver unparks first, then tells the pool.
  ASSERT_TRUE(waitUntil([&] { return !saver->parked() && !p->u1Dormant(); }, kHybridWait))
      << "u1 stays dormant with nothing to carry the flows";
  EXPECT_EQ(saver->reason(), "lifted");
}

// The policy.

class policyFolder {
 public:
  policyFolder() {
    char tmpl[] = "/tmp/hybrid-policy-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~policyFolder() { std::filesystem::remove_all(dir); }
  std::string file(const std::string& key) const { return dir + "/hybrid-policy-" + key + ".json"; }
  std::size_t files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      n += e.path().filename().string().rfind("hybrid-policy-", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  std::string dir;
};

struct policyBed {
  policyBed()
      : policy(
            [this] {
              return std::chrono::system_clock::time_point(std::chrono::seconds(t.load()));
            },
            log.fn()) {
    policy.setDir(folder.dir);
  }
  void sample(int cls, int mode, double score) { policy.record(key, cls, mode, score, "x"); }
  policyFolder folder;
  lines log;
  std::atomic<std::int64_t> t{1'700'000'000};
  hybridPolicy policy;
  const std::string key = policyKey("v6:2001:db8::/64", "node.example:22");
};

TEST(HybridPolicy, ChooseModeFollowsTheMediansOfFreshEvidence) {
  struct row {
    const char* name;
    std::vector<double> hybrid, u1;
    int choice;
    std::pair<int, bool> want;
    int choiceAfter;
  };
  const row rows[] = {
      {"new network", {}, {}, -1, {modeU1Only, false}, -1},
      {"only hybrid evidence", {10, 12}, {}, 0, {modeU1Only, true}, 0},
      {"confirmed u1 faster", {10, 12}, {13, 14}, 0, {modeU1Only, false}, 1},
      {"one u1 sample: probe it", {10, 12}, {13.5}, 0, {modeU1Only, true}, 0},
      {"equal medians", {10, 12}, {11, 11}, 0, {modeHybrid, false}, 0},
  };
  for (const auto& r : rows) {
    policyBed bed;
    const auto list = [&](const std::vector<double>& scores) {
      if (scores.empty()) return std::string("null");
      std::string out = "[";
      for (double s : scores) {
        out += (out.size() > 1 ? "," : "") + std::string("{\"s\":") + std::to_string(s) +
               ",\"t\":" + std::to_string(bed.t.load()) + "}";
      }
      return out + "]";
    };
    std::ofstream(bed.folder.file(bed.key))
        << "{\"k\":\"" << bed.key << "\",\"u\":1,\"c\":" << r.choice
        << ",\"g\":[{\"e\":[null,null]},{\"e\":[" << list(r.hybrid) << "," << list(r.u1) << "]}]}";
    EXPECT_EQ(bed.policy.chooseMode(bed.key), r.want) << r.name;
    EXPECT_EQ(bed.policy.choice(bed.key), r.choiceAfter) << r.name;
  }
  policyBed fast;
  fast.policy.markFast(fast.key);
  fast.t += 3 * 86400;
  EXPECT_EQ(fast.policy.chooseMode(fast.key), (std::pair{modeHybrid, false}));
  fast.t += 5 * 86400;
  EXPECT_EQ(fast.policy.chooseMode(fast.key), (std::pair{modeU1Only, false}));
}

TEST(HybridPolicy, OldSamplesAreIgnoredAndTheFileSurvivesARestart) {
  policyBed bed;
  bed.sample(policyLarge, modeU1Only, 7);
  EXPECT_EQ(bed.policy.samples(bed.key), 1);
  EXPECT_EQ(bed.log.last(), "hybrid policy: key=" + bed.key +
                                " class=large mode=u1_only score=7.00 median_hybrid=0.00(0) "
                                "median_u1_only=7.00(1) x");
  for (int i = 0; i < 6; ++i) bed.sample(policyLarge, modeU1Only, 8);
  bed.t += 25 * 3600;
  EXPECT_EQ(bed.policy.samples(bed.key), 0);
  // A new engine start reads the file again: five samples kept.
  hybridPolicy again([&] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(bed.t.load() - 25 * 3600));
  });
  again.setDir(bed.folder.dir);
  EXPECT_EQ(again.samples(bed.key), 5);
}

TEST(HybridPolicy, ABrokenOrForeignFileIsNoHistoryAndIsReplaced) {
  for (const std::string& text :
       {std::string("{\"k\":"),
        std::string("{\"k\":\"0000000000000000\",\"u\":1,\"c\":0,\"g\":[{\"e\":[null,null]},{\"e\":"
                    "[null,[{\"s\":9,\"t\":1700000000}]]}]}")}) {
    policyBed bed;
    std::ofstream(bed.folder.file(bed.key)) << text;
    EXPECT_EQ(bed.policy.samples(bed.key), 0);
    bed.sample(policySmall, modeHybrid, 3);
    std::ifstream in(bed.folder.file(bed.key));
    std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written,
              "{\"k\":\"" + bed.key +
                  "\",\"u\":1700000000,\"c\":-1,\"g\":[{\"e\":[[{\"s\":3.0,\"t\":1700000000}],"
                  "null]},{\"e\":[null,null]}]}");
  }
}

TEST(HybridPolicy, TheThirtyThirdNetworkPushesOutTheOldestFile) {
  policyBed bed;
  std::vector<std::string> keys;
  for (int i = 0; i < 33; ++i) {
    keys.push_back(policyKey("net" + std::to_string(i), "node"));
    bed.policy.record(keys.back(), policySmall, modeHybrid, 1, "x");
    // Modification times a second apart, oldest first.
    const struct timespec times[2] = {{1'600'000'000 + i, 0}, {1'600'000'000 + i, 0}};
    ::utimensat(AT_FDCWD, bed.folder.file(keys.back()).c_str(), times, 0);
  }
  EXPECT_EQ(bed.folder.files(), 32u);
  EXPECT_FALSE(std::filesystem::exists(bed.folder.file(keys[0])));
  EXPECT_TRUE(std::filesystem::exists(bed.folder.file(keys[32])));
  EXPECT_EQ(keys[0].size(), 16u);
  EXPECT_EQ(keys[0].find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A connection that gives `n` bytes on its first read.
class oneRead : public Conn {
 public:
  explicit oneRead(std::size_t n) : n_(n) {}
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return std::exchange(n_, 0); }
  Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return b.size(); }
  void SetReadDeadline(ConnClock::time_point) override {}
  void SetWriteDeadline(ConnClock::time_point) override {}
  void Close() override {}

 private:
  std::size_t n_;
};

TEST(HybridPolicy, AGroupIsScoredTwelveSecondsAfterItBegan) {
  policyBed bed;
  std::vector<std::function<void()>> timers;
  auto session =
      std::make_shared<policySession>(bed.policy, bed.key, modeHybrid, false,
                                      [&](std::chrono::nanoseconds d, std::function<void()> fn) {
                                        EXPECT_EQ(d, policyHorizon);
                                        timers.push_back(std::move(fn));
                                      });
  auto counters = std::make_shared<hybridCounters>();
  session->bind(counters, [] { return false; });
  auto classify = std::make_shared<countingClassifier>();
  const auto t = HybridClock::now();
  policyGroupPtr group;
  for (int i = 0; i < 4; ++i) {
    group = session->join(t + std::chrono::milliseconds(50 * i));
    auto conn = std::make_shared<hybridConn>(std::make_shared<oneRead>(i < 2 ? 1000 : 0), classify,
                                             i + 1, nullptr, t, counters, hybridU1);
    std::vector<std::uint8_t> buffer(2000);
    (void)conn->Read(buffer);
    session->add(group, conn, true);
  }
  // 150 ms after the last join: a group of its own.
  EXPECT_NE(session->join(t + 300ms), group);
  ASSERT_EQ(timers.size(), 2u);
  counters->delivered = 6'000'000 + group->rx0;
  timers[0]();
  EXPECT_EQ(bed.log.last(),
            "hybrid policy: key=" + bed.key +
                " class=large mode=hybrid score=1.00 median_hybrid=1.00(1) median_u1_only=0.00(0) "
                "size=4 flows=4 zero=2 bytes=6000000 short_p90_ms=0 probe=false");
  EXPECT_EQ(session->JournalFields(), "net=" + bed.key.substr(0, 8) + " policy=hybrid learn_n=1");
  // A fallback during the group leaves it unscored.
  const std::size_t before = bed.log.size();
  ++counters->fallbacks;
  timers[1]();
  EXPECT_EQ(bed.log.size(), before);
}

TEST(HybridConnection, ItsBytesReachTheClassifierAndTheCountersByDirection) {
  auto classify = std::make_shared<countingClassifier>();
  auto counters = std::make_shared<hybridCounters>();
  hybridConn conn(std::make_shared<oneRead>(1000), classify, 7, nullptr, HybridClock::now(),
                  counters, hybridU1);
  std::vector<std::uint8_t> buffer(2000);
  ASSERT_EQ(conn.Write(std::span<const std::uint8_t>(buffer.data(), 30)).value(), 30u);
  ASSERT_EQ(conn.Read(buffer).value(), 1000u);
  EXPECT_EQ(classify->sent.load(), 30u);
  EXPECT_EQ(classify->received.load(), 1000u);
  EXPECT_EQ(counters->delivered.load(), 1000u);
  EXPECT_EQ(counters->rx[hybridU1].load(), 1000u);
  EXPECT_EQ(counters->rx[hybridU2].load(), 0u);
  conn.Close();
  conn.Close();
  EXPECT_EQ(classify->closes.load(), 1) << "a flow ends in the classifier once";
}

}  // namespace
}  // namespace orvix::tunnel::test
