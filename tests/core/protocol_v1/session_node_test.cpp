// The v1 session against the test node, a child process on pipes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/protocol/flow.h"
#include "core/protocol/session.h"
#include "tests/core/protocol_v1/v1_test_support.h"
#include "tests/support/sanitizers.h"

namespace orvix::protocol {
namespace {

using namespace testing;

const Options kDefaults{};

// The sanitizers slow the session, the node and the echo servers many times
// over; a thousand flows at once then outlast the test's limits, so those
// builds run fewer of them through the same paths.
#if TOLVAN_ASAN || TOLVAN_TSAN
constexpr int kDefaultFlows = 300;
#else
constexpr int kDefaultFlows = 1000;
#endif

int flowCount() {
  const char* n = std::getenv("V1_TEST_FLOWS");
  return n ? std::atoi(n) : kDefaultFlows;
}

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

asio::awaitable<std::string> readToEnd(Flow& flow, Error& end) {
  std::string got;
  for (;;) {
    auto chunk = co_await flow.ReadChunk();
    if (!chunk) {
      end = chunk.error();
      co_return got;
    }
    got.append(chunk.value().begin(), chunk.value().end());
  }
}

asio::awaitable<void> handshakeCompletes(asio::io_context& io) {
  NodeProcess node(NodeSettings{});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) co_return;
  const std::string id = s.value()->limits().session_id;
  EXPECT_TRUE(isLowerHex32(id));
  // The node logs "ready" only after a Ready frame carrying exactly the 16
  // bytes of the id it chose.
  for (int i = 0; i < 100 && node.log().find("ready " + id) == std::string::npos; ++i)
    co_await sleep(10ms);
  EXPECT_NE(node.log().find("ready " + id), std::string::npos) << node.log();
  EXPECT_EQ(s.value()->Stats().credit_outstanding, 8388608u);
  s.value()->Close();
  EXPECT_EQ(s.value()->Err(), ErrClosed);
}

TEST(SessionNode, HandshakeSelectsLimitsAndSendsReadyWithTheSessionId) {
  runCoro(handshakeCompletes);
}

asio::awaitable<void> refusals(asio::io_context& io) {
  {
    NodeProcess node(NodeSettings{{"refuse", "5"}});
    auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().code(), Code::AuthorizationExpired);
    }
  }
  {
    // A node that never answers is cut at the handshake deadline.
    NodeProcess node(NodeSettings{{"silent", "1"}});
    Options o;
    o.handshakeTimeout = 200ms;
    const auto start = Clock::now();
    auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), o);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error(), ErrClosed) << s.error().message();
    }
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    // A proposal that fails validation writes nothing: the node sees no Hello.
    NodeProcess node(NodeSettings{});
    Options o;
    o.Limits = defaultLimits();
    o.Limits.max_flows = 0;
    auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), o);
    EXPECT_FALSE(s);
    co_await sleep(50ms);
    EXPECT_EQ(node.log().find("hello received"), std::string::npos) << node.log();
  }
}

TEST(SessionNode, RefusedSilentAndInvalidHandshakesFail) {
  runCoro(refusals);
}

asio::awaitable<void> initialCredit(asio::io_context& io) {
  NodeProcess node(NodeSettings{});
  Options o;
  o.Limits = defaultLimits();
  o.Limits.features.emplace_back(feature::InitialCredit64K);
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), o);
  EXPECT_TRUE(s);
  if (!s) co_return;
  EXPECT_TRUE(s.value()->limits().hasFeature(feature::InitialCredit64K));
  EXPECT_EQ(s.value()->Stats().credit_outstanding, 65536u);
  s.value()->Close();
}

TEST(SessionNode, InitialCredit64kLimitsTheFirstReceiveWindow) {
  runCoro(initialCredit);
}

// Counts round trips that ended (on every way out) and those that matched.
// Shared with each round trip: one still pending when the test gives up is
// destroyed with the io_context, after the test's frame is gone.
struct Tally {
  int ended = 0;
  int ok = 0;
  // UDP: answers that matched no datagram sent, and datagrams never answered.
  int unknown = 0;
  int unanswered = 0;
};
using TallyPtr = std::shared_ptr<Tally>;
struct EndGuard {
  TallyPtr t;
  ~EndGuard() { ++t->ended; }
};

