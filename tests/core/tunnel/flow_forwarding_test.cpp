#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/logger.h"
#include "core/tunnel/forwarders.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/transport_diagnostics.h"
#include "platform/netstack/header/tcp.h"
#include "tests/support/sanitizers.h"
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
      if (awaitableRemotes) conn->makeAwaitable();
      std::lock_guard lock(mu);
      remotes.push_back(conn);
      return ConnPtr(conn);
    };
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
  // The tunnel's sides tell readiness: TCP flows go through the relay threads.
  bool awaitableRemotes = false;
  TunnelTimings timings = [] {
    TunnelTimings t;
    t.udpIdle = 300ms;
    return t;
  }();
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

struct UpLocalNetwork : LocalNetwork {
  std::string LocalDNSServers() override { return ""; }
  std::string LocalDNSSuffixes() override { return ""; }
  bool LocalNetworkUp() override { return true; }
};

// An ICMP destination-unreachable (port) packet to the computer.
bool isPortUnreachable(const Bytes& p) {
  return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 3 && p[21] == 3;
}

// IPv6 works and IPv4 has just failed three times: IPv4 is down.
void markIPv4Down(egressTracker& egress) {
  egress.observe(true, true);
  for (int i = 0; i < 3; ++i) egress.observe(false, false);
  ASSERT_TRUE(egress.verdict(false));
}

TEST_F(UdpTunnel, ARefusedFamilyIsAnsweredAsAClosedPortWhileLocalNetworkFlowsGoDirect) {
  UpLocalNetwork facts;
  auto direct = std::make_shared<FakeDialer>();
  tunnel->setLocalNetwork(direct, newLocalNetRouter(&facts, direct));
  markIPv4Down(tunnel->egress());

  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, 5353, target, 9000, {7})})));
  EXPECT_FALSE(writer.waitFor(isPortUnreachable).empty());
  EXPECT_EQ(tunnel->egress().refused(), 1u);

  const auto printer = v4("192.168.7.7");
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, 5354, printer, 631, {8})})));
  ASSERT_TRUE(waitUntil([&] { return direct->dials().size() == 1; }));
  EXPECT_EQ(direct->dials()[0], "udp 192.168.7.7:631");
  EXPECT_TRUE(dialer->dials().empty()) << "nothing went into the tunnel";
  EXPECT_EQ(tunnel->egress().refused(), 1u);
}

TEST_F(UdpTunnel, OnlyDialsThatFindNoRouteOrTimeOutOutsideTheLocalNetworkCountAsEgressFailures) {
  egressTracker& egress = tunnel->egress();
  egress.observe(true, true);  // IPv6 works
  UpLocalNetwork facts;
  auto direct = std::make_shared<FakeDialer>();
  direct->dial = [](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
    return SysError(EHOSTUNREACH);
  };
  tunnel->setLocalNetwork(direct, newLocalNetRouter(&facts, direct));
  Error dialError;
  dialer->dial = [&](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
    return dialError;
  };
  std::uint16_t port = 1000;
  auto failFlows = [&](const ns::Address& to, const Error& error) {
    dialError = error;
    const auto before = tunnel->failed();
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, ++port, to, 9, {1})})));
    }
    ASSERT_TRUE(waitUntil([&] { return tunnel->failed() == before + 3; }));
  };

  failFlows(target, SysError(ECONNREFUSED));  // the target answered: egress works
  EXPECT_FALSE(egress.verdict(false));
  failFlows(v4("10.1.2.3"), Error());  // local flows are never reported
  EXPECT_FALSE(egress.verdict(false));
  failFlows(target, SysError(EHOSTUNREACH));
  // The failure is counted before the egress tracker hears of it.
  EXPECT_TRUE(waitUntil([&] { return egress.verdict(false); }));

  // The next flow is refused before it is dialled.
  const auto dials = dialer->dials().size();
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, ++port, target, 9, {1})})));
  EXPECT_FALSE(writer.waitFor(isPortUnreachable).empty());
  EXPECT_EQ(dialer->dials().size(), dials);
  EXPECT_EQ(egress.refused(), 1u);
}

