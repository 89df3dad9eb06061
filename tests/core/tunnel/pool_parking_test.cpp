// The v1 pool's parking and dormant state, the battery saver that drives
// them, and UDP flows that move off a stalled carrier.

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "core/tunnel/battery_saver.h"
#include "core/tunnel/rehoming_conn.h"
#include "tests/core/tunnel/pool_test_support.h"

namespace orvix::tunnel::test {
namespace {

constexpr auto kLong = 20s;

// One leg of a UDP flow: reads wait for what the test pushes.
class datagramLeg : public Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return Error(protocol::ErrClosed);
    auto d = std::move(queue_.front());
    queue_.pop_front();
    const std::size_t n = std::min(buffer.size(), d.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> b) override {
    ++writes;
    return b.size();
  }
  void SetReadDeadline(ConnClock::time_point) override {}
  void SetWriteDeadline(ConnClock::time_point) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) ++closes;
    closed_ = true;
    cv_.notify_all();
  }
  void push(std::size_t size, std::uint8_t fill = 1) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(size, fill);
    cv_.notify_all();
  }
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::atomic<int> writes{0}, closes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
};

// Muxes whose UDP flows are datagram legs the test can reach.
struct legMux {
  explicit legMux(std::string name) : m(std::make_shared<fakeMux>(std::move(name))) {
    m->answer = [this](const Context& ctx) -> Result<ConnPtr> {
      if (gate) gate->wait();
      if (ctx.Done()) return ctx.Err();
      auto leg = std::make_shared<datagramLeg>();
      std::lock_guard lock(mu);
      legs.push_back(leg);
      return ConnPtr(leg);
    };
  }
  std::shared_ptr<datagramLeg> leg(std::size_t i) {
    std::lock_guard lock(mu);
    return i < legs.size() ? legs[i] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return legs.size();
  }
  fakeMuxPtr m;
  std::shared_ptr<std::shared_future<void>> gate;
  std::mutex mu;
  std::vector<std::shared_ptr<datagramLeg>> legs;
};

// `n` muxes spread evenly over `slots` slots, in order (A, B on slot 0 ...).
struct rehomeBed {
  explicit rehomeBed(int n, bool health = false, int slots = 1) : dialer(slots) {
    for (int i = 0; i < n; ++i) {
      muxes.push_back(std::make_unique<legMux>(std::string(1, char('A' + i))));
      muxes.back()->m->withHealth = health;
    }
    for (int s = 0; s < slots; ++s) {
      std::vector<fakeMuxPtr> ofSlot;
      for (int i = s * n / slots; i < (s + 1) * n / slots; ++i)
        ofSlot.push_back(muxes[static_cast<std::size_t>(i)]->m);
      dialer.offer(s, ofSlot);
    }
    perSlot = n / slots;
    poolOptions o = testOptions(clock);
    o.rehomeDrain = 300ms;
    auto made = pool::newPoolWithStartupTimeout(Context::Background(), slots, dialer.fn(), 5s, o);
    EXPECT_TRUE(made);
    p = made.value();
    EXPECT_TRUE(waitUntil([&] { return p->Count() == n; }));
  }
  std::shared_ptr<rehomingConn> open() {
    auto conn = p->DialContext(Context::Background(), "udp", "198.51.100.7:4000");
    EXPECT_TRUE(conn);
    auto flow = std::dynamic_pointer_cast<rehomingConn>(conn.value());
    EXPECT_NE(flow, nullptr);
    return flow;
  }
  int slotOf(const muxPtr& m) const {
    for (std::size_t i = 0; i < muxes.size(); ++i) {
      if (muxes[i]->m == m) return static_cast<int>(i) / perSlot;
    }
    return -1;
  }
  legMux& of(const muxPtr& m) {
    for (auto& lm : muxes) {
      if (lm->m == m) return *lm;
    }
    throw std::logic_error("no such mux");
  }
  manualClock clock;
  slotDialer dialer;
  std::vector<std::unique_ptr<legMux>> muxes;
  int perSlot = 1;
  std::shared_ptr<pool> p;
};

