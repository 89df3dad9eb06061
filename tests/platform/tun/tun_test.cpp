// The adapter layer: name mapping, the in-memory pair, and the Linux TUN
// device with offload (root only, in a namespace of its own).

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/tun/tun.h"
#include "platform/tun/vnet_header.h"
#include "testbed/netns/netns.h"

namespace tolvan::tun {
namespace {

using namespace std::chrono_literals;
using netstack::Address;
using Bytes = std::vector<uint8_t>;

// A UDP packet to `port` whose IP header claims `delta` bytes more than it
// holds (0: the truth).
Bytes udpPacket(bool v6, uint16_t port, int delta, size_t payload = 16) {
  namespace h = netstack::header;
  const size_t ipl = v6 ? 40 : 20;
  const Address src = v6 ? *Address::parse("fd78::1") : Address::v4(10, 78, 0, 1);
  const Address dst = v6 ? *Address::parse("fd78::2") : Address::v4(10, 78, 0, 2);
  Bytes p(ipl + 8 + payload, 0x5a);
  h::writeUdp({p.data() + ipl, 8 + payload}, 9000, port, src, dst);
  if (v6) {
    h::Ipv6Header ip;
    ip.payloadLength = static_cast<uint16_t>(8 + payload + delta);
    ip.nextHeader = h::kProtoUdp;
    ip.hopLimit = 64;
    ip.src = src;
    ip.dst = dst;
    h::writeIpv6(p.data(), ip);
  } else {
    h::Ipv4Header ip;
    ip.totalLength = static_cast<uint16_t>(p.size() + delta);
    ip.ttl = 64;
    ip.protocol = h::kProtoUdp;
    ip.src = src;
    ip.dst = dst;
    h::writeIpv4(p.data(), ip);
  }
  return p;
}

// What the offload header allows: lengths are filled in only for packets
// the kernel segmented; any other packet must say its own length.
TEST(VnetHeader, OnlySegmentedPacketsGetTheirLengthsFilledIn) {
  namespace h = netstack::header;
  struct Case {
    const char* what;
    bool v6;
    uint8_t gso;
    int delta;  // what the header claims beyond the packet
    bool accepted;
  };
  const Case cases[] = {
      {"whole v4", false, kVnetGsoNone, 0, true},
      {"v4 claiming more", false, kVnetGsoNone, 40, false},
      {"v4 claiming less", false, kVnetGsoNone, -8, false},
      {"whole v6", true, kVnetGsoNone, 0, true},
      {"v6 claiming more", true, kVnetGsoNone, 40, false},
      {"v6 claiming less", true, kVnetGsoNone, -8, false},
      {"segmented v4 TCP", false, kVnetGsoTcpV4, -1000, true},
      {"segmented v4 TCP, ECN", false, kVnetGsoTcpV4 | kVnetGsoEcn, 0, true},
      {"segmented v6 TCP", true, kVnetGsoTcpV6, -1000, true},
      {"v6 marked as v4 TCP", true, kVnetGsoTcpV4, 0, false},
      {"v4 marked as v6 TCP", false, kVnetGsoTcpV6, 0, false},
      {"UDP marked as segmented TCP", false, kVnetGsoTcpV4, 0, false},
      {"unknown gso type", false, 5, 0, false},
  };
  for (const auto& c : cases) {
    const bool tcp = c.gso != kVnetGsoNone && c.what[0] == 's';
    Bytes p = udpPacket(c.v6, 7000, c.delta, 3000);
    if (tcp) p[c.v6 ? 6 : 9] = h::kProtoTcp;
    if (!c.v6) {  // a valid header checksum for what it claims
      h::store16(&p[10], 0);
      h::store16(&p[10], h::checksum({p.data(), 20}));
    }
    const VnetHeader vh{0, c.gso, 0, 0, 0, 0};
    bool verified = true;
    EXPECT_EQ(acceptOffloaded(vh, p, true, verified), c.accepted) << c.what;
    if (!c.accepted) continue;
    EXPECT_FALSE(verified) << c.what;
    if (c.v6) {
      EXPECT_EQ(h::load16(&p[4]) + 40u, p.size()) << c.what;
    } else {
      auto ip = h::parseIpv4(p);
      ASSERT_TRUE(ip) << c.what;
      EXPECT_EQ(ip->totalLength, p.size()) << c.what;
      EXPECT_TRUE(h::ipv4ChecksumValid(p, 20)) << c.what;
    }
  }
  // A checksum left to us is filled in past the IP header, never within it.
  for (bool v6 : {false, true}) {
    const size_t ipl = v6 ? 40 : 20;
    for (uint16_t start : {uint16_t(0), uint16_t(ipl - 2), uint16_t(ipl)}) {
      const Address src = v6 ? *Address::parse("fd78::1") : Address::v4(10, 78, 0, 1);
      const Address dst = v6 ? *Address::parse("fd78::2") : Address::v4(10, 78, 0, 2);
      Bytes p = udpPacket(v6, 7000, 0);
      // As the kernel leaves it: the pseudo-header's sum in the field.
      const auto udpLength = static_cast<uint32_t>(p.size() - ipl);
      h::store16(&p[ipl + 6], h::checksumFold(h::pseudoHeaderSum(src, dst, 17, udpLength)));
      const Bytes before = p;
      const VnetHeader vh{kVnetNeedsChecksum, kVnetGsoNone, 0, 0, start, 6};
      bool verified = false;
      EXPECT_EQ(acceptOffloaded(vh, p, true, verified), start == ipl) << v6 << " " << start;
      EXPECT_TRUE(std::equal(p.begin(), p.begin() + static_cast<long>(ipl), before.begin()));
      if (start == ipl) {
        EXPECT_TRUE(verified);
        EXPECT_TRUE(h::udpChecksumValid(std::span(p).subspan(ipl), src, dst)) << v6;
      }
    }
  }
}

TEST(InterfaceName, LinuxRulesForAdapterNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tolvan VPN", "Tolvan-VPN"},
      {"a/b:c\td", "a-b-c-d"},
      {"A very long adapter name", "A-very-long-ada"},  // 15 characters at most
      {"", "tun"},
      // A '%' would ask the kernel to number the device itself.
      {"vpn%d", "vpn-d"},
      // Bytes outside ASCII (here UTF-8 "é") and control bytes, one '-' each.
      {"Caf\xc3\xa9\n\x7f", "Caf----"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(interfaceName(in), want) << in;
}

TEST(MemoryAdapterPair, BatchesCarryWhatTheOtherSideSentInOrder) {
  MemoryAdapterPair pair;
  auto session = pair.adapter().startSession();
  PacketBatch batch;
  for (int round = 0; round < 2; ++round) {  // the batch is reused
    std::vector<std::vector<uint8_t>> sent = {{0x45, 1}, {0x60, 2, 3}, {0x45, 4, 5, 6}};
    ASSERT_TRUE(pair.computer().sendPackets(sent).ok());
    ASSERT_TRUE(session->waitReadable(1s));
    batch.clear();
    EXPECT_EQ(session->receiveBatch(batch, 2), 2u);
    EXPECT_EQ(session->receiveBatch(batch, 8), 1u);
    ASSERT_EQ(batch.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::ranges::equal(batch.packet(i), sent[i])) << i;
      EXPECT_FALSE(batch.checksumVerified(i));
    }
  }
  std::vector<std::vector<uint8_t>> back = {{0x45, 9}};
  ASSERT_TRUE(session->sendPackets(back).ok());
  std::vector<std::vector<uint8_t>> got;
  EXPECT_EQ(pair.computer().receivePackets(got, 4), 1u);
  EXPECT_EQ(got, back);
}

// A new adapter is up, with or without offload, so that the routes of a
// tunnel can point at it before anyone sets it up by hand.
TEST(LinuxAdapter, IsUpOnceCreatedAndTakesRoutes) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunup");
  ASSERT_TRUE(ns.ok());
  for (const bool offload : {false, true}) {
    std::unique_ptr<LinuxAdapter> adapter;
    ns.enter([&] { adapter = LinuxAdapter::create("tvtun3", {.offload = offload}); });
    ASSERT_TRUE(adapter) << offload;
    EXPECT_EQ(ns.run({"ip", "route", "add", "10.77.0.0/16", "dev", adapter->name()}), 0) << offload;
    adapter->close();
  }
}

// The kernel leaves the UDP checksum to an adapter with offload: the plain
// receive completes it, the batch receive says it need not be checked.
TEST(LinuxAdapter, OffloadedChecksumsAreCompletedOrVouchedFor) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tun");
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<LinuxAdapter> adapter;
  ns.enter([&] { adapter = LinuxAdapter::create("tvtun1", {.offload = true}); });
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(adapter->offload());
  EXPECT_GT(adapter->index(), 0u);
  ASSERT_EQ(ns.run({"ip", "link", "set", adapter->name(), "up"}), 0);
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.78.0.1/24", "dev", adapter->name()}), 0);
  auto session = adapter->startSession();
  auto sendDatagram = [&](uint16_t port) {
    ns.enter([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, "10.78.0.2", &a.sin_addr);
      const char msg[] = "offloaded checksum";
      ::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(fd);
    });
  };
  // The first packets after "up" may be the kernel's own (IPv6 router
  // solicitations and the like): look for ours.
  auto findUdp = [](std::span<const uint8_t> p, uint16_t port) {
    return p.size() > 28 && (p[0] >> 4) == 4 && p[9] == 17 && (p[22] << 8 | p[23]) == port;
  };
  sendDatagram(7001);
  bool sawPlain = false;
  for (auto until = std::chrono::steady_clock::now() + 2s;
       !sawPlain && std::chrono::steady_clock::now() < until;) {
    if (!session->waitReadable(100ms)) continue;
    std::vector<std::vector<uint8_t>> got;
    session->receivePackets(got, 16);
    for (const auto& p : got)
      if (findUdp(p, 7001)) {
        sawPlain = true;
        EXPECT_TRUE(netstack::header::udpChecksumValid(
            std::span(p).subspan(20), Address::v4(10, 78, 0, 1), Address::v4(10, 78, 0, 2)));
      }
  }
  EXPECT_TRUE(sawPlain);
  sendDatagram(7002);
  bool sawBatch = false;
  PacketBatch batch;
  for (auto until = std::chrono::steady_clock::now() + 2s;
       !sawBatch && std::chrono::steady_clock::now() < until;) {
    if (!session->waitReadable(100ms)) continue;
    batch.clear();
    session->receiveBatch(batch, 16);
    for (size_t i = 0; i < batch.size(); ++i)
      if (findUdp(batch.packet(i), 7002)) {
        sawBatch = true;
        EXPECT_TRUE(batch.checksumVerified(i));
      }
  }
  EXPECT_TRUE(sawBatch);
  session->end();
  EXPECT_FALSE(session->waitReadable(10ms));
}