TEST_F(UdpTunnel, TheFirstReplyOfAFlowThroughTheTunnelLiftsItsFamilysVerdict) {
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({udpPacket(computer, 5353, target, 9000, {7})})));
  ASSERT_TRUE(waitUntil([&] { return remote(0) != nullptr; }));
  markIPv4Down(tunnel->egress());
  remote(0)->deliver({1});
  EXPECT_FALSE(writer.waitFor([&](const Bytes& p) { return isUdpTo(p, computer, 5353); }).empty());
  EXPECT_FALSE(tunnel->egress().verdict(false));
}

// Without a carrier set there are no sessions, no pool and no stages: the
// document is the whole one with those parts empty or left out. The live
// parts are checked on a started tunnel (the owned start's road test).
TEST_F(UdpTunnel, MetricsAreTheWholeDocumentWithTheCarrierPartsLeftOut) {
  const auto metrics = nlohmann::ordered_json::parse(tunnel->Metrics());
  std::vector<std::string> keys;
  for (const auto& [key, value] : metrics.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "adapter", "transport",
                                            "adapter_diagnostics", "tcp_policy", "memory"}));
  EXPECT_TRUE(metrics["sessions"].is_null());

  const auto& policy = metrics["tcp_policy"];
  EXPECT_EQ(policy.size(), 18u);
  EXPECT_EQ(policy.begin().key(), "enabled");
  EXPECT_EQ(policy["enabled"], false);
  EXPECT_EQ(policy["configured_output_fixed"], 8388608u);

  const auto& memory = metrics["memory"];
  keys.clear();
  for (const auto& [key, value] : memory.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"go_managed_bytes", "heap_objects_bytes",
                                            "heap_free_bytes", "heap_released_bytes", "stack_bytes",
                                            "go_limit_bytes", "gc_cycles", "gc_cpu_seconds",
                                            "gc_limiter_cycle", "goroutines", "os_releases"}));
  // The tunnel's own threads are live, and its stack lives on the heap.
  EXPECT_GE(memory["goroutines"].get<std::int64_t>(), 3);
  // A sanitizer's allocator keeps the C library's heap figures at zero.
#if !TOLVAN_ASAN && !TOLVAN_TSAN
  EXPECT_GT(memory["heap_objects_bytes"].get<std::uint64_t>(), 0u);
#endif
  EXPECT_GE(memory["go_managed_bytes"].get<std::uint64_t>(),
            memory["heap_objects_bytes"].get<std::uint64_t>());
  EXPECT_GT(memory["stack_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(memory["gc_cpu_seconds"].is_number_float());
  EXPECT_EQ(memory["os_releases"], 0u);
}

// The core's log lines while it lives.
struct LogCapture : log::Writer {
  LogCapture() : previous(log::Logger::Process().Output()) {}
  ~LogCapture() override = default;
  log::WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return {bytes.size(), Error()};
  }
  std::string lines() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
  std::shared_ptr<log::Writer> previous;
};

