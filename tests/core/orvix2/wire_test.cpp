/*
 * Checks the bytes and the acceptance rules of two wire formats, session frames and control
 * messages, using byte strings held in memory. Small builders make input that can be wrong in one
 * chosen way, and the tests run it through the encoders, the parsers and the readers. The reader
 * tests keep three failures apart: ErrProtocol for bytes that break a rule, ErrUnexpectedEOF for
 * input that stops inside a message, and ErrEOF for input that stops between messages. No test
 * shares state with another.
 */
#include <gtest/gtest.h>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "tests/core/protocol/wire_test_support.h"

namespace orvix::orvix2 {
namespace {

using protocol::ErrEOF;
using protocol::ErrUnexpectedEOF;
using protocol::testing::hex;
using protocol::testing::MemoryReader;

// Takes the length first and the type second, the reverse of frameOf. Both are integers, so
// swapped arguments would still compile.
std::vector<uint8_t> header(uint32_t length, uint8_t type) {
  std::vector<uint8_t> h(headerSize);
  putHeader(h, type, length);
  return h;
}

// The payload is filler, so this suits types judged by length alone. An ack made here would be
// refused, because its count byte would read 0x5A, or 90 ranges.
std::vector<uint8_t> frameOf(uint8_t type, size_t length) {
  auto w = header(static_cast<uint32_t>(length), type);
  w.resize(headerSize + length, 0x5A);
  return w;
}

// At most chunk bytes come back per read; the default hands over whatever is asked for. The header
// buffer is gone once this returns, so callers look only at the returned frame.
Result<frame> readOne(std::vector<uint8_t> bytes, bool established, size_t chunk = SIZE_MAX) {
  MemoryReader r(std::move(bytes), chunk);
  std::array<uint8_t, headerSize> hdr;
  return readFrame(r, hdr, established);
}

TEST(Orvix2FrameTest, GoldenBytes) {
  EXPECT_EQ(encodeFrame(fProbe, hex("00000007 0000000000000102")),
            hex("0000000c 23 0000000000000000000000 00000007 0000000000000102"));
  EXPECT_EQ(encodeFrame(fBye, hex("0000")), hex("00000002 27 0000000000000000000000 0000"));

  // Sets edge as well as window to show that encodeAck leaves edge out: its bytes are stream, cum,
  // window, a count byte, then a start and an end for each range.
  ackFrame a{.stream = 5, .cum = 10, .window = 65536, .sack = {{12, 14}, {20, 21}}, .edge = 7};
  EXPECT_EQ(encodeAck(a), hex("00000005 0000000a 00010000 02 0000000c 0000000e 00000014 00000015"));
  // Four different bytes, so a wrong byte order would show. The second form carries edge and sedge
  // where the first has window, which makes its fixed part 17 bytes instead of 13.
  a.sedge = 0x01020304;
  EXPECT_EQ(encodeAck2(a),
            hex("00000005 0000000a 00000007 01020304 02 0000000c 0000000e 00000014 00000015"));
  auto back = parseAckFrame(fAck2, encodeAck2(a));
  ASSERT_TRUE(back);
  // Window is absent here because the second form doesn't carry it, and credit is set by the frame
  // type, not by a byte in the payload.
  EXPECT_EQ(
      back.value(),
      (ackFrame{
          .stream = 5, .cum = 10, .sack = a.sack, .credit = true, .edge = 7, .sedge = 0x01020304}));
  auto plain = parseAckFrame(fAck, encodeAck(a));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value(), (ackFrame{.stream = 5, .cum = 10, .window = 65536, .sack = a.sack}));
}

TEST(Orvix2FrameTest, EncodeAckSendsAtMostSixteenRanges) {
  ackFrame a{.stream = 1, .cum = 0};
  // Ranges {1,2}, {11,12}, {21,22} and so on: all valid with gaps between, so only their number is
  // at issue. The first 16 are kept and the last four dropped, giving 13 + 8 * 16 = 141 bytes.
  for (uint32_t i = 0; i < 20; ++i) a.sack.push_back({10 * i + 1, 10 * i + 2});
  const auto p = encodeAck(a);
  ASSERT_EQ(p.size(), 13u + 8 * 16);
  EXPECT_EQ(p[12], 16);
  auto back = parseAckFrame(fAck, p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().sack, std::vector<sackRange>(a.sack.begin(), a.sack.begin() + 16));
}

TEST(Orvix2FrameTest, HeaderChecksByTypeStateAndLength) {
  struct Case {
    uint8_t type;
    size_t length;
    bool established;
    bool ok;
  };
  // Limits are tested on both sides. A chunk needs at least one byte past its 12 bytes of fields,
  // and 16396 leaves room for 16384; a datagram may carry none. Hello is taken only before the
  // session is established, chunks only after, and a session error in both states.
  const Case cases[] = {
      {fHello, 2, false, true},
      {fHello, 1, false, false},
      {fHello, 4096, false, true},
      {fHello, 4097, false, false},
      {fHello, 2, true, false},
      {fSettings, 100, false, true},
      {fReady, 16, false, true},
      {fReady, 15, false, false},
      {fSessionError, 2, false, true},
      {fSessionError, 2, true, true},
      {fSessionError, 3, true, false},
      {fChunk, 13, false, false},
      {fChunk, 12, true, false},
      {fChunk, 13, true, true},
      {fChunk, 16396, true, true},
      {fChunk, 16397, true, false},
      {fDgram, 12, true, true},
      {fDgram, 65519, true, true},
      {fDgram, 65520, true, false},
      {fProbe, 12, true, true},
      {fProbeAck, 11, true, false},
      {fFin, 8, true, true},
      {fResume, 16, true, true},
      {fBye, 2, true, true},
      {fParity, 0, true, false},
      {fParity, 0, false, false},
      {fCreditProbe, 4, true, true},
      {fCreditProbe, 4, false, false},
      {4, 8, false, false},
      {43, 0, true, false},
  };
  for (const Case& c : cases) {
    auto f = readOne(frameOf(c.type, c.length), c.established);
    EXPECT_EQ(bool(f), c.ok) << int(c.type) << " length " << c.length << " established "
                             << c.established;
    if (!c.ok) {
      // The whole payload is present in each case, so a refusal can't come from running out of
      // input.
      EXPECT_TRUE(f.error() == ErrProtocol);
    } else {
      EXPECT_EQ(f.value().payload.size(), c.length);
    }
  }
  // Any non-zero reserved byte is refused, however valid the rest.
  for (size_t at = 5; at < headerSize; ++at) {
    auto w = frameOf(fBye, 2);
    w[at] = 1;
    EXPECT_TRUE(readOne(w, true).error() == ErrProtocol) << at;
  }
}

TEST(Orvix2FrameTest, StreamEndsAndFramesInSequence) {
  // Two frames arriving a byte at a time, then a clean end.
  auto two = encodeFrame(fFin, hex("00000001 00000009"));
  const auto second = encodeFrame(fDgram, hex("00000003 00000001 00000001"));
  two.insert(two.end(), second.begin(), second.end());
  MemoryReader r(two, 1);
  std::array<uint8_t, headerSize> hdr;
  // Both reads share hdr, and the first frame is checked only after the second read has reused it,
  // so a frame must not depend on the header buffer.
  auto a = readFrame(r, hdr, true);
  auto b = readFrame(r, hdr, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value().type, fFin);
  EXPECT_EQ(b.value().type, fDgram);
  EXPECT_TRUE(b.value().payload.size() == dgramFields);
  EXPECT_TRUE(readFrame(r, hdr, true).error() == ErrEOF);

  auto cutHeader = frameOf(fBye, 2);
  cutHeader.resize(7);
  EXPECT_TRUE(readOne(cutHeader, true).error() == ErrUnexpectedEOF);
  auto cutPayload = frameOf(fChunk, 100);
  cutPayload.resize(headerSize + 50);
  EXPECT_TRUE(readOne(cutPayload, true).error() == ErrUnexpectedEOF);
  // No bytes at all is a clean end; 7 of the 16 header bytes, as above, is not.
  EXPECT_TRUE(readOne({}, true).error() == ErrEOF);
}

TEST(Orvix2FrameTest, AckRangesMustAscendAboveCum) {
  // By default the count byte matches the ranges. Passing count makes it lie, and extra appends
  // zero bytes after the last range.
  auto ack = [](uint32_t cum, std::vector<std::pair<uint32_t, uint32_t>> ranges, int count = -1,
                size_t extra = 0) {
    std::vector<uint8_t> p(13 + 8 * ranges.size() + extra);
    putU32(&p[0], 3);
    putU32(&p[4], cum);
    p[12] = static_cast<uint8_t>(count < 0 ? ranges.size() : size_t(count));
    for (size_t i = 0; i < ranges.size(); ++i) {
      putU32(&p[13 + 8 * i], ranges[i].first);
      putU32(&p[17 + 8 * i], ranges[i].second);
    }
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool ok;
  };
  std::vector<std::pair<uint32_t, uint32_t>> seventeen;
  // {20,21}, {22,23} and onwards, each valid above cum 10, so the count alone causes the refusal.
  for (uint32_t i = 0; i < 17; ++i) seventeen.push_back({20 + 2 * i, 21 + 2 * i});
  // A range's end is exclusive. Each start must lie strictly above cum or the previous end:
  // {11,13} followed by {13,15} is refused since the two would be one range, while {14,15} leaves
  // 13 missing and passes. Comparison is plain unsigned, so a range may not run past the top of
  // the sequence space.
  const Case cases[] = {
      {"no ranges", ack(10, {}), true},
      {"first range at cum", ack(10, {{10, 12}}), false},
      {"first range above cum", ack(10, {{11, 12}}), true},
      {"empty range", ack(10, {{12, 12}}), false},
      {"backwards range", ack(10, {{14, 12}}), false},
      {"touching ranges", ack(10, {{11, 13}, {13, 15}}), false},
      {"gap between ranges", ack(10, {{11, 13}, {14, 15}}), true},
      {"descending ranges", ack(10, {{20, 22}, {14, 15}}), false},
      {"no wrap-around", ack(0xFFFFFFF0, {{0xFFFFFFF2, 3}}), false},
      {"count 17", ack(10, seventeen), false},
      {"count above length", ack(10, {{11, 12}}, 2), false},
      {"bytes past the ranges", ack(10, {{11, 12}}, 1, 8), false},
      {"short fixed part", std::vector<uint8_t>(12), false},
  };
  for (const Case& c : cases) {
    auto a = parseAckFrame(fAck, c.payload);
    EXPECT_EQ(bool(a), c.ok) << c.what;
    if (!a) {
      EXPECT_TRUE(a.error() == ErrProtocol) << c.what;
    }
    // The frame reader refuses what the parser refuses.
    if (c.payload.size() >= 13 && c.payload.size() <= 141) {
      auto w = header(static_cast<uint32_t>(c.payload.size()), fAck);
      w.insert(w.end(), c.payload.begin(), c.payload.end());
      EXPECT_EQ(bool(readOne(w, true)), c.ok) << c.what;
    }
  }
  EXPECT_FALSE(parseAckFrame(fAck2, std::vector<uint8_t>(16)));
  EXPECT_TRUE(parseAckFrame(fAck2, std::vector<uint8_t>(17)));
}

// A length of -1 declares the payload's true size; another value lets the header claim bytes that
// aren't there. Byte 1 stays zero, as the reader requires.
std::vector<uint8_t> ctrlBytes(uint8_t t, uint32_t flow, std::vector<uint8_t> payload,
                               int length = -1) {
  std::vector<uint8_t> w(ctrlHeader);
  w[0] = t;
  putU16(&w[2], static_cast<uint16_t>(length < 0 ? payload.size() : size_t(length)));
  putU32(&w[4], flow);
  w.insert(w.end(), payload.begin(), payload.end());
  return w;
}

TEST(Orvix2CtrlTest, GoldenBytesAndRoundTrip) {
  const auto ep = protocol::Endpoint{.Host = "10.0.0.1", .Port = 443}.MarshalBinary().value();
  const ctrlMsg open{cOpenTCP, 5, ep};
  // The endpoint takes 7 bytes: one for the kind, four for the address and two for the port, 443
  // being 0x01bb.
  EXPECT_EQ(encodeCtrl(open), hex("10 00 0007 00000005 01 0a000001 01bb"));
  EXPECT_EQ(encodeCtrl({cGoAway, 0, hex("0000 0000ea60")}),
            hex("06 00 0006 00000000 0000 0000ea60"));
  // Three bytes per read split the 8-byte header, so the reader has to gather it over several
  // reads.
  MemoryReader r(encodeCtrl(open), 3);
  auto back = readCtrl(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), open);
  EXPECT_TRUE(readCtrl(r).error() == ErrEOF);
}