asio::awaitable<void> tcpRoundTrip(SessionPtr s, std::string_view address, uint32_t seed,
                                   TallyPtr tally) {
  EndGuard guard{tally};
  auto flow = co_await s->DialContext(Context::Background(), "tcp", address);
  EXPECT_TRUE(flow) << flow.error().message();
  if (!flow) co_return;
  auto& f = *flow.value();
  const std::string text = pattern(1000 + seed % 3000, seed);
  auto n = co_await f.Write(bytesOf(text));
  EXPECT_TRUE(n && n.value() == text.size());
  EXPECT_FALSE(co_await f.CloseWrite());
  Error end;
  std::string got = co_await readToEnd(f, end);
  EXPECT_EQ(end, ErrEOF) << end.message();
  if (got == text) ++tally->ok;
}

// Deadlines that only a fault reaches, however busy the machine: each
// datagram is answered within the first, every round trip of a phase ends
// within the second, which leaves a flow its three answers' time and more.
constexpr auto kUdpAnswerDeadline = 40s;
constexpr auto kPhaseDeadline = 3 * kUdpAnswerDeadline + 60s;

asio::awaitable<void> udpRoundTrip(SessionPtr s, std::string_view address, uint32_t seed,
                                   TallyPtr tally) {
  EndGuard guard{tally};
  auto flow = co_await s->DialContext(Context::Background(), "udp", address);
  EXPECT_TRUE(flow) << flow.error().message();
  if (!flow) co_return;
  auto& f = *flow.value();
  int matched = 0;
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    const std::string d = pattern(100 + (seed + static_cast<uint32_t>(i)) % 1200,
                                  seed * 3 + static_cast<uint32_t>(i));
    // UDP may lose a datagram under a burst of a thousand: ask again,
    // waiting longer each time, so that a busy machine's slow echoes are
    // not taken for losses and met with ever more datagrams. An answer that
    // comes after its wait is a late echo of an earlier datagram, read
    // now: skip it, anything else is wrong.
    bool answered = false;
    const auto giveUp = Clock::now() + kUdpAnswerDeadline;
    for (auto wait = std::chrono::milliseconds(1s); !answered && Clock::now() < giveUp;
         wait = std::min(wait * 2, std::chrono::milliseconds(8s))) {
      EXPECT_TRUE(co_await f.Write(bytesOf(d)));
      f.SetReadDeadline(Clock::now() + wait);
      for (;;) {
        auto back = co_await f.ReadDatagram();
        if (!back) {
          EXPECT_EQ(back.error(), ErrTimeout);
          break;
        }
        std::string got(back.value().begin(), back.value().end());
        if (got == d) {
          ++matched;
          answered = true;
          break;
        }
        if (std::find(sent.begin(), sent.end(), got) == sent.end()) {
          ++tally->unknown;
          answered = true;
          break;
        }
      }
    }
    if (!answered) ++tally->unanswered;
    sent.push_back(d);
  }
  f.Close();
  if (matched == 3) ++tally->ok;
}

