// The v1 carrier pool over in-memory muxes: slot supervision and back-off,
// start and failure, the status lines, and the order flows are opened in.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/core/tunnel/pool_test_support.h"

namespace orvix::tunnel::test {
namespace {

using std::chrono::steady_clock;

TEST(PoolFlows, ExitHintsGoOnlyToCarriersWhoseNodeTakesThem) {
  manualClock clock;
  fullPool full(2, clock);
  auto refused = full.p->DialHinted(Context(), "tcp", "203.0.113.7:443", "www.example.com", "42");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ORVIX exit hint unsupported by this entry");
  full.muxes[1]->exitHints = true;
  ASSERT_TRUE(full.p->DialHinted(Context(), "tcp", "203.0.113.7:443", "www.example.com", "42"));
  const auto records = full.muxes[1]->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].endpoint.ExitHint, "42");
  EXPECT_EQ(records[0].endpoint.RoutingDomain, "www.example.com");
  EXPECT_TRUE(full.muxes[0]->records().empty());
  full.p->Close();
}

TEST(PoolStatus, DegradedSlotShowsItsAgeAndLoss) {
  manualClock clock;
  fullPool f(4, clock);
  EXPECT_EQ(f.p->Status(), "4/4");
  EXPECT_EQ(f.p->StatusWithStalls(), "4/4");
  f.muxes[2]->end(protocol::ErrEOF);
  ASSERT_TRUE(waitUntil([&] { return f.p->Count() == 3; }));
  clock.advance(12s + 400ms);
  EXPECT_EQ(f.p->Status(), "3/4 degraded_12s (carrier 2 down: EOF)");
  EXPECT_EQ(f.p->StatusWithStalls(), f.p->Status());
}

// While a slot is missing the status line also names the kind of the last
// loss, which its text ("invalid ORVIX frame or state") leaves unsaid, and
// the pool keeps each moment its last live carrier went, with the line
// then: the slots redial at once, and a look at the count a moment later
// would miss it.
TEST(PoolStatus, TheLastLiveCarrierLostIsAnOutageKeptWithItsStatusLine) {
  manualClock clock;
  fullPool f(3, clock);
  EXPECT_EQ(f.p->StatusLine(), "3/3");
  clock.advance(carrierStableLife + 1s);
  struct Loss {
    int slot;
    Error reason;
    std::string line;
    std::uint64_t outages;
  } losses[] = {
      {0, protocol::ErrProtocol,
       "2/3 degraded_0s (carrier 0 down: invalid ORVIX frame or state) (last carrier error: "
       "protocol_1)",
       0},
      {1, protocol::ErrEOF, "1/3 degraded_0s (carrier 1 down: EOF) (last carrier error: closed)",
       0},
      {2, protocol::ErrProtocol,
       "0/3 degraded_0s (carrier 2 down: invalid ORVIX frame or state) (last carrier error: "
       "protocol_1)",
       1},
  };
  int live = 3;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.line);
    f.muxes[static_cast<std::size_t>(loss.slot)]->end(loss.reason);
    --live;
    ASSERT_TRUE(waitUntil([&] { return f.p->Count() == live; }));
    // The outage is noted just after the count drops.
    ASSERT_TRUE(waitUntil([&] { return f.p->Outages().count == loss.outages; }));
    EXPECT_EQ(f.p->StatusLine(), loss.line);
  }
  EXPECT_EQ(f.p->Outages().status, losses[2].line);
  EXPECT_EQ(f.p->Status(), "0/3 degraded_0s (carrier 2 down: invalid ORVIX frame or state)");
  f.p->Close();
  EXPECT_EQ(f.p->Outages().count, 1u);
}

