// The carrier port memory and the port-fallback dial: ladders, candidate
// order under refusals and stalls (on an injected clock), the dial's
// bookkeeping over fake and real loopback sockets, the port check and the
// retry categories of carrier errors.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>


#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/errors.h"
#include "core/tunnel/carrier_dial.h"
#include "core/tunnel/carrier_errors.h"
#include "core/tunnel/carrier_ports.h"
#include "tests/support/strand_loop.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::tcp;
using Ports = std::vector<std::string>;

const Ports kLadder = {"22", "2083", "2087", "2096", "8443", "8880", "24443", "44443"};

class CarrierPortsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetCarrierPorts(); }
  void TearDown() override { testing::resetCarrierPorts(); }

  Ports candidates(const std::string& host, const std::string& requested,
                   PortClock::time_point at) {
    return getHostPortState(host)->candidatesSeq(requested, at).ports;
  }

  const PortClock::time_point t0 = PortClock::time_point() + std::chrono::hours(1000);
};

TEST_F(CarrierPortsTest, LaddersFromText) {
  const struct {
    const char* text;
    Ports ports;
    bool only22;
  } cases[] = {
      {"443, 8443,443", {"443", "8443", "22"}, false},
      {"0443", carrierFallbackPorts(), false},
      {"+443", carrierFallbackPorts(), false},
      {"65536,x, ", carrierFallbackPorts(), false},
      {"only22", {"22"}, true},
      {" 22 ", {"22"}, true},
      {"22,only22", {"22"}, true},
      {"8443,22,2083", {"8443", "22", "2083"}, false},
  };
  for (const auto& c : cases) {
    SetCarrierFallbackPorts("2096");  // something to replace
    SetCarrierFallbackPorts(c.text);
    const ActivePorts active = activeCarrierPorts();
    EXPECT_EQ(active.ports, c.ports) << c.text;
    EXPECT_EQ(active.only22, c.only22) << c.text;
  }
  for (const char* clear : {"", "auto", "multi", "  auto  "}) {
    SetCarrierFallbackPorts("443");
    SetCarrierFallbackPorts(clear);
    EXPECT_EQ(activeCarrierPorts().ports, carrierFallbackPorts()) << clear;
  }
}

TEST_F(CarrierPortsTest, OnlyPort22IsTriedInOnly22Mode) {
  SetCarrierFallbackPorts("only22");
  auto state = getHostPortState("192.0.2.1");
  EXPECT_EQ(state->candidatesSeq("443", t0).ports, Ports{"22"});
  const Candidates second = state->candidatesSeq("443", t0);
  EXPECT_EQ(second.ports, Ports{"22"});
  EXPECT_EQ(second.seq, 1u);
}

// A ladder from one start's features must not outlive it: a later start
// whose features leave the key out goes back to the built-in ladder.
TEST_F(CarrierPortsTest, GrantLadderLastsOnlyWhileTheFeaturesCarryIt) {
  const struct {
    const char* later;
    Ports ports;
  } cases[] = {
      {R"({})", carrierFallbackPorts()},
      {"", carrierFallbackPorts()},
      {R"({"diagnostic_mode":"u1"})", carrierFallbackPorts()},
      {R"({"carrier_ports":null})", carrierFallbackPorts()},
      {R"({"carrier_ports":[]})", carrierFallbackPorts()},
      {R"({"carrier_ports":"8443"})", carrierFallbackPorts()},
      {"not json", carrierFallbackPorts()},
      {R"({"carrier_ports":["8443"]})", {"8443", "22"}},
  };
  for (const auto& c : cases) {
    applyGrantCarrierPorts(R"({"carrier_ports":["only22"]})");
    ASSERT_TRUE(activeCarrierPorts().only22);
    applyGrantCarrierPorts(c.later);
    EXPECT_EQ(activeCarrierPorts().ports, c.ports) << c.later;
    EXPECT_EQ(candidates("192.0.2.2", "22", t0).size(), c.ports.size()) << c.later;
  }
}