asio::awaitable<void> thousandFlows(asio::io_context& io) {
  TcpEcho tcp(io);
  const std::string tcpAddress = tcp.address();
  UdpEcho udp;
  const std::string udpAddress = udp.address();
  NodeProcess node(NodeSettings{});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto session = s.value();
  // No braced list here: g++ 12 mangles one inside a coroutine.
  for (int phase = 0; phase < 2; ++phase) {
    const bool isUdp = phase == 1;
    auto tally = std::make_shared<Tally>();
    const int kFlows = flowCount();
    for (int i = 0; i < kFlows; ++i) {
      if (isUdp)
        asio::co_spawn(io, udpRoundTrip(session, udpAddress, static_cast<uint32_t>(i), tally),
                       asio::detached);
      else
        asio::co_spawn(io, tcpRoundTrip(session, tcpAddress, static_cast<uint32_t>(i), tally),
                       asio::detached);
    }
    const auto until = Clock::now() + kPhaseDeadline;
    while (tally->ended < kFlows && Clock::now() < until) co_await sleep(5ms);
    EXPECT_EQ(tally->ended, kFlows) << (isUdp ? "udp " : "tcp ") << session->Stats().toJson();
    if (tally->ended < kFlows) co_return;
    EXPECT_EQ(tally->ok, kFlows) << (isUdp ? "udp" : "tcp") << ": " << tally->unanswered
                                 << " datagrams unanswered, " << tally->unknown
                                 << " unknown answers " << session->Stats().toJson();
    // Every flow leaves the table once both sides have closed it.
    const auto drained = Clock::now() + 30s;
    while (session->Stats().flows != 0 && Clock::now() < drained) co_await sleep(10ms);
    EXPECT_EQ(session->Stats().flows, 0u);
  }
  EXPECT_EQ(tcp.ended, static_cast<size_t>(flowCount()));
  EXPECT_FALSE(session->Err());
  session->Close();
}

TEST(SessionNode, ThousandTcpFlowsAndThousandUdpAssociationsAreByteExact) {
  runCoro(thousandFlows, 2 * kPhaseDeadline + 60s);
}

asio::awaitable<void> resets(asio::io_context& io) {
  TcpEcho tcp(io);
  const std::string tcpAddress = tcp.address();
  {
    // The node resets the flow after 5000 bytes with code 11.
    NodeProcess node(NodeSettings{{"reset_after_bytes", "5000"}, {"reset_code", "11"}});
    auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto flow = co_await s.value()->DialContext(Context::Background(), "tcp", tcpAddress);
    EXPECT_TRUE(flow);
    if (!flow) co_return;
    const std::string text = pattern(200000, 7);
    asio::co_spawn(
        io,
        [](FlowPtr f, std::string text) -> asio::awaitable<void> {
          co_await f->Write(bytesOf(text));
        }(flow.value(), text),
        asio::detached);
    Error end;
    std::string got = co_await readToEnd(*flow.value(), end);
    EXPECT_EQ(end.code(), Code::DNSFailure) << end.message();
    EXPECT_GE(got.size(), 5000u);
    EXPECT_EQ(got, text.substr(0, got.size()));
    EXPECT_FALSE(s.value()->Err()) << "a flow reset leaves the session alive";
    // The write side ends too.
    auto w = co_await flow.value()->Write(bytesOf("x"));
    EXPECT_FALSE(w);
    s.value()->Close();
  }
  {
    // Close on an open flow resets it: the target's connection goes away.
    NodeProcess node(NodeSettings{});
    auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto flow = co_await s.value()->DialContext(Context::Background(), "tcp", tcpAddress);
    EXPECT_TRUE(flow);
    if (!flow) co_return;
    const size_t before = tcp.ended;
    co_await flow.value()->Write(bytesOf("hello"));
    flow.value()->Close();
    auto r = co_await flow.value()->ReadChunk();
    EXPECT_EQ(r.error(), ErrClosed);
    for (int i = 0; i < 200 && tcp.ended == before; ++i) co_await sleep(10ms);
    EXPECT_EQ(tcp.ended, before + 1);
    for (int i = 0; i < 200 && s.value()->Stats().flows != 0; ++i) co_await sleep(10ms);
    EXPECT_EQ(s.value()->Stats().flows, 0u);
    // Refused targets come back as the node's code, the session goes on.
    auto refused = co_await s.value()->DialContext(Context::Background(), "tcp", "127.0.0.1:1");
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code(), Code::ConnectionRefused);
    }
    EXPECT_FALSE(s.value()->Err());
    s.value()->Close();
  }
}

TEST(SessionNode, ResetsFromEitherSideEndOnlyTheirFlow) {
  runCoro(resets);
}