// TCP from the computer through the tunnel, one segment at a time.
struct TcpTunnel : UdpTunnel {
  void SetUp() override {
    UdpTunnel::SetUp();
    log::Logger::Process().SetOutput(capture);
  }
  void TearDown() override {
    UdpTunnel::TearDown();
    log::Logger::Process().SetOutput(capture->previous);
  }
  Bytes segment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                const Bytes& payload = {}) const {
    ns::header::TcpHeader h;
    h.srcPort = port;
    h.dstPort = 80;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = 65535;
    Bytes tcp(ns::header::kTcpMinHeader);
    ns::header::writeTcp(tcp.data(), h);
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    ns::header::finishTcpChecksum(tcp, computer, target);
    return ipv4Packet(computer, target, 6, tcp);
  }
  // The next TCP segment to the computer with all of `flags`.
  std::optional<ns::header::TcpHeader> toComputer(std::uint8_t flags) {
    const Bytes p = writer.waitFor([&](const Bytes& b) {
      if (b.size() < 40 || b[9] != 6) return false;
      auto h = ns::header::parseTcp(std::span(b).subspan(20));
      return h && h->dstPort == port && (h->flags & flags) == flags;
    });
    if (p.empty()) return std::nullopt;
    return ns::header::parseTcp(std::span(p).subspan(20));
  }
  bool isSynAckTo(const Bytes& b, std::uint16_t to) const {
    if (b.size() < 40 || b[9] != 6) return false;
    auto h = ns::header::parseTcp(std::span(b).subspan(20));
    return h && h->dstPort == to && h->flags == (ns::header::kTcpSyn | ns::header::kTcpAck);
  }
  // Opens connection `i` (from 0) and has the tunnel's side send three bytes.
  void open(std::size_t i) {
    port = static_cast<std::uint16_t>(kFirstPort + i);
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({segment(kIss, 0, ns::header::kTcpSyn)})));
    const auto synAck = toComputer(ns::header::kTcpSyn | ns::header::kTcpAck);
    ASSERT_TRUE(synAck) << "no SYN-ACK";
    peerNext = synAck->seq + 1;
    ASSERT_FALSE(
        tunnel->WritePacketBatch(batchOf({segment(kIss + 1, peerNext, ns::header::kTcpAck)})));
    ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 1 && remote(i) != nullptr; }));
    remote(i)->deliver({1, 2, 3});
    ASSERT_TRUE(toComputer(ns::header::kTcpAck | ns::header::kTcpPsh)) << "no data";
  }
  static constexpr std::uint16_t kFirstPort = 40000;
  std::uint16_t port = kFirstPort;
  static constexpr std::uint32_t kIss = 1000;
  std::uint32_t peerNext = 0;
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
};

TEST_F(TcpTunnel, AFlowTheTunnelSideEndsIsResetTowardsTheComputerAndLoggedWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  remote(0)->Close();
  ASSERT_TRUE(toComputer(ns::header::kTcpRst)) << "no reset";
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0; }));
  EXPECT_NE(
      capture->lines().find("TCP flow reset from the tunnel side after 3 bytes down and 0 up: " +
                            protocol::ErrClosed.message()),
      std::string::npos)
      << capture->lines();
}

// The tunnel side's failure may show first on the way up: a write to it that
// fails while its reads still wait.
TEST_F(TcpTunnel, AWriteTheTunnelSideRefusesResetsTheFlowAndIsLoggedWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  const Error refused = Error::FromCode(Code::ConnectionRefused);
  remote(0)->failWrites(refused);
  ASSERT_FALSE(tunnel->WritePacketBatch(
      batchOf({segment(kIss + 1, peerNext + 3, ns::header::kTcpAck | ns::header::kTcpPsh, {7})})));
  ASSERT_TRUE(toComputer(ns::header::kTcpRst)) << "no reset";
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0; }));
  EXPECT_NE(
      capture->lines().find("TCP flow reset from the tunnel side after 3 bytes down and 0 up: " +
                            refused.message()),
      std::string::npos)
      << capture->lines();
}

TEST_F(TcpTunnel, AFlowTheComputerResetsOrTheStopEndsLeavesNoResetLine) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_FALSE(tunnel->WritePacketBatch(
      batchOf({segment(kIss + 1, peerNext + 3, ns::header::kTcpRst | ns::header::kTcpAck)})));
  ASSERT_TRUE(waitUntil([&] { return remote(0)->closed() && tunnel->live() == 0; }));
  ASSERT_NO_FATAL_FAILURE(open(1));
  tunnel->Stop();
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0 && tunnel->trackedConns() == 0; }));
  EXPECT_EQ(capture->lines().find("TCP flow reset"), std::string::npos) << capture->lines();
}

