// The delay line: its queue's rules on their own, then a real path between
// two namespaces whose round trip is measured with TCP's handshake.

#include "testbed/netns/delay_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/support/proc_stat.h"

extern char** environ;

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

// A UDP socket made in `ns` (it stays there), bound to `bindTo` when given.
int udpIn(const NetNamespace& ns, const char* bindTo, uint16_t port) {
  int fd = -1;
  ns.enter([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!bindTo) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, bindTo, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// The process's state letter from /proc ('T' once stopped).
char processState(pid_t pid) {
  const auto stat = tolvan::test::readProcStat(pid);
  return stat ? stat->state : '?';
}

// A line that is not scheduled for a while (a loaded machine) loses none of
// a burst that fits its queue: the packets wait in the device until it
// reads again. Frozen with SIGSTOP, the line's own program stands for that.
TEST(DelayLineNetnsTest, ABurstWhileTheLineIsNotReadingWaitsInTheDevice) {
  if (!haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  NetNamespace a("dqa"), b("dqb");
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::string> args = {DELAY_LINE_PATH, a.name(), b.name(), "--delay-ms", "1"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  struct reaped {
    pid_t pid;
    ~reaped() {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Bound to any address: the line makes 10.78.0.2 only once it runs.
  const int rx = udpIn(b, "0.0.0.0", 7003), tx = udpIn(a, nullptr, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  const timeval wait{0, 200000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Room for the whole burst: once resumed, the line writes it faster than a
  // reader on a busy machine takes it, and the count is of the line's losses.
  const int room = 16 << 20;
  ASSERT_EQ(::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7003);
  inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
  const auto send = [&](uint32_t n) {
    uint8_t payload[1000] = {};
    std::memcpy(payload, &n, sizeof n);
    return ::sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // The line is up once a datagram comes through.
  uint8_t got[1500];
  bool up = false;
  for (const auto end = Clock::now() + 30s; !up && Clock::now() < end;) {
    if (send(0) < 0) std::this_thread::sleep_for(50ms);
    up = ::recv(rx, got, sizeof got, 0) > 0;
  }
  ASSERT_TRUE(up) << "the line never forwarded";
  while (::recv(rx, got, sizeof got, MSG_DONTWAIT) > 0) {
  }

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  for (const auto end = Clock::now() + 30s; processState(pid) != 'T' && Clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(processState(pid), 'T');
  // Read while the burst goes out, so that the receiving socket's buffer
  // is never what limits the count.
  constexpr uint32_t kBurst = 2000;
  std::atomic<uint32_t> received{0};
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    uint8_t buffer[1500];
    // Once every datagram was sent, 5 s without one ends the count.
    auto heard = Clock::now();
    while (received < kBurst && (!sent || Clock::now() - heard < 5s)) {
      if (::recv(rx, buffer, sizeof buffer, 0) > 0) {
        ++received;
        heard = Clock::now();
      } else if (!sent) {
        heard = Clock::now();
      }
    }
  });
  int refused = 0;
  for (uint32_t i = 1; i <= kBurst; ++i)
    if (send(i) < 0) ++refused;
  ::kill(pid, SIGCONT);
  sent = true;
  reader.join();
  ::close(rx);
  ::close(tx);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(received.load(), kBurst);
}

}  // namespace
}  // namespace tolvan::testbed