// Reads `after` bytes of each connection, then resets it (RST, not FIN).
class ResettingServer {
 public:
  ResettingServer(asio::io_context& io, size_t after)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), after_(after) {
    asio::co_spawn(io, accept(this), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  static asio::awaitable<void> accept(ResettingServer* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(self->acceptor_.get_executor(), serve(self->after_, std::move(sock)),
                     asio::detached);
    }
  }
  static asio::awaitable<void> serve(size_t after, asio::ip::tcp::socket sock) {
    std::vector<uint8_t> buf(65536);
    for (size_t got = 0; got < after;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      got += n;
    }
    asio::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }
  asio::ip::tcp::acceptor acceptor_;
  size_t after_;
};

// Half closes its one connection after `after` bytes, reads on until told
// to stop, then resets it with the client's bytes still coming.
class HalfClosingServer {
 public:
  HalfClosingServer(asio::io_context& io, size_t after)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), after_(after) {
    asio::co_spawn(io, serve(this), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  bool stop = false;

 private:
  static asio::awaitable<void> serve(HalfClosingServer* self) {
    auto [accepted, sock] = co_await self->acceptor_.async_accept(kTuple);
    if (accepted) co_return;
    std::vector<uint8_t> buf(65536);
    asio::error_code ec;
    size_t got = 0;
    bool halfClosed = false;
    while (!self->stop) {
      if (!halfClosed && got >= self->after_) {
        sock.shutdown(asio::socket_base::shutdown_send, ec);
        halfClosed = true;
      }
      auto [readError, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (readError) co_return;
      got += n;
    }
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }
  asio::ip::tcp::acceptor acceptor_;
  size_t after_;
};

// A target that half closes and later resets while the client still
// uploads: the client sees the end of the download once, then the reset as
// the node's code on its writes; the session goes on.
asio::awaitable<void> halfCloseThenReset(asio::io_context& io) {
  HalfClosingServer target(io, 100000);
  NodeProcess node(NodeSettings{});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto flow = co_await s.value()->DialContext(Context::Background(), "tcp", target.address());
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  auto writeEnd = std::make_shared<std::optional<Error>>();
  asio::co_spawn(
      io,
      [](FlowPtr f, std::shared_ptr<std::optional<Error>> end) -> asio::awaitable<void> {
        const std::string chunk = pattern(16384, 3);
        for (;;) {
          auto w = co_await f->Write(bytesOf(chunk));
          if (!w) {
            *end = w.error();
            co_return;
          }
        }
      }(flow.value(), writeEnd),
      asio::detached);
  Error end;
  co_await readToEnd(*flow.value(), end);
  EXPECT_TRUE(end == ErrEOF) << end.message();
  target.stop = true;
  const auto until = Clock::now() + 30s;
  while (!writeEnd->has_value() && Clock::now() < until) co_await sleep(5ms);
  EXPECT_TRUE(writeEnd->has_value()) << "the upload never ended";
  if (writeEnd->has_value()) {
    EXPECT_EQ(writeEnd->value().code(), Code::ConnectionRefused) << writeEnd->value().message();
  }
  EXPECT_FALSE(s.value()->Err()) << s.value()->Err().message();
  s.value()->Close();
}

TEST(SessionNode, ATargetThatHalfClosesThenResetsEndsTheDownloadOnceThenTheFlow) {
  runCoro(halfCloseThenReset);
}

// A listener whose queue its first connection fills: every later connect to
// it neither completes nor fails, as with a destination that never answers.
class UnansweringServer {
 public:
  explicit UnansweringServer(asio::io_context& io)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}, true), filler_(io) {
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_;
};

// An open whose connect hangs holds up nothing else of its session: a
// second flow opens and echoes, a probe is answered, and the hanging open
// ends when its caller gives up, the session still sound.
asio::awaitable<void> hangingOpen(asio::io_context& io) {
  UnansweringServer stuck(io);
  TcpEcho echo(io);
  NodeProcess node(NodeSettings{});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto session = s.value();
  auto [giveUp, cancelGiveUp] = WithCancel(Context::Background());
  auto hung = std::make_shared<std::optional<Error>>();
  asio::co_spawn(
      io,
      [](SessionPtr s, Context ctx, std::string to,
         std::shared_ptr<std::optional<Error>> end) -> asio::awaitable<void> {
        auto r = co_await s->DialContext(ctx, "tcp", to);
        *end = r ? Error{} : r.error();
        if (r) r.value()->Close();
      }(session, giveUp, stuck.address(), hung),
      asio::detached);
  // Its open frame goes first: the next open waits for it to be queued.
  auto [limit, disarm] = WithTimeout(Context::Background(), 20s);
  auto flow = co_await session->DialContext(limit, "tcp", echo.address());
  disarm();
  EXPECT_TRUE(flow) << flow.error().message();
  if (flow) {
    const std::string text = pattern(100000, 9);
    co_await flow.value()->Write(bytesOf(text));
    std::string got;
    while (got.size() < text.size()) {
      auto r = co_await flow.value()->ReadChunk();
      if (!r) break;
      got.append(r.value().begin(), r.value().end());
    }
    EXPECT_EQ(got, text);
    flow.value()->Close();
  }
  const uint64_t pongs = session->Health().Pongs;
  EXPECT_TRUE(session->Probe());
  const auto until = Clock::now() + 20s;
  while (session->Health().Pongs == pongs && Clock::now() < until) co_await sleep(5ms);
  EXPECT_GT(session->Health().Pongs, pongs) << "the probe went unanswered";
  EXPECT_FALSE(hung->has_value()) << "the open to a silent destination came back";
  cancelGiveUp();
  while (!hung->has_value() && Clock::now() < until + 20s) co_await sleep(5ms);
  EXPECT_TRUE(hung->has_value());
  EXPECT_FALSE(session->Err()) << session->Err().message();
  session->Close();
}

TEST(SessionNode, AnOpenThatHangsHoldsUpNothingElseOfItsSession) {
  runCoro(hangingOpen);
}

asio::awaitable<void> upload(SessionPtr s, std::string address, uint32_t seed, TallyPtr tally) {
  EndGuard guard{tally};
  auto flow = co_await s->DialContext(Context::Background(), "tcp", address);
  if (!flow) co_return;
  const std::string text = pattern(1 << 20, seed);
  co_await flow.value()->Write(bytesOf(text));
  Error end;
  co_await readToEnd(*flow.value(), end);
  // The target's reset, never a clean end: the node's write to the target
  // may be the one that meets the reset first, and takes its error.
  if (end.code() == Code::ConnectionRefused) ++tally->ok;
  flow.value()->Close();
}

// Targets that reset uploads in mid-stream, round after round, beside an
// idle flow: each upload ends with the node's reset, and the node's frames
// for the reset flows still on their way must end nothing else. The node
// credits from two threads; with cross_credit one of its credits reaches
// the carrier after a later one, which must not take the session's credit
// back.
asio::awaitable<void> resetStorm(asio::io_context& io, NodeSettings settings) {
  TcpEcho echo(io);
  const std::string echoAddress = echo.address();
  ResettingServer resetting(io, 100000);
  const std::string resettingAddress = resetting.address();
  const bool crossing = settings.count("cross_credit") > 0;
  NodeProcess node(std::move(settings));
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto session = s.value();
  auto idle = co_await session->DialContext(Context::Background(), "tcp", echoAddress);
  EXPECT_TRUE(idle);
  if (!idle) co_return;
  constexpr int kRounds = 6, kFlows = 8;
  for (int round = 0; round < kRounds && !session->Err(); ++round) {
    auto tally = std::make_shared<Tally>();
    for (int i = 0; i < kFlows; ++i)
      asio::co_spawn(io, upload(session, resettingAddress, uint32_t(round * kFlows + i), tally),
                     asio::detached);
    const auto until = Clock::now() + 30s;
    while (tally->ended < kFlows && Clock::now() < until) co_await sleep(5ms);
    EXPECT_EQ(tally->ended, kFlows) << "round " << round << ": " << session->Stats().toJson();
    EXPECT_EQ(tally->ok, kFlows) << "round " << round << ": uploads that ended without a reset";
  }
  EXPECT_FALSE(session->Err()) << session->Err().message();
  const std::string text = "still here";
  EXPECT_TRUE(co_await idle.value()->Write(bytesOf(text)));
  std::string got;
  idle.value()->SetReadDeadline(Clock::now() + 20s);
  while (got.size() < text.size()) {
    auto chunk = co_await idle.value()->ReadChunk();
    EXPECT_TRUE(chunk) << chunk.error().message();
    if (!chunk) break;
    got.append(chunk.value().begin(), chunk.value().end());
  }
  EXPECT_EQ(got, text);
  if (crossing) {
    EXPECT_NE(node.log().find("fault: credit crossed"), std::string::npos) << node.log();
  }
  session->Close();
}

TEST(SessionNode, AResetStormEndsNoNeighbouringFlow) {
  for (const NodeSettings& settings : {NodeSettings{}, NodeSettings{{"cross_credit", "1"}}}) {
    SCOPED_TRACE(settings.empty() ? "in order" : "crossed credit");
    runCoro([&](asio::io_context& io) { return resetStorm(io, settings); }, 120s);
  }
}

asio::awaitable<void> goAway(asio::io_context& io) {
  TcpEcho tcp(io);
  const std::string tcpAddress = tcp.address();
  NodeProcess node(NodeSettings{{"goaway", "14,300"}});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s);
  if (!s) co_return;
  co_await sleep(100ms);
  auto flow = co_await s.value()->DialContext(Context::Background(), "tcp", tcpAddress);
  EXPECT_FALSE(flow);
  if (!flow) {
    EXPECT_EQ(flow.error().code(), Code::LimitExceeded);
  }
  EXPECT_FALSE(s.value()->Err()) << "draining, not ended, before the delay";
  co_await waitAny(Clock::now() + 3s, s.value()->Done().get());
  EXPECT_EQ(s.value()->Err().code(), Code::SessionUnavailable);
}