// The same flows carried by the relay threads, the tunnel's side telling
// readiness as the sessions' streams do.
struct TcpRelay : TcpTunnel {
  TcpRelay() { awaitableRemotes = true; }
  // Data from the computer, `n` bytes from `from` on the flow's stream.
  Bytes data(std::size_t from, std::size_t n) const {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((from + i) * 7);
    return d;
  }
};

TEST_F(TcpRelay, TheTunnelSidesEndOrRefusedWriteResetsTheFlowAndIsLogged) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  remote(0)->Close();
  ASSERT_TRUE(toComputer(ns::header::kTcpRst)) << "no reset";
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0 && tunnel->trackedConns() == 0; }));
  EXPECT_NE(
      capture->lines().find("TCP flow reset from the tunnel side after 3 bytes down and 0 up: " +
                            protocol::ErrClosed.message()),
      std::string::npos)
      << capture->lines();

  ASSERT_NO_FATAL_FAILURE(open(1));
  const Error refused = Error::FromCode(Code::ConnectionRefused);
  remote(1)->failWrites(refused);
  ASSERT_FALSE(tunnel->WritePacketBatch(
      batchOf({segment(kIss + 1, peerNext + 3, ns::header::kTcpAck | ns::header::kTcpPsh, {7})})));
  ASSERT_TRUE(toComputer(ns::header::kTcpRst)) << "no reset";
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0 && remote(1)->closed(); }));
  EXPECT_NE(
      capture->lines().find("TCP flow reset from the tunnel side after 3 bytes down and 0 up: " +
                            refused.message()),
      std::string::npos)
      << capture->lines();
}

TEST_F(TcpRelay, AComputersResetOrTheStopEndsTheFlowWithoutAResetLine) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_FALSE(tunnel->WritePacketBatch(
      batchOf({segment(kIss + 1, peerNext + 3, ns::header::kTcpRst | ns::header::kTcpAck)})));
  ASSERT_TRUE(waitUntil([&] { return remote(0)->closed() && tunnel->live() == 0; }));
  ASSERT_NO_FATAL_FAILURE(open(1));
  tunnel->Stop();
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0 && tunnel->trackedConns() == 0; }));
  EXPECT_TRUE(remote(1)->closed());
  EXPECT_EQ(capture->lines().find("TCP flow reset"), std::string::npos) << capture->lines();
}

// Each side's end half-closes the other, and the flow lives until both ended.
TEST_F(TcpRelay, EachEndHalfClosesTheOtherSideAndTheFlowEndsAfterBoth) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  ASSERT_FALSE(tunnel->WritePacketBatch(
      batchOf({segment(kIss + 1, peerNext + 3,
                       ns::header::kTcpFin | ns::header::kTcpAck | ns::header::kTcpPsh, {9, 8})})));
  ASSERT_TRUE(waitUntil([&] { return remote(0)->writeClosed(); }));
  EXPECT_EQ(remote(0)->writtenBytes(), (Bytes{9, 8}));
  EXPECT_EQ(tunnel->live(), 1);

  remote(0)->deliver({4, 5});
  const auto more = toComputer(ns::header::kTcpAck | ns::header::kTcpPsh);
  ASSERT_TRUE(more) << "no data after the computer's half close";
  EXPECT_EQ(more->seq, peerNext + 3);
  remote(0)->endStream();
  const auto fin = toComputer(ns::header::kTcpFin);
  ASSERT_TRUE(fin) << "no FIN";
  EXPECT_EQ(fin->seq, peerNext + 5);
  ASSERT_FALSE(
      tunnel->WritePacketBatch(batchOf({segment(kIss + 4, peerNext + 6, ns::header::kTcpAck)})));
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 0 && remote(0)->closed(); }));
  EXPECT_EQ(capture->lines().find("TCP flow reset"), std::string::npos) << capture->lines();
}