// Every carrier loss reaches the journal with its reason in words, but a
// node that kills every carrier at once fills it with one line per interval
// that counts the rest.
TEST(PoolStatus, CarrierLossesAreJournalledWithTheirReasonAtAMeasuredRate) {
  manualClock clock;
  slotDialer dialer(2);
  std::vector<fakeMuxPtr> muxes;
  for (int i = 0; i < 4; ++i) {
    muxes.push_back(std::make_shared<fakeMux>("m" + std::to_string(i)));
    dialer.offer(i % 2, {muxes.back()});
  }
  std::mutex mu;
  std::vector<std::string> lines;
  poolOptions o = testOptions(clock);
  o.journal = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  auto started = pool::newPoolWithStartupTimeout(Context::Background(), 2, dialer.fn(), 5s, o);
  ASSERT_TRUE(started);
  auto p = started.value();
  ASSERT_TRUE(waitUntil([&] { return p->Count() == 2; }));
  const auto journalled = [&] {
    std::lock_guard lock(mu);
    return lines;
  };
  clock.advance(carrierStableLife + 1s);
  muxes[0]->end(Error::Wrap("read frame", protocol::ErrProtocol));
  ASSERT_TRUE(waitUntil([&] { return journalled().size() == 1; }));
  EXPECT_EQ(journalled()[0], "carrier 0 down: read frame");
  // Within the interval: counted, not written.
  muxes[1]->end(Error::FromCode(Code::LimitExceeded));
  // Its slot redials once the loss is noted.
  ASSERT_TRUE(waitUntil([&] { return dialer.dials() == 4; }));
  EXPECT_EQ(journalled().size(), 1u);
  clock.advance(lossJournalEvery);
  ASSERT_TRUE(waitUntil([&] { return p->Count() == 2; }));
  muxes[2]->end(Error::FromCode(Code::InternalError));
  ASSERT_TRUE(waitUntil([&] { return journalled().size() == 2; }));
  EXPECT_EQ(journalled()[1],
            "carrier 0 down: orvix error 15 (node internal error) (1 more carrier losses before)");
  EXPECT_NE(p->Status().find("orvix error 15 (node internal error)"), std::string::npos)
      << p->Status();
  // A pool that is closing journals nothing.
  p->Close();
  EXPECT_EQ(journalled().size(), 2u);
}

TEST(PoolStatus, StallSummaryFollowsTheStatus) {
  manualClock clock2;
  slotDialer dialer(4);
  std::vector<fakeMuxPtr> muxes;
  for (int i = 0; i < 4; ++i) {
    auto m = std::make_shared<fakeMux>("s" + std::to_string(i));
    m->withHealth = true;
    m->setHealth({.Flows = 1, .RXIdle = 10ms});
    muxes.push_back(m);
    dialer.offer(i, {m});
  }
  auto p = startPool(4, dialer.fn(), clock2);
  ASSERT_TRUE(waitUntil([&] { return p->Count() == 4; }));

  const auto t0 = clock2.now();
  p->noteOpenTimeout(muxes[0], t0);
  muxes[0]->setHealth({.Flows = 1, .LastPong = t0 + 2100ms, .RXIdle = 10ms});
  p->healthPass(t0 + 2150ms);
  p->noteOpenTimeout(muxes[0], t0 + 3s);
  muxes[0]->setHealth({.Flows = 1, .LastPong = t0 + 3400ms, .RXIdle = 10ms});
  p->healthPass(t0 + 3500ms);
  p->noteOpenTimeout(muxes[1], t0 + 4s);
  p->noteRehomed(5);
  EXPECT_EQ(p->StatusWithStalls(), "4/4 stalls=3 stall_max=2150ms rehomed=5 stalled_now=1");

  const auto doc = nlohmann::json::parse(p->healthSnapshot(t0 + 4250ms).toJson());
  EXPECT_EQ(doc["stall_count"], 3);
  EXPECT_EQ(doc["stall_total_ms"], 2650);
  EXPECT_EQ(doc["stall_max_ms"], 2150);
  EXPECT_EQ(doc["rehomed_flows"], 5);
  ASSERT_EQ(doc["carriers"].size(), 4u);
  EXPECT_EQ(doc["carriers"][0]["stalls"], 2);
  EXPECT_EQ(doc["carriers"][0]["stall_max_ms"], 2150);
  EXPECT_EQ(doc["carriers"][1]["stalled"], true);
  EXPECT_EQ(doc["carriers"][1]["stall_ms"], 250);
}

