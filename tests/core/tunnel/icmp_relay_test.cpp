#include <future>

#include <gtest/gtest.h>

#include "core/tunnel/icmp_packet.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

Bytes echoRequestV4(const char* src, const char* dst, std::uint16_t id, std::uint16_t seq,
                    std::size_t data = 8) {
  return ipv4Packet(v4(src), v4(dst), 1, echoMessage(8, id, seq, data));
}

TEST(EchoRequest, OnlyUnfragmentedRequestsToGlobalUnicastHostsAreTaken) {
  struct Case {
    const char* name;
    Bytes packet;
    bool taken;
  };
  Bytes fragment = echoRequestV4("10.203.0.2", "192.0.2.1", 1, 1);
  fragment[6] = 0x20;  // more fragments
  Bytes reply = ipv4Packet(v4("10.203.0.2"), v4("192.0.2.1"), 1, echoMessage(0, 1, 1));
  Bytes v6 = Bytes(40, 0);
  v6[0] = 0x60;
  v6[6] = 58;
  std::copy_n(v4("10.0.0.1").data(), 0, v6.begin());
  auto dst6 = *ns::Address::parse("2001:db8::1");
  std::copy(dst6.bytes().begin(), dst6.bytes().end(), v6.begin() + 24);
  Bytes v6Echo = v6;
  auto m6 = echoMessage(128, 1, 1);
  v6Echo.insert(v6Echo.end(), m6.begin(), m6.end());
  Bytes v6HopByHop = v6Echo;
  v6HopByHop[6] = 0;
  const Case cases[] = {
      {"plain", echoRequestV4("10.203.0.2", "192.0.2.1", 1, 1), true},
      {"private ranges are global unicast", echoRequestV4("10.203.0.2", "10.1.2.3", 1, 1), true},
      {"1232-byte message", echoRequestV4("10.203.0.2", "192.0.2.1", 1, 1, 1224), true},
      {"1233-byte message", echoRequestV4("10.203.0.2", "192.0.2.1", 1, 1, 1225), false},
      {"fragment", fragment, false},
      {"loopback", echoRequestV4("10.203.0.2", "127.0.0.1", 1, 1), false},
      {"multicast", echoRequestV4("10.203.0.2", "224.0.0.1", 1, 1), false},
      {"broadcast", echoRequestV4("10.203.0.2", "255.255.255.255", 1, 1), false},
      {"echo reply", reply, false},
      {"IPv6", v6Echo, true},
      {"IPv6 behind a hop-by-hop header", v6HopByHop, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseEchoRequest(c.packet).has_value(), c.taken) << c.name;
  }
}

TEST(EchoReply, ChecksumsAreRightForOddLengthsAndIPv6) {
  for (std::size_t data : {8, 9}) {
    auto packet = buildEchoReply(v4("192.0.2.1"), v4("10.203.0.2"), echoMessage(0, 77, 3, data));
    ASSERT_EQ(packet.size(), 20 + 8 + data);
    EXPECT_EQ(ns::header::checksum({packet.data(), 20}), 0);
    EXPECT_EQ(ns::header::checksum(std::span(packet).subspan(20)), 0) << data;
  }
  auto peer = *ns::Address::parse("2001:db8::1"), local = *ns::Address::parse("fd00::2");
  auto packet = buildEchoReply(peer, local, echoMessage(129, 77, 3, 9));
  ASSERT_EQ(packet.size(), 40u + 17);
  auto sum = ns::header::pseudoHeaderSum(peer, local, 58, 17);
  EXPECT_EQ(ns::header::checksumFold(ns::header::checksumAdd(sum, std::span(packet).subspan(40))),
            0xffff);
  EXPECT_TRUE(buildEchoReply(peer, local, echoMessage(128, 1, 1)).empty());
  EXPECT_TRUE(buildEchoReply(v4("192.0.2.1"), v4("10.203.0.2"), echoMessage(8, 1, 1)).empty());
}

