// The session's frame rules against a scripted peer on an in-memory carrier:
// the frames a real node would rarely send.

#include <gtest/gtest.h>

#include <atomic>

#include "core/protocol/flow.h"
#include "core/protocol/frame_io.h"
#include "core/protocol/session.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::protocol {
namespace {

using namespace testing;

Frame frameOf(Type type, uint64_t id = 0, std::vector<uint8_t> payload = {}) {
  Frame f;
  f.Type = type;
  f.FlowID = id;
  f.Payload = std::move(payload);
  return f;
}

Limits nodeSelection() {
  Limits l = defaultLimits();
  l.required_features.clear();
  l.session_id = "0123456789abcdef0123456789abcdef";
  l.udp_idle_ms = 60000;
  l.idle_ping_ms = 30000;
  return l;
}

// The node's half of the handshake with `selected` as its Settings.
asio::awaitable<void> answerHello(CarrierPtr peer, Limits selected, bool* done) {
  auto hello = co_await readFrameAsync(*peer, kControlPayloadMax, false);
  EXPECT_TRUE(hello && hello.value().Type == Type::Hello);
  const std::string json = selected.MarshalJSON();
  const Frame settings = frameOf(Type::Settings, 0, std::vector<uint8_t>(json.begin(), json.end()));
  co_await writeFrameAsync(*peer, settings);
  co_await readFrameAsync(*peer, kControlPayloadMax, false);
  *done = true;
}

struct Opened {
  SessionPtr session;
  CarrierPtr peer;
};

asio::awaitable<Opened> openWith(asio::io_context& io, const Limits& selected,
                                 const Options& options) {
  auto [client, peer] = makeMemoryCarrierPair(io.get_executor());
  bool answered = false;
  asio::co_spawn(io, answerHello(peer, selected, &answered), asio::detached);
  auto s = co_await newSession(Context::Background(), client, options);
  EXPECT_TRUE(s) << s.error().message();
  // The peer has read Ready before the test reads from it.
  while (s && !answered) co_await sleep(1ms);
  co_return Opened{s ? s.value() : nullptr, peer};
}

asio::awaitable<Opened> open(asio::io_context& io, const Limits& selected) {
  const Options plain;
  co_return co_await openWith(io, selected, plain);
}

// Reads frames from the session until one of `type` arrives.
asio::awaitable<Result<Frame>> expectFrame(Carrier& peer, Type type) {
  for (;;) {
    auto f = co_await readFrameAsync(peer, HardMaxPayload, true);
    if (!f || f.value().Type == type) co_return f;
  }
}

asio::awaitable<Error> endOf(SessionPtr s, Clock::duration within = 2s) {
  co_await waitAny(Clock::now() + within, s->Done().get());
  co_return s->Err();
}

struct Rule {
  const char* name;
  // The frames the peer sends once the session is open (flow 1 is open).
  std::vector<Frame> frames;
  // The session's end, or none when it must live on.
  Error expected;
};

asio::awaitable<void> runRule(asio::io_context& io, const Rule* rule) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  // Flow 1, opened and confirmed.
  asio::co_spawn(
      io,
      [](CarrierPtr peer) -> asio::awaitable<void> {
        auto open = co_await expectFrame(*peer, Type::OpenTCP);
        EXPECT_TRUE(open);
        const Frame ok = frameOf(Type::OpenOK, 1, {1, 127, 0, 0, 1, 0x1f, 0x90});
        co_await writeFrameAsync(*peer, ok);
      }(o.peer),
      asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:80");
  EXPECT_TRUE(flow) << rule->name;
  for (const Frame& f : rule->frames) co_await writeFrameAsync(*o.peer, f);
  // A session that must live on gets a short look.
  Error end = co_await endOf(o.session, rule->expected ? 2s : 200ms);
  if (rule->expected) {
    EXPECT_EQ(end, rule->expected) << rule->name << ": " << end.message();
  } else {
    EXPECT_FALSE(end) << rule->name << ": " << end.message();
  }
  o.session->Close();
}

TEST(SessionRules, FramesTheSessionRefusesOrIgnores) {
  const uint64_t window = nodeSelection().connection_window;
  const std::vector<Rule> rules = {
      {"pong without a ping", {frameOf(Type::Pong, 0, putU64(7))}, ErrProtocol},
      {"second GoAway",
       {frameOf(Type::GoAway, 0, {0, 14, 0, 0, 0xea, 0x60}),
        frameOf(Type::GoAway, 0, {0, 14, 0, 0, 0, 1})},
       ErrProtocol},
      {"credit below the limit",
       {frameOf(Type::ConnectionCredit, 0, putU64(window - 1))},
       ErrProtocol},
      {"credit equal to the limit", {frameOf(Type::ConnectionCredit, 0, putU64(window))}, Error{}},
      {"SessionError",
       {frameOf(Type::SessionError, 0, putU16(6))},
       Error::FromCode(Code::AccessRevoked)},
      {"Hello after the handshake", {frameOf(Type::Hello, 0, {'{', '}'})}, ErrProtocol},
      {"an open from the node", {frameOf(Type::OpenTCP, 3, {1, 127, 0, 0, 1, 0, 80})}, ErrProtocol},
      {"Close of an id never opened, below high",
       {frameOf(Type::Close, 1), frameOf(Type::Close, 1)},
       Error{}},
      {"Data for an unknown id", {frameOf(Type::Data, 5, {1, 2, 3})}, ErrProtocol},
      {"the node's frames still on their way after its Reset",
       {frameOf(Type::Reset, 1, putU16(3)), frameOf(Type::Data, 1, {1, 2, 3}),
        frameOf(Type::FlowCredit, 1, putU64(1 << 20)), frameOf(Type::FIN, 1),
        frameOf(Type::Datagram, 1, {4}), frameOf(Type::Close, 1)},
       Error{}},
      {"FIN for an id not opened yet", {frameOf(Type::FIN, 3)}, ErrProtocol},
      {"flow credit beyond the largest window",
       {frameOf(Type::FlowCredit, 1, putU64(uint64_t{nodeSelection().max_stream_window} + 1))},
       ErrProtocol},
      {"Datagram on a TCP flow resets only the flow", {frameOf(Type::Datagram, 1, {1})}, Error{}},
  };
  for (const Rule& rule : rules) {
    runCoro([&](asio::io_context& io) { return runRule(io, &rule); }, 10s);
  }
}

asio::awaitable<void> pongRules(asio::io_context& io) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  EXPECT_TRUE(o.session->Probe());
  EXPECT_TRUE(o.session->Probe()) << "an outstanding ping answers true";
  auto ping = co_await expectFrame(*o.peer, Type::Ping);
  EXPECT_TRUE(ping);
  EXPECT_EQ(o.session->Health().Probes, 1u) << "the second probe sent nothing";
  const Frame right = frameOf(Type::Pong, 0, ping.value().Payload);
  co_await writeFrameAsync(*o.peer, right);
  for (int i = 0; i < 100 && o.session->Health().Pongs == 0; ++i) co_await sleep(5ms);
  EXPECT_EQ(o.session->Health().Pongs, 1u);
  EXPECT_TRUE(o.session->Probe());
  auto next = co_await expectFrame(*o.peer, Type::Ping);
  std::vector<uint8_t> wrong = next.value().Payload;
  wrong[7] ^= 1;
  const Frame bad = frameOf(Type::Pong, 0, wrong);
  co_await writeFrameAsync(*o.peer, bad);
  EXPECT_EQ(co_await endOf(o.session), ErrProtocol);
  EXPECT_FALSE(o.session->Probe()) << "a failed session answers false";
}