TEST(PoolStatus, DurationTexts) {
  const std::vector<std::pair<PoolClock::duration, std::string>> cases = {
      {0s, "0s"},        {250ms, "250ms"}, {1500ms, "1.5s"},    {120s, "2m0s"},
      {3725s, "1h2m5s"}, {1us, "1µs"},     {61500ms, "1m1.5s"}, {999ns, "999ns"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(durationText(d), text);
}

TEST(PoolSupervision, BackoffJitterStaysWithinAQuarter) {
  for (int i = 0; i < 200; ++i) {
    const auto d = jittered(500ms);
    EXPECT_GE(d, 375ms);
    EXPECT_LE(d, 625ms);
  }
  EXPECT_EQ(jittered(0ms), 0ms);
}

// The pool sees a carrier that connects and dies at once as a failure to
// back off from, not as a live carrier lost.
TEST(PoolSupervision, ACarrierThatDiesAtOnceIsRedialledAfterABackoff) {
  manualClock clock;
  std::atomic<int> dials{0};
  carrierDialer dial = [&](const Context&, int, lateSinkFunc) -> Result<std::vector<muxPtr>> {
    ++dials;
    auto m = std::make_shared<fakeMux>("brief");
    m->end(protocol::ErrEOF);
    return std::vector<muxPtr>{m};
  };
  auto p = startPool(1, dial, clock);
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(1000ms);
  // Dials at 0, after 375…625 ms and again after a further 750…1250 ms.
  EXPECT_GE(dials.load(), 2);
  EXPECT_LE(dials.load(), 3);
}

TEST(PoolSupervision, ACarrierLostAfterALongLifeIsRedialledAtOnce) {
  manualClock clock;
  slotDialer dialer(1);
  auto first = std::make_shared<fakeMux>("first");
  dialer.offer(0, {first});
  dialer.offer(0, {std::make_shared<fakeMux>("second")});
  auto p = startPool(1, dialer.fn(), clock);
  ASSERT_TRUE(p);
  clock.advance(carrierStableLife + 1s);
  const auto lostAt = steady_clock::now();
  first->end(protocol::ErrEOF);
  ASSERT_TRUE(waitUntil([&] { return dialer.dials() == 2 && p->Count() == 1; }));
  EXPECT_LT(steady_clock::now() - lostAt, 300ms);
  EXPECT_EQ(static_cast<fakeMux&>(*p->snapshot()[0]).name, "second");
  EXPECT_EQ(first->closes.load(), 1);
}

// Through an outage of several seconds (the node gone, every dial refused)
// no slot backs off past the outage ceiling, however often it failed: each
// one dials again within it, up to its first dial once the node is back.
TEST(PoolSupervision, EverySlotRedialsWithinTheOutageCeilingThroughAnOutage) {
  constexpr int kSlots = 4;
  manualClock clock;
  std::mutex mu;
  bool nodeUp = true;
  std::vector<std::vector<steady_clock::time_point>> dialed(kSlots);
  std::vector<std::vector<bool>> answered(kSlots);
  std::vector<fakeMuxPtr> first;
  carrierDialer dial = [&](const Context&, int slot, lateSinkFunc) -> Result<std::vector<muxPtr>> {
    std::lock_guard lock(mu);
    auto& times = dialed[static_cast<std::size_t>(slot)];
    times.push_back(steady_clock::now());
    answered[static_cast<std::size_t>(slot)].push_back(nodeUp);
    if (!nodeUp) return protocol::ErrEOF;
    auto m = std::make_shared<fakeMux>("s" + std::to_string(slot));
    if (times.size() == 1) first.push_back(m);
    return std::vector<muxPtr>{m};
  };
  auto p = startPool(kSlots, dial, clock);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return p->Count() == kSlots; }));
  // Carriers of a long life: their loss is no failure of the slot.
  clock.advance(carrierStableLife + 1s);
  {
    std::lock_guard lock(mu);
    nodeUp = false;
    for (const auto& m : first) m->end(protocol::ErrEOF);
  }
  // Long enough for an uncapped back-off (0.5, 1, 2, then 4 s) to pass the ceiling.
  std::this_thread::sleep_for(5s);
  {
    std::lock_guard lock(mu);
    nodeUp = true;
  }
  ASSERT_TRUE(waitUntil([&] { return p->Count() == kSlots; }));
  p->Close();
  // The jitter adds up to a quarter; the rest is room for a loaded machine.
  const auto most = std::chrono::milliseconds(outageRedialCeiling) * 5 / 4 + 400ms;
  std::lock_guard lock(mu);
  for (int slot = 0; slot < kSlots; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const auto& times = dialed[static_cast<std::size_t>(slot)];
    const auto& up = answered[static_cast<std::size_t>(slot)];
    // Up, then refused through the outage, then up again.
    ASSERT_GE(times.size(), 4u);
    EXPECT_TRUE(up.front() && up.back());
    for (std::size_t i = 1; i < times.size(); ++i) {
      if (!up[i - 1]) {
        EXPECT_LE(times[i] - times[i - 1], most)
            << "dial " << i << " came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1])
                   .count()
            << " ms after a refused one";
      }
    }
  }
}