TEST(SessionNode, GoAwayDrainsThenEndsWithItsCode) {
  runCoro(goAway);
}

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t = Clock::now();
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

asio::awaitable<void> idlePingAndDeadCarrier(asio::io_context& io) {
  TcpEcho tcp(io);
  const std::string tcpAddress = tcp.address();
  FakeClock clock;
  NodeProcess node(NodeSettings{{"stall_after_bytes", "1"}, {"idle_ping_ms", "10000"}});
  Options o;
  o.now = clock.fn();
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), o);
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto session = s.value();
  // Idle: one ping, answered.
  clock.t += 10001ms;
  for (int i = 0; i < 100 && session->Health().Pongs == 0; ++i) co_await sleep(10ms);
  EXPECT_EQ(session->Health().Pongs, 1u);
  EXPECT_EQ(session->Health().Probes, 0u) << "an idle ping is no probe";
  // The node stalls after its first flow byte: the next ping goes unanswered
  // and the session is declared dead after twice the ping interval.
  auto flow = co_await session->DialContext(Context::Background(), "tcp", tcpAddress);
  EXPECT_TRUE(flow);
  co_await flow.value()->Write(bytesOf("wake the stall"));
  co_await sleep(100ms);
  clock.t += 10001ms;
  for (int i = 0; i < 100 && session->Stats().ping_sent == false; ++i) co_await sleep(10ms);
  EXPECT_TRUE(session->Stats().ping_sent);
  clock.t += 19000ms;
  co_await sleep(600ms);
  EXPECT_FALSE(session->Err()) << "not dead before twice the interval";
  clock.t += 1001ms;
  co_await waitAny(Clock::now() + 2s, session->Done().get());
  EXPECT_EQ(session->Err().code(), Code::IdleTimeout);
  auto r = co_await flow.value()->ReadChunk();
  EXPECT_EQ(r.error().code(), Code::IdleTimeout) << "flows report the session's reason";
}

