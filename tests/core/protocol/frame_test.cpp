/*
 * Feeds hand-built bytes to ReadFrame and Frame values to WriteFrame, and checks that both apply
 * one set of rules. The header and wire helpers lay out bytes without the production writer, so
 * they can also produce frames that WriteFrame refuses. CollectingWriter stands at the other end
 * and keeps what was written, and a MemoryReader then plays those bytes back. The later tests
 * cover opening a flow, failures of the carrier beneath the frames, and how error values compare
 * and print.
 */
#include "core/protocol/frame.h"

#include <gtest/gtest.h>

#include "core/protocol/endpoint.h"
#include "tests/core/protocol/wire_test_support.h"

namespace orvix::protocol {
namespace {

using testing::hex;
using testing::MemoryReader;

// Takes length as a free value with no payload behind it, so a test can announce sizes that do not
// match or are not allowed. Numbers go out with the high byte first.
std::vector<uint8_t> header(uint32_t length, uint8_t type, uint8_t flags, uint64_t flow,
                            uint16_t reserved = 0) {
  std::vector<uint8_t> h(HeaderSize);
  // The shift falls from 24 to 0, so a length of 5000 (0x1388) becomes 00 00 13 88.
  for (int i = 0; i < 4; ++i)
    h[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
  h[4] = type;
  h[5] = flags;
  // The two reserved bytes are set apart from each other: 0x0100 marks only byte 6 and 0x0001 only
  // byte 7, which lets a test prove that each is checked.
  h[6] = static_cast<uint8_t>(reserved >> 8);
  h[7] = static_cast<uint8_t>(reserved);
  for (int i = 0; i < 8; ++i)
    h[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(flow >> (56 - 8 * i));
  return h;
}

// The length field always agrees with the payload and the reserved bytes stay zero, so a refusal
// of these bytes comes from the type, flags, flow or payload.
std::vector<uint8_t> wire(uint8_t type, uint8_t flags, uint64_t flow,
                          std::vector<uint8_t> payload) {
  auto w = header(static_cast<uint32_t>(payload.size()), type, flags, flow);
  w.insert(w.end(), payload.begin(), payload.end());
  return w;
}

class CollectingWriter : public ByteWriter {
 public:
  explicit CollectingWriter(size_t chunk = SIZE_MAX) : chunk_(chunk) {}
  // Accepting fewer bytes than offered is not a failure here: err stays untouched and the count
  // tells the caller where to go on.
  int64_t Write(std::span<const uint8_t> bytes, Error&) override {
    ++calls;
    // With chunk_ at 1000, a span of 16400 bytes is taken in 17 calls: sixteen of 1000 and one of
    // 400.
    const size_t n = std::min(bytes.size(), chunk_);
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    return static_cast<int64_t>(n);
  }
  std::vector<uint8_t> out;
  int calls = 0;

 private:
  size_t chunk_;
};

// Compares with fixed bytes, because a round trip alone would still pass if reader and writer
// shared the same mistake.
TEST(FrameTest, WritesGoldenBytesInOneWrite) {
  CollectingWriter w;
  // The payload has eight different bytes, so a swapped byte order cannot go unnoticed.
  Frame ping{.Type = Type::Ping, .Payload = putU64(0x0102030405060708)};
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the write
  // succeeded.
  ASSERT_FALSE(WriteFrame(w, ping));
  EXPECT_EQ(w.out, hex("00000008 04 00 0000 0000000000000000 0102030405060708"));
  // Header and payload must leave together in one call, not as two writes.
  EXPECT_EQ(w.calls, 1);

  CollectingWriter data;
  ASSERT_FALSE(WriteFrame(data, Frame{.Type = Type::Data, .FlowID = 3, .Payload = {0xAA}}));
  EXPECT_EQ(data.out, hex("00000001 14 00 0000 0000000000000003 AA"));
}

// The frames share one stream, so a wrong length in any of them would also break the reading of
// the next.
TEST(FrameTest, RoundTripsEveryKnownType) {
  const auto ep = Endpoint{.Host = "192.0.2.1", .Port = 443}.MarshalBinary().value();
  // Several entries sit exactly on a limit: 16384 bytes of Data, 65507 of Datagram, and a GoAway
  // delay of 0xEA60, which is 60000. An empty Datagram is valid although empty Data is not.
  const Frame frames[] = {
      {.Type = Type::Hello, .Payload = {'{', '}'}},
      {.Type = Type::Settings, .Payload = {}},
      {.Type = Type::Ready, .Payload = std::vector<uint8_t>(16, 7)},
      {.Type = Type::Ping, .Payload = putU64(1)},
      {.Type = Type::Pong, .Payload = putU64(1)},
      {.Type = Type::GoAway, .Payload = hex("0004 0000EA60")},
      {.Type = Type::SessionError, .Payload = putU16(1)},
      {.Type = Type::ConnectionCredit, .Payload = putU64(1 << 20)},
      {.Type = Type::OpenTCP, .FlowID = 1, .Payload = ep},
      {.Type = Type::OpenUDP, .FlowID = 3, .Payload = ep},
      {.Type = Type::OpenOK, .FlowID = 5, .Payload = ep},
      {.Type = Type::OpenErr, .FlowID = 7, .Payload = putU16(9)},
      {.Type = Type::Data, .FlowID = 9, .Payload = std::vector<uint8_t>(16384, 1)},
      {.Type = Type::Datagram, .FlowID = 11, .Payload = std::vector<uint8_t>(65507, 2)},
      {.Type = Type::Datagram, .FlowID = 11, .Payload = {}},
      {.Type = Type::FIN, .FlowID = 13},
      {.Type = Type::Reset, .FlowID = 15, .Payload = putU16(0)},
      {.Type = Type::FlowCredit, .FlowID = UINT64_MAX, .Payload = putU64(5)},
      {.Type = Type::Close, .FlowID = 17},
  };
  CollectingWriter w(1000);  // partial writes are repeated
  for (const auto& f : frames) ASSERT_FALSE(WriteFrame(w, f)) << int(f.Type);
  MemoryReader r(w.out, 333);
  for (const auto& f : frames) {
    auto got = ReadFrame(r, HardMaxPayload, true);
    ASSERT_TRUE(got.ok()) << int(f.Type) << " " << got.error().message();
    EXPECT_EQ(got.value().Type, f.Type);
    EXPECT_EQ(got.value().FlowID, f.FlowID);
    EXPECT_EQ(got.value().Payload, f.Payload);
  }
  // A plain ErrEOF after the last frame shows that no bytes are left over.
  EXPECT_EQ(ReadFrame(r, HardMaxPayload, true).error(), ErrEOF);
}

TEST(FrameTest, RefusesBadFramesOnReadAndWrite) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t flags;
    uint64_t flow;
    std::vector<uint8_t> payload;
  };
  // Sizes just past a limit pair with the round-trip test: 16385 against 16384 for data, 65508
  // against 65507 for datagrams, and 0xEA61 (60001) against 60000 for the GoAway delay.
  const Case cases[] = {
      {"ping on flow 1", 4, 0, 1, putU64(1)},
      {"data on flow 0", 20, 0, 0, {1}},
      {"data on flow 2", 20, 0, 2, {1}},
      {"empty data", 20, 0, 1, {}},
      {"data over 16384", 20, 0, 1, std::vector<uint8_t>(16385)},
      {"datagram over 65507", 21, 0, 1, std::vector<uint8_t>(65508)},
      {"goaway delay 60001", 6, 0, 0, hex("0000 0000EA61")},
      {"goaway short", 6, 0, 0, hex("0000 0000")},
      {"known type with flags 1", 4, 1, 0, putU64(1)},
      {"extension with flags 0", 9, 0, 0, std::vector<uint8_t>(10)},
      {"extension on a flow", 9, 1, 1, std::vector<uint8_t>(10)},
      {"extension over 4096", 30, 1, 0, std::vector<uint8_t>(4097)},
      {"ready of 15", 3, 0, 0, std::vector<uint8_t>(15)},
      {"fin with payload", 22, 0, 1, {1}},
      {"open too short", 16, 0, 1, {1, 0}},
      {"hello over 4096", 1, 0, 0, std::vector<uint8_t>(4097)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader r(wire(c.type, c.flags, c.flow, c.payload));
    // Passing true keeps the handshake limit out of play, so a Hello of 4097 bytes is refused by
    // the rule for its own type.
    EXPECT_EQ(ReadFrame(r, HardMaxPayload, true).error(), ErrProtocol);
    CollectingWriter w;
    Frame f{.Type = static_cast<Type>(c.type),
            .Flags = c.flags,
            .FlowID = c.flow,
            .Payload = c.payload};
    EXPECT_EQ(WriteFrame(w, f), ErrProtocol);
    // The check has to come before the first write, since half a frame on the stream would leave
    // the peer unable to find the next header.
    EXPECT_TRUE(w.out.empty());
  }
}

// A bad header must be refused before its length is used, so that a peer cannot make the reader
// wait for or store a payload it will reject.
TEST(FrameTest, HeaderChecksRunBeforeThePayloadIsRead) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"length 65536", header(65536, 21, 0, 1)},
      {"length over max", header(5000, 21, 0, 1)},
      {"reserved byte 6", header(8, 4, 0, 0, 0x0100)},
      {"reserved byte 7", header(8, 4, 0, 0, 0x0001)},
      {"ping length 9", header(9, 4, 0, 0)},
  };
  for (const auto& [name, h] : cases) {
    SCOPED_TRACE(name);
    auto bytes = h;
    // Adds more zero bytes than the largest announced length, 65536, so a refusal cannot be caused
    // by input that ran out.
    bytes.resize(bytes.size() + 70000);
    MemoryReader r(bytes);
    EXPECT_EQ(ReadFrame(r, 4096, true).error(), ErrProtocol);
    EXPECT_EQ(r.consumed(), HeaderSize);
  }
}