TEST(PoolSupervision, StartReturnsWithTheFirstCarrierAndStaggersTheSlots) {
  manualClock clock;
  slotDialer dialer(3);
  dialer.offer(0, {std::make_shared<fakeMux>("first")});
  const auto started = steady_clock::now();
  auto p = startPool(3, dialer.fn(), clock);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count(), 1);
  EXPECT_LT(steady_clock::now() - started, 100ms);
  EXPECT_EQ(p->Status(), "1/3");
  ASSERT_TRUE(waitUntil([&] { return dialer.dials() == 3; }));
  for (int slot = 1; slot < 3; ++slot) {
    ASSERT_EQ(dialer.dialedAt(slot).size(), 1u);
    EXPECT_GE(dialer.dialedAt(slot)[0] - started, slotStartStagger * slot);
  }
}

TEST(PoolSupervision, StartEndsAtOnceOnATerminalRefusal) {
  manualClock clock;
  carrierDialer dial = [](const Context&, int, lateSinkFunc) -> Result<std::vector<muxPtr>> {
    return Error::FromCode(Code::PolicyDenied);
  };
  const auto started = steady_clock::now();
  auto p = pool::newPoolWithStartupTimeout(Context::Background(), 4, dial, 30s, testOptions(clock));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), Code::PolicyDenied);
  EXPECT_LT(steady_clock::now() - started, 2s);
}

TEST(PoolSupervision, StartTimeoutNamesTheRecordedFailure) {
  manualClock clock;
  carrierDialer failing = [](const Context&, int, lateSinkFunc) -> Result<std::vector<muxPtr>> {
    return protocol::ErrEOF;
  };
  auto p =
      pool::newPoolWithStartupTimeout(Context::Background(), 1, failing, 300ms, testOptions(clock));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "context deadline exceeded (carrier failure: closed)");
  EXPECT_TRUE(p.error().Is(ErrDeadlineExceeded()));

  carrierDialer hanging = [](const Context& ctx, int, lateSinkFunc) -> Result<std::vector<muxPtr>> {
    ctx.Wait();
    return ctx.Err();
  };
  auto bare =
      pool::newPoolWithStartupTimeout(Context::Background(), 1, hanging, 200ms, testOptions(clock));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), ErrDeadlineExceeded());
}

TEST(PoolSupervision, ALateMuxThatEndsTakesItsSlotDownAndLaterOnesAreClosed) {
  manualClock clock;
  slotDialer dialer(1);
  auto a = std::make_shared<fakeMux>("a");
  dialer.offer(0, {a});
  auto p = startPool(1, dialer.fn(), clock);
  ASSERT_TRUE(p);
  auto b = std::make_shared<fakeMux>("b");
  dialer.late(0)(b);
  EXPECT_EQ(p->Count(), 2);
  b->end(protocol::ErrEOF);
  // The slot leaves the pool before its carriers are closed.
  ASSERT_TRUE(waitUntil([&] { return p->Count() == 0 && a->closes.load() > 0; }));
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_NE(p->Status().find("(carrier 0 down: EOF)"), std::string::npos) << p->Status();

  auto c = std::make_shared<fakeMux>("c");
  dialer.late(0)(c);
  EXPECT_EQ(c->closes.load(), 1);
  EXPECT_EQ(p->Count(), 0);
}

TEST(PoolSupervision, CloseEndsThePoolAndClosesItsCarriers) {
  manualClock clock;
  slotDialer dialer(1);
  auto a = std::make_shared<fakeMux>("a");
  dialer.offer(0, {a});
  // A slot count below one is one slot.
  auto p = startPool(0, dialer.fn(), clock);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status(), "1/1");
  EXPECT_FALSE(p->Done().Done());
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(p->Done().Done());
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(p->CanReconnect());
  auto conn = p->DialContext(Context::Background(), "tcp", "192.0.2.1:80");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "ORVIX no carrier available");
}