TEST_F(CarrierPortsTest, DialsSpreadOverTheLadder) {
  EXPECT_EQ(candidates("192.0.2.3", "22", t0), kLadder);
  EXPECT_EQ(candidates("192.0.2.3", "22", t0),
            (Ports{"22", "2087", "2096", "8443", "8880", "24443", "44443", "2083"}));
  EXPECT_EQ(candidates("192.0.2.3", "22", t0),
            (Ports{"22", "2096", "8443", "8880", "24443", "44443", "2083", "2087"}));
  // Another host has its own sequence.
  EXPECT_EQ(candidates("192.0.2.4", "22", t0), kLadder);
}

TEST_F(CarrierPortsTest, RefusedPortSortsLastFor120Seconds) {
  auto state = getHostPortState("192.0.2.5");
  state->candidatesSeq("22", t0);  // sequence 0 spent
  state->markRefused("22", t0);
  // Port 22 is last; the others rotate among themselves.
  EXPECT_EQ(state->candidatesSeq("22", t0 + 1s).ports,
            (Ports{"2087", "2096", "8443", "8880", "24443", "44443", "2083", "22"}));
  EXPECT_EQ(state->candidatesSeq("22", t0 + 119s).ports,
            (Ports{"2096", "8443", "8880", "24443", "44443", "2083", "2087", "22"}));
  EXPECT_EQ(state->candidatesSeq("22", t0 + 120s).ports.front(), "22");
  // A connect clears the refusal at once.
  state->markRefused("22", t0 + 200s);
  state->markTCPConnected("22");
  EXPECT_EQ(state->candidatesSeq("22", t0 + 201s).ports.front(), "22");
}

// Through an outage every port times out: each dial starts with the port
// refused longest ago, so that no port waits for the others' cooldown.
// A port where no SSH server answered goes to the back and is no longer
// the learned one, though it connected.
TEST_F(CarrierPortsTest, InAnOutageTheRefusedPortsTakeTurnsOldestFirst) {
  SetCarrierFallbackPorts("2083,8443");
  auto state = getHostPortState("192.0.2.9");
  state->candidatesSeq("22", t0);  // sequence 0 spent
  state->markRefused("2083", t0);
  state->markRefused("22", t0 + 1s);
  state->markTCPConnected("8443");
  setLearnedCarrierPort("192.0.2.9", "8443");
  state->markNotSsh("8443", t0 + 2s);
  EXPECT_EQ(state->candidatesSeq("22", t0 + 3s).ports, (Ports{"2083", "22", "8443"}));
  EXPECT_FALSE(state->isVerified("8443"));
  EXPECT_EQ(learnedCarrierPort("192.0.2.9"), "");
  state->markRefused("2083", t0 + 4s);
  EXPECT_EQ(state->candidatesSeq("22", t0 + 5s).ports, (Ports{"22", "8443", "2083"}));
}

TEST_F(CarrierPortsTest, StalledPortSortsAfterHealthyOnesFor600Seconds) {
  auto state = getHostPortState("192.0.2.6");
  state->candidatesSeq("22", t0);
  state->markTCPConnected("8443");
  EXPECT_TRUE(state->isVerified("8443"));
  state->markStalled("8443", t0);
  state->markRefused("2083", t0 + 500s);
  state->markTCPConnected("8443");  // connected again after the stall
  EXPECT_FALSE(state->isVerified("8443"));

  Ports at599 = state->candidatesSeq("22", t0 + 599s).ports;
  ASSERT_EQ(at599.size(), kLadder.size());
  EXPECT_EQ(at599[at599.size() - 2], "8443");  // healthy, then stalled, then refused
  EXPECT_EQ(at599.back(), "2083");
  Ports at600 = state->candidatesSeq("22", t0 + 600s).ports;
  EXPECT_EQ(at600.back(), "2083");
  EXPECT_NE(at600[at600.size() - 2], "8443");
  // It never becomes verified again in this process.
  state->markTCPConnected("8443");
  EXPECT_FALSE(state->isVerified("8443"));
}

