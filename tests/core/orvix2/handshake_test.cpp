#include "core/protocol/orvix2/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/protocol/orvix2/frame_io.h"
#include "tests/core/protocol/wire_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2 {
namespace {

using protocol::testing::runCoro;

const std::string kID = "00112233445566778899aabbccddeeff";

hello goodHello() {
  hello h;
  h.SessionID = kID;
  h.Features = {"m4", "dgram-dup", "resume"};
  h.MaxChunk = 16384;
  h.MaxDatagram = 65507;
  h.StreamWindow = 1 << 20;
  h.ConnectionWindow = 4 << 20;
  h.MaxFlows = 4096;
  h.RoutingRevision = 7;
  return h;
}

settings goodSettings() {
  settings s;
  s.Protocol = "tolvan-orvix";
  s.Major = 2;
  s.SessionState = "new";
  s.SessionID = kID;
  s.Generation = 1;
  s.CarrierID = 1;
  s.Features = {"m4", "resume"};
  s.MaxChunk = 16384;
  s.MaxDatagram = 65507;
  s.StreamWindow = 1 << 20;
  s.ConnectionWindow = 4 << 20;
  s.MaxFlows = 4096;
  s.UDPIdleMS = 60000;
  s.IdleProbeMS = 15000;
  s.SessionGraceMS = 30000;
  return s;
}

TEST(Orvix2HandshakeTest, HelloGoldenJSONAndRules) {
  hello h = goodHello();
  EXPECT_EQ(
      h.toJSON(),
      R"({"protocol":"tolvan-orvix","major":2,"minor":0,"session_id":")" + kID +
          R"(","generation":1,"carrier_seq":0,"join":false,"features":["m4","dgram-dup","resume"],)"
          R"("max_chunk":16384,"max_datagram":65507,"stream_window":1048576,)"
          R"("connection_window":4194304,"max_flows":4096,"routing_revision":7})");
  auto back = decodeHello(h.toJSON());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back.value().validate());

  struct Case {
    const char* what;
    std::function<void(hello&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as is", [](hello&) {}, true},
      {"max_flows 4097", [](hello& x) { x.MaxFlows = 4097; }, false},
      {"max_flows 0", [](hello& x) { x.MaxFlows = 0; }, false},
      {"generation 0", [](hello& x) { x.Generation = 0; }, false},
      {"major 1", [](hello& x) { x.Major = 1; }, false},
      {"upper-case id", [](hello& x) { x.SessionID = "00112233445566778899AABBCCDDEEFF"; }, false},
      {"max_chunk 1023", [](hello& x) { x.MaxChunk = 1023; }, false},
      {"max_datagram 1199", [](hello& x) { x.MaxDatagram = 1199; }, false},
      {"stream_window 65535", [](hello& x) { x.StreamWindow = 65535; }, false},
      {"connection below stream", [](hello& x) { x.ConnectionWindow = x.StreamWindow - 1; }, false},
      {"connection 64 MiB + 1", [](hello& x) { x.ConnectionWindow = 67108865; }, false},
      {"carrier_seq 1048576", [](hello& x) { x.CarrierSeq = 1048576; }, true},
      {"carrier_seq 1048577", [](hello& x) { x.CarrierSeq = 1048577; }, false},
      {"standby without join", [](hello& x) { x.CarrierRole = "standby"; }, false},
      {"standby joining",
       [](hello& x) {
         x.CarrierRole = "standby";
         x.Join = true;
       },
       true},
      {"another role",
       [](hello& x) {
         x.CarrierRole = "spare";
         x.Join = true;
       },
       false},
      {"no features", [](hello& x) { x.Features.clear(); }, true},
      {"features missing", [](hello& x) { x.featuresMissing = true; }, false},
  };
  for (const Case& c : cases) {
    hello x = goodHello();
    c.change(x);
    EXPECT_EQ(!x.validate(), c.ok) << c.what;
  }
  hello standby = goodHello();
  standby.Join = true;
  standby.CarrierRole = "standby";
  EXPECT_NE(standby.toJSON().find(R"("routing_revision":7,"carrier_role":"standby"})"),
            std::string::npos);
}

TEST(Orvix2HandshakeTest, FeatureListsAndFlows) {
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("f" + std::to_string(i));
  auto seventeen = sixteen;
  seventeen.push_back("f16");
  const struct {
    std::vector<std::string> list;
    bool ok;
  } lists[] = {
      {{}, true},
      {sixteen, true},
      {seventeen, false},
      {{"m4", "Credit"}, false},
      {{"credit", "credit"}, false},
      {{""}, false},
      {{std::string(32, 'a')}, true},
      {{std::string(33, 'a')}, false},
      {{"flows_1"}, false},
  };
  for (const auto& c : lists) EXPECT_EQ(validFeatureList(c.list), c.ok) << c.list.size();

  const struct {
    std::vector<std::string> features;
    uint32_t want;
  } flows[] = {
      {{}, 4096},
      {{"flows-8192"}, 8192},
      {{"flows-4097"}, 4097},
      {{"flows-4096"}, 4096},
      {{"flows-8193"}, 4096},
      {{"flows-08192"}, 4096},
      {{"flows-+8192"}, 4096},
      {{"flows-8192x"}, 4096},
      {{"flows-5000", "flows-6000"}, 6000},
  };
  for (const auto& c : flows)
    EXPECT_EQ(flowsWanted(4096, c.features), c.want) << (c.features.empty() ? "" : c.features[0]);
  EXPECT_EQ(flowsToken(9000), "flows-8192");
}