TEST(PoolSupervision, ASlotMissingTooLongFailsThePoolUnlessThePathIsProven) {
  struct Case {
    PoolClock::duration missing;
    protocol::SessionHealth alive;  // of the remaining carrier
    bool fails;
  };
  const std::vector<Case> cases = {
      {121s, {.Flows = 1, .RXIdle = 40s}, true},
      {119s, {.Flows = 1, .RXIdle = 40s}, false},
      {121s, {.Flows = 1, .RXIdle = 5s}, false},
  };
  for (const auto& c : cases) {
    manualClock clock;
    slotDialer dialer(2);
    auto up = std::make_shared<fakeMux>("up");
    up->withHealth = true;
    up->setHealth(c.alive);
    auto lost = std::make_shared<fakeMux>("lost");
    dialer.offer(0, {up});
    dialer.offer(1, {lost});
    auto p = startPool(2, dialer.fn(), clock);
    ASSERT_TRUE(waitUntil([&] { return p->Count() == 2; }));
    lost->end(protocol::ErrEOF);
    ASSERT_TRUE(waitUntil([&] { return p->Count() == 1; }));
    clock.advance(c.missing);
    EXPECT_EQ(p->watchCarriersPass(clock.now()), c.fails);
    EXPECT_EQ(p->Done().Done(), c.fails);
    if (c.fails) {
      EXPECT_EQ(p->Err().message(), "ORVIX pool degraded for 2m0s: carrier 1 down: EOF");
      EXPECT_TRUE(p->CanReconnect());
    }
  }
  // A recent pong proves the path as well.
  manualClock clock;
  slotDialer dialer(2);
  auto up = std::make_shared<fakeMux>("up");
  up->withHealth = true;
  dialer.offer(0, {up});
  dialer.offer(1, {std::make_shared<fakeMux>("lost")});
  auto p = startPool(2, dialer.fn(), clock);
  ASSERT_TRUE(waitUntil([&] { return p->Count() == 2; }));
  p->snapshot()[1]->Close();
  ASSERT_TRUE(waitUntil([&] { return p->Count() == 1; }));
  clock.advance(121s);
  up->setHealth({.Flows = 0, .LastPong = clock.now() - 10s, .RXIdle = 60s});
  EXPECT_FALSE(p->watchCarriersPass(clock.now()));
}

TEST(PoolSupervision, AnEmptyPoolPastItsGraceFails) {
  manualClock clock;
  fullPool f(1, clock);
  f.muxes[0]->end(Error::New("node went away"));
  ASSERT_TRUE(waitUntil([&] { return f.p->Count() == 0; }));
  f.p->emptyGraceExpired();
  EXPECT_TRUE(f.p->Done().Done());
  EXPECT_EQ(f.p->Err().message(), "node went away");
}

TEST(PoolSupervision, APoolLeftWithoutCarriersFailsOnItsOwnOnceItsGraceEnds) {
  manualClock clock;
  slotDialer dialer(1);
  auto only = std::make_shared<fakeMux>("s0");
  dialer.offer(0, {only});
  poolOptions options = testOptions(clock);
  options.emptyGrace = 200ms;
  auto made =
      pool::newPoolWithStartupTimeout(Context::Background(), 1, dialer.fn(), 5s, options);
  ASSERT_TRUE(made) << made.error().message();
  auto p = made.value();
  only->end(Error::New("node went away"));  // and its redial never answers
  ASSERT_TRUE(waitUntil([&] { return p->Done().Done(); }, 20s))
      << "a tunnel without a carrier never ended, and so was never started again";
  EXPECT_EQ(p->Err().message(), "node went away");
}

TEST(PoolSupervision, ALostCarriersPortIsReportedButNotWhenThePoolCloses) {
  manualClock clock;
  slotDialer dialer(1);
  auto lost = std::make_shared<fakeMux>("lost"), closed = std::make_shared<fakeMux>("closed");
  lost->fd = closed->fd = 0;  // any open descriptor
  dialer.offer(0, {lost});
  dialer.offer(0, {closed});
  std::atomic<int> bound{0}, reported{0};
  poolOptions o = testOptions(clock);
  o.portReporter = [&](int) -> std::function<void()> {
    ++bound;
    return [&] { ++reported; };
  };
  auto started = pool::newPoolWithStartupTimeout(Context::Background(), 1, dialer.fn(), 5s, o);
  ASSERT_TRUE(started);
  auto p = started.value();
  lost->end(protocol::ErrEOF);
  ASSERT_TRUE(waitUntil([&] { return dialer.dials() == 2 && p->Count() == 1; }));
  EXPECT_EQ(bound.load(), 2);
  EXPECT_EQ(reported.load(), 1);
  p->Close();
  p.reset();
  EXPECT_EQ(reported.load(), 1);
}