TEST(SessionRules, PongMustMatchTheOutstandingPing) {
  runCoro(pongRules);
}

asio::awaitable<void> badSettings(asio::io_context& io) {
  Limits l = nodeSelection();
  l.session_id = "0123456789abcdef0123456789abcde";  // 31 digits
  auto [client, peer] = makeMemoryCarrierPair(io.get_executor());
  bool answered = false;
  asio::co_spawn(io, answerHello(peer, l, &answered), asio::detached);
  const Options plain;
  auto s = co_await newSession(Context::Background(), client, plain);
  EXPECT_FALSE(s);
  if (!s) {
    EXPECT_EQ(s.error().code(), Code::ProtocolError);
  }
}

TEST(SessionRules, SettingsWithAShortSessionIdFailTheHandshake) {
  runCoro(badSettings);
}

asio::awaitable<void> datagramQueue(asio::io_context& io) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  asio::co_spawn(
      io,
      [](CarrierPtr peer) -> asio::awaitable<void> {
        co_await expectFrame(*peer, Type::OpenUDP);
        const Frame ok = frameOf(Type::OpenOK, 1, {1, 127, 0, 0, 1, 0, 53});
        co_await writeFrameAsync(*peer, ok);
      }(o.peer),
      asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "udp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  // 1025 datagrams that nobody reads: the first is pushed out.
  for (uint16_t i = 0; i < 1025; ++i) {
    const Frame d = frameOf(Type::Datagram, 1, putU16(i));
    co_await writeFrameAsync(*o.peer, d);
  }
  for (int i = 0; i < 100 && o.session->Stats().received_charge_bytes < 1025 * 18; ++i)
    co_await sleep(5ms);
  auto first = co_await flow.value()->ReadDatagram();
  EXPECT_TRUE(first);
  if (first) {
    EXPECT_EQ(getU16(first.value()), 1) << "datagram 0 was dropped";
  }
  EXPECT_FALSE(o.session->Err());
  o.session->Close();
}