// A tunnel side that takes nothing holds the computer's bytes back; what it
// takes later arrives whole and in order.
TEST_F(TcpRelay, ADestinationThatTakesNothingHoldsTheBytesBackAndLosesNone) {
  ASSERT_NO_FATAL_FAILURE(open(0));
  remote(0)->setWriteRoom(0);
  constexpr std::size_t kSegment = 1000, kSegments = 40;
  std::vector<Bytes> segments;
  for (std::size_t i = 0; i < kSegments; ++i) {
    segments.push_back(segment(static_cast<std::uint32_t>(kIss + 1 + i * kSegment), peerNext + 3,
                               ns::header::kTcpAck | ns::header::kTcpPsh,
                               data(i * kSegment, kSegment)));
  }
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf(segments)));
  // The stack acknowledges them all, and its window shows what it still holds.
  std::optional<ns::header::TcpHeader> ack;
  ASSERT_TRUE(waitUntil([&] {
    auto a = toComputer(ns::header::kTcpAck);
    if (a && a->ack == kIss + 1 + kSegments * kSegment) ack = a;
    return ack.has_value();
  }));
  EXPECT_TRUE(remote(0)->writtenBytes().empty());

  remote(0)->setWriteRoom(2500);
  ASSERT_TRUE(remote(0)->waitWrittenBytes(2500));
  EXPECT_EQ(remote(0)->writtenBytes(), data(0, 2500));
  remote(0)->setWriteRoom(SIZE_MAX);
  ASSERT_TRUE(remote(0)->waitWrittenBytes(kSegments * kSegment));
  EXPECT_EQ(remote(0)->writtenBytes(), data(0, kSegments * kSegment));
  EXPECT_EQ(tunnel->live(), 1);
}

// Dials that fail on the tunnel's side for more than one destination, with
// no flow carried since, make the tunnel degraded with the reason; refusals
// by the destinations do not, nor do failures for a single destination; the
// next flow carried ends it.
TEST_F(TcpTunnel, FlowsTheTunnelCannotCarryMakeItDegradedUntilOneIsCarried) {
  std::mutex mu;
  std::optional<Error> failure;
  auto succeed = dialer->dial;
  dialer->dial = [&, succeed](const Context& ctx, std::string_view network,
                              std::string_view address) -> Result<ConnPtr> {
    {
      std::lock_guard lock(mu);
      if (failure) return *failure;
    }
    return succeed(ctx, network, address);
  };
  const auto failWith = [&](std::optional<Error> e) {
    std::lock_guard lock(mu);
    failure = std::move(e);
  };
  std::int64_t dials = 0;
  const auto synTo = [&](const char* to) {
    ns::header::TcpHeader h;
    h.srcPort = ++port;
    h.dstPort = 443;
    h.seq = kIss;
    h.flags = ns::header::kTcpSyn;
    h.window = 65535;
    Bytes tcp(ns::header::kTcpMinHeader);
    ns::header::writeTcp(tcp.data(), h);
    ns::header::finishTcpChecksum(tcp, computer, v4(to));
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({ipv4Packet(computer, v4(to), 6, tcp)})));
    ++dials;
    ASSERT_TRUE(waitUntil([&] { return tunnel->failed() == dials; }));
  };
  failWith(SysError(ECONNREFUSED));
  for (const char* to : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) synTo(to);
  EXPECT_EQ(tunnel->Health(), "") << "the destinations refused";
  const Error carrier = Error::FromCode(Code::Draining);
  failWith(carrier);
  for (int i = 0; i < 3; ++i) synTo("198.51.100.1");
  EXPECT_EQ(tunnel->Health(), "") << "one destination alone may be down";
  synTo("198.51.100.2");
  EXPECT_EQ(tunnel->Health(),
            "no flow carried, 4 failed since the last (carrier: " + carrier.message() + ")");
  failWith(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(open(0));
  EXPECT_EQ(tunnel->Health(), "");
}

