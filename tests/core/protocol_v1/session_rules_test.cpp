// The session's frame rules against a scripted peer on an in-memory carrier:
// the frames a real node would rarely send.

#include <gtest/gtest.h>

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

asio::awaitable<Opened> open(asio::io_context& io, const Limits& selected) {
  auto [client, peer] = makeMemoryCarrierPair(io.get_executor());
  bool answered = false;
  asio::co_spawn(io, answerHello(peer, selected, &answered), asio::detached);
  const Options plain;
  auto s = co_await newSession(Context::Background(), client, plain);
  EXPECT_TRUE(s) << s.error().message();
  // The peer has read Ready before the test reads from it.
  while (s && !answered) co_await sleep(1ms);
  co_return Opened{s ? s.value() : nullptr, peer};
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
