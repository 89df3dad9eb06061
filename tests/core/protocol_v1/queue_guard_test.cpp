#include "core/protocol/queue_guard.h"

#include <gtest/gtest.h>

#include "core/protocol/payload_buffer.h"

namespace orvix::protocol {
namespace {

using namespace std::chrono_literals;

// A guard on a clock the test moves, fed `rate` bytes per second.
struct Fixture {
  QueueGuard::Clock::time_point t = QueueGuard::Clock::now();
  QueueGuard guard{[this] { return t; }};
  // Runs one 250 ms measuring step at `rate` bytes per second.
  bool step(double rate) {
    guard.Delivered(static_cast<uint64_t>(rate / 4));
    t += 250ms;
    return guard.Engaged();
  }
};

TEST(QueueGuard, EngagesOnASlowPeakAndHoldsUntilFast) {
  Fixture f;
  f.guard.Engaged();  // the first step only starts the interval
  EXPECT_FALSE(f.step(2.5 * 1048576)) << "2.5 MiB/s does not engage an idle guard";
  Fixture g;
  g.guard.Engaged();
  EXPECT_TRUE(g.step(1048576));
  // A peak of 2.5 MiB/s keeps an engaged guard on ...
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(g.step(2.5 * 1048576)) << i;
  // ... and one at 3 MiB/s or more turns it off.
  bool on = true;
  for (int i = 0; i < 12 && on; ++i) on = g.step(4 * 1048576);
  EXPECT_FALSE(on);
}

TEST(QueueGuard, WindowFollowsPeakDelayAndFloors) {
  Fixture f;
  f.guard.Engaged();
  f.step(1048576);  // engaged, no delay source: (250 + 50) ms at 1 MiB/s
  EXPECT_EQ(f.guard.muxWindow(&f, 8388608, true), 314572u);
  // Off: the full window whatever the sessions say.
  Fixture off;
  EXPECT_EQ(off.guard.muxWindow(&off, 8388608, true), 8388608u);

  // A queueing delay of 100 ms: factor 0.8, 0.64, 0.512, then 0.5 and no lower.
  Fixture d;
  d.guard.SetDelaySource([] { return QueueGuard::Delay{100ms, 950ms, true}; });
  d.guard.Engaged();
  const double peak = 2 * 1048576 - 1;
  std::vector<uint64_t> windows;
  for (int i = 0; i < 5; ++i) {
    d.step(peak);
    windows.push_back(d.guard.muxWindow(&d, 67108864, true));
  }
  const double span = 1.0;  // 950 ms round trip + 50 ms
  for (double factor : {0.8, 0.64, 0.512, 0.5, 0.5}) {
    const auto expected = static_cast<uint64_t>(span * peak * factor);
    EXPECT_NEAR(static_cast<double>(windows.front()),
                static_cast<double>(std::max<uint64_t>(expected, 262144)), 2);
    windows.erase(windows.begin());
  }
}

TEST(QueueGuard, BusySessionsShareTheWindowAboveTheirFloor) {
  Fixture f;
  f.guard.Engaged();
  f.step(100000);  // a low peak: the total window is its floor, 262144
  int sessions[16];
  for (int& s : sessions) f.guard.muxWindow(&s, 8388608, true);
  EXPECT_EQ(f.guard.muxWindow(&sessions[0], 8388608, true), 32768u)
      << "16 sessions: the floor, not 16384";
  for (int i = 1; i < 16; ++i) f.guard.forget(&sessions[i]);
  EXPECT_EQ(f.guard.muxWindow(&sessions[0], 8388608, true), 262144u);
  // Sessions silent for 2 s no longer count.
  f.guard.muxWindow(&sessions[1], 8388608, true);
  f.t += 2100ms;
  EXPECT_EQ(f.guard.muxWindow(&sessions[0], 8388608, true), 262144u);
}

TEST(PayloadBuffer, SizeClasses) {
  struct Case {
    size_t size, capacity;
    bool pooled;
  };
  for (const Case& c : {Case{1, 128, true}, Case{4097, 8192, true}, Case{65536, 65536, true},
                        Case{65537, 65537, false}}) {
    std::vector<uint8_t> source(c.size);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 1);
    PayloadBuffer b = acquirePayloadBuffer(source);
    EXPECT_EQ(b.bytes, source) << c.size;
    EXPECT_EQ(b.bytes.capacity(), c.capacity) << c.size;
    EXPECT_EQ(b.pool != nullptr, c.pooled) << c.size;
    if (b.pool) b.pool->put(std::move(b.bytes));
  }
  // A returned buffer is handed out again.
  PayloadBuffer a = acquirePayloadBuffer(std::vector<uint8_t>(300));
  const uint8_t* data = a.bytes.data();
  a.pool->put(std::move(a.bytes));
  const std::vector<uint8_t> next(400, 9);
  PayloadBuffer again = acquirePayloadBuffer(next);
  EXPECT_EQ(again.bytes.data(), data);
  EXPECT_EQ(again.bytes, next);
}

}  // namespace
}  // namespace orvix::protocol