TEST(FrameTest, HandshakeLimitsAndExtensionFrames) {
  // One datagram of 4097 bytes meets three settings: refused while the last argument is false,
  // accepted once it is true, and refused again when the caller's own maximum is 4096.
  const auto big = wire(21, 0, 1, std::vector<uint8_t>(4097));
  MemoryReader during(big);
  EXPECT_EQ(ReadFrame(during, HardMaxPayload, false).error(), ErrProtocol);
  MemoryReader after(big);
  EXPECT_TRUE(ReadFrame(after, HardMaxPayload, true).ok());
  MemoryReader overMax(big);
  EXPECT_EQ(ReadFrame(overMax, 4096, true).error(), ErrProtocol);

  // Ten bytes are far below the size limits, so what decides here is whether the handshake is
  // over.
  const auto ext = wire(9, 1, 0, std::vector<uint8_t>(10));
  MemoryReader extDuring(ext);
  EXPECT_EQ(ReadFrame(extDuring, 4096, false).error(), ErrProtocol);
  MemoryReader extAfter(ext);
  auto got = ReadFrame(extAfter, 4096, true);
  ASSERT_TRUE(got.ok());
  // The unnamed number survives in Type, so code that switches on a received frame must be ready
  // for values outside the enum.
  EXPECT_EQ(static_cast<int>(got.value().Type), 9);
  for (uint8_t type : {0, 15, 26, 255}) {
    const Frame extension{.Type = static_cast<Type>(type), .Flags = 1};
    EXPECT_FALSE(extension.validate(4096, true)) << int(type);
  }
}

