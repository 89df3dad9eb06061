// One kernel TCP flow terminated by our stack over TUN, against the same
// flow over the kernel's loopback, both in one fresh namespace and one run.
// Prints the throughput of each and their ratio, kernel to stack (the
// stack sinks what the kernel sends) and, on a second line, stack to kernel
// (the stack sends). Needs root.
//
// Both paths move zeros and only count them, on both ends: a per-byte fill
// or check would cap the kernel baseline far below what loopback moves. The
// bytes themselves are checked by the stack's end-to-end tests.
//
//   netstack_tun_bench [megabytes] [mtu]
//
// Two modes: with the TUN device's offload and with one packet per read.
// The per-packet lines also carry loopback held to the same packets (lo at
// the TUN device's MTU with segmentation and receive offload off), beside
// loopback as it comes, which moves 64 KiB packets. Last, a connection
// accepted by SYN cookie against a normal one, both ways.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
// After <net/if.h>, which defines what <linux/if.h> would redefine.
#include <linux/ethtool.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testbed/netns/stack_peer.h"

using namespace tolvan::testbed;
using Clock = std::chrono::steady_clock;

namespace {

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends `total` bytes to addr:port, half-closes and reads the peer's byte
// count; returns Gbit/s (0 on failure or a wrong count).
double flow(const char* addr, uint16_t port, size_t total) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::vector<uint8_t> chunk(1 << 18);
  const auto t0 = Clock::now();
  for (size_t off = 0; off < total; off += chunk.size())
    if (!sendAll(fd, chunk.data(), chunk.size())) break;
  ::shutdown(fd, SHUT_WR);
  uint8_t buf[64];
  size_t got = 0;
  ssize_t r;
  while ((r = ::recv(fd, buf + got, sizeof buf - got, 0)) > 0) got += static_cast<size_t>(r);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  uint64_t count = 0;
  for (size_t i = 0; i < 8 && got == 8; ++i) count = (count << 8) | buf[i];
  if (got != 8 || count != total) {
    std::fprintf(stderr, "%s: the peer counted %llu of %zu bytes\n", addr,
                 static_cast<unsigned long long>(count), total);
    return 0;
  }
  return static_cast<double>(total) * 8 / secs / 1e9;
}

int connectV4(const char* addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The other direction: asks addr:port for `total` bytes and counts them;
// returns Gbit/s (0 on failure or a wrong count).
double download(const char* addr, uint16_t port, size_t total) {
  const int fd = connectV4(addr, port);
  if (fd < 0) return 0;
  uint8_t want[8];
  for (int i = 0; i < 8; ++i) want[i] = static_cast<uint8_t>(uint64_t{total} >> (56 - 8 * i));
  const auto t0 = Clock::now();
  sendAll(fd, want, sizeof want);
  std::vector<uint8_t> buf(1 << 18);
  uint64_t seen = 0;
  ssize_t r;
  while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) seen += static_cast<uint64_t>(r);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (seen != total) {
    std::fprintf(stderr, "%s: received %llu of %zu bytes\n", addr,
                 static_cast<unsigned long long>(seen), total);
    return 0;
  }
  return static_cast<double>(total) * 8 / secs / 1e9;
}

// A kernel source on loopback that answers as the stack's does.
double loopbackDownload(size_t total) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(45998);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4) != 0) return 0;
  std::thread server([ls] {
    const int c = ::accept(ls, nullptr, nullptr);
    uint8_t want[8];
    size_t got = 0;
    ssize_t r;
    while (got < 8 && (r = ::recv(c, want + got, 8 - got, 0)) > 0) got += static_cast<size_t>(r);
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | want[i];
    const std::vector<uint8_t> buf(65536);
    for (uint64_t sent = 0; got == 8 && sent < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - sent));
      if (!sendAll(c, buf.data(), n)) break;
      sent += n;
    }
    ::close(c);
  });
  const double g = download("127.0.0.1", 45998, total);
  server.join();
  ::close(ls);
  return g;
}

// A kernel sink on loopback that counts as the stack's does.
double loopbackFlow(size_t total) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(45999);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4) != 0) return 0;
  std::thread server([ls] {
    const int c = ::accept(ls, nullptr, nullptr);
    std::vector<uint8_t> buf(65536);
    uint64_t seen = 0;
    ssize_t r;
    while ((r = ::recv(c, buf.data(), buf.size(), 0)) > 0) seen += static_cast<uint64_t>(r);
    uint8_t reply[8];
    for (int i = 0; i < 8; ++i) reply[i] = static_cast<uint8_t>(seen >> (56 - 8 * i));
    sendAll(c, reply, sizeof reply);
    ::close(c);
  });
  const double g = flow("127.0.0.1", 45999, total);
  server.join();
  ::close(ls);
  return g;
}

// Turns one of lo's offloads off and reads it back: false if it stayed on.
bool loopbackOffloadOff(int fd, uint32_t set, uint32_t get) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ethtool_value v{set, 0};
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) return false;
  v = {get, 1};
  return ::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && v.data == 0;
}

// Holds lo (in the calling thread's namespace) to packets of at most `mtu`
// bytes either way: false if the kernel would not.
bool holdLoopbackToMtu(const NetNamespace& ns, uint32_t mtu) {
  if (ns.run({"ip", "link", "set", "lo", "mtu", std::to_string(mtu)}) != 0) return false;
  bool held = false;
  ns.enter([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    held = fd >= 0 && loopbackOffloadOff(fd, ETHTOOL_STSO, ETHTOOL_GTSO) &&
           loopbackOffloadOff(fd, ETHTOOL_SGSO, ETHTOOL_GGSO) &&
           loopbackOffloadOff(fd, ETHTOOL_SGRO, ETHTOOL_GGRO);
    if (fd >= 0) ::close(fd);
  });
  return held;
}