TEST(SessionRules, FullDatagramQueueDropsTheOldest) {
  runCoro(datagramQueue);
}

}  // namespace
}  // namespace orvix::protocol

namespace orvix::protocol {
namespace {

asio::awaitable<void> confirmOpen(CarrierPtr peer, Type open) {
  co_await expectFrame(*peer, open);
  const Frame ok = frameOf(Type::OpenOK, 1, {1, 127, 0, 0, 1, 0, 53});
  co_await writeFrameAsync(*peer, ok);
}

// Data for a flow that is gone still counts against the session's window and
// is given back, so the node's connection credit keeps coming.
asio::awaitable<void> goneFlowCredit(asio::io_context& io) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  const Frame reset = frameOf(Type::Reset, 1, putU16(3));
  co_await writeFrameAsync(*o.peer, reset);
  const uint64_t window = nodeSelection().connection_window;
  const size_t piece = nodeSelection().max_tcp_data;
  const Frame data = frameOf(Type::Data, 1, std::vector<uint8_t>(piece, 5));
  for (uint64_t sent = 0; sent < window / 2; sent += chargeOf(piece))
    co_await writeFrameAsync(*o.peer, data);
  auto credit = co_await expectFrame(*o.peer, Type::ConnectionCredit);
  EXPECT_TRUE(credit);
  if (credit) {
    EXPECT_GT(getU64(credit.value().Payload), window);
  }
  EXPECT_FALSE(o.session->Err());
  o.session->Close();
}

TEST(SessionRules, DataForAResetFlowIsChargedAndGivenBack) {
  runCoro(goneFlowCredit);
}

// A flow's first credit widens its window from stream_window to
// max_stream_window (a download's bytes in flight fill more than the first
// window); later credit gives back only what was read.
asio::awaitable<void> creditWidening(asio::io_context& io, Limits selected) {
  Opened o = co_await open(io, selected);
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  const size_t piece = selected.max_tcp_data;
  const uint64_t charge = chargeOf(piece);
  // A read gives back the chunk before it: one more than a quarter window.
  const uint64_t frames = selected.stream_window / 4 / charge + 2;
  auto send = [](CarrierPtr peer, Frame data, uint64_t n) -> asio::awaitable<void> {
    for (uint64_t i = 0; i < n; ++i) co_await writeFrameAsync(*peer, data);
  };
  const Frame data = frameOf(Type::Data, 1, std::vector<uint8_t>(piece, 5));
  std::vector<uint8_t> buffer(piece);
  uint64_t previous = 0;
  for (int round = 0; round < 2; ++round) {
    asio::co_spawn(io, send(o.peer, data, frames), asio::detached);
    for (uint64_t i = 0; i < frames; ++i) {
      auto n = co_await flow.value()->Read(buffer);
      EXPECT_TRUE(n && n.value() == piece);
    }
    auto credit = co_await expectFrame(*o.peer, Type::FlowCredit);
    EXPECT_TRUE(credit);
    if (!credit) break;
    const uint64_t limit = getU64(credit.value().Payload);
    // What the flow may now have in flight beyond what its reader took.
    const uint64_t base = round == 0 ? selected.max_stream_window : previous;
    EXPECT_GT(limit, base) << "round " << round;
    EXPECT_LE(limit - base, 2 * frames * charge) << "round " << round;
    EXPECT_EQ((limit - base) % charge, 0u) << "round " << round;
    previous = limit;
  }
  EXPECT_FALSE(o.session->Err());
  o.session->Close();
}

TEST(SessionRules, AFlowsFirstCreditWidensItsWindowToTheLargestAgreed) {
  Limits wider = nodeSelection();
  Limits equal = nodeSelection();
  equal.max_stream_window = equal.stream_window;
  for (const Limits& selected : {wider, equal}) {
    SCOPED_TRACE(selected.max_stream_window == selected.stream_window ? "equal windows"
                                                                      : "wider largest window");
    runCoro([&](asio::io_context& io) { return creditWidening(io, selected); });
  }
}

// A bulk flow held to a share: the node never has more credit than the
// share beyond what it sent, the credit comes back as the reader takes the
// bytes, and the full window returns the moment the hold is lifted.
struct heldNode {
  uint64_t worst = 0;  // the most credit beyond what was sent
  bool done = false;
};

asio::awaitable<void> sendWithinCredit(CarrierPtr peer, Limits selected, uint64_t total,
                                       heldNode* seen) {
  const Frame data = frameOf(Type::Data, 1, std::vector<uint8_t>(selected.max_tcp_data, 5));
  const uint64_t charge = chargeOf(selected.max_tcp_data);
  uint64_t limit = selected.stream_window, sent = 0;
  while (sent < total) {
    for (; sent + charge <= limit && sent < total; sent += charge)
      co_await writeFrameAsync(*peer, data);
    if (sent >= total) break;
    auto credit = co_await expectFrame(*peer, Type::FlowCredit);
    if (!credit) break;
    limit = std::max(limit, getU64(credit.value().Payload));
    seen->worst = std::max(seen->worst, limit - sent);
  }
  seen->done = true;
}

asio::awaitable<void> heldBulkFlow(asio::io_context& io) {
  Limits selected = nodeSelection();
  selected.stream_window = 65536;
  // No maintenance tick ever finds credit overdue.
  const auto frozen = Clock::now();
  Options options;
  options.now = [frozen] { return frozen; };
  Opened o = co_await openWith(io, selected, options);
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  const uint64_t share = 131072;
  o.session->SetBulkShare(share);
  const uint64_t charge = chargeOf(selected.max_tcp_data);
  const uint64_t total = 64 * charge;
  heldNode seen;
  asio::co_spawn(io, sendWithinCredit(o.peer, selected, total, &seen), asio::detached);
  std::vector<uint8_t> buffer(selected.max_tcp_data);
  for (uint64_t got = 0; got < 64 * selected.max_tcp_data;) {
    auto n = co_await flow.value()->Read(buffer);
    EXPECT_TRUE(n);
    if (!n) co_return;
    got += n.value();
  }
  while (!seen.done) co_await sleep(1ms);
  EXPECT_GT(seen.worst, 0u);
  EXPECT_LE(seen.worst, share);
  // Lifted: the last chunk's charge is still the reader's.
  o.session->SetBulkShare(0);
  const uint64_t widened = total - charge + selected.max_stream_window;
  for (;;) {
    auto credit = co_await expectFrame(*o.peer, Type::FlowCredit);
    EXPECT_TRUE(credit);
    if (!credit) break;
    const uint64_t limit = getU64(credit.value().Payload);
    if (limit <= total + share) continue;  // sent while the flow was held
    EXPECT_EQ(limit, widened);
    break;
  }
  EXPECT_FALSE(o.session->Err());
  o.session->Close();
}

TEST(SessionRules, AHeldBulkFlowsCreditStaysWithinItsShareUntilLifted) {
  runCoro(heldBulkFlow);
}

// The count of open flows the pool places by, read without the session's
// lock, follows a flow's open and the session's close, which ends every
// flow at once.
asio::awaitable<void> openFlowCount(asio::io_context& io) {
  const Limits selected = nodeSelection();
  const Options options;
  Opened o = co_await openWith(io, selected, options);
  if (!o.session) co_return;
  EXPECT_EQ(o.session->OpenFlows(), 0u);
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  EXPECT_EQ(o.session->OpenFlows(), 1u);
  o.session->Close();
  EXPECT_EQ(o.session->OpenFlows(), 0u) << "a closed session still counted its flows";
}

TEST(SessionRules, TheOpenFlowCountEndsWithTheSession) {
  runCoro(openFlowCount);
}

// A held bulk flow with a pace is granted credit at that pace, counted
// over at most 200 ms since its last grant, however much its reader took:
// a flow on a carrier with fewer downloads runs no faster than the others.
asio::awaitable<void> pacedBulkFlow(asio::io_context& io) {
  Limits selected = nodeSelection();
  selected.stream_window = 65536;
  auto clock = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  Options options;
  options.now = [clock] { return Clock::time_point(Clock::duration(clock->load())); };
  Opened o = co_await openWith(io, selected, options);
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  const uint64_t pace = 1000000;
  o.session->SetBulkShare(uint64_t(1) << 20, pace);
  // Three chunks: past the bulk charge, within the first window.
  const Frame data = frameOf(Type::Data, 1, std::vector<uint8_t>(selected.max_tcp_data, 5));
  for (int i = 0; i < 3; ++i) co_await writeFrameAsync(*o.peer, data);
  std::vector<uint8_t> buffer(selected.stream_window);
  for (uint64_t got = 0; got < 3 * selected.max_tcp_data;) {
    auto n = co_await flow.value()->Read(buffer);
    EXPECT_TRUE(n);
    if (!n) co_return;
    got += n.value();
  }
  const auto credit = [&]() -> asio::awaitable<uint64_t> {
    auto frame = co_await expectFrame(*o.peer, Type::FlowCredit);
    EXPECT_TRUE(frame);
    co_return frame ? getU64(frame.value().Payload) : 0;
  };
  const uint64_t first = co_await credit();
  EXPECT_NEAR(double(first), double(selected.stream_window + pace / 5), 1);
  clock->fetch_add(std::chrono::duration_cast<Clock::duration>(100ms).count());
  const uint64_t second = co_await credit();
  EXPECT_NEAR(double(second - first), double(pace / 10), 1);
  clock->fetch_add(std::chrono::duration_cast<Clock::duration>(10s).count());
  const uint64_t third = co_await credit();
  EXPECT_NEAR(double(third - second), double(pace / 5), 1) << "a rest saved up a burst";
  EXPECT_FALSE(o.session->Err());
  o.session->Close();
}

TEST(SessionRules, APacedBulkFlowIsGrantedCreditAtItsPace) {
  runCoro(pacedBulkFlow);
}

// A stream's read takes every chunk queued that fits its buffer, and cuts
// the last one where the buffer ends.
asio::awaitable<void> queuedChunks(asio::io_context& io) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto flow = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(flow);
  if (!flow) co_return;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const Frame data = frameOf(Type::Data, 1, std::vector<uint8_t>(100, i));
    co_await writeFrameAsync(*o.peer, data);
  }
  // The session answers in order: by its Pong the three chunks are queued.
  const Frame ping = frameOf(Type::Ping, 0, putU64(9));
  co_await writeFrameAsync(*o.peer, ping);
  EXPECT_TRUE(co_await expectFrame(*o.peer, Type::Pong));
  std::vector<uint8_t> buffer(250);
  auto first = co_await flow.value()->Read(buffer);
  EXPECT_TRUE(first && first.value() == 250);
  EXPECT_EQ(buffer[99], 1);
  EXPECT_EQ(buffer[100], 2);
  EXPECT_EQ(buffer[249], 3);
  auto rest = co_await flow.value()->Read(buffer);
  EXPECT_TRUE(rest && rest.value() == 50);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_FALSE(o.session->Err());
  o.session->Close();
}