struct IcmpTunnel : ::testing::Test {
  void SetUp() override {
    dialer->icmp = [this](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
      auto conn = std::make_shared<MemConn>();
      std::lock_guard lock(mu);
      conns.push_back(conn);
      return ConnPtr(conn);
    };
    TunnelTimings timings;
    timings.icmpReadPoll = 50ms;
    timings.icmpUnanswered = 200ms;
    timings.icmpIdle = 400ms;
    auto t = StackTunnel::New(Context::Background(), dialer, &writer, StackTunnel::kBudgetLimit,
                              timings);
    ASSERT_TRUE(t.ok());
    tunnel = t.value();
  }
  void TearDown() override {
    if (tunnel) tunnel->Stop();
  }
  std::shared_ptr<MemConn> conn(std::size_t i) {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  static bool replyTo(const Bytes& p, const char* local, std::uint16_t id) {
    return p.size() >= 28 && p[9] == 1 && p[20] == 0 &&
           ns::Address(std::span(p).subspan(16, 4)) == v4(local) && ((p[24] << 8) | p[25]) == id;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<MemConn>> conns;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  RecordingWriter writer;
  std::shared_ptr<StackTunnel> tunnel;
};

TEST_F(IcmpTunnel, TwoLocalAddressesPingingOneHostWithOneIdentifierGetTheirOwnReplies) {
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({echoRequestV4("10.203.0.2", "192.0.2.1", 9, 1),
                                                 echoRequestV4("10.203.0.3", "192.0.2.1", 9, 1)})));
  ASSERT_TRUE(waitUntil([&] { return conn(1) != nullptr; }));
  EXPECT_EQ(tunnel->icmpFlows(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto c = conn(i);
    auto sent = c->waitWritten(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 8);
    // The far side answers with an identifier of its own; the relay puts
    // the request's back.
    c->deliver(echoMessage(0, 4242, 1));
  }
  for (const char* local : {"10.203.0.2", "10.203.0.3"}) {
    auto reply = writer.waitFor([&](const Bytes& p) { return replyTo(p, local, 9); });
    ASSERT_FALSE(reply.empty()) << local;
    EXPECT_EQ(ns::header::checksum(std::span(reply).subspan(20)), 0);
    EXPECT_EQ(ns::Address(std::span(reply).subspan(12, 4)), v4("192.0.2.1"));
  }
  EXPECT_EQ(tunnel->live(), 2);
}

TEST_F(IcmpTunnel, AHostThatStopsAnsweringClosesItsFlowAndFreesItsSlot) {
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({echoRequestV4("10.203.0.2", "192.0.2.1", 9, 1)})));
  ASSERT_TRUE(waitUntil([&] { return conn(0) != nullptr; }));
  ASSERT_EQ(conn(0)->waitWritten(1).size(), 1u);
  // Unanswered for 200 ms: closed at the next read poll.
  EXPECT_TRUE(waitUntil([&] { return conn(0)->closed(); }, 1s));
  EXPECT_TRUE(waitUntil([&] { return tunnel->icmpFlows() == 0 && tunnel->live() == 0; }));
  // A later ping makes a new flow.
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({echoRequestV4("10.203.0.2", "192.0.2.1", 9, 2)})));
  EXPECT_TRUE(waitUntil([&] { return conn(1) != nullptr; }));
}

TEST_F(IcmpTunnel, ANinthPendingRequestIsDropped) {
  std::vector<Bytes> pings;
  for (std::uint16_t seq = 0; seq < 9; ++seq)
    pings.push_back(echoRequestV4("10.203.0.2", "192.0.2.1", 9, seq));
  // The dial holds the flow in its dialling state while all nine arrive.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto plain = dialer->icmp;
  dialer->icmp = [opened, plain](const Context& ctx, std::string_view n,
                                 std::string_view a) -> Result<ConnPtr> {
    opened.wait();
    return plain(ctx, n, a);
  };
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf(pings)));
  gate.set_value();
  ASSERT_TRUE(waitUntil([&] { return conn(0) != nullptr; }));
  EXPECT_EQ(conn(0)->waitWritten(9, 300ms).size(), 8u);
}

// A flood over many hosts and identifiers queues no more echo requests in
// all than the relay's bound, however many flows it has; the rest is dropped
// and counted, and the slots come back as the requests leave.
TEST_F(IcmpTunnel, AFloodOverManyFlowsQueuesNoMoreThanTheRelaysBound) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto plain = dialer->icmp;
  dialer->icmp = [opened, plain](const Context& ctx, std::string_view n,
                                 std::string_view a) -> Result<ConnPtr> {
    opened.wait();
    return plain(ctx, n, a);
  };
  constexpr int kHosts = 20, kPerHost = 8;
  std::vector<Bytes> pings;
  for (int host = 0; host < kHosts; ++host)
    for (std::uint16_t seq = 0; seq < kPerHost; ++seq) {
      const std::string dst = "192.0.2." + std::to_string(host + 1);
      pings.push_back(echoRequestV4("10.203.0.2", dst.c_str(), 9, seq, 1024));
    }
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf(pings)));
  EXPECT_EQ(tunnel->icmpQueued(), StackTunnel::kIcmpQueuedMax);
  EXPECT_EQ(tunnel->icmpDropped(), kHosts * kPerHost - StackTunnel::kIcmpQueuedMax);
  gate.set_value();
  ASSERT_TRUE(waitUntil([&] { return conn(kHosts - 1) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return tunnel->icmpQueued() == 0; }));
  std::size_t written = 0;
  for (int host = 0; host < kHosts; ++host) written += conn(host)->waitWritten(0, 0ms).size();
  EXPECT_EQ(written, StackTunnel::kIcmpQueuedMax);
}

}  // namespace
}  // namespace orvix::tunnel::testing