TEST(SessionNode, IdleCarrierIsPingedAndADeadOneDeclared) {
  runCoro(idlePingAndDeadCarrier);
}

// `body` runs with a TCP flow to an echo server through a node that gives
// no credit beyond a 65,536-byte flow window.
using CreditTest = asio::awaitable<void> (*)(Session& session, FlowPtr flow);

asio::awaitable<void> withCreditWithheld(asio::io_context& io, CreditTest body) {
  TcpEcho tcp(io);
  const std::string tcpAddress = tcp.address();
  NodeProcess node(NodeSettings{
      {"withhold_credit", "1"}, {"stream_window", "65536"}, {"connection_window", "131072"}});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto flow = co_await s.value()->DialContext(Context::Background(), "tcp", tcpAddress);
  EXPECT_TRUE(flow);
  if (flow) co_await body(*s.value(), flow.value());
  s.value()->Close();
}

asio::awaitable<void> withheldCredit(Session& session, FlowPtr flow) {
  // Without credit a write stops at the flow window and its deadline ends it;
  // what was queued counts.
  flow->SetWriteDeadline(Clock::now() + 300ms);
  const std::string text = pattern(200000, 3);
  auto n = co_await flow->Write(bytesOf(text));
  EXPECT_FALSE(n);
  if (!n) {
    EXPECT_EQ(n.error(), ErrTimeout);
  }
  // Three full pieces fit the 65,536-byte flow window; a fourth would not.
  EXPECT_EQ(session.Stats().reserved_sent_bytes, 3 * chargeOf(16384));
}