// A flood of spoofed SYNs to a destination whose dials hang, as towards a
// node that has stopped answering, then real connections.
struct SynFloodTunnel : TcpTunnel {
  SynFloodTunnel() {
    timings.handshake = 300ms;
    timings.flowDial = 120s;  // only the test's release ends the flood's dials
  }
  void SetUp() override {
    TcpTunnel::SetUp();
    auto succeed = dialer->dial;
    // The flood's dials may still be returning when the tunnel has stopped
    // and this fixture is gone: what they touch is theirs to keep.
    dialer->dial = [flood = flood, succeed](const Context& ctx, std::string_view network,
                                            std::string_view address) -> Result<ConnPtr> {
      if (address == "198.51.100.8:80") return Error::FromCode(Code::ConnectionRefused);
      if (address != "198.51.100.9:80") return succeed(ctx, network, address);
      // Registered and withdrawn outside the lock it takes: a context that
      // has ended runs it at once.
      auto hook = ctx.AfterEnd([flood] {
        std::lock_guard l(flood->mu);
        flood->cv.notify_all();
      });
      {
        std::unique_lock lock(flood->mu);
        ++flood->dials;
        flood->cv.wait(lock, [&] { return flood->released || ctx.Done(); });
      }
      hook.Withdraw();
      return Error::FromCode(Code::ConnectionRefused);
    };
  }
  void TearDown() override {
    release();
    TcpTunnel::TearDown();
  }
  void release() {
    std::lock_guard lock(flood->mu);
    flood->released = true;
    flood->cv.notify_all();
  }
  int dialsOfTheFlood() {
    std::lock_guard lock(flood->mu);
    return flood->dials;
  }
  // SYN `n` of the flood, from a source of its own.
  static Bytes spoofedSyn(std::uint32_t n) {
    const auto src = ns::Address::v4(10, 111, static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(1 + n % 250));
    const auto dst = v4("198.51.100.9");
    ns::header::TcpHeader h;
    h.srcPort = static_cast<std::uint16_t>(20000 + n);
    h.dstPort = 80;
    h.seq = 7000 + n;
    h.flags = ns::header::kTcpSyn;
    h.window = 65535;
    Bytes tcp(ns::header::kTcpMinHeader);
    ns::header::writeTcp(tcp.data(), h);
    ns::header::finishTcpChecksum(tcp, src, dst);
    return ipv4Packet(src, dst, 6, tcp);
  }
  // A SYN of the computer's from the next port to `to`:80.
  void synTo(const char* to) {
    ++port;
    ns::header::TcpHeader h;
    h.srcPort = port;
    h.dstPort = 80;
    h.seq = kIss;
    h.flags = ns::header::kTcpSyn;
    h.window = 65535;
    Bytes tcp(ns::header::kTcpMinHeader);
    ns::header::writeTcp(tcp.data(), h);
    ns::header::finishTcpChecksum(tcp, computer, v4(to));
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({ipv4Packet(computer, v4(to), 6, tcp)})));
  }
  struct Flood {
    std::mutex mu;
    std::condition_variable cv;
    int dials = 0;
    bool released = false;
  };
  std::shared_ptr<Flood> flood = std::make_shared<Flood>();
};