TEST(SessionRules, AStreamReadTakesEveryQueuedChunkThatFits) {
  runCoro(queuedChunks);
}

asio::awaitable<void> flowEdges(asio::io_context& io) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenUDP), asio::detached);
  auto udp = co_await o.session->DialContext(Context::Background(), "udp", "127.0.0.1:53");
  EXPECT_TRUE(udp);
  if (!udp) co_return;
  auto& f = *udp.value();
  // An empty datagram is sent as one empty Datagram frame.
  auto n = co_await f.Write({});
  EXPECT_TRUE(n && n.value() == 0);
  auto empty = co_await expectFrame(*o.peer, Type::Datagram);
  EXPECT_TRUE(empty && empty.value().Payload.empty());
  // A 100-byte read of a 1000-byte datagram gets 100 and drops the rest.
  const Frame big = frameOf(Type::Datagram, 1, std::vector<uint8_t>(1000, 7));
  const Frame next = frameOf(Type::Datagram, 1, {9});
  co_await writeFrameAsync(*o.peer, big);
  co_await writeFrameAsync(*o.peer, next);
  std::array<uint8_t, 100> buf{};
  auto r = co_await f.Read(buf);
  EXPECT_TRUE(r && r.value() == 100);
  r = co_await f.Read(buf);
  EXPECT_TRUE(r && r.value() == 1 && buf[0] == 9);
  // Owned reads of the wrong kind, and half-close of a datagram flow.
  EXPECT_EQ((co_await f.ReadChunk()).error().code(), Code::FeatureUnsupported);
  EXPECT_EQ(co_await f.CloseWrite(), ErrClosed);
  // A datagram above max_datagram is refused whole.
  std::vector<uint8_t> huge(nodeSelection().max_datagram + 1);
  EXPECT_EQ((co_await f.Write(huge)).error().code(), Code::LimitExceeded);
  // Close sends Reset with code 0 once; the flow then reports closed.
  f.Close();
  f.Close();
  auto reset = co_await expectFrame(*o.peer, Type::Reset);
  EXPECT_TRUE(reset && getU16(reset.value().Payload) == 0);
  EXPECT_EQ((co_await f.Read(buf)).error(), ErrClosed);
  o.session->Close();
}