TEST_F(CarrierPortsTest, LearnedPortComesAfterTheRequestedOneUntilItStalls) {
  const std::string host = "192.0.2.7";
  setLearnedCarrierPort(host, "8443");
  EXPECT_EQ(candidates(host, "443", t0),
            (Ports{"22", "443", "8443", "2083", "2087", "2096", "8880", "24443", "44443"}));
  // A learned port outside the allowed set is ignored.
  setLearnedCarrierPort("192.0.2.8", "9999");
  EXPECT_EQ(candidates("192.0.2.8", "22", t0), kLadder);

  getHostPortState(host)->markStalled("8443", t0);
  EXPECT_EQ(learnedCarrierPort(host), "");
  // Forgetting only removes the port it was asked about.
  setLearnedCarrierPort(host, "2083");
  forgetLearnedCarrierPort(host, "8443");
  EXPECT_EQ(learnedCarrierPort(host), "2083");
}

TEST_F(CarrierPortsTest, VerifiedPortsMoveAheadAfterARotation) {
  auto state = getHostPortState("192.0.2.9");
  state->candidatesSeq("22", t0);
  state->markTCPConnected("8880");
  state->markTCPConnected("44443");
  // Rotated by 1: 2087 keeps its place, then the verified ports in rotated
  // order, then the rest.
  EXPECT_EQ(state->candidatesSeq("22", t0).ports,
            (Ports{"22", "2087", "8880", "44443", "2096", "8443", "24443", "2083"}));
}

TEST_F(CarrierPortsTest, PortCheckOfEverySlot) {
  const struct {
    const char* primary;
    const char* alternate;
    bool ok;
  } cases[] = {
      {"192.0.2.1:22", "", true},
      {"192.0.2.1:22", "[2001:db8::1]:22", true},
      {"192.0.2.1:22", "[2001:db8::1]:443", false},
      {"192.0.2.1:022", "", false},
      {"192.0.2.1:0", "", false},
      {"192.0.2.1", "", false},
      {"192.0.2.1:22", "[2001:db8::1]:70000", false},
  };
  for (const auto& c : cases) {
    // The bad slot is the second: the first passes.
    auto slot = [&](int i) {
      protocol::SSHConfig cfg;
      cfg.Address = i == 0 ? "192.0.2.1:22" : c.primary;
      cfg.AlternateAddress = i == 0 ? "" : c.alternate;
      return cfg;
    };
    const Error err = verifyCarrierPorts(slot, 2);
    EXPECT_EQ(!err, c.ok) << c.primary << " " << c.alternate;
    if (err) {
      EXPECT_EQ(err.message(), "orvix error 4: ORVIX carrier port is invalid");
      EXPECT_EQ(err.code(), Code::PolicyDenied);
    }
  }
}