TEST(Rehoming, AFlowMovesAfter700msOfStallAndHearsTheOldLegWhileItDrains) {
  rehomeBed bed(2, true);
  auto flow = bed.open();
  const muxPtr first = flow->carrier();
  legMux& old = bed.of(first);
  auto firstMux = old.m;
  legMux& other = bed.of(first == bed.muxes[0]->m ? bed.muxes[1]->m : bed.muxes[0]->m);
  // The flow's carrier owes a pong while its peer shows life: a stall.
  firstMux->setHealth(protocol::SessionHealth{.Flows = 1, .PingWait = 2s, .RXIdle = 2s});
  other.m->setHealth(protocol::SessionHealth{.Flows = 1, .RXIdle = 10ms});
  const auto t0 = bed.clock.now();
  bed.p->healthPass(t0);
  ASSERT_TRUE(bed.p->isStalled(first));
  bed.p->healthPass(t0 + 699ms);
  EXPECT_EQ(flow->carrier(), first);
  bed.p->healthPass(t0 + 700ms);
  ASSERT_TRUE(waitUntil([&] { return flow->carrier() != first; }, kLong));
  EXPECT_EQ(flow->carrier(), other.m);
  EXPECT_NE(bed.p->healthSnapshot(t0).toJson().find("\"rehomed_flows\":1"), std::string::npos);

  const std::vector<std::uint8_t> ping(20, 7);
  ASSERT_TRUE(flow->Write(ping));
  EXPECT_EQ(other.leg(0)->writes.load(), 1);
  EXPECT_EQ(old.leg(0)->writes.load(), 0);
  old.leg(0)->push(30);
  other.leg(0)->push(40);
  // An answer lost with the old leg fails the read instead of holding it.
  flow->SetReadDeadline(ConnClock::now() + kLong);
  std::set<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    auto d = flow->ReadDatagram();
    ASSERT_TRUE(d);
    sizes.insert(d.value().size());
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{30, 40}));
  // Once drained, the old leg is closed; the new one stays.
  ASSERT_TRUE(waitUntil([&] { return flow->legs() == 1; }, kLong));
  EXPECT_EQ(old.leg(0)->closes.load(), 1);
  flow->Close();
  flow->Close();
  EXPECT_EQ(other.leg(0)->closes.load(), 1);
  EXPECT_EQ(bed.p->registeredFlows(), 0u);
}

TEST(Rehoming, AFlowsDatagramsComeInTheOrderTheyArrived) {
  rehomeBed bed(1);
  auto flow = bed.open();
  auto leg = bed.muxes[0]->leg(0);
  ASSERT_NE(leg, nullptr);
  const std::size_t sizes[] = {10, 20, 30, 40};
  for (const std::size_t size : sizes) leg->push(size);
  // All read off the leg: at least three wait in the flow.
  ASSERT_TRUE(waitUntil([&] { return leg->pending() == 0; }, kLong));
  for (const std::size_t size : sizes) {
    auto d = flow->ReadDatagram();
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value().size(), size);
  }
  flow->Close();
}

TEST(Rehoming, AFlowMovesAgainOnlyFiveSecondsAfterItsLastMove) {
  rehomeBed bed(3);
  auto flow = bed.open();
  const auto t0 = bed.clock.now();
  struct step {
    PoolClock::duration at;
    bool moves;
  };
  for (const step s : {step{0s, true}, step{3s, false}, step{6s, true}}) {
    // The last move has settled: its old leg is retired.
    ASSERT_TRUE(waitUntil([&] { return flow->legs() == 1; }, kLong));
    const muxPtr from = flow->carrier();
    bed.p->noteOpenTimeout(from, t0 + s.at);
    bed.p->rehomeFrom(from, t0 + s.at);
    if (s.moves) {
      ASSERT_TRUE(waitUntil([&] { return flow->carrier() != from; }, kLong)) << s.at.count();
    } else {
      std::this_thread::yield();
      EXPECT_EQ(flow->carrier(), from) << s.at.count();
    }
  }
  flow->Close();
}