TEST(FlowEdges, DatagramFlowReadsWritesAndCloses) {
  runCoro(flowEdges);
}

asio::awaitable<void> tcpHalfClose(asio::io_context& io) {
  Opened o = co_await open(io, nodeSelection());
  if (!o.session) co_return;
  asio::co_spawn(io, confirmOpen(o.peer, Type::OpenTCP), asio::detached);
  auto tcp = co_await o.session->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(tcp);
  if (!tcp) co_return;
  auto& f = *tcp.value();
  EXPECT_FALSE(co_await f.CloseWrite());
  EXPECT_FALSE(co_await f.CloseWrite()) << "a second half-close is no error";
  auto fin = co_await expectFrame(*o.peer, Type::FIN);
  EXPECT_TRUE(fin);
  EXPECT_EQ((co_await f.Write(bytesOf("late"))).error(), ErrClosed);
  // The peer's data, its FIN: the data, then end of stream, then one Close.
  const Frame data = frameOf(Type::Data, 1, {1, 2, 3});
  const Frame peerFin = frameOf(Type::FIN, 1);
  co_await writeFrameAsync(*o.peer, data);
  co_await writeFrameAsync(*o.peer, peerFin);
  auto chunk = co_await f.ReadChunk();
  EXPECT_TRUE(chunk && chunk.value().size() == 3);
  EXPECT_EQ((co_await f.ReadChunk()).error(), ErrEOF);
  auto close = co_await expectFrame(*o.peer, Type::Close);
  EXPECT_TRUE(close && close.value().FlowID == 1);
  const Frame peerClose = frameOf(Type::Close, 1);
  co_await writeFrameAsync(*o.peer, peerClose);
  for (int i = 0; i < 100 && o.session->Stats().flows != 0; ++i) co_await sleep(5ms);
  EXPECT_EQ(o.session->Stats().flows, 0u);
  f.Close();  // after a graceful end: nothing more is sent
  const Frame ping = frameOf(Type::Ping, 0, putU64(5));
  co_await writeFrameAsync(*o.peer, ping);
  // Whatever the session says before the Pong, it is no Reset.
  for (;;) {
    auto after = co_await readFrameAsync(*o.peer, HardMaxPayload, true);
    EXPECT_TRUE(after);
    if (!after || after.value().Type == Type::Pong) break;
    EXPECT_NE(after.value().Type, Type::Reset) << "a Reset after the graceful end";
  }
  o.session->Close();
}

