// The Linux kernel's own TCP and UDP against our stack over a TUN device in
// a network namespace. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/netns/stack_peer.h"

namespace tolvan::testbed {
namespace {

using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_storage endpoint(const std::string& host, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// Connects and returns the socket, or -errno.
int connectTo(const std::string& host, uint16_t port, int type = SOCK_STREAM) {
  socklen_t len;
  auto ss = endpoint(host, port, len);
  const int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until EOF; -1 on error.
ssize_t readAll(int fd, std::vector<uint8_t>& out) {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0) return -1;
    if (r == 0) return static_cast<ssize_t>(out.size());
    out.insert(out.end(), buf, buf + r);
  }
}

class KernelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  }
  void start(StackPeer::Options opt = {}) {
    ns_ = std::make_unique<NetNamespace>("e2e");
    ASSERT_TRUE(ns_->ok());
    peer_ = std::make_unique<StackPeer>(*ns_, opt);
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    peer_.reset();
    ns_.reset();
  }
  // Echo of `size` bytes with half-close: write all, shut down, read all back.
  void echoOnce(const std::string& host, size_t size) {
    const int fd = connectTo(host, 7);
    ASSERT_GE(fd, 0) << host << ": " << std::strerror(-fd);
    Fd guard(fd);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = patternByte(i);
    std::vector<uint8_t> back;
    std::thread reader([&] { readAll(fd, back); });
    ASSERT_TRUE(writeAll(fd, data.data(), data.size()));
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  }
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<StackPeer> peer_;
};

TEST_F(KernelE2E, EchoBothFamiliesWithHalfClose) {
  start();
  ns_->enter([&] {
    for (const char* host : {"198.51.100.7", "2001:db8::7"}) {
      echoOnce(host, 5);
      echoOnce(host, 3 << 20);
    }
  });
  EXPECT_EQ(peer_->stack().tcpCounters().checksumErrors.load(), 0u);
}

// The kernel's own client against handshakes that complete on SYN cookies:
// the cookie's SYN-ACK keeps the window scale, SACK and timestamps the
// kernel offered, the kernel takes them, and the connections carry every
// byte both ways.
TEST_F(KernelE2E, EchoOverCookieHandshakes) {
  StackPeer::Options opt;
  opt.cookiesFrom = 0;
  start(opt);
  const uint8_t scale = netstack::tcp::receiveWindowScaleFor(peer_->stack().options());
  ns_->enter([&] {
    for (const char* host : {"198.51.100.7", "2001:db8::7"}) {
      {
        const int fd = connectTo(host, 7);
        ASSERT_GE(fd, 0) << host << ": " << std::strerror(-fd);
        Fd guard(fd);
        tcp_info info{};
        socklen_t size = sizeof info;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        EXPECT_TRUE(info.tcpi_options & TCPI_OPT_WSCALE) << host;
        EXPECT_TRUE(info.tcpi_options & TCPI_OPT_SACK) << host;
        EXPECT_TRUE(info.tcpi_options & TCPI_OPT_TIMESTAMPS) << host;
        EXPECT_EQ(info.tcpi_snd_wscale, scale) << host;
      }
      echoOnce(host, 5);
      echoOnce(host, 1 << 20);
    }
  });
  // Each of the six connections completed on a cookie; under load a late
  // copy of a handshake's ACK, after its connection closed, is a valid
  // cookie too, as it is for the kernel's own.
  EXPECT_GE(peer_->stack().tcpCounters().synCookiesAccepted.load(), 6u);
  EXPECT_EQ(peer_->stack().tcpCounters().checksumErrors.load(), 0u);
}

// With the TUN device's offload the kernel hands over 64 KiB segments;
// without it every packet is MTU-sized and receive offload merges them.
class KernelE2EOffload : public KernelE2E, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Tun, KernelE2EOffload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "PerPacket"; });

TEST_P(KernelE2EOffload, BulkBothDirectionsByteExact) {
  StackPeer::Options opt;
  opt.offload = GetParam();
  start(opt);
  ns_->enter([&] {
    for (const char* host : {"203.0.113.9", "2001:db8::9"}) {
      // Kernel to stack: the sink counts and checks every byte.
      const int fd = connectTo(host, 9);
      ASSERT_GE(fd, 0);
      Fd g(fd);
      const size_t total = 32 << 20;
      std::vector<uint8_t> chunk(1 << 16);
      for (size_t off = 0; off < total; off += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(off + i);
        ASSERT_TRUE(writeAll(fd, chunk.data(), chunk.size()));
      }
      ::shutdown(fd, SHUT_WR);
      std::vector<uint8_t> reply;
      ASSERT_EQ(readAll(fd, reply), 8);
      uint64_t count = 0;
      for (uint8_t b : reply) count = (count << 8) | b;
      EXPECT_EQ(count, total);

      // Stack to kernel: the source sends what was asked.
      const int src = connectTo(host, 19);
      ASSERT_GE(src, 0);
      Fd g2(src);
      uint8_t want[8];
      for (int i = 0; i < 8; ++i) want[i] = static_cast<uint8_t>(uint64_t{total} >> (56 - 8 * i));
      ASSERT_TRUE(writeAll(src, want, 8));
      std::vector<uint8_t> got;
      got.reserve(total);
      ASSERT_EQ(readAll(src, got), static_cast<ssize_t>(total));
      size_t bad = 0;
      for (size_t i = 0; i < got.size(); ++i) bad += got[i] != patternByte(i);
      EXPECT_EQ(bad, 0u);
    }
  });
  EXPECT_EQ(peer_->sinkMismatches(), 0u);
}