// The stalled carrier's slot is torn down when it is replaced, its healthy
// sibling with it: a flow moved there would fail a few seconds later.
TEST(Rehoming, AFlowMovesToAnotherSlotThanItsStalledCarriersWhileOneIsHealthy) {
  rehomeBed bed(4, false, 2);
  auto now = bed.clock.now();
  // Every start of the pick order's rotation, from every carrier.
  for (int round = 0; round < 8; ++round) {
    auto flow = bed.open();
    const muxPtr from = flow->carrier();
    bed.p->noteOpenTimeout(from, now);
    bed.p->rehomeFrom(from, now);
    ASSERT_TRUE(waitUntil([&] { return flow->carrier() != from; }, kLong)) << round;
    EXPECT_NE(bed.slotOf(flow->carrier()), bed.slotOf(from)) << round;
    flow->Close();
    bed.p->healthPass(now);  // no flows on health: the stall ends
    ASSERT_FALSE(bed.p->isStalled(from));
  }

  // With the other slot stalled throughout, the sibling still beats staying.
  auto flow = bed.open();
  const muxPtr from = flow->carrier();
  for (const auto& m : bed.muxes) {
    if (bed.slotOf(m->m) != bed.slotOf(from) || m->m == from) bed.p->noteOpenTimeout(m->m, now);
  }
  bed.p->rehomeFrom(from, now);
  ASSERT_TRUE(waitUntil([&] { return flow->carrier() != from; }, kLong));
  EXPECT_EQ(bed.slotOf(flow->carrier()), bed.slotOf(from));
  flow->Close();
}

TEST(Rehoming, NoMoveWithoutAHealthyCarrierAndAtMostSixteenAtOnce) {
  rehomeBed bed(2);
  legMux& a = *bed.muxes[0];
  legMux& b = *bed.muxes[1];
  // Every flow lands on A: B is full for now.
  b.m->answer = [](const Context&) -> Result<ConnPtr> {
    return Error::FromCode(Code::LimitExceeded);
  };
  std::vector<std::shared_ptr<rehomingConn>> flows;
  for (int i = 0; i < 17; ++i) flows.push_back(bed.open());
  for (const auto& f : flows) ASSERT_EQ(f->carrier(), a.m);
  const std::size_t refused = b.m->records().size();
  const auto movesToB = [&] { return b.m->records().size() - refused; };

  bed.p->noteOpenTimeout(a.m, bed.clock.now());
  bed.p->noteOpenTimeout(b.m, bed.clock.now());
  bed.p->rehomeFrom(a.m, bed.clock.now());
  EXPECT_EQ(movesToB(), 0u);  // B is stalled too: nowhere to go

  // B recovers, and its dials hang until the gate opens.
  auto b2 = std::make_shared<legMux>("B");
  std::promise<void> open;
  b2->gate = std::make_shared<std::shared_future<void>>(open.get_future().share());
  b.m->answer = b2->m->answer;
  bed.p->healthPass(bed.clock.now());  // no flows on health: stalls end unrecorded
  ASSERT_FALSE(bed.p->isStalled(b.m));
  bed.p->noteOpenTimeout(a.m, bed.clock.now());
  bed.p->rehomeFrom(a.m, bed.clock.now());
  ASSERT_TRUE(waitUntil([&] { return movesToB() >= 16; }, kLong));
  EXPECT_EQ(movesToB(), 16u);
  open.set_value();
  int moved = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        moved = 0;
        for (const auto& f : flows) moved += f->carrier() == b.m ? 1 : 0;
        return moved == 16;
      },
      kLong));
  for (auto& f : flows) f->Close();
}

TEST(Rehoming, ReadsHonourDeadlinesAndCutLongDatagrams) {
  rehomeBed bed(1);
  auto flow = bed.open();
  legMux& lm = *bed.muxes[0];
  flow->SetReadDeadline(ConnClock::now() - 1s);
  auto late = flow->ReadDatagram();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(protocol::ErrTimeout));
  lm.leg(0)->push(300);
  ASSERT_TRUE(waitUntil([&] {
    std::vector<std::uint8_t> b(100);
    flow->SetReadDeadline(ConnClock::now() - 1s);
    auto n = flow->Read(b);
    return n && n.value() == 100;
  }));
  // A failed leg still hands over what was queued, then its error.
  flow->SetReadDeadline({});
  lm.leg(0)->push(5);
  ASSERT_TRUE(waitUntil([&] {
    std::vector<std::uint8_t> b(100);
    flow->SetReadDeadline(ConnClock::now() + 50ms);
    auto n = flow->Read(b);
    return n && n.value() == 5;
  }));
  flow->SetReadDeadline({});
  lm.leg(0)->Close();
  auto end = flow->ReadDatagram();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(protocol::ErrClosed));
  flow->Close();
}