TEST(FlowEdges, HalfCloseBothWaysEndsWithOneClose) {
  runCoro(tcpHalfClose);
}

// Passes everything through and records the size of each write.
class RecordingCarrier final : public Carrier {
 public:
  explicit RecordingCarrier(CarrierPtr inner) : inner_(std::move(inner)) {}
  const asio::any_io_executor& executor() const override { return inner_->executor(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    co_return co_await inner_->Read(buffer);
  }
  asio::awaitable<Error> Write(std::span<const uint8_t> bytes) override {
    writes.push_back(bytes.size());
    co_return co_await inner_->Write(bytes);
  }
  asio::awaitable<Error> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    writes.push_back(total);
    co_return co_await inner_->WriteGather(pieces);
  }
  Error Close() override { return inner_->Close(); }
  Error Abort() override { return inner_->Abort(); }
  void SetReadDeadline(Clock::time_point at) override { inner_->SetReadDeadline(at); }
  void SetWriteDeadline(Clock::time_point at) override { inner_->SetWriteDeadline(at); }
  std::vector<size_t> writes;

 private:
  CarrierPtr inner_;
};

asio::awaitable<void> readData(CarrierPtr peer, size_t total, std::vector<uint8_t>* out) {
  while (out->size() < total) {
    auto f = co_await expectFrame(*peer, Type::Data);
    if (!f) co_return;
    out->insert(out->end(), f.value().Payload.begin(), f.value().Payload.end());
  }
}