// One mode of the adapter: our flow, then the loopback flow right after it.
bool runMode(const char* mode, bool offload, size_t mb, uint32_t mtu) {
  NetNamespace ns("bench");
  StackPeer::Options opt;
  opt.mtu = mtu;
  opt.offload = offload;
  opt.checkBulk = false;
  StackPeer peer(ns, opt);
  if (!peer.ok()) {
    std::fprintf(stderr, "netstack_tun_bench: could not set up the namespace\n");
    return false;
  }
  const size_t total = mb << 20;
  double ours = 0, loop = 0, oursDown = 0, loopDown = 0;
  ns.enter([&] {
    flow("198.51.100.9", 9, 16 << 20);  // warm-up
    ours = flow("198.51.100.9", 9, total);
    loop = loopbackFlow(total);
    oursDown = download("198.51.100.19", 19, total / 2);
    loopDown = loopbackDownload(total / 2);
  });
  // Per packet, loopback also as our side's packets are: last, as the
  // namespace is gone after this mode.
  double held = 0, heldDown = 0;
  bool holds = !offload && holdLoopbackToMtu(ns, mtu);
  if (holds) {
    ns.enter([&] {
      held = loopbackFlow(total);
      heldDown = loopbackDownload(total / 2);
    });
  }
  auto beside = [&](double oursG, double heldG) {
    if (offload) return std::string();
    if (!holds) return std::string("; loopback held to the MTU: unavailable");
    char text[160];
    std::snprintf(text, sizeof text,
                  "; loopback held to MTU %u without offloads %.2f Gbit/s, ratio %.3f", mtu, heldG,
                  heldG > 0 ? oursG / heldG : 0.0);
    return std::string(text);
  };
  std::printf(
      "netstack_tun_bench: %s, %zu MiB, MTU %u: stack over TUN %.2f Gbit/s, kernel loopback "
      "%.2f Gbit/s, ratio %.3f%s\n",
      mode, mb, mtu, ours, loop, loop > 0 ? ours / loop : 0.0, beside(ours, held).c_str());
  std::printf(
      "netstack_tun_bench: %s, stack to kernel, %zu MiB: stack over TUN %.2f Gbit/s, kernel "
      "loopback %.2f Gbit/s, ratio %.3f%s\n",
      mode, mb / 2, oursDown, loopDown, loopDown > 0 ? oursDown / loopDown : 0.0,
      beside(oursDown, heldDown).c_str());
  return ours > 0 && loop > 0 && oursDown > 0 && loopDown > 0 &&
         (!holds || (held > 0 && heldDown > 0));
}

// Both directions over one peer: warm-up, then `total` bytes up and half
// of it down; false when a flow failed.
bool bulkBothWays(NetNamespace& ns, size_t total, double& up, double& down) {
  ns.enter([&] {
    flow("198.51.100.9", 9, 16 << 20);  // warm-up
    up = flow("198.51.100.9", 9, total);
    down = download("198.51.100.19", 19, total / 2);
  });
  return up > 0 && down > 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A connection the stack accepted by SYN cookie, as during a flood (the
// peer answers every SYN with one), against a normal connection, each in a
// fresh namespace of its own, both with the adapter's offload. The flows
// run after the handshake, as they would once the flood is over. The two
// take turns, five times each, and the medians are compared: a run of
// 512 MiB from the stack lasts a tenth of a second, and three of them
// spread by a tenth.
bool runCookie(size_t mb, uint32_t mtu) {
  constexpr int kRuns = 5;
  const size_t total = mb << 20;
  std::vector<double> up[2], down[2];
  for (int round = 0; round < 2 * kRuns; ++round) {
    const int cookie = round % 2;
    NetNamespace ns("bench");
    StackPeer::Options opt;
    opt.mtu = mtu;
    opt.offload = true;
    opt.checkBulk = false;
    if (cookie) opt.cookiesFrom = 0;
    StackPeer peer(ns, opt);
    double u = 0, d = 0;
    if (!peer.ok() || !bulkBothWays(ns, total, u, d)) return false;
    const uint64_t accepted = peer.stack().tcpCounters().synCookiesAccepted.load();
    if (cookie && accepted < 3) {
      std::fprintf(stderr, "netstack_tun_bench: the cookie peer accepted %llu by cookie\n",
                   static_cast<unsigned long long>(accepted));
      return false;
    }
    up[cookie].push_back(u);
    down[cookie].push_back(d);
  }
  const double u0 = median(up[0]), u1 = median(up[1]), d0 = median(down[0]),
               d1 = median(down[1]);
  std::printf(
      "netstack_tun_bench: cookie connection, kernel to stack, %zu MiB: accepted by SYN cookie "
      "%.2f Gbit/s, normal %.2f Gbit/s, ratio %.3f (medians of %d)\n",
      mb, u1, u0, u1 / u0, kRuns);
  std::printf(
      "netstack_tun_bench: cookie connection, stack to kernel, %zu MiB: accepted by SYN cookie "
      "%.2f Gbit/s, normal %.2f Gbit/s, ratio %.3f (medians of %d)\n",
      mb / 2, d1, d0, d1 / d0, kRuns);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const uint32_t mtu = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1500;
  if (!haveNetAdmin()) {
    std::printf("netstack_tun_bench: skipped (needs root and /dev/net/tun)\n");
    return 0;
  }
  // The adapter's offload first (the kernel hands over 64 KiB segments),
  // then one MTU-sized packet per read, merged by receive offload.
  const bool a = runMode("offload", true, mb, mtu);
  const bool b = runMode("per-packet", false, mb, mtu);
  const bool c = runCookie(mb, mtu);
  return a && b && c ? 0 : 1;
}