TEST(FrameTest, OpenFramesReturnTheEndpointDecodersError) {
  // Both payloads are three bytes long, so the length cannot tell them apart and the decoded
  // content decides.
  const Frame open{.Type = Type::OpenOK, .FlowID = 1, .Payload = hex("00 0001")};
  EXPECT_EQ(open.validate(HardMaxPayload, true), ErrProtocol);
  const Frame ok{.Type = Type::OpenOK, .FlowID = 1, .Payload = hex("04 0035")};
  EXPECT_FALSE(ok.validate(HardMaxPayload, true));
}

// An endpoint longer than a v1 open frame carries fails that one flow with
// its own error, before anything is written; ErrProtocol would end the session.
TEST(FrameTest, FlowOpenerKeepsTheV1EndpointLimit) {
  // A routing domain of 237 with this host fills the limit exactly; 238 below is the first that no
  // longer fits.
  const Endpoint atLimit{.RoutingDomain = testing::labels(237), .Host = "2001:db8::1", .Port = 80};
  auto open = OpenFlowFrame(Type::OpenTCP, 5, atLimit);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value().Payload.size(), kMaxV1EndpointSize);
  CollectingWriter w;
  ASSERT_FALSE(WriteFrame(w, open.value()));
  MemoryReader back(w.out);
  auto read = ReadFrame(back, HardMaxPayload, true);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(DecodeEndpoint(read.value().Payload).value(), atLimit);

  const Endpoint longer[] = {
      {.RoutingDomain = testing::labels(238), .Host = "2001:db8::1", .Port = 80},
      {.RoutingDomain = testing::labels(253),
       .Host = "2001:db8::1",
       .Port = 80,
       .ExitHint = "123456789012345678"},
  };
  for (const Endpoint& ep : longer) {
    // The endpoint encodes without error, which shows that it is valid in itself and only too long
    // for the frame.
    ASSERT_TRUE(ep.MarshalBinary().ok());
    auto refused = OpenFlowFrame(Type::OpenUDP, 7, ep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ErrEndpointTooLongForV1);
    EXPECT_FALSE(refused.error().Is(ErrProtocol));
    // The reader keeps refusing such a frame from a peer.
    MemoryReader peer(wire(16, 0, 7, ep.MarshalBinary().value()));
    EXPECT_EQ(ReadFrame(peer, HardMaxPayload, true).error(), ErrProtocol);
  }
  // A host with an empty label is no valid endpoint at all, so it gets ErrProtocol and not the
  // length error.
  EXPECT_EQ(OpenFlowFrame(Type::OpenTCP, 9, Endpoint{.Host = "a..b", .Port = 80}).error(),
            ErrProtocol);
  EXPECT_EQ(OpenFlowFrame(Type::Data, 9, atLimit).error(), ErrProtocol);
}