TEST(Rehoming, NoPumpOutlivesItsPool) {
  // One flow the test lets go with its inbox full, so that only its pump
  // holds it, and one the test still reads.
  rehomeBed bed(1);
  legMux& lm = *bed.muxes[0];
  auto dropped = bed.open();
  auto kept = bed.open();
  for (std::size_t i = 0; i <= rehomeInbox; ++i) lm.leg(0)->push(10);
  lm.leg(1)->push(20);
  ASSERT_TRUE(waitUntil([&] { return lm.leg(0)->pending() == 0 && lm.leg(1)->pending() == 0; }));
  const std::weak_ptr<rehomingConn> gone = dropped;
  dropped.reset();
  ASSERT_FALSE(gone.expired());

  bed.p.reset();  // the pool's end waits for its tasks
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(lm.leg(0)->closes, 1);
  EXPECT_EQ(lm.leg(1)->closes, 1);
  EXPECT_EQ(kept.use_count(), 1);
  auto first = kept->ReadDatagram();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().size(), 20u);
  auto end = kept->ReadDatagram();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(protocol::ErrClosed));
  kept->Close();
}

// A leg whose reader notices nothing, not even its close, until released:
// a pump that has not yet seen its leg end.
class heldLeg : public datagramLeg {
 public:
  explicit heldLeg(std::shared_future<void> release) : release_(std::move(release)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    release_.wait();
    return datagramLeg::Read(buffer);
  }

 private:
  std::shared_future<void> release_;
};

TEST(Rehoming, AMoveThatLandsAfterThePoolEndedClosesItsNewLeg) {
  rehomeBed bed(2);
  legMux& a = *bed.muxes[0];
  legMux& b = *bed.muxes[1];
  std::promise<void> release;
  const auto held = std::make_shared<heldLeg>(release.get_future().share());
  a.m->answer = [&](const Context&) -> Result<ConnPtr> { return ConnPtr(held); };
  b.m->answer = [](const Context&) -> Result<ConnPtr> {
    return Error::FromCode(Code::LimitExceeded);
  };
  auto flow = bed.open();
  ASSERT_EQ(flow->carrier(), a.m);

  // The move's dial to B outlasts the pool and then succeeds all the same.
  std::promise<void> open;
  const auto gate = open.get_future().share();
  const auto fresh = std::make_shared<datagramLeg>();
  std::atomic<bool> dialling{false};
  b.m->answer = [&](const Context&) -> Result<ConnPtr> {
    dialling = true;
    gate.wait();
    return ConnPtr(fresh);
  };
  bed.p->noteOpenTimeout(a.m, bed.clock.now());
  bed.p->rehomeFrom(a.m, bed.clock.now());
  ASSERT_TRUE(waitUntil([&] { return dialling.load(); }, kLong));

  // The pool ends while A's pump has not yet seen its leg close.
  bed.p->Close();
  EXPECT_EQ(held->closes, 1);
  open.set_value();
  EXPECT_TRUE(waitUntil([&] { return fresh->closes.load() == 1; }, kLong));
  EXPECT_EQ(flow->carrier(), a.m);

  release.set_value();
  auto end = flow->ReadDatagram();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(protocol::ErrClosed));
  flow->Close();
}

// Parking.

// The pool as a saver's target.
class poolTarget : public parkable {
 public:
  explicit poolTarget(std::shared_ptr<pool> p) : p_(std::move(p)) {}
  void SetParked(bool on) override {
    p_->SetParked(on);
    ++calls;
  }
  void attachSaver(std::shared_ptr<batterySaver> saver) override {
    p_->attachSaver(std::move(saver));
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<pool> p_;
};

// A saver syncs its target on a thread of its own, which holds the target
// (and so the pool) meanwhile: a case waits for that before its clock ends.
bool syncsEnded(const std::shared_ptr<poolTarget>& target) {
  return waitUntil([&] { return target.use_count() == 1; }, kLong);
}

struct fourSlots {
  explicit fourSlots(int slots = 4) : full(slots, clock) {
    for (auto& m : full.muxes) m->withHealth = true;
  }
  manualClock clock;
  fullPool full;
  pool& p() { return *full.p; }
};

TEST(Parking, IdleSlotsCloseAtOnceAndABusyOneStaysLastUntilIdle) {
  fourSlots f;
  f.full.muxes[2]->setHealth(protocol::SessionHealth{.Flows = 1});
  f.p().SetParked(true);
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 2; }, kLong));
  EXPECT_GE(f.full.muxes[1]->closes.load(), 1);
  EXPECT_EQ(f.full.muxes[2]->closes.load(), 0);
  EXPECT_EQ(f.full.muxes[0]->closes.load(), 0);
  for (std::uint64_t k = 0; k < 4; ++k) {
    auto order = f.p().pick(k);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order.back(), f.full.muxes[2]);
  }
  f.full.muxes[2]->setHealth(protocol::SessionHealth{.Flows = 0});
  f.p().SetParked(true);
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 3; }, kLong));
  EXPECT_EQ(f.p().Status(), "1/4 parked_slots=3");
  // Closing for parking is no loss.
  EXPECT_FALSE(f.p().Err());

  f.p().SetParked(false);
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 0; }, kLong));
  EXPECT_EQ(f.p().Status().rfind("1/4 degraded_", 0), 0u) << f.p().Status();
}