// However many of the flood's dials hang, a real SYN is answered at once:
// the flood is dialled no more than the dial-first turns allow, the rest of
// it is answered without a dial and, never completing its handshakes, costs
// none. The real flow is dialled once its handshake completes and carries
// bytes; the flood's half-open connections are gone after their age; and
// once the hanging dials end, a refused destination is again refused before
// its handshake.
TEST_F(SynFloodTunnel, ARealHandshakeIsAnsweredAtOnceAndTheFloodLeavesNothingBehind) {
  // Within the 2048 attempts in flight, so that no eviction ends a hanging
  // dial and frees its turn.
  constexpr std::uint32_t kFlood = 2000;
  for (std::uint32_t n = 0; n < kFlood; n += 50) {
    std::vector<Bytes> batch;
    for (std::uint32_t i = n; i < n + 50; ++i) batch.push_back(spoofedSyn(i));
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf(batch)));
  }
  ASSERT_TRUE(
      waitUntil([&] { return dialsOfTheFlood() >= int(StackTunnel::kDialFirstAttempts); }, 30s))
      << dialsOfTheFlood() << " dials, " << tunnel->halfOpen() << " in flight";

  port = kFirstPort;
  ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({segment(kIss, 0, ns::header::kTcpSyn)})));
  const auto synAck = writer.waitFor([&](const Bytes& b) { return isSynAckTo(b, port); }, 20s);
  ASSERT_FALSE(synAck.empty()) << "no SYN-ACK while the flood's dials hang";
  const auto answered = ns::header::parseTcp(std::span(synAck).subspan(20));
  ASSERT_TRUE(answered);
  EXPECT_EQ(remote(0), nullptr) << "dialled before its handshake completed";
  peerNext = answered->seq + 1;
  ASSERT_FALSE(
      tunnel->WritePacketBatch(batchOf({segment(kIss + 1, peerNext, ns::header::kTcpAck)})));
  ASSERT_TRUE(waitUntil([&] { return tunnel->live() == 1 && remote(0) != nullptr; }, 20s));
  remote(0)->deliver({1, 2, 3});
  ASSERT_TRUE(toComputer(ns::header::kTcpAck | ns::header::kTcpPsh)) << "no data";
  EXPECT_EQ(dialsOfTheFlood(), int(StackTunnel::kDialFirstAttempts))
      << "the flood was dialled beyond its turns";

  // Only the attempts whose dials hang are left in flight.
  EXPECT_TRUE(waitUntil(
      [&] {
        return tunnel->halfOpen() == StackTunnel::kDialFirstAttempts &&
               tunnel->pendingHandshakes() == 0;
      },
      30s))
      << tunnel->halfOpen() << " in flight, " << tunnel->pendingHandshakes() << " answered";
  release();
  EXPECT_TRUE(waitUntil([&] { return tunnel->halfOpen() == 0; }, 30s)) << tunnel->halfOpen();
  // A released dial's two sides go once its handshake's end reaches a worker.
  EXPECT_TRUE(waitUntil([&] { return tunnel->trackedConns() == 2u; }, 30s))
      << tunnel->trackedConns() << " tracked; only the real flow's two sides should be";

  ASSERT_NO_FATAL_FAILURE(synTo("198.51.100.8"));
  EXPECT_TRUE(toComputer(ns::header::kTcpRst)) << "the refusal is not the application's";
  EXPECT_TRUE(writer.waitFor([&](const Bytes& b) { return isSynAckTo(b, port); }, 0ms).empty());
}

// A flood whose half-open connections outlive the test, so that the
// forwarder stays at its cookie threshold.
struct CookieFloodTunnel : SynFloodTunnel {
  CookieFloodTunnel() { timings.handshake = 120s; }
  // A segment of the computer's from `port` to `to`:80.
  Bytes segmentTo(const char* to, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) const {
    ns::header::TcpHeader h;
    h.srcPort = port;
    h.dstPort = 80;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = 65535;
    Bytes tcp(ns::header::kTcpMinHeader);
    ns::header::writeTcp(tcp.data(), h);
    ns::header::finishTcpChecksum(tcp, computer, v4(to));
    return ipv4Packet(computer, v4(to), 6, tcp);
  }
};