TEST(SessionNode, WithheldCreditBlocksWritesUntilTheirDeadline) {
  runCoro([](asio::io_context& io) { return withCreditWithheld(io, withheldCredit); });
}

// A thread of its own calls the non-waiting reads and writes while the
// session runs here: they keep the credit rules and never block.
asio::awaitable<void> nonWaitingCalls(Session& session, FlowPtr flow) {
  const std::string text = pattern(200000, 4);
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  std::string echoed;
  std::thread caller([&] {
    auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    std::vector<uint8_t> buffer(65536);
    if (flow->TryRead(buffer)) fail("a read with nothing received did not come back empty");
    // Three full pieces fit the 65,536-byte flow window; a fourth would not.
    auto n = flow->TryWrite(bytesOf(text));
    if (!n || n.value() != 3 * 16384) fail("the first write did not stop at the flow window");
    auto more = flow->TryWrite(bytesOf(text).subspan(3 * 16384));
    if (!more || more.value() != 0) fail("a write without credit took bytes");
    const auto end = Clock::now() + 10s;
    while (echoed.size() < 3 * 16384 && Clock::now() < end) {
      auto r = flow->TryRead(buffer);
      if (!r) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (!*r) {
        fail("read: " + r->error().message());
        break;
      }
      echoed.append(buffer.begin(), buffer.begin() + static_cast<long>(r->value()));
    }
    done = true;
  });
  while (!done) co_await sleep(2ms);
  caller.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(echoed == text.substr(0, 3 * 16384)) << echoed.size() << " bytes echoed";
  EXPECT_EQ(session.Stats().reserved_sent_bytes, 3 * chargeOf(16384));
  // The peer's end reaches a non-waiting read as the stream's end.
  EXPECT_FALSE(co_await flow->CloseWrite());
  std::optional<Result<size_t>> last;
  std::vector<uint8_t> buffer(16);
  for (int i = 0; i < 500 && !last; ++i) {
    last = flow->TryRead(buffer);
    if (!last) co_await sleep(10ms);
  }
  EXPECT_TRUE(last && !*last && last->error() == ErrEOF);
}

TEST(SessionNode, NonWaitingReadsAndWritesKeepTheCreditRules) {
  runCoro([](asio::io_context& io) { return withCreditWithheld(io, nonWaitingCalls); });
}

asio::awaitable<void> exitsWith(asio::io_context& io, const char* code) {
  NodeProcess node(NodeSettings{{"exit_code", code}});
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), kDefaults);
  EXPECT_FALSE(s) << code;
  if (!s) {
    EXPECT_TRUE(s.error() == ErrEOF || s.error() == ErrUnexpectedEOF ||
                !s.error().message().empty());
  }
}

asio::awaitable<void> carrierExit(asio::io_context& io) {
  co_await exitsWith(io, "75");
  co_await exitsWith(io, "126");
}

TEST(SessionNode, NodeThatExitsFailsTheHandshake) {
  runCoro(carrierExit);
}

}  // namespace
}  // namespace orvix::protocol
