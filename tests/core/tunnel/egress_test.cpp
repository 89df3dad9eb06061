#include <gtest/gtest.h>

#include "core/tunnel/egress.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

// A tracker on a clock the test moves.
struct Clocked {
  egressTracker::Clock::time_point now = egressTracker::Clock::time_point(std::chrono::hours(1000));
  egressTracker tracker{[this] { return now; }};
  void advance(std::chrono::seconds s) { now += s; }
};

TEST(EgressTracker, AFamilyFailingWhileTheOtherWorksIsRefusedWithOneProbeEveryThirtySeconds) {
  Clocked c;
  c.tracker.observe(false, true);  // IPv4 works
  c.advance(10s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(c.tracker.verdict(true));
    c.tracker.observe(true, false);
  }
  ASSERT_TRUE(c.tracker.verdict(true));
  EXPECT_FALSE(c.tracker.verdict(false));
  EXPECT_FALSE(c.tracker.refuse(false));

  c.advance(29s);
  EXPECT_TRUE(c.tracker.refuse(true));
  EXPECT_TRUE(c.tracker.refuse(true));
  EXPECT_EQ(c.tracker.refused(), 2u);
  c.advance(1s);
  EXPECT_FALSE(c.tracker.refuse(true)) << "the probe goes through";
  EXPECT_TRUE(c.tracker.refuse(true)) << "one probe per interval";
  // The probe's success lifts the verdict.
  c.tracker.observe(true, true);
  EXPECT_FALSE(c.tracker.verdict(true));
  EXPECT_FALSE(c.tracker.refuse(true));
  EXPECT_EQ(c.tracker.refused(), 3u);
}

TEST(EgressTracker, NothingIsMarkedWithoutEvidenceThatOnlyOneFamilyFails) {
  struct Event {
    int atSeconds;
    bool v6, success;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"general outage: IPv4 has no success in the last 60 s",
       {{0, false, true}, {61, true, false}, {62, true, false}, {63, true, false}}},
      {"IPv4 never worked", {{0, true, false}, {1, true, false}, {2, true, false}}},
      {"IPv6's own success 30 s before the third failure",
       {{0, false, true},
        {1, true, false},
        {2, true, false},
        {5, true, true},
        {6, true, false},
        {7, true, false},
        {35, true, false}}},
      {"failures spread beyond the 60 s window",
       {{0, false, true},
        {1, true, false},
        {40, false, true},
        {62, true, false},
        {70, true, false}}},
      {"two failures only", {{0, false, true}, {1, true, false}, {2, true, false}}},
  };
  for (const auto& test : cases) {
    Clocked c;
    const auto start = c.now;
    for (const auto& e : test.events) {
      c.now = start + std::chrono::seconds(e.atSeconds);
      c.tracker.observe(e.v6, e.success);
    }
    EXPECT_FALSE(c.tracker.verdict(true)) << test.name;
    EXPECT_FALSE(c.tracker.refuse(true)) << test.name;
  }
}

TEST(EgressTracker, OnlyOneFamilyIsDownAtATime) {
  Clocked c;
  c.tracker.observe(false, true);
  c.tracker.observe(true, true);
  c.advance(61s);
  c.tracker.observe(false, true);
  for (int i = 0; i < 3; ++i) c.tracker.observe(true, false);
  ASSERT_TRUE(c.tracker.verdict(true));
  // IPv4 now fails as well: a general outage, not a second verdict.
  for (int i = 0; i < 5; ++i) c.tracker.observe(false, false);
  EXPECT_FALSE(c.tracker.verdict(false));
}

TEST(EgressConn, ASilentFlowReportsOneFailureAndAnAnsweredOneOneSuccess) {
  Clocked c;
  c.tracker.observe(false, true);  // IPv4 works: IPv6 failures can mark it down
  auto flow = [&] {
    auto inner = std::make_shared<MemConn>();
    return std::make_pair(inner, std::make_shared<egressConn>(inner, c.tracker, true));
  };
  const Bytes datagram{1, 2, 3};

  // Two writes and no answer for 10 s: nothing yet. The third, past 3 s,
  // reports the flow's one failure; more writes report nothing more.
  auto [inner1, silent] = flow();
  ASSERT_TRUE(silent->Write(datagram));
  ASSERT_TRUE(silent->Write(datagram));
  c.advance(10s);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(silent->Write(datagram));
  EXPECT_EQ(inner1->waitWritten(8).size(), 8u);

  // Three writes within 3 s of the first report nothing either.
  auto [inner2, quick] = flow();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(quick->Write(datagram));
  EXPECT_FALSE(c.tracker.verdict(true));

  // A flow that writes three times over 3 s without an answer.
  auto silentFlow = [&] {
    auto [inner, conn] = flow();
    EXPECT_TRUE(conn->Write(datagram));
    c.advance(3s);
    EXPECT_TRUE(conn->Write(datagram));
    EXPECT_TRUE(conn->Write(datagram));
  };
  silentFlow();  // two failures in all: not down yet
  EXPECT_FALSE(c.tracker.verdict(true));
  silentFlow();
  EXPECT_TRUE(c.tracker.verdict(true));

  // A late answer on a flow that already failed reports its success, and
  // the success clears the verdict.
  inner1->deliver({9});
  std::uint8_t buffer[16];
  silent->SetReadDeadline(ConnClock::now() + 1s);
  ASSERT_TRUE(silent->Read(buffer));
  EXPECT_FALSE(c.tracker.verdict(true));

  // A flow whose first write is answered never reports a failure.
  for (int i = 0; i < 3; ++i) c.tracker.observe(true, false);
  ASSERT_FALSE(c.tracker.verdict(true)) << "IPv6's own success is recent";
  auto [inner5, answered] = flow();
  ASSERT_TRUE(answered->Write(datagram));
  inner5->deliver({9});
  answered->SetReadDeadline(ConnClock::now() + 1s);
  ASSERT_TRUE(answered->Read(buffer));
  c.advance(61s);
  c.tracker.observe(false, true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(answered->Write(datagram));
  c.tracker.observe(true, false);
  c.tracker.observe(true, false);
  EXPECT_FALSE(c.tracker.verdict(true)) << "the answered flow reported no failure";
}

}  // namespace
}  // namespace orvix::tunnel::testing
