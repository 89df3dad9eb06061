// The delay line: its queue's rules on their own, then a real path between
// two namespaces whose round trip is measured with TCP's handshake.

#include "testbed/netns/delay_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tolvan::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = DelayQueue::Clock;

std::vector<uint8_t> packet(uint8_t tag) {
  return std::vector<uint8_t>(20, tag);
}

std::vector<uint8_t> tags(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) out.push_back(p[0]);
  return out;
}

TEST(DelayQueueTest, HoldsEachPacketForTheDelayInOrder) {
  DelayLineOptions o;
  o.delay = 10ms;
  DelayQueue q(o, 1);
  const auto t0 = Clock::now();
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(q.push(t0 + i * 1ms, packet(i)));
  std::vector<std::vector<uint8_t>> out;
  q.popDue(t0 + 9ms, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(q.nextDue(), t0 + 10ms);
  q.popDue(t0 + 11ms, out);
  EXPECT_EQ(tags(out), (std::vector<uint8_t>{0, 1}));
  q.popDue(t0 + 12ms, out);
  EXPECT_EQ(tags(out), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(q.nextDue(), Clock::time_point::max());
}

// A reordered packet skips the delay and so overtakes those still held.
TEST(DelayQueueTest, ReorderedPacketsOvertake) {
  DelayLineOptions o;
  o.delay = 10ms;
  o.reorder = 0.5;
  DelayQueue q(o, 7);
  const auto t0 = Clock::now();
  for (uint8_t i = 0; i < 40; ++i) q.push(t0, packet(i));
  std::vector<std::vector<uint8_t>> early, all;
  q.popDue(t0, early);
  ASSERT_GT(early.size(), 5u);
  ASSERT_LT(early.size(), 35u);
  q.popDue(t0 + 10ms, all);
  EXPECT_EQ(early.size() + all.size(), 40u);
  // Each group keeps its own arrival order.
  const auto first = tags(early), rest = tags(all);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_LT(rest.front(), first.back());  // a held packet was overtaken
}

TEST(DelayQueueTest, LossIsSeededAndTheQueueBounded) {
  DelayLineOptions o;
  o.loss = 0.3;
  auto pattern = [&](uint64_t seed) {
    DelayQueue q(o, seed);
    std::vector<bool> kept;
    for (int i = 0; i < 1000; ++i) kept.push_back(q.push(Clock::now(), packet(0)));
    EXPECT_EQ(q.lost(), uint64_t(std::count(kept.begin(), kept.end(), false)));
    return kept;
  };
  const auto a = pattern(42);
  EXPECT_EQ(pattern(42), a);
  EXPECT_NE(pattern(43), a);
  const auto lost = std::count(a.begin(), a.end(), false);
  EXPECT_GT(lost, 240);
  EXPECT_LT(lost, 360);

  DelayLineOptions bounded;
  bounded.queueLimit = 3;
  bounded.delay = 1s;
  DelayQueue q(bounded, 1);
  for (int i = 0; i < 5; ++i) q.push(Clock::now(), packet(uint8_t(i)));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.overflowed(), 2u);
}

// The time of one TCP handshake from a to b, in the namespaces: connect()
// returns after SYN and SYN-ACK, one round trip.
std::chrono::microseconds connectTime(const NetNamespace& a, const NetNamespace& b) {
  int listener = -1;
  b.enter([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7001);
    inet_pton(AF_INET, "10.78.0.2", &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
      ::close(listener);
      listener = -1;
    }
  });
  if (listener < 0) return std::chrono::microseconds::max();
  std::chrono::microseconds took = std::chrono::microseconds::max();
  a.enter([&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7001);
    inet_pton(AF_INET, "10.78.0.2", &addr.sin_addr);
    const auto t0 = Clock::now();
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    ::close(s);
  });
  ::close(listener);
  return took;
}

TEST(DelayLineNetnsTest, RoundTripIsTwiceTheOneWayDelay) {
  if (!haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  NetNamespace a("dla"), b("dlb");
  ASSERT_TRUE(a.ok() && b.ok());
  {
    DelayLine line(a, b, {.delay = 20ms});
    ASSERT_TRUE(line.ok()) << line.error();
    const auto rtt = connectTime(a, b);
    EXPECT_GE(rtt, 40ms);
    // Generous above: a loaded machine may be slow, never early.
    EXPECT_LT(rtt, 140ms);
    EXPECT_GE(line.forwarded(), 2u);
  }
  // Everything lost: datagrams sent into the line never come out.
  DelayLine lossy(a, b, {.loss = 1.0});
  ASSERT_TRUE(lossy.ok()) << lossy.error();
  a.enter([] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7002);
    inet_pton(AF_INET, "10.78.0.2", &addr.sin_addr);
    for (int i = 0; i < 5; ++i)
      ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
  });
  for (int i = 0; i < 50 && lossy.lost() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(lossy.lost(), 5u);
  EXPECT_EQ(lossy.forwarded(), 0u);
}

}  // namespace
}  // namespace tolvan::testbed