// Data frames queued together leave in one carrier write, in order and whole.
asio::awaitable<void> gatheredWrites(asio::io_context& io) {
  auto [client, peer] = makeMemoryCarrierPair(io.get_executor(), 1 << 20);
  auto recording = std::make_shared<RecordingCarrier>(client);
  bool answered = false;
  asio::co_spawn(io, answerHello(peer, nodeSelection(), &answered), asio::detached);
  const Options plain;
  auto s = co_await newSession(Context::Background(), recording, plain);
  EXPECT_TRUE(s);
  if (!s) co_return;
  while (!answered) co_await sleep(1ms);
  asio::co_spawn(io, confirmOpen(peer, Type::OpenTCP), asio::detached);
  auto tcp = co_await s.value()->DialContext(Context::Background(), "tcp", "127.0.0.1:53");
  EXPECT_TRUE(tcp);
  if (!tcp) co_return;
  const size_t frames = 6, maxData = nodeSelection().max_tcp_data;
  std::vector<uint8_t> sent(frames * maxData);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
  std::vector<uint8_t> got;
  asio::co_spawn(io, readData(peer, sent.size(), &got), asio::detached);
  recording->writes.clear();
  auto n = co_await tcp.value()->Write(sent);
  EXPECT_TRUE(n && n.value() == sent.size());
  for (int i = 0; i < 200 && got.size() < sent.size(); ++i) co_await sleep(5ms);
  EXPECT_EQ(got, sent);
  size_t dataWrites = 0, largest = 0;
  for (size_t w : recording->writes)
    if (w > HeaderSize) {
      ++dataWrites;
      largest = std::max(largest, w);
    }
  EXPECT_EQ(largest, frames * (maxData + HeaderSize)) << "every queued frame in one write";
  EXPECT_EQ(dataWrites, 1u);
  s.value()->Close();
}

TEST(SessionWriter, QueuedFramesLeaveInOneCarrierWrite) {
  runCoro(gatheredWrites);
}

}  // namespace
}  // namespace orvix::protocol