TEST(Orvix2CtrlTest, ReaderRules) {
  const auto ep = protocol::Endpoint{.Host = "10.0.0.1", .Port = 443}.MarshalBinary().value();
  const auto json = hex("7b7d");  // {}
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  auto second = ctrlBytes(cReset, 1, hex("0009"));
  second[1] = 1;
  // Session-wide messages must use flow 0, while opens need an odd flow. The 4097 case has no
  // payload behind its header: it must fail on the declared length, or the error would be
  // ErrUnexpectedEOF.
  const Case cases[] = {
      {"session info", ctrlBytes(cSession, 0, json), true},
      {"session info on a flow", ctrlBytes(cSession, 1, json), false},
      {"capabilities too short", ctrlBytes(cCapabilities, 0, hex("7b")), false},
      {"authorized 4096", ctrlBytes(cAuthorized, 0, std::vector<uint8_t>(4096, ' ')), true},
      {"authorized 4097", ctrlBytes(cAuthorized, 0, {}, 4097), false},
      {"go-away 60000 ms", ctrlBytes(cGoAway, 0, hex("0001 0000ea60")), true},
      {"go-away 60001 ms", ctrlBytes(cGoAway, 0, hex("0001 0000ea61")), false},
      {"go-away length 5", ctrlBytes(cGoAway, 0, hex("0001 0000ea")), false},
      {"open on flow 1", ctrlBytes(cOpenUDP, 1, ep), true},
      {"open on flow 2", ctrlBytes(cOpenTCP, 2, ep), false},
      {"open on flow 0", ctrlBytes(cOpenTCP, 0, ep), false},
      {"open with a bad endpoint", ctrlBytes(cOpenTCP, 1, hex("0d 00 01bb")), false},
      {"open-ok", ctrlBytes(cOpenOK, 7, ep), true},
      {"open-err", ctrlBytes(cOpenErr, 7, hex("0009")), true},
      {"reset length 3", ctrlBytes(cReset, 7, hex("000900")), false},
      {"final", ctrlBytes(cFinal, 9, hex("0000000000000010")), true},
      {"final on flow 0", ctrlBytes(cFinal, 0, hex("0000000000000010")), false},
      {"unused type 4", ctrlBytes(4, 0, json), false},
      {"non-zero byte 1", second, false},
  };
  for (const Case& c : cases) {
    MemoryReader r(c.bytes);
    auto m = readCtrl(r);
    EXPECT_EQ(bool(m), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(m.error() == ErrProtocol) << c.what;
    }
  }
  // A refused header reads no payload.
  MemoryReader refused(ctrlBytes(cOpenTCP, 2, ep));
  EXPECT_FALSE(readCtrl(refused));
  // An even flow can be judged from the header, so the 7 endpoint bytes stay unread.
  EXPECT_EQ(refused.consumed(), ctrlHeader);
  // A payload cut short, and a header cut short.
  auto cut = ctrlBytes(cOpenTCP, 1, ep);
  cut.pop_back();
  MemoryReader shortPayload(cut);
  EXPECT_TRUE(readCtrl(shortPayload).error() == ErrUnexpectedEOF);
  MemoryReader shortHeader(hex("10 00 0007"));
  EXPECT_TRUE(readCtrl(shortHeader).error() == ErrUnexpectedEOF);
}

TEST(Orvix2FrameTest, SessionIDText) {
  // An ID is exactly 32 lowercase hex digits. The 30 and 34 character cases use valid digits, so
  // only their length is wrong.
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {std::string(30, 'a'), false},
      {std::string(34, 'a'), false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHexID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace orvix::orvix2
