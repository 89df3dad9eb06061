#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "core/tunnel/forwarders.h"
#include "core/tunnel/transport_diagnostics.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

TEST(FlowDestination, IPv6IsBracketed) {
  ns::TransportEndpointId id;
  id.localAddress = v4("198.51.100.7");
  id.localPort = 443;
  EXPECT_EQ(destination(id), "198.51.100.7:443");
  id.localAddress = *ns::Address::parse("2001:db8::1");
  id.localPort = 53;
  EXPECT_EQ(destination(id), "[2001:db8::1]:53");
}

TEST(DialFailureReason, ClassifiesCodesContextsAndSystemErrors) {
  struct Case {
    Error error;
    const char* reason;
  };
  const Case cases[] = {
      {Error::Wrap("dial", Error::FromCode(Code::Cancelled)), "canceled"},
      {Error::FromCode(Code::Draining), "carrier"},
      {Error::FromCode(Code::PolicyDenied), "policy"},
      {Error::FromCode(Code::DNSFailure), "dns"},
      {Error::Wrap("dial", ErrDeadlineExceeded()), "timeout"},
      {ErrCanceled(), "canceled"},
      // Code 0 falls through to the later tests.
      {Error::Wrap("x", Error::Wrap("normal", Error::FromCode(Code::Normal))), "other"},
      {Error::Wrap("timed out", Error::Wrap("inner", SysError(ECONNREFUSED))), "refused"},
      {Error::Wrap("dial", SysError(EHOSTUNREACH)), "unreachable"},
      {SysError(ENETUNREACH), "unreachable"},
      {SysError(EPIPE), "carrier"},
      {protocol::ErrClosed, "carrier"},
      {protocol::ErrTimeout, "timeout"},
      {Error::New("strange"), "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialReasonName(dialFailureReason(c.error)), c.reason) << c.error.message();
  }
}

struct UdpTunnel : ::testing::Test {
  void SetUp() override {
    dialer->dial = [this](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
      auto conn = std::make_shared<MemConn>();
      std::lock_guard lock(mu);
      remotes.push_back(conn);
      return ConnPtr(conn);
    };
    TunnelTimings timings;
    timings.udpIdle = 300ms;
    auto t = StackTunnel::New(Context::Background(), dialer, &writer, StackTunnel::kBudgetLimit,
                              timings);
    ASSERT_TRUE(t.ok());
    tunnel = t.value();
  }
  void TearDown() override {
    if (tunnel) tunnel->Stop();
  }
  std::shared_ptr<MemConn> remote(std::size_t i) {
    std::lock_guard lock(mu);
    return i < remotes.size() ? remotes[i] : nullptr;
  }
  const ns::Address computer = v4("10.203.0.2"), target = v4("198.51.100.7");
  std::mutex mu;
  std::vector<std::shared_ptr<MemConn>> remotes;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  RecordingWriter writer;
  std::shared_ptr<StackTunnel> tunnel;
};

TEST_F(UdpTunnel, DatagramsGoBothWaysAndAReceiveOnlyFlowLivesWhileDataArrives) {
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, 5353, target, 9000, {7})})));
  ASSERT_TRUE(waitUntil([&] { return remote(0) != nullptr; }));
  auto conn = remote(0);
  EXPECT_EQ(conn->waitWritten(1), std::vector<Bytes>{Bytes{7}});
  EXPECT_EQ(dialer->dials()[0], "udp 198.51.100.7:9000");

  // The computer only listens now: a reply every 100 ms for more than three
  // idle limits keeps the association up.
  for (int i = 0; i < 10; ++i) {
    conn->deliver({static_cast<std::uint8_t>(i)});
    auto reply = writer.waitFor([&](const Bytes& p) { return isUdpTo(p, computer, 5353); });
    ASSERT_FALSE(reply.empty()) << "reply " << i;
    EXPECT_EQ(reply.back(), i);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(tunnel->live(), 1);
  EXPECT_FALSE(conn->closed());
  // Silent both ways: ended by the idle limit.
  EXPECT_TRUE(waitUntil([&] { return tunnel->live() == 0; }, 2s));
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(tunnel->trackedConns(), 0u);
}

TEST_F(UdpTunnel, StopClosesTheFlowsItTracks) {
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, 5353, target, 9000, {7})})));
  ASSERT_TRUE(waitUntil([&] { return remote(0) != nullptr && tunnel->trackedConns() == 2; }));
  tunnel->Stop();
  EXPECT_TRUE(remote(0)->closed());
  EXPECT_TRUE(waitUntil([&] { return tunnel->live() == 0 && tunnel->trackedConns() == 0; }));
}

}  // namespace
}  // namespace orvix::tunnel::testing