TEST(FrameTest, CarrierErrorsPassThrough) {
  MemoryReader empty({});
  EXPECT_EQ(ReadFrame(empty, 4096, true).error(), ErrEOF);
  // The header announces eight payload bytes but two follow. An end inside a frame is
  // ErrUnexpectedEOF, while an end before its first byte is ErrEOF.
  MemoryReader cut(hex("00000008 04 00 0000 0000000000000000 0102"));
  EXPECT_EQ(ReadFrame(cut, 4096, true).error(), ErrUnexpectedEOF);
  MemoryReader halfHeader(hex("0000000804"));
  EXPECT_EQ(ReadFrame(halfHeader, 4096, true).error(), ErrUnexpectedEOF);

  struct Failing : ByteWriter {
    Error fail = Error::New("carrier gone");
    // Returns zero together with an error. Zero alone would count as a short write, so the error
    // has to be looked at before the count.
    int64_t Write(std::span<const uint8_t>, Error& err) override {
      err = fail;
      return 0;
    }
  } failing;
  EXPECT_EQ(WriteFrame(failing, Frame{.Type = Type::Ping, .Payload = putU64(0)}), failing.fail);
}

TEST(FrameTest, WriteAllRefusesImpossibleCounts) {
  // Reports a fixed count without an error. If believed, 0 would make the write loop run forever,
  // and 11 of 10 bytes would move it past the end of the buffer.
  struct Lying : ByteWriter {
    int64_t count;
    explicit Lying(int64_t c) : count(c) {}
    int64_t Write(std::span<const uint8_t>, Error&) override { return count; }
  };
  const std::vector<uint8_t> bytes(10);
  for (int64_t count : {int64_t{0}, int64_t{-1}, int64_t{11}}) {
    Lying w(count);
    EXPECT_EQ(writeAll(w, bytes), ErrShortWrite) << count;
  }
}

TEST(FrameTest, CodesPrintTheirNumberAndCompareByValue) {
  EXPECT_EQ(CodeText(Code::Draining), "orvix error 14");
  const Error a = Error::FromCode(Code::PolicyDenied);
  EXPECT_EQ(a.message(), "orvix error 4");
  EXPECT_EQ(a, Error::FromCode(Code::PolicyDenied));
  EXPECT_NE(a, Error::FromCode(Code::AccessRevoked));
  // Is and code both look through the wrapping text, so adding context to an error does not hide
  // its code.
  EXPECT_TRUE(Error::Wrap("start failed", a).Is(Error::FromCode(Code::PolicyDenied)));
  EXPECT_EQ(Error::Wrap("x", a).code(), Code::PolicyDenied);
  EXPECT_EQ(ErrProtocol.message(), "invalid ORVIX frame or state");
  // ErrProtocol carries no code, so callers must test the optional before they read it.
  EXPECT_FALSE(ErrProtocol.code().has_value());
  // For people, a code is named in words; the text the app matches stays first.
  const std::pair<Error, const char*> described[] = {
      {Error::FromCode(Code::AuthorizationExpired), "orvix error 5 (authorization expired)"},
      {Error::Wrap("node refused", Error::FromCode(Code::AccessRevoked)),
       "node refused (access revoked)"},
      {Error::FromCode(static_cast<Code>(99)), "orvix error 99"},
      {ErrProtocol, "invalid ORVIX frame or state"},
      {Error(), ""},
  };
  // The words in brackets come from the code, so the unnamed code 99 and the codeless ErrProtocol
  // keep their plain text.
  for (const auto& [error, text] : described) EXPECT_EQ(DescribeError(error), text);
}

}  // namespace
}  // namespace orvix::protocol