// A flow opened on an idle slot after the count that chose it for closing
// keeps the slot up for the next look instead of being reset.
TEST(Parking, AFlowOpenedBetweenTheCountAndTheCloseKeepsItsSlot) {
  fourSlots f;
  f.full.muxes[2]->setHealthByRead(
      [](int read) { return protocol::SessionHealth{.Flows = read >= 2 ? 1u : 0u}; });
  f.p().SetParked(true);
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 2; }, kLong));
  EXPECT_EQ(f.full.muxes[2]->closes.load(), 0) << "a slot with a flow was closed";
  // The slot is picked again, after the kept one.
  for (std::uint64_t k = 0; k < 4; ++k) {
    auto order = f.p().pick(k);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order.front(), f.full.muxes[0]);
    EXPECT_EQ(order.back(), f.full.muxes[2]);
  }
  // Once idle, the next look closes it.
  f.full.muxes[2]->setHealth(protocol::SessionHealth{.Flows = 0});
  f.p().SetParked(true);
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 3; }, kLong));
  EXPECT_GE(f.full.muxes[2]->closes.load(), 1);
}

TEST(Parking, LosingSlotZeroLiftsTheParkAndTellsTheSaver) {
  fourSlots f;
  auto target = std::make_shared<poolTarget>(f.full.p);
  std::atomic<std::int64_t> now{1'000'000'000};
  auto saver = batterySaver::New({}, target, [&] { return now.load(); });
  saver->park(now.load());
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 3; }, kLong));
  f.full.muxes[0]->end(Error::New("EOF"));
  ASSERT_TRUE(waitUntil([&] { return !saver->parked(); }, kLong));
  EXPECT_FALSE(f.p().isParked());
  EXPECT_EQ(saver->status(), " saver=on parked=0 parks=1 unparks=1 lifts=1");
  EXPECT_EQ(saver->reason(), "lifted");
  EXPECT_TRUE(syncsEnded(target));
}

TEST(Parking, OneSlotIgnoresSetParkedAndADormantPoolSurvivesEmpty) {
  fourSlots one(1);
  one.p().SetParked(true);
  EXPECT_FALSE(one.p().isParked());
  one.p().SetDormant(true);
  EXPECT_TRUE(one.p().dormant());
  ASSERT_TRUE(waitUntil([&] { return one.p().Count() == 0; }, kLong));
  one.p().emptyGraceExpired();
  EXPECT_FALSE(one.p().Done().Done());
  EXPECT_EQ(one.p().Status(), "0/1 parked_slots=1");
}

TEST(Parking, TheTwentyFifthFlowOnTheKeptCarrierWakesTheSaver) {
  fourSlots f;
  auto target = std::make_shared<poolTarget>(f.full.p);
  auto saver = batterySaver::New({}, target);
  saver->park(batterySaver::wallNow());
  ASSERT_TRUE(waitUntil([&] { return f.p().parkedSlots() == 3; }, kLong));
  f.full.muxes[0]->setHealth(protocol::SessionHealth{.Flows = 24});
  ASSERT_TRUE(f.p().DialContext(Context::Background(), "tcp", "198.51.100.1:443"));
  EXPECT_TRUE(saver->parked());
  f.full.muxes[0]->setHealth(protocol::SessionHealth{.Flows = 25});
  ASSERT_TRUE(f.p().DialContext(Context::Background(), "tcp", "198.51.100.1:443"));
  EXPECT_FALSE(saver->parked());
  EXPECT_EQ(saver->reason(), "flows");
  EXPECT_TRUE(syncsEnded(target));
}

// The saver on an injected clock.