TEST(CarrierErrorTest, RetryCategories) {
  const Error plain = Error::New("ssh: handshake failed");
  const struct {
    Error error;
    const char* category;
  } cases[] = {
      {ErrDeadlineExceeded(), "timeout"},
      {Error::Wrap("dial: context deadline exceeded", ErrDeadlineExceeded()), "timeout"},
      {ErrCanceled(), "canceled"},
      {protocol::ErrEOF, "closed"},
      {protocol::ErrUnexpectedEOF, "closed"},
      {protocol::ErrClosed, "closed"},
      {Error::FromCode(Code::FeatureUnsupported), "protocol_3"},
      {Error::Wrap("handshake", Error::FromCode(Code::ConnectTimeout)), "protocol_8"},
      {protocol::ErrTimeout, "timeout"},
      // Node garbage is a protocol error, not a failed SSH set-up.
      {protocol::ErrProtocol, "protocol_1"},
      {Error::Wrap("read frame", protocol::ErrProtocol), "protocol_1"},
      {Error::Wrap("dial tcp 192.0.2.1:22: Connection refused", protocol::ErrSocketOp), "refused"},
      {Error::Wrap("dial tcp 192.0.2.1:22: No route to host", protocol::ErrSocketOp), "refused"},
      {Error::Wrap("dial tcp 192.0.2.1:22: Network is unreachable", protocol::ErrSocketOp),
       "refused"},
      {Error::Wrap("write: Broken pipe", protocol::ErrSocketOp), "socket"},
      {plain, "ssh_setup"},
  };
  // What the app reads: the prefix, then 1 to 32 of [a-z0-9_].
  const auto appReads = [](const std::string& m) {
    const std::string prefix = "ORVIX_RETRY_NETWORK:";
    if (m.rfind(prefix, 0) != 0) return false;
    const std::string rest = m.substr(prefix.size());
    if (rest.empty() || rest.size() > 32) return false;
    for (const char ch : rest)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return true;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carrierCategory(c.error), c.category) << c.error.message();
    const Error wrapped = carrierError(c.error);
    EXPECT_EQ(wrapped.message(), std::string("ORVIX_RETRY_NETWORK:") + c.category);
    EXPECT_TRUE(appReads(wrapped.message()));
    EXPECT_TRUE(wrapped.Is(c.error));
    EXPECT_EQ(wrapped.code(), c.error.code());
  }
  // What no retry cures passes unchanged.
  for (Code final : {Code::PolicyDenied, Code::AuthorizationExpired, Code::AccessRevoked}) {
    const Error err = Error::Wrap("node said no", Error::FromCode(final));
    EXPECT_TRUE(carrierError(err) == err);
  }
  EXPECT_FALSE(carrierError(Error()));
}

TEST(CarrierErrorTest, WhyProtocolV2IsNotUsed) {
  EXPECT_EQ(orvix2Reason(orvix2::ErrUnsupported), "node has no ORVIX/2");
  EXPECT_EQ(orvix2Reason(Error::Wrap("hello refused", orvix2::ErrUnsupported)),
            "node has no ORVIX/2");
  EXPECT_EQ(orvix2Reason(ErrDeadlineExceeded()), "ORVIX/2 unavailable: timeout");
  EXPECT_EQ(orvix2Reason(Error::New("ORVIX/2 not supported by node")),
            "ORVIX/2 unavailable: ssh_setup");
}

// ---- the fallback dial

// A base dial that records what it was asked and fails every port but
// `open`, which it connects to a real loopback listener.
struct FakeBase {
  struct Shared {
    std::mutex mu;
    std::vector<std::string> addresses;
    std::vector<std::chrono::milliseconds> limits;
    std::string open;
    tcp::endpoint listener;
    CancelFunc cancelAfterTwo;  // ends the dial's context after two failures
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  protocol::SSHDialFunc func() const { return Call{s}; }

  struct Call {
    std::shared_ptr<Shared> s;
    asio::awaitable<Result<tcp::socket>> operator()(Context ctx, std::string address) const {
      return dial(s, std::move(ctx), std::move(address));
    }
  };

  static asio::awaitable<Result<tcp::socket>> dial(std::shared_ptr<Shared> s, Context ctx,
                                                   std::string address) {
    std::string host, port;
    EXPECT_FALSE(protocol::SplitHostPort(address, host, port));
    std::size_t failures;
    {
      std::lock_guard lock(s->mu);
      s->addresses.push_back(address);
      const auto left = *ctx.Deadline() - Context::Clock::now();
      s->limits.push_back(std::chrono::ceil<std::chrono::milliseconds>(left));
      failures = s->addresses.size();
    }
    if (port == s->open) {
      tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(s->listener, asio::use_awaitable);
      co_return std::move(socket);
    }
    if (failures == 2 && s->cancelAfterTwo) s->cancelAfterTwo();
    co_return Error::New("refused " + port);
  }
};

class FallbackDialTest : public CarrierPortsTest {
 protected:
  FallbackDialTest() : acceptor(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    base.s->listener = acceptor.local_endpoint();
  }

  Result<tcp::socket> dial(const Context& ctx, const std::string& address,
                           const Context& tunnel = Context::Background()) {
    auto fallback = carrierDialWithFallbackCtx(tunnel, base.func(), [this] { return now; });
    return loop.run(fallback(ctx, address));
  }

