// The adapter layer: name mapping, the in-memory pair, and the Linux TUN
// device with offload (root only, in a namespace of its own).

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/netstack/header/bytes.h"
#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/tun/flow_queues.h"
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

// A TCP packet of `payload` pattern bytes (byte i is i * 7) from
// 10.81.0.2:4000 to `dst`:5000 (IPv6: fd81::2 to fd83::2), with the
// timestamp option and a complete checksum, as the stack sends one.
Bytes tcpPacket(bool v6, size_t payload, uint32_t seq = 1000,
                Address dst = Address::v4(10, 83, 0, 2), Address src = Address::v4(10, 81, 0, 2)) {
  namespace h = netstack::header;
  const size_t ipl = v6 ? 40 : 20;
  if (v6) src = *Address::parse("fd81::2");
  if (v6) dst = *Address::parse("fd83::2");
  h::TcpHeader t;
  t.srcPort = 4000;
  t.dstPort = 5000;
  t.seq = seq;
  t.ack = 1;
  t.flags = h::kTcpAck | h::kTcpPsh;
  t.window = 1000;
  t.options.hasTimestamp = true;
  t.options.tsVal = 7;
  const size_t tl = h::kTcpMinHeader + h::tcpOptionsLength(t.options);
  Bytes p(ipl + tl + payload);
  h::writeTcp(p.data() + ipl, t);
  for (size_t i = 0; i < payload; ++i) p[ipl + tl + i] = static_cast<uint8_t>(i * 7);
  h::finishTcpChecksum({p.data() + ipl, tl + payload}, src, dst);
  if (v6) {
    h::Ipv6Header ip;
    ip.payloadLength = static_cast<uint16_t>(tl + payload);
    ip.nextHeader = h::kProtoTcp;
    ip.hopLimit = 64;
    ip.src = src;
    ip.dst = dst;
    h::writeIpv6(p.data(), ip);
  } else {
    h::Ipv4Header ip;
    ip.totalLength = static_cast<uint16_t>(p.size());
    ip.ttl = 64;
    ip.protocol = h::kProtoTcp;
    ip.dontFragment = true;
    ip.src = src;
    ip.dst = dst;
    h::writeIpv4(p.data(), ip);
  }
  return p;
}

// Writes the IPv4 header in front of the `protocol` segment that follows
// the first 20 bytes of `p`.
void writeIpv4Before(Bytes& p, Address src, Address dst, uint8_t protocol) {
  namespace h = netstack::header;
  h::Ipv4Header ip;
  ip.totalLength = static_cast<uint16_t>(p.size());
  ip.ttl = 64;
  ip.protocol = protocol;
  ip.src = src;
  ip.dst = dst;
  h::writeIpv4(p.data(), ip);
}

// An IPv4 UDP packet from src:sport to dst:dport, checksummed.
Bytes udpBetween(Address src, uint16_t sport, Address dst, uint16_t dport, size_t payload = 8) {
  namespace h = netstack::header;
  Bytes p(20 + 8 + payload, 0x33);
  h::writeUdp({p.data() + 20, 8 + payload}, sport, dport, src, dst);
  writeIpv4Before(p, src, dst, h::kProtoUdp);
  return p;
}