class recordingTarget : public parkable {
 public:
  void SetParked(bool on) override {
    std::lock_guard lock(mu);
    calls.push_back(on);
  }
  void attachSaver(std::shared_ptr<batterySaver>) override { ++attached; }
  std::vector<bool> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<bool> calls;
  int attached = 0;
};

struct saverBed {
  saverBed() : target(std::make_shared<recordingTarget>()) {
    saver = batterySaver::New({}, target, [this] { return t.load(); });
  }
  // Runs the checks every 15 s up to `until`; the first time it parked.
  std::int64_t checksUntil(std::chrono::seconds until) {
    while (t.load() < start + std::chrono::nanoseconds(until).count()) {
      t += std::chrono::nanoseconds(15s).count();
      saver->check(t.load());
      if (saver->parked()) return (t.load() - start) / 1'000'000'000;
    }
    return -1;
  }
  void advance(std::chrono::nanoseconds d) { t += d.count(); }
  const std::int64_t start = 1'700'000'000'000'000'000;
  std::atomic<std::int64_t> t{start};
  std::shared_ptr<recordingTarget> target;
  batterySaverPtr saver;
};

TEST(BatterySaver, ParksOnlyAfterAQuietMinute) {
  struct row {
    std::int64_t bytes;
    std::int64_t parkedAt;  // s after the start
  };
  for (const row r : {row{10'000, 60}, row{16'384, 60}, row{20'000, 75}}) {
    saverBed bed;
    EXPECT_EQ(bed.target->attached, 1);
    bed.saver->note(r.bytes);
    EXPECT_EQ(bed.checksUntil(90s), r.parkedAt) << r.bytes;
  }
  saverBed bed;
  ASSERT_EQ(bed.checksUntil(60s), 60);
  EXPECT_EQ(bed.target->seen(), std::vector<bool>{true});
  bed.saver->check(bed.t += 15'000'000'000);  // parked: handed over again
  EXPECT_EQ(bed.target->seen(), (std::vector<bool>{true, true}));
}

TEST(BatterySaver, TwoAdjacentBusyWindowsWakeItAndOneBurstDoesNot) {
  struct row {
    std::chrono::milliseconds gap;  // between the two bursts
    bool wakes;
  };
  for (const row r : {row{1500ms, true}, row{4000ms, false}, row{0ms, false}}) {
    saverBed bed;
    bed.saver->park(bed.t.load());
    bed.advance(100ms);
    bed.saver->note(600'000);
    if (r.gap > 0ms) {
      bed.advance(r.gap);
      bed.saver->note(600'000);
    }
    EXPECT_EQ(!bed.saver->parked(), r.wakes) << r.gap.count();
    if (r.wakes) {
      EXPECT_EQ(bed.saver->reason(), "traffic");
      ASSERT_TRUE(waitUntil([&] { return bed.target->seen().size() == 2; }, kLong));
      EXPECT_EQ(bed.target->seen().back(), false);
    }
  }
}

TEST(BatterySaver, UnparksKeepItAwakeForAMinuteAndCountInTheStatus) {
  saverBed bed;
  ASSERT_EQ(bed.checksUntil(60s), 60);
  bed.saver->noteFlows(24);
  EXPECT_TRUE(bed.saver->parked());
  bed.saver->noteFlows(25);
  EXPECT_FALSE(bed.saver->parked());
  bed.saver->lifted();  // not parked: no lift
  const std::int64_t unparkedAt = bed.t.load();
  bed.checksUntil(300s);
  EXPECT_GE(bed.t.load() - unparkedAt, std::chrono::nanoseconds(60s).count());
  EXPECT_EQ(bed.saver->status(), " saver=on parked=1 parks=2 unparks=1 lifts=0");
  EXPECT_EQ(bed.saver->snapshot(),
            R"({"on":true,"parked":true,"parks":2,"unparks":1,"lifts":0,"last_unpark":"flows"})");
}

TEST(BatterySaver, OnlyATrueBatterySaverOptionStartsIt) {
  EXPECT_TRUE(batterySaverOn(R"({"battery_saver":true,"x":1})"));
  for (const char* text :
       {"", "{}", R"({"battery_saver":"true"})", R"({"battery_saver":false})", "[true]", "{"}) {
    EXPECT_FALSE(batterySaverOn(text)) << text;
  }
}

}  // namespace
}  // namespace orvix::tunnel::test