  tolvan::test::StrandLoop loop;
  tcp::acceptor acceptor;
  FakeBase base;
  PortClock::time_point now = t0;
};

TEST_F(FallbackDialTest, TriesCandidatesUntilOneConnects) {
  base.s->open = "8443";
  auto conn = dial(Context::Background(), "127.0.0.1:22");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(base.s->addresses, (Ports{"127.0.0.1:22", "127.0.0.1:2083", "127.0.0.1:2087",
                                      "127.0.0.1:2096", "127.0.0.1:8443"}));
  // The first candidate gets 1.5 s, the others 1.2 s each.
  // (What is left of a limit when the base dial looks: a loaded machine may
  // take a while to get there.)
  const auto about = [](std::chrono::milliseconds left, std::chrono::milliseconds limit) {
    return left <= limit && left > limit - 200ms;
  };
  EXPECT_TRUE(about(base.s->limits[0], 1500ms)) << base.s->limits[0].count();
  EXPECT_TRUE(about(base.s->limits[1], 1200ms)) << base.s->limits[1].count();
  EXPECT_TRUE(about(base.s->limits[4], 1200ms)) << base.s->limits[4].count();

  auto state = getHostPortState("127.0.0.1");
  EXPECT_TRUE(state->isVerified("8443"));
  EXPECT_EQ(learnedCarrierPort("127.0.0.1"), "8443");
  auto tracked = trackedConnOf(conn.value());
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->port(), "8443");

  // The failed ports are refused; the healthy ones rotate, and the verified
  // one moves up behind the first.
  base.s->addresses.clear();
  now += 10s;
  auto again = dial(Context::Background(), "127.0.0.1:22");
  ASSERT_TRUE(again);
  EXPECT_EQ(base.s->addresses, (Ports{"127.0.0.1:8880", "127.0.0.1:8443"}));
}

TEST_F(FallbackDialTest, AllFailuresGiveTheFirstError) {
  auto conn = dial(Context::Background(), "127.0.0.1:22");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "refused 22");
  EXPECT_EQ(base.s->addresses.size(), kLadder.size());
}

TEST_F(FallbackDialTest, EndedContextAfterTwoFailuresGivesTheFirstError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  base.s->cancelAfterTwo = cancel;
  auto conn = dial(ctx, "127.0.0.1:22");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "refused 22");
  EXPECT_EQ(base.s->addresses.size(), 2u);
  cancel();
}

TEST_F(FallbackDialTest, StalledConnectionDemotesItsPort) {
  base.s->open = "2083";
  auto [tunnelCtx, endTunnel] = WithCancel(Context::Background());
  auto conn = dial(Context::Background(), "127.0.0.1:22", tunnelCtx);
  ASSERT_TRUE(conn);
  ASSERT_EQ(learnedCarrierPort("127.0.0.1"), "2083");

  markConnPortStalled(conn.value());
  markConnPortStalled(conn.value());  // counts once
  EXPECT_EQ(learnedCarrierPort("127.0.0.1"), "");
  auto state = getHostPortState("127.0.0.1");
  EXPECT_FALSE(state->isVerified("2083"));

  // Closing a stalled connection of a live tunnel stamps the stall again.
  now = t0 + 500s;
  carrierConnClosed(conn.value());
  EXPECT_FALSE(trackedConnOf(conn.value()));
  const Ports order = state->candidatesSeq("22", t0 + 700s).ports;
  // 22 was refused at t0 (expired); 2083 stalled at t0 + 500 s sorts after
  // every healthy port.
  EXPECT_EQ(order.back(), "2083");
  EXPECT_NE(state->candidatesSeq("22", t0 + 1100s).ports.back(), "2083");
  endTunnel();
}