TEST(Orvix2HandshakeTest, SettingsDecodingIsStrict) {
  const std::string good = goodSettings().toJSON();
  ASSERT_TRUE(decodeSettings(good));
  EXPECT_FALSE(decodeSettings(good).value().validate());
  const struct {
    const char* what;
    std::string json;
  } refused[] = {
      {"trailing data", good + " {}"},
      {"repeated key", R"({"major":2,"major":2})"},
      {"negative number", R"({"major":-2})"},
      {"fraction", R"({"major":2.0})"},
      {"number above 32 bits", R"({"major":4294967296})"},
      {"string for a number", R"({"major":"2"})"},
  };
  for (const auto& c : refused) {
    auto s = decodeSettings(c.json);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error() == ErrProtocol) << c.what;
  }
  // A missing or null feature list fails the check, an empty one does not.
  auto without = protocol::Json::parse(good);
  without.erase("features");
  EXPECT_TRUE(decodeSettings(without.dump()).value().validate() == ErrProtocol);
  without["features"] = nullptr;
  EXPECT_TRUE(decodeSettings(without.dump()).value().validate() == ErrProtocol);
  without["features"] = protocol::Json::array();
  EXPECT_FALSE(decodeSettings(without.dump()).value().validate());
}

// Plays the node for one handshake: reads the hello and answers with
// `answer` (a whole frame), then reads what the client sends next.
struct Node {
  std::vector<uint8_t> answer;
  Result<frame> hello = ErrProtocol;
  Result<frame> next = ErrProtocol;
  bool readHello = true;
};

asio::awaitable<void> playNode(protocol::CarrierPtr c, Node* n) {
  std::array<uint8_t, headerSize> hdr;
  if (n->readHello) n->hello = co_await readFrameAsync(*c, hdr, false);
  if (!n->answer.empty()) co_await c->Write(n->answer);
  n->next = co_await readFrameAsync(*c, hdr, false);
}

std::vector<uint8_t> settingsFrame(const settings& s) {
  const std::string j = s.toJSON();
  return encodeFrame(fSettings, {reinterpret_cast<const uint8_t*>(j.data()), j.size()});
}

