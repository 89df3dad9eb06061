#include "core/tunnel/dns_wire.h"

#include <gtest/gtest.h>

#include "dns_test_support.h"

namespace orvix::tunnel::testing {
namespace {

using namespace std::chrono_literals;

TEST(DNSWire, QueryNameReadsOnlyPlainSingleQuestionQueries) {
  auto pointer = dnsQuery(1, "a.example");
  pointer.insert(pointer.begin() + 12, {0xc0, 0x0c});
  auto twoQuestions = dnsQuery(1, "example.com");
  twoQuestions[5] = 2;
  auto response = dnsReply(dnsQuery(1, "example.com"), 0);
  auto opcode = dnsQuery(1, "example.com");
  opcode[2] |= 0x10;  // opcode 2
  auto cut = dnsQuery(1, "example.com");
  cut.resize(cut.size() - 4);  // no type and class
  DNSBytes longLabel = dnsQuery(1, "x.y");
  longLabel[12] = 64;
  std::string near253(249, 'a');
  for (std::size_t i = 50; i < near253.size(); i += 51) near253[i] = '.';
  std::string over253 = near253 + ".bcdef";
  const std::vector<std::pair<DNSBytes, std::optional<std::string>>> cases = {
      {dnsQuery(1, "WWW.Example.COM"), "www.example.com"},
      {dnsQuery(1, ""), ""},
      {dnsQuery(1, near253), near253},
      {dnsQuery(1, over253), std::nullopt},
      {pointer, std::nullopt},
      {twoQuestions, std::nullopt},
      {response, std::nullopt},
      {opcode, std::nullopt},
      {cut, std::nullopt},
      {longLabel, std::nullopt},
      {DNSBytes(11, 0), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(dnsQueryName(cases[i].first), cases[i].second) << i;
  }
}

TEST(DNSWire, DigestPairsARepliesQuestionWithItsQueryWhateverTheCase) {
  const auto query = dnsQuery(7, "WWW.EXAMPLE.COM");
  ASSERT_TRUE(dnsQuestionDigest(query, false));
  // The reply spells the name in small letters and ends it with a pointer
  // back into its header, where the counts happen to hold "com".
  const DNSBytes reply = {0,   7, 0x81, 0x80, 0,   1,   3,   'c', 'o', 'm',  0, 0, 3, 'w', 'w',
                          'w', 7, 'e',  'x',  'a', 'm', 'p', 'l', 'e', 0xc0, 6, 0, 1, 0,   1};
  EXPECT_EQ(dnsQuestionDigest(reply, true), dnsQuestionDigest(query, false));
  EXPECT_EQ(dnsQuestionDigest(dnsReply(dnsQuery(9, "www.example.com"), 3), true),
            dnsQuestionDigest(query, false));
  EXPECT_NE(dnsQuestionDigest(dnsQuery(7, "www.example.com", 28), false),
            dnsQuestionDigest(query, false));
  EXPECT_NE(dnsQuestionDigest(dnsQuery(7, "www.example.com", 1, 3), false),
            dnsQuestionDigest(query, false));
  // A pointer forward, past itself, is refused.
  DNSBytes forward = reply;
  forward[25] = 27;
  EXPECT_FALSE(dnsQuestionDigest(forward, true));
}

TEST(DNSWire, DigestFollowsAtMostSixteenBackwardPointers) {
  // Pointers must point back, so the chain runs through the bytes of the
  // question's first label: a zero byte, then pointers each to the one
  // before; the name ends with a pointer to the last of them.
  auto build = [](int hops) {
    DNSBytes m = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    const int labelLength = 1 + 2 * hops;  // a zero byte, then hop pointers
    m.push_back(static_cast<std::uint8_t>(labelLength));
    const std::size_t labelStart = m.size();
    m.push_back(0);  // the end of the name, reached after the last hop
    for (int i = 0; i < hops; ++i) {
      // Pointer i points to the previous pointer (or to the zero byte).
      const std::size_t target = i == 0 ? labelStart : labelStart + 1 + 2 * (i - 1);
      m.push_back(static_cast<std::uint8_t>(0xc0 | (target >> 8)));
      m.push_back(static_cast<std::uint8_t>(target));
    }
    // The name goes on with a pointer to the last chain pointer.
    const std::size_t last = hops == 0 ? labelStart : labelStart + 1 + 2 * (hops - 1);
    m.push_back(static_cast<std::uint8_t>(0xc0 | (last >> 8)));
    m.push_back(static_cast<std::uint8_t>(last));
    m.insert(m.end(), {0, 1, 0, 1});
    return m;
  };
  EXPECT_TRUE(dnsQuestionDigest(build(15), true));   // 16 pointers with the question's own
  EXPECT_FALSE(dnsQuestionDigest(build(16), true));  // 17
  auto self = build(0);
  self[self.size() - 6] = 0xc0;
  self[self.size() - 5] = static_cast<std::uint8_t>(self.size() - 6);  // to itself
  EXPECT_FALSE(dnsQuestionDigest(self, true));
}

TEST(DNSWire, DigestRefusesWhatIsNotOneStandardQuestion) {
  auto two = dnsQuery(1, "example.com");
  two[5] = 2;
  auto none = dnsReply(dnsQuery(1, "example.com"), 0);
  none[5] = 0;
  auto opcode = dnsQuery(1, "example.com");
  opcode[2] |= 0x08;
  const std::vector<std::pair<DNSBytes, bool>> cases = {
      {dnsQuery(1, "example.com"), true},  // a query read as a reply
      {dnsReply(dnsQuery(1, "example.com"), 0), false},
      {two, false},
      {none, true},
      {opcode, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(dnsQuestionDigest(cases[i].first, cases[i].second)) << i;
  }
}

TEST(DNSWire, NormalizeName) {
  const std::pair<const char*, const char*> cases[] = {{"  WWW.Example.COM. ", "www.example.com"},
                                                       {".", ""},
                                                       {"a..", "a."},
                                                       {"", ""},
                                                       {"\tlan\n", "lan"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeName(in), out) << in;
}

DNSBytes frame(const DNSBytes& message) {
  DNSBytes f = {static_cast<std::uint8_t>(message.size() >> 8),
                static_cast<std::uint8_t>(message.size())};
  f.insert(f.end(), message.begin(), message.end());
  return f;
}

TEST(DNSWire, FrameReaderChecksLengthsAndStorage) {
  std::vector<std::uint8_t> storage(kDNSFrameStorage);
  {
    ScriptConn conn({{0, 11}, DNSBytes(11, 0)});
    dnsTCPReadState state;
    auto r = state.readFrame(conn, storage, 20s, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrInvalidDNSFrameLength());
    EXPECT_FALSE(state.waitingFirstByte());
  }
  for (std::size_t size : {std::size_t{12}, std::size_t{65535}}) {
    DNSBytes message(size, 0x5a);
    ScriptConn conn({frame(message)});
    dnsTCPReadState state;
    auto r = state.readFrame(conn, storage, 20s, 10s);
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(DNSBytes(r.value().begin(), r.value().end()), message);
  }
  std::vector<std::uint8_t> small(kDNSFrameStorage - 1);
  ScriptConn conn({frame(DNSBytes(12, 0))});
  dnsTCPReadState state;
  EXPECT_EQ(state.readFrame(conn, small, 20s, 10s).error().message(),
            "DNS frame storage too small");
  // A frame cut short is the stream's error.
  ScriptConn cut({{0, 20}, DNSBytes(5, 0)});
  EXPECT_EQ(state.readFrame(cut, storage, 20s, 10s).error(), protocol::ErrUnexpectedEOF);
}

TEST(DNSWire, FrameReaderShortensItsDeadlineOnceAFrameBegins) {
  std::vector<std::uint8_t> storage(kDNSFrameStorage);
  const ConnClock::time_point t0{std::chrono::hours(1)};
  struct advancing : ScriptConn {
    using ScriptConn::ScriptConn;
    std::function<void()> onFirstRead;
    Result<std::size_t> Read(std::span<std::uint8_t> b) override {
      if (onFirstRead) {
        onFirstRead();
        onFirstRead = nullptr;
      }
      return ScriptConn::Read(b);
    }
  };
  // The first byte arrives 15 s in (the rest has the 5 s left of the idle
  // span) or 2 s in (10 s from then).
  for (auto arrival : {15s, 2s}) {
    ConnClock::time_point now = t0;
    dnsTCPReadState state([&] { return now; });
    advancing timed({{0}, {12}, DNSBytes(12, 0)});
    timed.onFirstRead = [&] { now = t0 + arrival; };
    ASSERT_TRUE(state.readFrame(timed, storage, 20s, 10s));
    ASSERT_EQ(timed.readDeadlines.size(), 3u);
    EXPECT_EQ(timed.readDeadlines[0], t0 + 20s);
    const auto expected = arrival == 15s ? t0 + 20s : t0 + 2s + 10s;
    EXPECT_EQ(timed.readDeadlines[1], expected);
    EXPECT_EQ(timed.readDeadlines[2], expected);
  }
}

TEST(DNSWire, RefreshIdleMovesOnlyAWaitingReadersDeadline) {
  ConnClock::time_point now{std::chrono::hours(2)};
  dnsTCPReadState state([&] { return now; });
  ScriptConn conn(std::deque<DNSBytes>{});
  ASSERT_FALSE(state.waitingFirstByte());
  EXPECT_FALSE(state.refreshIdle(conn, 20s));
  EXPECT_TRUE(conn.deadlines.empty());  // no frame read yet: nothing waits

  // A reader waiting for its first byte gets the fresh span.
  struct blocking : ScriptConn {
    using ScriptConn::ScriptConn;
    std::function<void()> during;
    Result<std::size_t> Read(std::span<std::uint8_t> b) override {
      if (during) {
        during();
        during = nullptr;
      }
      return ScriptConn::Read(b);
    }
  } waiting({{0}, {12}, DNSBytes(12, 0)});
  std::vector<std::uint8_t> storage(kDNSFrameStorage);
  bool refreshedWhileWaiting = false;
  waiting.during = [&] {
    now += 5s;
    refreshedWhileWaiting = state.waitingFirstByte();
    EXPECT_FALSE(state.refreshIdle(waiting, 20s));
  };
  ASSERT_TRUE(state.readFrame(waiting, storage, 20s, 10s));
  EXPECT_TRUE(refreshedWhileWaiting);
  ASSERT_GE(waiting.deadlines.size(), 2u);
  EXPECT_EQ(waiting.deadlines[1], now + 20s);
}

TEST(DNSWire, FrameWriterRefusesBadLengthsAndShortWrites) {
  ScriptConn conn(std::deque<DNSBytes>{});
  EXPECT_EQ(writeDNSTCPFrame(conn, {}), ErrInvalidDNSFrameLength());
  EXPECT_EQ(writeDNSTCPFrame(conn, DNSBytes(65536, 0)), ErrInvalidDNSFrameLength());
  EXPECT_TRUE(conn.writes.empty());
  const DNSBytes message(40, 7);
  ASSERT_FALSE(writeDNSTCPFrame(conn, message));
  ASSERT_EQ(conn.writes.size(), 2u);
  EXPECT_EQ(conn.writes[0], (DNSBytes{0, 40}));
  EXPECT_EQ(conn.writes[1], message);
  struct lying : ScriptConn {
    using ScriptConn::ScriptConn;
    Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return b.size() + 1; }
  } liar(std::deque<DNSBytes>{});
  EXPECT_EQ(writeDNSTCPFrame(liar, message), protocol::ErrShortWrite);
}

}  // namespace
}  // namespace orvix::tunnel::testing