// What has the kernel cut a large TCP packet: its TCP type, the headers'
// length, the segment size, and the pseudo-header sum over the whole length
// in place of the checksum; nothing for a packet it does not apply to.
TEST(VnetHeader, SegmentationHeadersAskTheKernelToCutTcpAtTheSegmentSize) {
  namespace h = netstack::header;
  struct Case {
    const char* what;
    bool v6;
    size_t payload;
    uint16_t segment;
    bool cut;
  };
  const Case cases[] = {
      {"v4, three segments", false, 3000, 1000, true},
      {"v6, a short last segment", true, 2500, 1000, true},
      {"v4, 64 KiB", false, 65535 - 20 - 32, 1448, true},
      {"v4, one segment", false, 1000, 1000, false},
      {"v6, less than one segment", true, 600, 1000, false},
      {"no segment size", false, 3000, 0, false},
  };
  for (const auto& c : cases) {
    const Bytes p = tcpPacket(c.v6, c.payload);
    VnetHeader vh{};
    uint16_t sum = 0;
    ASSERT_EQ(segmentationHeader(p, c.segment, vh, sum), c.cut) << c.what;
    // The same packet sent whole, its checksum left to the cut as the
    // stack leaves it, gets the checksum it would have had.
    const size_t ipl = c.v6 ? 40 : 20;
    Bytes unfilled = p;
    h::store16(&unfilled[ipl + 16], 0x1234);
    size_t at = 0;
    uint16_t whole = 0;
    ASSERT_EQ(wholeTcpChecksum(unfilled, c.segment, at, whole), c.cut) << c.what;
    if (!c.cut) continue;
    EXPECT_EQ(at, ipl + 16) << c.what;
    EXPECT_EQ(whole, h::load16(&p[ipl + 16])) << c.what;
    EXPECT_EQ(vh.flags, kVnetNeedsChecksum) << c.what;
    EXPECT_EQ(vh.gsoType, c.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4) << c.what;
    EXPECT_EQ(vh.headerLength, ipl + 32) << c.what;
    EXPECT_EQ(vh.gsoSize, c.segment) << c.what;
    EXPECT_EQ(vh.checksumStart, ipl) << c.what;
    EXPECT_EQ(vh.checksumOffset, 16) << c.what;
    const Address src = c.v6 ? *Address::parse("fd81::2") : Address::v4(10, 81, 0, 2);
    const Address dst = c.v6 ? *Address::parse("fd83::2") : Address::v4(10, 83, 0, 2);
    EXPECT_EQ(sum, h::checksumFold(h::pseudoHeaderSum(src, dst, h::kProtoTcp,
                                                      static_cast<uint32_t>(p.size() - ipl))))
        << c.what;
  }
  Bytes udp = udpPacket(false, 7000, 0, 3000);
  VnetHeader vh{};
  uint16_t sum = 0;
  EXPECT_FALSE(segmentationHeader(udp, 1000, vh, sum)) << "UDP";
  Bytes lying = tcpPacket(false, 3000);
  netstack::header::store16(&lying[2], static_cast<uint16_t>(lying.size() - 100));
  EXPECT_FALSE(segmentationHeader(lying, 1000, vh, sum)) << "an IP length that lies";
  size_t at = 0;
  EXPECT_FALSE(wholeTcpChecksum(udp, 1000, at, sum)) << "UDP";
  EXPECT_FALSE(wholeTcpChecksum(lying, 1000, at, sum)) << "an IP length that lies";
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

// The read-wait event polls readable exactly while packets wait, as a
// device's descriptor does: a reader may block on it with no time-out.
bool pollsReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(MemoryAdapterPair, BatchesCarryWhatTheOtherSideSentInOrder) {
  MemoryAdapterPair pair;
  auto session = pair.adapter().startSession();
  ASSERT_GE(session->readWaitEvent(), 0);
  EXPECT_FALSE(pollsReadable(session->readWaitEvent()));
  PacketBatch batch;
  for (int round = 0; round < 2; ++round) {  // the batch is reused
    std::vector<std::vector<uint8_t>> sent = {{0x45, 1}, {0x60, 2, 3}, {0x45, 4, 5, 6}};
    ASSERT_TRUE(pair.computer().sendPackets(sent).ok());
    EXPECT_TRUE(pollsReadable(session->readWaitEvent()));
    ASSERT_TRUE(session->waitReadable(1s));
    batch.clear();
    EXPECT_EQ(session->receiveBatch(batch, 2), 2u);
    EXPECT_TRUE(pollsReadable(session->readWaitEvent())) << "one packet still waits";
    EXPECT_EQ(session->receiveBatch(batch, 8), 1u);
    EXPECT_FALSE(pollsReadable(session->readWaitEvent()));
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

// The hash that files a flow's packets and its replies in one cell.
TEST(FlowQueues, AFlowAndItsRepliesShareAHashThatPortsAndProtocolTell) {
  const Address a = Address::v4(10, 1, 0, 1), b = Address::v4(10, 1, 0, 2);
  const uint32_t flow = flowHash(udpBetween(a, 4000, b, 53));
  EXPECT_NE(flow, 0u);
  EXPECT_EQ(flowHash(udpBetween(b, 53, a, 4000)), flow) << "the reply";
  EXPECT_NE(flowHash(udpBetween(a, 4001, b, 53)), flow) << "another source port";
  EXPECT_NE(flowHash(udpBetween(a, 53, b, 4000)), flow) << "the ports swapped alone";
  Bytes tcp = udpBetween(a, 4000, b, 53);
  tcp[9] = 6;
  EXPECT_NE(flowHash(tcp), flow) << "TCP between the same ends";
  const Bytes v6 = tcpPacket(true, 10);
  Bytes v6Reply = v6;
  std::swap_ranges(v6Reply.begin() + 8, v6Reply.begin() + 24, v6Reply.begin() + 24);
  std::swap_ranges(v6Reply.begin() + 40, v6Reply.begin() + 42, v6Reply.begin() + 42);
  EXPECT_EQ(flowHash(v6Reply), flowHash(v6)) << "IPv6";
  // Later fragments carry no ports: a flow's fragments share the addresses' cell.
  Bytes fragment = udpBetween(a, 4000, b, 53);
  fragment[7] = 0x10;
  Bytes otherFragment = udpBetween(a, 5000, b, 80);
  otherFragment[7] = 0x20;
  EXPECT_EQ(flowHash(fragment), flowHash(otherFragment));
  for (const Bytes& junk : {Bytes{}, Bytes{0x45, 0}, Bytes(19, 0x45), Bytes(40, 0x20)})
    EXPECT_EQ(flowHash(junk), 0u) << junk.size();
}

// Reads the packets of every queue's session, each handed to `take` with
// its queue, until `done` holds or 30 s have passed; `between` runs after
// each pass over the queues.
void readQueues(
    const std::vector<std::unique_ptr<Session>>& sessions, const std::function<bool()>& done,
    const std::function<void(size_t, const Bytes&)>& take,
    const std::function<void()>& between = [] {}) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !done() && std::chrono::steady_clock::now() < until;) {
    bool any = false;
    for (size_t q = 0; q < sessions.size(); ++q) {
      std::vector<Bytes> packets;
      sessions[q]->receivePackets(packets, 64);
      for (const Bytes& p : packets) {
        any = true;
        take(q, p);
      }
    }
    between();
    if (!any) sessions[0]->waitReadable(5ms);
  }
}

// What opens a TCP connection: a SYN alone, on IPv4 or IPv6, never its
// answer, an ACK, another protocol or a later fragment.
TEST(FlowQueues, OnlyASynWithoutAnAckOpensATcpConnection) {
  auto flagged = [](bool v6, uint8_t flags) {
    Bytes p = tcpPacket(v6, 0);
    p[(v6 ? 40 : 20) + 13] = flags;
    return p;
  };
  namespace h = netstack::header;
  const Bytes syn = flagged(false, h::kTcpSyn);
  Bytes fragment = syn;
  fragment[7] = 0x10;
  Bytes udp = udpBetween(Address::v4(10, 1, 0, 1), 4000, Address::v4(10, 1, 0, 2), 53);
  udp[20 + 13] = h::kTcpSyn;
  const struct {
    const char* what;
    Bytes packet;
    bool opens;
  } cases[] = {
      {"IPv4 SYN", syn, true},
      {"IPv6 SYN", flagged(true, h::kTcpSyn), true},
      {"SYN-ACK", flagged(false, h::kTcpSyn | h::kTcpAck), false},
      {"ACK", flagged(false, h::kTcpAck), false},
      {"later fragment", fragment, false},
      {"UDP", udp, false},
      {"cut short", Bytes(syn.begin(), syn.begin() + 30), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(opensTcp(c.packet), c.opens) << c.what;
}

// Connections the kernel opens together are dealt over the queues in turn,
// whatever its hash says: each queue's reader gets as many, and each flow's
// bytes come in on the queue its SYN-ACK left through.
TEST(LinuxAdapter, ConnectionsOpenedTogetherAreDealtEvenlyOverTheQueues) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  namespace h = netstack::header;
  testbed::NetNamespace ns("tundeal");
  ASSERT_TRUE(ns.ok());
  constexpr size_t kQueues = 4, kFlows = 16;
  constexpr uint16_t kPeerPort = 7000;
  const Address local = Address::v4(10, 79, 0, 1), peer = Address::v4(10, 79, 0, 2);
  std::unique_ptr<LinuxAdapter> adapter;
  ns.enter([&] { adapter = LinuxAdapter::create("tvtundeal", {.queues = kQueues}); });
  ASSERT_TRUE(adapter);
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.79.0.1/24", "dev", adapter->name()}), 0);
  std::vector<std::unique_ptr<Session>> sessions;
  for (size_t q = 0; q < kQueues; ++q) sessions.push_back(adapter->startQueueSession(q));

  std::vector<int> sockets;
  ns.enter([&] {
    for (size_t i = 0; i < kFlows; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPeerPort);
      inet_pton(AF_INET, "10.79.0.2", &to.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      sockets.push_back(fd);
    }
  });
  // The peer's side: a SYN-ACK for every SYN, all through the first
  // queue's session, and a note of the queues each flow's bytes came on.
  std::map<uint16_t, std::set<size_t>> later;
  std::set<int> wrote;
  auto answer = [&](const h::TcpHeader& t) {
    h::TcpHeader a;
    a.srcPort = kPeerPort;
    a.dstPort = t.srcPort;
    a.seq = 5000;
    a.ack = t.seq + 1;
    a.flags = h::kTcpSyn | h::kTcpAck;
    a.window = 65535;
    Bytes p(20 + h::kTcpMinHeader);
    h::writeTcp(p.data() + 20, a);
    h::finishTcpChecksum({p.data() + 20, h::kTcpMinHeader}, peer, local);
    writeIpv4Before(p, peer, local, h::kProtoTcp);
    ASSERT_TRUE(sessions[0]->sendPackets(std::vector<Bytes>{p}).ok());
  };
  readQueues(
      sessions, [&] { return later.size() >= kFlows; },
      [&](size_t q, const Bytes& p) {
        if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != h::kProtoTcp) return;
        const auto t = h::parseTcp(std::span(p).subspan(20));
        if (!t || t->dstPort != kPeerPort) return;
        if (t->has(h::kTcpSyn)) {
          answer(*t);
          return;
        }
        // The handshake's last ACK may still take the kernel's queue: the
        // kernel sends it while taking the SYN-ACK, before it notes the
        // queue that came on.
        if (p.size() == 20 + t->headerLength) return;
        later[t->srcPort].insert(q);
      },
      // Once connected, each socket sends a byte, so that its data shows too.
      [&] {
        for (int fd : sockets)
          if (!wrote.contains(fd) && ::send(fd, "d", 1, MSG_NOSIGNAL) == 1) wrote.insert(fd);
      });
  ASSERT_EQ(later.size(), kFlows) << "not every connection sent its byte";
  std::map<size_t, size_t> perQueue;
  for (const auto& [port, queues] : later) {
    EXPECT_EQ(queues.size(), 1u) << "flow " << port << " came in on several queues";
    ++perQueue[*queues.begin()];
  }
  for (size_t q = 0; q < kQueues; ++q)
    EXPECT_EQ(perQueue[q], kFlows / kQueues) << "flows on queue " << q;
  for (int fd : sockets) ::close(fd);
  for (auto& session : sessions) session->end();
  adapter->close();
}

// A multi-queue device: the kernel hands each flow to one queue and spreads
// the flows over several; replies written through the first queue's
// session leave through their flow's queue, so the kernel, which follows a
// flow to the queue it was last written on, keeps it where it was.
TEST(LinuxAdapter, AMultiQueueDeviceKeepsEachFlowOnItsQueueAlsoAfterReplies) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunmq");
  ASSERT_TRUE(ns.ok());
  constexpr size_t kQueues = 4;
  constexpr uint16_t kFlows = 24, kFirstPort = 21000, kPeerPort = 7000;
  const Address local = Address::v4(10, 79, 0, 1), peer = Address::v4(10, 79, 0, 2);
  std::unique_ptr<LinuxAdapter> adapter;
  ns.enter([&] { adapter = LinuxAdapter::create("tvtunmq", {.queues = kQueues}); });
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->queues(), kQueues);
  EXPECT_EQ(adapter->startQueueSession(kQueues), nullptr);
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.79.0.1/24", "dev", adapter->name()}), 0);
  std::vector<std::unique_ptr<Session>> sessions;
  for (size_t q = 0; q < kQueues; ++q) sessions.push_back(adapter->startQueueSession(q));

  std::vector<int> sockets(kFlows, -1);
  ns.enter([&] {
    for (uint16_t i = 0; i < kFlows; ++i) {
      sockets[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kFirstPort + i);
      inet_pton(AF_INET, "10.79.0.1", &a.sin_addr);
      ASSERT_EQ(::bind(sockets[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      timeval tv{10, 0};
      ::setsockopt(sockets[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  });
  // Sends `rounds` datagrams on every flow and reads them off the queues:
  // the queues each flow's datagrams came in on.
  auto round = [&](int rounds) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    inet_pton(AF_INET, "10.79.0.2", &to.sin_addr);
    for (int r = 0; r < rounds; ++r)
      for (int fd : sockets) ::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::map<uint16_t, std::set<size_t>> seen;
    size_t got = 0;
    readQueues(
        sessions, [&] { return got >= size_t(rounds) * kFlows; },
        [&](size_t q, const Bytes& p) {
          if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return;  // the kernel's own
          const uint16_t sport = uint16_t(p[20] << 8 | p[21]);
          if (sport < kFirstPort || sport >= kFirstPort + kFlows) return;
          seen[sport].insert(q);
          ++got;
        });
    EXPECT_EQ(got, size_t(rounds) * kFlows);
    return seen;
  };
  const auto before = round(10);
  std::set<size_t> used;
  for (const auto& [port, queues] : before) {
    EXPECT_EQ(queues.size(), 1u) << "flow " << port << " came in on several queues";
    used.insert(queues.begin(), queues.end());
  }
  EXPECT_GE(used.size(), 2u) << "the flows were not spread over the queues";

  // Replies to every flow, all through the first queue's session; each is received.
  std::vector<Bytes> replies;
  for (uint16_t i = 0; i < kFlows; ++i)
    replies.push_back(udpBetween(peer, kPeerPort, local, kFirstPort + i));
  ASSERT_TRUE(sessions[0]->sendPackets(replies).ok());
  for (uint16_t i = 0; i < kFlows; ++i) {
    char byte[64];
    EXPECT_EQ(::recv(sockets[i], byte, sizeof byte, 0), 8) << "reply to flow " << i;
  }
  const auto after = round(10);
  for (const auto& [port, queues] : after)
    EXPECT_EQ(queues, before.at(port)) << "flow " << port << " moved after its replies";
  for (int fd : sockets) ::close(fd);
  for (auto& session : sessions) session->end();
  adapter->close();
  EXPECT_NE(ns.run({"ip", "link", "show", "tvtunmq"}), 0) << "the device outlived its queues";
}

// A burst of small packets (as a flood of SYNs is) waits in the device's
// queue for a reader that is late, rather than being dropped at the kernel
// default of 500 packets together with the real ones behind it.
TEST(LinuxAdapter, ABurstWaitsInTheQueueForALateReader) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunqlen");
  ASSERT_TRUE(ns.ok());
  constexpr int kBurst = 3000;
  std::unique_ptr<LinuxAdapter> adapter;
  ns.enter([&] { adapter = LinuxAdapter::create("tvqlen"); });
  ASSERT_TRUE(adapter);
  std::string length;
  ASSERT_EQ(ns.run({"cat", "/sys/class/net/tvqlen/tx_queue_len"}, &length), 0);
  EXPECT_EQ(std::stoi(length), int(kDefaultQueueLength));
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.79.0.1/24", "dev", "tvqlen"}), 0);
  auto session = adapter->startSession();
  ASSERT_TRUE(session);
  int fd = -1;
  ns.enter([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7000);
  inet_pton(AF_INET, "10.79.0.2", &to.sin_addr);
  for (int i = 0; i < kBurst; ++i)
    ASSERT_EQ(::sendto(fd, "s", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  ::close(fd);
  int got = 0;
  for (;;) {
    std::vector<Bytes> packets;
    if (session->receivePackets(packets, 64) == 0) break;
    for (const Bytes& p : packets)
      if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17 && (p[22] << 8 | p[23]) == 7000) ++got;
  }
  EXPECT_EQ(got, kBurst);
  session->end();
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

// A large TCP packet written with its segment size leaves a forwarding
// kernel as its segments, each within the outgoing MTU, checksummed and in
// sequence, carrying the payload in order: into a second TUN device
// without offload (1280 bytes), so that the kernel cuts it itself. Its own
// checksum is left unfilled, as the tunnel's stack leaves it. Sent whole
// instead, by a device that cuts nothing, it gets its checksum on the way
// (a forwarding kernel checks none).
TEST(LinuxAdapter, ASegmentedTcpPacketLeavesAForwardingKernelAsItsSegments) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  namespace h = netstack::header;
  testbed::NetNamespace ns("tunseg");
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<LinuxAdapter> in, out;
  ns.enter([&] {
    in = LinuxAdapter::create("tvseg0", {.offload = true});
    out = LinuxAdapter::create("tvseg1");
  });
  ASSERT_TRUE(in && out);
  for (auto& cmd : std::vector<std::vector<std::string>>{
           {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
           {"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"},
           {"ip", "link", "set", in->name(), "mtu", "1500", "up"},
           {"ip", "link", "set", out->name(), "mtu", "1280", "up"},
           {"ip", "addr", "add", "10.81.0.1/24", "dev", in->name()},
           {"ip", "addr", "add", "fd81::1/64", "dev", in->name(), "nodad"},
           {"ip", "route", "add", "10.83.0.0/24", "dev", out->name()},
           {"ip", "-6", "route", "add", "fd83::/64", "dev", out->name()}})
    ASSERT_EQ(ns.run(cmd), 0);
  auto writer = in->startSession();
  auto reader = out->startSession();
  ASSERT_TRUE(writer->sendsSegmented());
  EXPECT_FALSE(reader->sendsSegmented());
  for (bool v6 : {false, true}) {
    const size_t ipl = v6 ? 40 : 20;
    const uint16_t segment = 1200 - 12;  // an MSS of 1200 less the timestamp option
    const size_t payload = 20 * segment + 100;
    const uint32_t seq = 5000;
    Bytes p = tcpPacket(v6, payload, seq);
    h::store16(&p[ipl + 16], 0);
    ASSERT_TRUE(writer->sendSegmented(p, segment).ok());
    const Address src = v6 ? *Address::parse("fd81::2") : Address::v4(10, 81, 0, 2);
    const Address dst = v6 ? *Address::parse("fd83::2") : Address::v4(10, 83, 0, 2);
    Bytes carried;
    size_t segments = 0;
    uint32_t next = seq;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         carried.size() < payload && std::chrono::steady_clock::now() < until;) {
      if (!reader->waitReadable(100ms)) continue;
      std::vector<Bytes> got;
      reader->receivePackets(got, 64);
      for (const Bytes& q : got) {
        if (q.size() < ipl + 20 || (q[0] >> 4) != (v6 ? 6 : 4) || q[v6 ? 6 : 9] != h::kProtoTcp)
          continue;  // the kernel's own
        EXPECT_LE(q.size(), 1280u);
        auto t = h::parseTcp(std::span(q).subspan(ipl));
        ASSERT_TRUE(t);
        EXPECT_TRUE(h::tcpChecksumValid(std::span(q).subspan(ipl), src, dst));
        EXPECT_EQ(t->seq, next);
        const size_t n = q.size() - ipl - t->headerLength;
        next += static_cast<uint32_t>(n);
        carried.insert(carried.end(), q.begin() + static_cast<long>(ipl + t->headerLength),
                       q.end());
        ++segments;
      }
    }
    EXPECT_EQ(segments, 21u) << v6;
    ASSERT_EQ(carried.size(), payload) << v6;
    EXPECT_TRUE(std::equal(carried.begin(), carried.end(), p.end() - static_cast<long>(payload)))
        << v6;
  }
  const Address from = Address::v4(10, 83, 0, 2), to = Address::v4(10, 81, 0, 2);
  Bytes whole = tcpPacket(false, 1300, 9000, to, from);
  h::store16(&whole[20 + 16], 0);
  ASSERT_TRUE(reader->sendSegmented(whole, 400).ok());
  bool arrived = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !arrived && std::chrono::steady_clock::now() < until;) {
    if (!writer->waitReadable(100ms)) continue;
    std::vector<Bytes> got;
    writer->receivePackets(got, 64);
    for (const Bytes& q : got) {
      if (q.size() != whole.size() || q[9] != h::kProtoTcp) continue;  // the kernel's own
      arrived = true;
      EXPECT_TRUE(h::tcpChecksumValid(std::span(q).subspan(20), from, to));
      EXPECT_TRUE(std::equal(q.begin() + 38, q.end(), whole.begin() + 38)) << "what follows it";
    }
  }
  EXPECT_TRUE(arrived) << "the whole packet never came through";
  writer->end();
  reader->end();
}

// An IPv4 UDP datagram from 10.79.0.2:4000 to 10.79.0.1:`port` carrying
// `number` as its first four bytes, checksummed.
Bytes numberedDatagram(uint32_t number, uint16_t port, size_t payload = 64) {
  namespace h = netstack::header;
  const Address src = Address::v4(10, 79, 0, 2), dst = Address::v4(10, 79, 0, 1);
  Bytes p(20 + 8 + payload, 0x44);
  h::store32(&p[28], number);
  h::writeUdp({p.data() + 20, 8 + payload}, 4000, port, src, dst);
  h::Ipv4Header ip;
  ip.totalLength = static_cast<uint16_t>(p.size());
  ip.ttl = 64;
  ip.protocol = h::kProtoUdp;
  ip.src = src;
  ip.dst = dst;
  h::writeIpv4(p.data(), ip);
  return p;
}

// The number a datagram of ours to `port` carries (-1 for any other packet,
// such as the kernel's own).
int64_t datagramNumber(std::span<const uint8_t> p, uint16_t port) {
  if (p.size() < 32 || (p[0] >> 4) != 4 || p[9] != 17 || netstack::header::load16(&p[22]) != port)
    return -1;
  return netstack::header::load32(&p[28]);
}

// An adapter on 10.79.0.1/24 in `ns`, reading and writing in batches or
// one packet per call.
std::unique_ptr<LinuxAdapter> numberedAdapter(const testbed::NetNamespace& ns, bool batchIo,
                                              size_t queues = 1) {
  std::unique_ptr<LinuxAdapter> adapter;
  ns.enter(
      [&] { adapter = LinuxAdapter::create("tvtun5", {.queues = queues, .batchIo = batchIo}); });
  if (!adapter || ns.run({"ip", "addr", "add", "10.79.0.1/24", "dev", adapter->name()}) != 0)
    return nullptr;
  return adapter;
}

// Many packets waiting, a few of them large, come out whole and in the
// order the kernel sent them, however few each call may take, on both
// receive paths, into a batch that already holds a packet; with nothing
// left a receive returns none and no error. Batched reads and one read per
// packet alike.
TEST(LinuxAdapter, ReceivesEveryWaitingPacketInOrderAcrossShortCalls) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunrd");
  ASSERT_TRUE(ns.ok());
  constexpr uint32_t kCount = 300;  // within the device's queue of 500
  for (const bool batchIo : {true, false}) {
    auto adapter = numberedAdapter(ns, batchIo);
    ASSERT_TRUE(adapter) << batchIo;
    ASSERT_EQ(ns.run({"ip", "link", "set", adapter->name(), "mtu", "9000"}), 0);
    auto session = adapter->startSession();
    // Some larger than most towards the end, each in one packet.
    auto size = [](uint32_t i) -> size_t { return i >= 250 && i % 7 == 0 ? 5000 : 64; };
    ns.enter([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7200);
      inet_pton(AF_INET, "10.79.0.2", &a.sin_addr);
      for (uint32_t i = 0; i < kCount; ++i) {
        std::vector<uint8_t> msg(size(i), static_cast<uint8_t>(i));
        netstack::header::store32(msg.data(), i);
        ASSERT_EQ(
            ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(msg.size()));
      }
      ::close(fd);
    });
    // Whole: the right size, and the large ones' last byte where it belongs.
    auto whole = [&](std::span<const uint8_t> p) {
      const int64_t i = datagramNumber(p, 7200);
      return i < 0 || (p.size() == 28 + size(static_cast<uint32_t>(i)) &&
                       p.back() == static_cast<uint8_t>(i));
    };
    const Bytes marker(100, 0xee);
    PacketBatch batch;
    batch.append(marker);
    std::vector<int64_t> seen;
    const size_t takes[] = {1, 5, 64, 7, 200};
    for (size_t call = 0; seen.size() < kCount; ++call) {
      ASSERT_TRUE(session->waitReadable(5s)) << batchIo << " after " << seen.size();
      const size_t max = takes[call % std::size(takes)];
      size_t n;
      if (call % 2) {
        std::vector<Bytes> got;
        n = session->receivePackets(got, max);
        ASSERT_EQ(got.size(), n);
        for (const auto& p : got) {
          EXPECT_TRUE(whole(p)) << batchIo;
          seen.push_back(datagramNumber(p, 7200));
        }
      } else {
        const size_t before = batch.size();
        n = session->receiveBatch(batch, max);
        ASSERT_EQ(batch.size(), before + n);
        for (size_t i = before; i < batch.size(); ++i) {
          EXPECT_TRUE(whole(batch.packet(i))) << batchIo;
          seen.push_back(datagramNumber(batch.packet(i), 7200));
        }
      }
      EXPECT_LE(n, max);
      EXPECT_TRUE(session->receiveError().ok()) << session->receiveError().message;
      std::erase(seen, -1);
    }
    std::vector<int64_t> want(kCount);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seen, want) << batchIo;
    ASSERT_GE(batch.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(batch.packet(0), marker)) << batchIo;
    batch.clear();
    EXPECT_EQ(session->receiveBatch(batch, 64), 0u);
    EXPECT_TRUE(session->receiveError().ok()) << session->receiveError().message;
    session->end();
    adapter->close();
  }
}

// A long run of packets sent at once reaches the computer's sockets whole
// and in order, past the size of one batch.
TEST(LinuxAdapter, SendsALongRunOfPacketsInOrder) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunwr");
  ASSERT_TRUE(ns.ok());
  constexpr uint32_t kCount = 150;
  for (const bool batchIo : {true, false}) {
    auto adapter = numberedAdapter(ns, batchIo);
    ASSERT_TRUE(adapter) << batchIo;
    auto session = adapter->startSession();
    int fd = -1;
    ns.enter([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7300);
      inet_pton(AF_INET, "10.79.0.1", &a.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    });
    ASSERT_GE(fd, 0);
    const timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<Bytes> packets;
    for (uint32_t i = 0; i < kCount; ++i) packets.push_back(numberedDatagram(i, 7300));
    ASSERT_TRUE(session->sendPackets(packets).ok()) << batchIo;
    std::vector<int64_t> seen;
    uint8_t buf[256];
    for (ssize_t r; seen.size() < kCount && (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      EXPECT_EQ(r, 64);
      seen.push_back(netstack::header::load32(buf));
    }
    ::close(fd);
    std::vector<int64_t> want(kCount);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seen, want) << batchIo;
    session->end();
    adapter->close();
  }
}