TEST(PoolSupervision, ALossWithATerminalCodeEndsThePoolForGood) {
  manualClock clock;
  fullPool f(2, clock);
  f.muxes[1]->end(Error::FromCode(Code::AccessRevoked));
  ASSERT_TRUE(waitUntil([&] { return f.p->Done().Done(); }));
  EXPECT_EQ(f.p->Err().code(), Code::AccessRevoked);
  EXPECT_FALSE(f.p->CanReconnect());
}

// Flow opening.

struct threeCarriers {
  explicit threeCarriers(manualClock& clock, int n = 3) : dialer(1) {
    for (int i = 0; i < n; ++i) muxes.push_back(std::make_shared<fakeMux>(std::string(1, 'A' + i)));
    dialer.offer(0, muxes);
    p = startPool(1, dialer.fn(), clock);
  }
  std::string names(const std::vector<muxPtr>& order) const {
    std::string out;
    for (const auto& m : order) out += static_cast<fakeMux&>(*m).name;
    return out;
  }
  slotDialer dialer;
  std::vector<fakeMuxPtr> muxes;
  std::shared_ptr<pool> p;
};

TEST(PoolOrder, ConsecutiveOpensStartOnBThenCThenA) {
  manualClock clock;
  threeCarriers f(clock);
  std::string starts;
  for (int i = 0; i < 4; ++i) {
    starts += nameOf(f.p->DialContext(Context::Background(), "tcp", "192.0.2.1:80"));
  }
  EXPECT_EQ(starts, "BCAB");
}

TEST(PoolOrder, HealthyFirstThenStalledThenDetached) {
  manualClock clock;
  threeCarriers f(clock, 4);
  f.muxes[2]->attached = false;                   // C
  f.p->noteOpenTimeout(f.muxes[1], clock.now());  // B
  EXPECT_EQ(f.names(f.p->pick(1)), "DABC");
  EXPECT_EQ(f.names(f.p->pick(2)), "ADBC");
  EXPECT_EQ(f.p->pickHealthyExcept(f.muxes[0]), f.muxes[3]);
  EXPECT_EQ(f.p->Ready(), 3);
}

TEST(PoolOpen, OnlyRetryableFailuresMoveToTheNextCarrier) {
  struct Case {
    Error first;
    std::string result;
  };
  const std::vector<Case> cases = {
      {Error::FromCode(Code::Draining), "A"},
      {Error::FromCode(Code::LimitExceeded), "A"},
      {Error::Wrap("write: closed", protocol::ErrClosed), "A"},
      {Error::FromCode(Code::PolicyDenied), "error: orvix error 4"},
      {Error::FromCode(Code::ConnectionRefused), "error: orvix error 9"},
      {Error::New("no route"), "error: no route"},
  };
  for (const auto& c : cases) {
    manualClock clock;
    threeCarriers f(clock, 2);
    // Offset 1 puts B first.
    const Error first = c.first;
    f.muxes[1]->answer = [first](const Context&) -> Result<ConnPtr> { return first; };
    EXPECT_EQ(nameOf(f.p->DialContext(Context::Background(), "tcp", "192.0.2.1:80")), c.result)
        << c.first.message();
    EXPECT_EQ(f.muxes[0]->records().size(), c.result == "A" ? 1u : 0u);
  }
}

