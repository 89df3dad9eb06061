// The adapter layer: name mapping, the in-memory pair, and the Linux TUN
// device with offload (root only, in a namespace of its own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"

namespace tolvan::tun {
namespace {

using namespace std::chrono_literals;
using netstack::Address;

TEST(InterfaceName, LinuxRulesForAdapterNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tolvan VPN", "Tolvan-VPN"},
      {"a/b:c\td", "a-b-c-d"},
      {"A very long adapter name", "A-very-long-ada"},  // 15 characters at most
      {"", "tun"},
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

}  // namespace
}  // namespace tolvan::tun