// Several threads sending at once (each flow's writer does), more of them
// than the session keeps write rings for: every packet arrives, each
// thread's in its order.
TEST(LinuxAdapter, SendsFromSeveralThreadsAtOnce) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunmt");
  ASSERT_TRUE(ns.ok());
  constexpr uint32_t kThreads = 7, kBatches = 20, kPerBatch = 8;
  auto adapter = numberedAdapter(ns, true);
  ASSERT_TRUE(adapter);
  auto session = adapter->startSession();
  int fd = -1;
  ns.enter([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7500);
    inet_pton(AF_INET, "10.79.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  ASSERT_GE(fd, 0);
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (uint32_t t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (uint32_t b = 0; b < kBatches; ++b) {
        std::vector<Bytes> batch;
        for (uint32_t i = 0; i < kPerBatch; ++i)
          batch.push_back(numberedDatagram(t << 16 | (b * kPerBatch + i), 7500));
        if (!session->sendPackets(batch).ok()) ++failures;
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  const timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::vector<uint32_t>> seen(kThreads);
  uint8_t buf[256];
  for (size_t got = 0; got < kThreads * kBatches * kPerBatch; ++got) {
    if (::recv(fd, buf, sizeof buf, 0) != 64) break;
    const uint32_t n = netstack::header::load32(buf);
    if ((n >> 16) < kThreads) seen[n >> 16].push_back(n & 0xffff);
  }
  ::close(fd);
  std::vector<uint32_t> want(kBatches * kPerBatch);
  std::iota(want.begin(), want.end(), 0u);
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], want) << "thread " << t;
  session->end();
}

// A descriptor that fails reads or writes (here the adapter's swapped for
// the wrong end of a pipe) reports its error on both paths instead of
// passing for an idle device or a sent batch.
TEST(LinuxAdapter, ADescriptorThatFailsReportsItsErrorBothWays) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  testbed::NetNamespace ns("tunerr");
  ASSERT_TRUE(ns.ok());
  for (const bool batchIo : {true, false}) {
    auto adapter = numberedAdapter(ns, batchIo);
    ASSERT_TRUE(adapter) << batchIo;
    auto session = adapter->startSession();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::dup2(pipe[1], adapter->fd()), adapter->fd());  // not open for reading
    PacketBatch batch;
    EXPECT_EQ(session->receiveBatch(batch, 16), 0u);
    EXPECT_EQ(session->receiveError().error, EBADF) << batchIo;
    std::vector<Bytes> got;
    EXPECT_EQ(session->receivePackets(got, 16), 0u);
    EXPECT_EQ(session->receiveError().error, EBADF) << batchIo;
    ASSERT_EQ(::dup2(pipe[0], adapter->fd()), adapter->fd());  // nor for writing
    const std::vector<Bytes> out = {numberedDatagram(1, 7400), numberedDatagram(2, 7400)};
    EXPECT_EQ(session->sendPackets(out).error, EBADF) << batchIo;
    ::close(pipe[0]);
    ::close(pipe[1]);
    session->end();
    EXPECT_EQ(session->sendPackets(out).error, EBADF) << batchIo;
    adapter->close();
  }
}

}  // namespace
}  // namespace tolvan::tun