TEST(PoolOpen, EachDialOpensTheRightEndpoint) {
  manualClock clock;
  threeCarriers f(clock, 1);
  auto& a = *f.muxes[0];
  ASSERT_TRUE(f.p->DialContext(Context::Background(), "udp", "10.203.0.1:53"));
  ASSERT_TRUE(f.p->DialContext(Context::Background(), "tcp", "10.203.0.2:53"));
  ASSERT_TRUE(f.p->DialICMP(Context::Background(), "192.0.2.7"));
  ASSERT_TRUE(f.p->DialRoutedIP(Context::Background(), "tcp", "192.0.2.8:443", "corp"));
  ASSERT_TRUE(f.p->DialRoutedICMP(Context::Background(), "2001:db8::1", "corp"));
  auto bad = f.p->DialRoutedIP(Context::Background(), "tcp", "no-port", "corp");
  EXPECT_FALSE(bad);
  const auto r = a.records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(r[0].viaEndpoint && r[0].endpoint.DNSService && r[0].network == "udp");
  EXPECT_FALSE(r[1].viaEndpoint);
  EXPECT_EQ(r[1].address, "10.203.0.2:53");
  EXPECT_TRUE(r[2].endpoint.ICMPEcho && r[2].network == "udp");
  EXPECT_EQ(r[2].endpoint.Host, "192.0.2.7");
  EXPECT_EQ(r[2].endpoint.Port, 1);
  EXPECT_EQ(r[3].endpoint.RoutingDomain, "corp");
  EXPECT_EQ(r[3].endpoint.Port, 443);
  EXPECT_EQ(r[4].endpoint.RoutingDomain, "corp");
  EXPECT_TRUE(r[4].endpoint.ICMPEcho);
}

TEST(PoolOpen, DNSServiceStreamsAvoidTheHedgedCarrier) {
  manualClock clock;
  threeCarriers f(clock, 2);
  auto first = f.p->DialDNSService(Context::Background(), nullptr);
  ASSERT_TRUE(first);
  EXPECT_FALSE(dnsServiceStalled(first.value()));
  const auto onA = [&] { return f.muxes[0]->records().size(); };
  const auto onB = [&] { return f.muxes[1]->records().size(); };
  const std::size_t firstOnB = onB();
  EXPECT_EQ(onA() + onB(), 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.p->DialDNSService(Context::Background(), first.value()));
  }
  // Every hedge went to the other carrier.
  EXPECT_EQ(firstOnB == 1 ? onA() : onB(), 3u);
  EXPECT_TRUE(f.muxes[0]->records().back().endpoint.DNSService);

  // A connection that is not a pool stream names no carrier to avoid.
  const auto before = onA() + onB();
  ASSERT_TRUE(f.p->DialDNSService(Context::Background(), std::make_shared<namedConn>("x")));
  ASSERT_TRUE(f.p->DialDNSService(Context::Background(), std::make_shared<namedConn>("x")));
  EXPECT_EQ(onA() + onB(), before + 2);

  manualClock clock1;
  threeCarriers single(clock1, 1);
  auto only = single.p->DialDNSService(Context::Background(), nullptr);
  ASSERT_TRUE(only);
  EXPECT_TRUE(single.p->DialDNSService(Context::Background(), only.value()));
  EXPECT_EQ(single.muxes[0]->records().size(), 2u);
}

// An attempt on a carrier that shows no life is given up after its budget;
// the carrier goes into a stall and the next carrier carries the flow.
TEST(PoolOpen, ASilentCarrierIsCutAfterItsBudgetAndTheNextTried) {
  manualClock clock;
  slotDialer dialer(1);
  auto a = std::make_shared<fakeMux>("A"), b = std::make_shared<fakeMux>("B");
  for (auto& m : {a, b}) {
    m->withHealth = true;
    m->setHealth({.Flows = 1, .SmoothedRTT = 100ms, .RXIdle = 10ms});
  }
  dialer.offer(0, {a, b});
  auto p = startPool(1, dialer.fn(), clock);
  ASSERT_TRUE(p);
  p->healthPass(clock.now());
  EXPECT_EQ(p->attemptBudget(b), 750ms);
  b->setHealth({.Flows = 1, .SmoothedRTT = 100ms});  // never received anything
  b->probeAnswer = false;
  b->answer = [](const Context& ctx) -> Result<ConnPtr> {
    ctx.Wait();
    return ctx.Err();
  };
  const auto started = steady_clock::now();
  EXPECT_EQ(nameOf(p->DialContext(Context::Background(), "tcp", "192.0.2.1:80")), "A");
  const auto took = steady_clock::now() - started;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(p->isStalled(b));
  EXPECT_EQ(b->probes.load(), 1);
}

}  // namespace
}  // namespace orvix::tunnel::test