Result<settings> runHandshake(const hello& h, Node& node) {
  Result<settings> out = ErrProtocol;
  runCoro([&](asio::io_context& io) -> asio::awaitable<void> {
    auto [client, peer] = protocol::makeMemoryCarrierPair(io.get_executor());
    asio::co_spawn(io, playNode(peer, &node), asio::detached);
    out = co_await clientHandshake(*client, h);
    client->Close();
    // Let the node see the end.
    asio::steady_timer t(io, std::chrono::milliseconds(0));
    while (!node.next && !node.next.error().Is(protocol::ErrEOF) &&
           !node.next.error().Is(protocol::ErrClosed)) {
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  return out;
}

TEST(Orvix2HandshakeTest, ExchangeWritesHelloThenReady) {
  Node node{settingsFrame(goodSettings())};
  auto s = runHandshake(goodHello(), node);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s.value().Features, (std::vector<std::string>{"m4", "resume"}));
  ASSERT_TRUE(node.hello);
  EXPECT_EQ(node.hello.value().type, fHello);
  auto sent = decodeHello(
      std::string(node.hello.value().payload.begin(), node.hello.value().payload.end()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.value().toJSON(), goodHello().toJSON());
  ASSERT_TRUE(node.next);
  EXPECT_EQ(node.next.value().type, fReady);
  EXPECT_EQ(node.next.value().payload, protocol::testing::hex(kID));
}

TEST(Orvix2HandshakeTest, BadHelloIsRefusedBeforeAnythingIsWritten) {
  hello h = goodHello();
  h.MaxFlows = 4097;
  Node node{{}, ErrProtocol, ErrProtocol, false};
  auto s = runHandshake(h, node);
  EXPECT_TRUE(s.error() == ErrProtocol);
  // The first thing the node reads is the client's close.
  ASSERT_FALSE(node.next);
  EXPECT_TRUE(node.next.error().Is(protocol::ErrEOF));
}

TEST(Orvix2HandshakeTest, AnswersAndWhatTheyGive) {
  const Error mismatch = SessionError(CodeSessionMismatch);
  struct Case {
    const char* what;
    std::function<void(hello&, settings&)> change;
    Error want;  // none: accepted
  };
  const Case cases[] = {
      {"joined to a new hello", [](hello&, settings& s) { s.SessionState = "joined"; }, mismatch},
      {"new to a joining hello", [](hello& h, settings&) { h.Join = true; }, mismatch},
      {"joined to a joining hello",
       [](hello& h, settings& s) {
         h.Join = true;
         s.SessionState = "joined";
       },
       {}},
      {"another generation", [](hello&, settings& s) { s.Generation = 2; }, mismatch},
      {"another session id", [](hello&, settings& s) { s.SessionID = std::string(32, 'e'); },
       mismatch},
      {"an unasked feature", [](hello&, settings& s) { s.Features.push_back("credit"); },
       ErrProtocol},
      {"unknown state", [](hello&, settings& s) { s.SessionState = "old"; }, ErrProtocol},
      {"larger chunk", [](hello& h, settings&) { h.MaxChunk = 8192; }, ErrProtocol},
      {"larger stream window",
       [](hello& h, settings&) {
         h.StreamWindow = 65536;
         h.ConnectionWindow = 65536;
       },
       ErrProtocol},
      {"connection window up to its own stream window",
       [](hello& h, settings& s) {
         h.ConnectionWindow = h.StreamWindow = 1 << 20;
         s.StreamWindow = s.ConnectionWindow = 1 << 20;
       },
       {}},
      {"connection window above both",
       [](hello& h, settings& s) {
         h.ConnectionWindow = h.StreamWindow = 1 << 20;
         s.StreamWindow = 1 << 20;
         s.ConnectionWindow = 2 << 20;
       },
       ErrProtocol},
      {"8192 flows unasked", [](hello&, settings& s) { s.MaxFlows = 8192; }, ErrProtocol},
      {"8192 flows asked",
       [](hello& h, settings& s) {
         h.Features.push_back("flows-8192");
         s.MaxFlows = 8192;
       },
       {}},
      {"8192 flows asked with a leading zero",
       [](hello& h, settings& s) {
         h.Features.push_back("flows-08192");
         s.MaxFlows = 8192;
       },
       ErrProtocol},
      {"8193 flows",
       [](hello& h, settings& s) {
         h.Features.push_back("flows-8192");
         s.MaxFlows = 8193;
       },
       ErrProtocol},
      {"no grace", [](hello&, settings& s) { s.SessionGraceMS = 0; }, {}},
      {"udp idle 9999", [](hello&, settings& s) { s.UDPIdleMS = 9999; }, ErrProtocol},
      {"idle probe 120001", [](hello&, settings& s) { s.IdleProbeMS = 120001; }, ErrProtocol},
  };
  for (const Case& c : cases) {
    hello h = goodHello();
    settings s = goodSettings();
    c.change(h, s);
    Node node{settingsFrame(s)};
    auto got = runHandshake(h, node);
    if (!c.want) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_TRUE(node.next && node.next.value().type == fReady) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error() == c.want) << c.what << ": " << got.error().message();
    // No ready after a refusal.
    EXPECT_FALSE(node.next) << c.what;
  }
}

TEST(Orvix2HandshakeTest, NodeRefusalsAndWrongFrames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    Error want;
    Error mapped;
  };
  const auto sessionError = [](uint16_t code) {
    std::vector<uint8_t> p(2);
    putU16(p.data(), code);
    return encodeFrame(fSessionError, p);
  };
  const Case cases[] = {
      {"unknown session", sessionError(64), SessionError(64), ErrSessionLost},
      {"mismatch", sessionError(65), SessionError(65), ErrSessionLost},
      {"a v1 code", sessionError(7), SessionError(7), Error::FromCode(Code::LimitExceeded)},
      {"above 65", sessionError(66), SessionError(66), SessionError(66)},
      {"ready instead", encodeFrame(fReady, std::vector<uint8_t>(16)), ErrProtocol, ErrProtocol},
      {"hello instead", encodeFrame(fHello, protocol::testing::hex("7b7d")), ErrProtocol,
       ErrProtocol},
      {"a session frame", encodeFrame(fBye, std::vector<uint8_t>(2)), ErrProtocol, ErrProtocol},
      {"not JSON", encodeFrame(fSettings, protocol::testing::hex("7b7b")), ErrProtocol,
       ErrProtocol},
  };
  for (const Case& c : cases) {
    Node node{c.answer};
    auto got = runHandshake(goodHello(), node);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error() == c.want) << c.what << ": " << got.error().message();
    EXPECT_TRUE(handshakeError(got.error()) == c.mapped) << c.what;
    EXPECT_TRUE(handshakeError(Error::Wrap("carrier 2", got.error())).Is(c.mapped)) << c.what;
  }
  EXPECT_EQ(SessionError(64).message(), "orvix2 session error 64");
}

}  // namespace
}  // namespace orvix::orvix2