// Packets the kernel hands over whole keep their headers: one that lies
// about its length is refused on both receive paths, not repaired.
TEST(LinuxAdapter, OffloadRefusesUnsegmentedPacketsWhoseHeadersLieAboutTheirLength) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunlen");
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<LinuxAdapter> adapter;
  ns.enter([&] { adapter = LinuxAdapter::create("tvtun2", {.offload = true}); });
  ASSERT_TRUE(adapter);
  ASSERT_EQ(ns.run({"ip", "link", "set", adapter->name(), "up"}), 0);
  auto session = adapter->startSession();
  // A packet socket on the device puts our bytes on it as they are.
  auto transmit = [&](const std::vector<Bytes>& packets) {
    ns.enter([&] {
      const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
      ASSERT_GE(fd, 0);
      sockaddr_ll to{};
      to.sll_family = AF_PACKET;
      to.sll_ifindex = static_cast<int>(adapter->index());
      for (const Bytes& p : packets) {
        to.sll_protocol = htons((p[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
        EXPECT_EQ(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(p.size()));
      }
      ::close(fd);
    });
  };
  auto port = [](std::span<const uint8_t> p) -> int {
    const size_t ipl = (p[0] >> 4) == 6 ? 40 : 20;
    return p.size() >= ipl + 8 ? netstack::header::load16(&p[ipl + 2]) : -1;
  };
  for (bool batched : {false, true}) {
    // The lies first: once the truthful packet sent last is read, any lie
    // accepted would have been read before it.
    transmit({udpPacket(false, 7101, 40), udpPacket(false, 7102, -8), udpPacket(true, 7103, 40),
              udpPacket(true, 7104, -8), udpPacket(false, 7105, 0), udpPacket(true, 7106, 0)});
    std::vector<int> seen;
    for (auto until = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < until &&
         std::find(seen.begin(), seen.end(), 7106) == seen.end();) {
      if (!session->waitReadable(100ms)) continue;
      if (batched) {
        PacketBatch batch;
        session->receiveBatch(batch, 16);
        for (size_t i = 0; i < batch.size(); ++i) seen.push_back(port(batch.packet(i)));
      } else {
        std::vector<Bytes> got;
        session->receivePackets(got, 16);
        for (const auto& p : got) seen.push_back(port(p));
      }
    }
    std::erase_if(seen, [](int p) { return p < 7100 || p > 7199; });  // the kernel's own
    EXPECT_EQ(seen, (std::vector<int>{7105, 7106})) << (batched ? "batch" : "plain");
  }
  session->end();
}

}  // namespace
}  // namespace tolvan::tun