// Past the threshold a real SYN costs no attempt: its cookie's ACK opens
// the flow, which is dialled then and carries bytes, and a refused
// destination resets the connection the computer already holds.
TEST_F(CookieFloodTunnel, ARealHandshakeCompletesOnItsCookieAndARefusalResetsIt) {
  constexpr std::uint32_t kFlood = 1000;
  for (std::uint32_t n = 0; n < kFlood; n += 50) {
    std::vector<Bytes> batch;
    for (std::uint32_t i = n; i < n + 50; ++i) batch.push_back(spoofedSyn(i));
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf(batch)));
  }
  ASSERT_TRUE(waitUntil([&] { return tunnel->halfOpen() == StackTunnel::kCookiesFrom; }, 30s))
      << tunnel->halfOpen();

  for (const char* to : {"198.51.100.7", "198.51.100.8"}) {
    ++port;
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({segmentTo(to, kIss, 0, ns::header::kTcpSyn)})));
    const auto synAck = writer.waitFor([&](const Bytes& b) { return isSynAckTo(b, port); }, 20s);
    ASSERT_FALSE(synAck.empty()) << to << ": no SYN-ACK during the flood";
    EXPECT_EQ(tunnel->halfOpen(), StackTunnel::kCookiesFrom) << to << ": an attempt for it";
    const auto answered = ns::header::parseTcp(std::span(synAck).subspan(20));
    ASSERT_TRUE(answered);
    peerNext = answered->seq + 1;
    ASSERT_FALSE(tunnel->WritePacketBatch(
        batchOf({segmentTo(to, kIss + 1, peerNext, ns::header::kTcpAck)})));
  }
  // The refused one: reset at the sequence number the computer expects.
  const auto reset = toComputer(ns::header::kTcpRst);
  ASSERT_TRUE(reset) << "the refusal did not reach the computer";
  EXPECT_EQ(reset->seq, peerNext);
  // The real one carries bytes.
  --port;
  ASSERT_TRUE(waitUntil([&] { return remote(0) != nullptr; }, 20s));
  remote(0)->deliver({1, 2, 3});
  ASSERT_TRUE(toComputer(ns::header::kTcpAck | ns::header::kTcpPsh)) << "no data";
}

// A flow whose close is run by its session's thread, and that thread ending
// another flow at that moment: the stop must not hold the flows' lock while
// it waits for the close, or neither ever finishes.
TEST(StackTunnelStop, AFlowsCloseThatWaitsOnASessionEndingAnotherFlowCompletes) {
  struct Session {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    void post(std::function<void()> job) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
      cv.notify_all();
    }
  } session;
  struct SessionClosedConn : MemConn {
    explicit SessionClosedConn(Session& s) : session(s) {}
    void Close() override {
      std::unique_lock lock(mu);
      if (closing) return;
      closing = true;
      lock.unlock();
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      session.post([this, done] {
        MemConn::Close();
        done->set_value();
      });
      closedBySession = finished.wait_for(30s) == std::future_status::ready;
    }
    Session& session;
    std::mutex mu;
    bool closing = false;
    std::atomic<bool> closedBySession = false;
  };
  RecordingWriter writer;
  auto made = StackTunnel::New(Context::Background(), std::make_shared<FakeDialer>(), &writer);
  ASSERT_TRUE(made.ok());
  auto tunnel = made.value();
  auto waiting = std::make_shared<SessionClosedConn>(session);
  auto ending = std::make_shared<MemConn>();
  ASSERT_TRUE(tunnel->track(waiting));
  ASSERT_TRUE(tunnel->track(ending));

  // The session's thread: once the close is posted, it first ends the other
  // flow, then runs what was posted.
  std::thread sessionThread([&] {
    std::unique_lock lock(session.mu);
    session.cv.wait(lock, [&] { return !session.jobs.empty(); });
    lock.unlock();
    tunnel->untrack(ending);
    lock.lock();
    while (!session.jobs.empty()) {
      auto job = std::move(session.jobs.front());
      session.jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  });
  tunnel->Stop();
  sessionThread.join();
  EXPECT_TRUE(waiting->closedBySession) << "the stop held the flows' lock through the close";
  EXPECT_EQ(tunnel->trackedConns(), 1u);
  // A flow tracked after the stop is closed at once, not kept.
  auto late = std::make_shared<MemConn>();
  EXPECT_FALSE(tunnel->track(late));
  EXPECT_EQ(tunnel->trackedConns(), 1u);
}

}  // namespace
}  // namespace orvix::tunnel::testing