TEST_F(KernelE2E, ThousandsOfConnections) {
  start();
  std::atomic<int> ok{0};
  ns_->enter([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          const std::string host = (i % 2) ? "2001:db8::" + std::to_string(t + 1)
                                           : "192.0.2." + std::to_string(t + 1);
          const int fd = connectTo(host, 7);
          if (fd < 0) continue;
          Fd g(fd);
          const uint8_t msg[4] = {uint8_t(t), uint8_t(i), 7, 9};
          if (!writeAll(fd, msg, 4)) continue;
          ::shutdown(fd, SHUT_WR);
          std::vector<uint8_t> back;
          if (readAll(fd, back) == 4 && std::memcmp(back.data(), msg, 4) == 0) ++ok;
        }
      });
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(ok.load(), 2000);
}

TEST_F(KernelE2E, RefusedAndResetConnections) {
  start();
  ns_->enter([&] {
    EXPECT_EQ(connectTo("198.51.100.1", 1), -ECONNREFUSED);
    EXPECT_EQ(connectTo("2001:db8::1", 1), -ECONNREFUSED);
    // The reset follows the handshake at once: the kernel may report it from
    // connect() itself, before the caller gets to read.
    const int fd = connectTo("198.51.100.2", 2);
    if (fd < 0) {
      EXPECT_EQ(fd, -ECONNRESET);
    } else {
      Fd g(fd);
      uint8_t b;
      EXPECT_EQ(::recv(fd, &b, 1, 0), -1);
      EXPECT_EQ(errno, ECONNRESET);
    }
  });
  EXPECT_GE(peer_->stack().tcpCounters().resetsSent.load(), 3u);
  EXPECT_GE(peer_->stack().tcpCounters().establishedResets.load(), 1u);
}

TEST_F(KernelE2E, UdpEchoAndPortUnreachable) {
  start();
  ns_->enter([&] {
    for (const char* host : {"198.51.100.53", "2001:db8::53"}) {
      const int fd = connectTo(host, 53, SOCK_DGRAM);
      ASSERT_GE(fd, 0);
      Fd g(fd);
      std::vector<uint8_t> big(4000, 0x5a);  // fragmented both ways
      for (size_t size : {size_t{12}, big.size()}) {
        ASSERT_EQ(::send(fd, big.data(), size, 0), static_cast<ssize_t>(size));
        std::vector<uint8_t> back(8000);
        EXPECT_EQ(::recv(fd, back.data(), back.size(), 0), static_cast<ssize_t>(size));
      }
      const int closed = connectTo(host, 54, SOCK_DGRAM);
      ASSERT_GE(closed, 0);
      Fd g2(closed);
      const uint8_t x = 1;
      ::send(closed, &x, 1, 0);
      uint8_t b;
      EXPECT_EQ(::recv(closed, &b, 1, 0), -1);
      EXPECT_EQ(errno, ECONNREFUSED) << host;
    }
  });
}

// With offload a lost packet is a whole train of segments.
TEST_P(KernelE2EOffload, LossAndReorderingStillDeliverEveryByte) {
  StackPeer::Options opt;
  opt.offload = GetParam();
  opt.dropOutboundEvery = 100;  // 1 % from the stack to the kernel
  opt.reorderEvery = 10;
  start(opt);
  // 1 % loss and reordering from the kernel to the stack: netem where the
  // kernel has it, else the peer's own impairment.
  if (ns_->netem(peer_->device(), {"delay", "2ms", "reorder", "10%", "50%", "loss", "1%"}) != 0) {
    peer_.reset();
    opt.dropInboundEvery = 100;
    peer_ = std::make_unique<StackPeer>(*ns_, opt);
    ASSERT_TRUE(peer_->ok());
  }
  // Enough packets that 1 % of them is several, also when each packet
  // carries up to 64 KiB.
  const size_t size = GetParam() ? 24 << 20 : 2 << 20;
  ns_->enter([&] {
    echoOnce("198.51.100.77", size);
    echoOnce("2001:db8::77", size);
  });
  EXPECT_GT(peer_->stack().tcpCounters().retransmits.load(), 0u);
}

}  // namespace
}  // namespace tolvan::testbed