// The pool learns of a lost carrier after its connection has closed: the
// report is bound to the connection while it is still open.
TEST_F(FallbackDialTest, AReportBoundWhileOpenDemotesThePortAfterTheClose) {
  base.s->open = "2087";
  auto conn = dial(Context::Background(), "127.0.0.1:22");
  ASSERT_TRUE(conn);
  ASSERT_EQ(learnedCarrierPort("127.0.0.1"), "2087");
  auto report = portStallReporter(conn.value().native_handle());
  conn.value().close();
  markFdPortStalled(-1);  // nothing to report
  EXPECT_EQ(learnedCarrierPort("127.0.0.1"), "2087");
  report();
  EXPECT_EQ(learnedCarrierPort("127.0.0.1"), "");
}

TEST_F(FallbackDialTest, UntrackedConnectionDemotesItsRemotePort) {
  tcp::socket plain(loop.io());
  plain.connect(acceptor.local_endpoint());
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  EXPECT_FALSE(trackedConnOf(plain));
  markConnPortStalled(plain);
  const Ports order = getHostPortState("127.0.0.1")->candidatesSeq(port, PortClock::now()).ports;
  EXPECT_EQ(order.back(), port);
  EXPECT_NE(order.front(), port);
  markConnPortStalled(tcp::socket(loop.io()));  // not connected: nothing
}

// Real sockets on loopback: a refused port, a port whose connect never
// completes, and one that answers.
TEST_F(CarrierPortsTest, RealLoopbackPortsAreClassifiedAndRemembered) {
  tolvan::test::StrandLoop loop;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor open(loop.io(), tcp::endpoint(loopback, 0));
  // A closed port: bound and held without a listen, so that a connect is
  // refused and no other program on the machine can take it meanwhile.
  tcp::socket closed(loop.io(), tcp::v4());
  closed.bind(tcp::endpoint(loopback, 0));
  const std::string closedPort = std::to_string(closed.local_endpoint().port());
  // A listener that never accepts, its queue full: further SYNs are dropped.
  tcp::socket full(loop.io(), tcp::v4());
  full.bind(tcp::endpoint(loopback, 0));
  ASSERT_EQ(::listen(full.native_handle(), 0), 0);
  const auto fullEnd = full.local_endpoint();
  tcp::socket filler(loop.io());
  filler.connect(fullEnd);

  const std::string openPort = std::to_string(open.local_endpoint().port());
  const std::string stallPort = std::to_string(fullEnd.port());
  SetCarrierFallbackPorts(stallPort + "," + openPort);
  // Port 22 may be served on this machine: send it to the closed port.
  protocol::SSHDialFunc base = [closedPort](Context ctx, std::string address) {
    if (address.ends_with(":22")) address = "127.0.0.1:" + closedPort;
    return protocol::defaultSSHDial(std::move(ctx), std::move(address));
  };
  auto fallback = carrierDialWithFallbackCtx(Context::Background(), base);
  auto conn = loop.run(fallback(Context::Background(), "127.0.0.1:" + closedPort));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn.value().remote_endpoint().port(), open.local_endpoint().port());

  auto state = getHostPortState("127.0.0.1");
  EXPECT_TRUE(state->isVerified(openPort));
  EXPECT_EQ(learnedCarrierPort("127.0.0.1"), openPort);
  const Ports next = state->candidatesSeq(closedPort, PortClock::now()).ports;
  EXPECT_EQ(next.front(), openPort);  // 22, the closed and the stalled port were refused

  // The failures themselves, as the app sees them.
  auto refused =
      loop.run(protocol::defaultSSHDial(Context::Background(), "127.0.0.1:" + closedPort));
  ASSERT_FALSE(refused);
  // A closed port answers with a reset: the node's host turned the dial away.
  EXPECT_EQ(carrierError(refused.error()).message(), "ORVIX_RETRY_NETWORK:refused");
  auto [ctx, cancel] = WithTimeout(Context::Background(), carrierConnectTime);
  auto stalled = loop.run(protocol::defaultSSHDial(ctx, "127.0.0.1:" + stallPort));
  cancel();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(carrierError(stalled.error()).message(), "ORVIX_RETRY_NETWORK:timeout");
}

}  // namespace
}  // namespace orvix::tunnel
