// Wire headers against golden bytes, and fragment reassembly.

#include <malloc.h>

#include <gtest/gtest.h>

#include "platform/netstack/header/checksum.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "platform/netstack/header/udp_icmp.h"
#include "platform/netstack/ipv4/fragment_reassembler.h"
#include "platform/netstack/stack/keyed_hash.h"
#include "tests/support/sanitizers.h"

namespace tolvan::netstack {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Checksum, MatchesRfc1071ExampleAndOddLengths) {
  const Bytes data = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0; folding the carry back in gives 0xddf0 + 2 = 0xddf2, and the
  // checksum is its complement, 0x220d.
  EXPECT_EQ(header::checksumFold(header::checksumAdd(0, data)), 0xddf2);
  EXPECT_EQ(header::checksum(data), 0x220d);
  // An odd tail is padded with a zero byte.
  EXPECT_EQ(header::checksum(Bytes{0x01}), static_cast<uint16_t>(~0x0100));
  // Every length and alignment agrees with the plain 16-bit word sum.
  Bytes big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 37 + 11);
  // Three start offsets shift the data against the word size, so code that sums in wide steps is
  // tried on unaligned starts and on each length of tail.
  for (size_t off = 0; off < 3; ++off)
    for (size_t len = 0; off + len <= big.size(); ++len) {
      uint64_t plain = 0;
      // Bytes at even positions are the high half of a word, so an odd last byte is already
      // counted as if a zero followed it.
      for (size_t i = 0; i < len; ++i) plain += (i % 2 ? big[off + i] : big[off + i] << 8);
      // The start value 5 shows that checksumAdd continues from an earlier sum. Both sides are
      // folded first, since unfolded sums may differ and still be equal as checksums.
      ASSERT_EQ(header::checksumFold(header::checksumAdd(5, {big.data() + off, len})),
                header::checksumFold(plain + 5))
          << off << "+" << len;
    }
}

TEST(Ipv4Header, BuildsGoldenBytesAndParsesThemBack) {
  header::Ipv4Header h;
  h.totalLength = 0x73;
  h.dontFragment = true;
  h.ttl = 64;
  h.protocol = header::kProtoUdp;
  h.src = Address::v4(192, 168, 0, 1);
  h.dst = Address::v4(192, 168, 0, 199);
  // The buffer spans the whole 115-byte datagram, not just the header, because the parser checks
  // the total length against it.
  Bytes out(0x73);
  header::writeIpv4(out.data(), h);
  // 0x40 at byte 6 is the don't-fragment bit, and 0xb861 at bytes 10 and 11 is the header
  // checksum, which writeIpv4 fills in itself.
  const Bytes golden = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), golden);
  auto p = header::parseIpv4(out);
  ASSERT_TRUE(p);
  EXPECT_TRUE(header::ipv4ChecksumValid(out, p->headerLength));
  EXPECT_EQ(p->src, h.src);
  EXPECT_TRUE(p->dontFragment);
  // Truncated, wrong version, or a total length past the buffer: refused.
  EXPECT_FALSE(header::parseIpv4(std::span(out).first(19)));
  out[0] = 0x65;
  EXPECT_FALSE(header::parseIpv4(out));
  // The version is put right again so that the next refusal can only come from the length: 0x72
  // bytes is one short of the total.
  out[0] = 0x45;
  EXPECT_FALSE(header::parseIpv4(std::span(out).first(0x72)));
}

TEST(TcpHeader, SynOptionsGoldenBytesRoundTrip) {
  header::TcpOptions o;
  o.mss = 1460;
  o.sackPermitted = true;
  o.hasTimestamp = true;
  o.tsVal = 1;
  o.windowScale = 7;
  // 40 bytes is the most option space a TCP header has: 15 words of 4 bytes, less the fixed 20.
  uint8_t buf[40];
  const size_t n = header::writeTcpOptions(buf, o);
  // No-op bytes (0x01) pad each option to a multiple of four: 4 for MSS, 4 for SACK-permitted, 12
  // for the timestamp and 4 for the window scale, 24 in all.
  const Bytes golden = {0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x04, 0x02, 0x01, 0x01, 0x08, 0x0a,
                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};
  EXPECT_EQ(Bytes(buf, buf + n), golden);
  // The computed length must match what is written, or a caller that sizes its buffer by it would
  // be off.
  EXPECT_EQ(header::tcpOptionsLength(o), n);

  header::TcpHeader h;
  h.srcPort = 80;
  h.dstPort = 40000;
  h.seq = 0x01020304;
  h.ack = 0xa0b0c0d0;
  h.flags = header::kTcpSyn | header::kTcpAck;
  h.window = 65535;
  h.options = o;
  Bytes seg(64);
  const size_t hl = header::writeTcp(seg.data(), h);
  // Cut to the header's real length, as the checksum and the parser take the whole span as the
  // segment.
  seg.resize(hl);
  const Address a = Address::v4(10, 0, 0, 1), b = Address::v4(10, 0, 0, 2);
  header::finishTcpChecksum(seg, a, b);
  EXPECT_TRUE(header::tcpChecksumValid(seg, a, b));
  // The addresses enter the sum through the pseudo-header, so a changed destination must break it
  // although the segment is the same.
  EXPECT_FALSE(header::tcpChecksumValid(seg, a, Address::v4(10, 0, 0, 3)));
  auto p = header::parseTcp(seg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seq, h.seq);
  EXPECT_EQ(p->ack, h.ack);
  EXPECT_EQ(p->options.mss, 1460);
  EXPECT_EQ(p->options.windowScale, 7);
  EXPECT_TRUE(p->options.sackPermitted);
  EXPECT_EQ(p->options.tsVal, 1u);
}

// A bad option ends the option walk but does not fail the segment; a bad data offset does. Length
// 0 matters most, since a walk that steps by the length would never move on. The others are a
// 10-byte timestamp with 4 bytes left and a SACK option whose length of 3 holds no whole block.
TEST(TcpHeader, MalformedOptionsEndTheWalkAndBadLengthsFail) {
  // Data offset 6 (24 bytes) with an option of length 0, then one past the end.
  for (Bytes opts : {Bytes{0x02, 0x00, 0x00, 0x00}, Bytes{0x08, 0x0a, 0x00, 0x00},
                     Bytes{0x05, 0x03, 0x00, 0x00}}) {
    Bytes seg(20, 0);
    // The high four bits are the header length in 4-byte words: 6 gives 24, the fixed 20 plus the
    // 4 option bytes.
    seg[12] = 0x60;
    seg.insert(seg.end(), opts.begin(), opts.end());
    auto p = header::parseTcp(seg);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->options.mss);
    EXPECT_FALSE(p->options.hasTimestamp);
    EXPECT_EQ(p->options.sackCount, 0u);
  }
  Bytes seg(20, 0);
  seg[12] = 0xf0;  // 60-byte header in a 20-byte segment
  EXPECT_FALSE(header::parseTcp(seg));
  seg[12] = 0x40;  // below the minimum
  EXPECT_FALSE(header::parseTcp(seg));
}

TEST(Icmp, PortUnreachableQuotesTheDatagramWithAValidChecksum) {
  for (bool v6 : {false, true}) {
    const Address us = v6 ? *Address::parse("2001:db8::1") : Address::v4(198, 51, 100, 1);
    const Address peer = v6 ? *Address::parse("fd00::2") : Address::v4(10, 0, 0, 2);
    // Longer than either limit below, so the quoted datagram has to be cut.
    Bytes offending(2000, 0xab);
    auto pkt = header::buildPortUnreachable(offending, us, peer);
    const size_t ipLen = v6 ? 40 : 20;
    // The whole packet, IP header included, is capped at 1280 bytes for IPv6 and 576 for IPv4.
    EXPECT_EQ(pkt.size(), v6 ? 1280u : 576u);
    // Port unreachable is type 1, code 4 in ICMPv6 but type 3, code 3 in ICMPv4.
    EXPECT_EQ(pkt[ipLen], v6 ? 1 : 3);
    EXPECT_EQ(pkt[ipLen + 1], v6 ? 4 : 3);
    const std::span<const uint8_t> icmp(pkt.data() + ipLen, pkt.size() - ipLen);
    // ICMPv6 checksums also cover a pseudo-header; ICMPv4 ones cover only the message, so that sum
    // starts at 0.
    uint64_t sum = v6 ? header::pseudoHeaderSum(us, peer, header::kProtoIcmpV6,
                                                static_cast<uint32_t>(icmp.size()))
                      : 0;
    // Summing data together with its own correct checksum folds to all ones.
    EXPECT_EQ(header::checksumFold(header::checksumAdd(sum, icmp)), 0xffff);
  }
}

TEST(Ipv6Header, ExtensionWalkFindsPayloadAndFragment) {
  // Fixed header, hop-by-hop header, fragment header, then 8 bytes of payload, which therefore
  // starts at 40 + 8 + 8 = 56.
  Bytes p(40 + 8 + 8 + 8, 0);
  header::Ipv6Header h;
  h.payloadLength = 24;
  h.nextHeader = header::kIpv6HopByHop;
  h.src = *Address::parse("fd00::1");
  h.dst = *Address::parse("fd00::2");
  header::writeIpv6(p.data(), h);
  // Byte 40 names the header that follows. Byte 41 stays 0, which means 8 bytes, as the length
  // field leaves out the first 8.
  p[40] = header::kIpv6Fragment;  // hop-by-hop, 8 bytes
  header::writeIpv6Fragment(p.data() + 48, {header::kProtoUdp, 0, true, 77});
  auto w = header::walkIpv6Extensions(p, h.nextHeader);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->protocol, header::kProtoUdp);
  EXPECT_EQ(w->offset, 56u);
  ASSERT_TRUE(w->fragment);
  EXPECT_EQ(w->fragment->id, 77u);
  EXPECT_TRUE(w->fragment->more);
  // An extension header running past the packet is refused.
  p[41] = 9;
  // A length field of 9 claims (9 + 1) * 8 = 80 bytes where only 24 are left.
  EXPECT_FALSE(header::walkIpv6Extensions(p, h.nextHeader));
}

TEST(FragmentReassembler, ReassemblesOutOfOrderAndDropsOverlaps) {
  FragmentReassembler r(1 << 20, std::chrono::seconds(30));
  const FragmentReassembler::Key k{Address::v4(1, 1, 1, 1), Address::v4(2, 2, 2, 2), 9, 17};
  Bytes a(16, 1), b(16, 2), c(5, 3), hdr(20, 0x45);
  // Offsets are in bytes. The final piece comes first and fixes the end at 32 + 5 = 37; the
  // datagram is complete only once 16 to 31 is filled.
  EXPECT_FALSE(r.add(k, 32, false, c, hdr));
  EXPECT_FALSE(r.add(k, 0, true, a, hdr));
  auto done = r.add(k, 16, true, b, hdr);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload.size(), 37u);
  // Pieces are placed by offset, not by arrival: byte 16 is the first of b.
  EXPECT_EQ(done->payload[16], 2);
  EXPECT_EQ(done->header, hdr);
  EXPECT_EQ(r.bytesHeld(), 0u);

  // Overlap: the whole packet goes.
  EXPECT_FALSE(r.add(k, 0, true, a, hdr));
  // This piece covers 8 to 23 and so collides with bytes 8 to 15 of the first. Neither copy is
  // kept.
  EXPECT_FALSE(r.add(k, 8, false, b, hdr));
  EXPECT_EQ(r.packetsHeld(), 0u);
  // Beyond 64 KiB, or a non-final fragment not a multiple of 8: refused.
  EXPECT_FALSE(r.add(k, 65528, false, Bytes(16), hdr));
  // Fragment offsets count units of 8 bytes, so no later piece could start right after 7. A
  // refused first piece must leave no entry behind either.
  EXPECT_FALSE(r.add(k, 0, true, Bytes(7), hdr));
  EXPECT_EQ(r.packetsHeld(), 0u);
}

TEST(FragmentReassembler, MemoryStaysBoundedAndOldPacketsExpire) {
  FragmentReassembler r(10000, std::chrono::seconds(1));
  const auto t0 = FragmentReassembler::Clock::now();
  for (uint32_t id = 0; id < 1000; ++id) {
    const FragmentReassembler::Key k{Address::v4(1, 1, 1, 1), Address::v4(2, 2, 2, 2), id, 17};
    // The time is passed in and stays at t0, so nothing expires in this loop; only the limit keeps
    // memory down. At most ten such payloads fit into 10000 bytes.
    r.add(k, 0, true, Bytes(1000), Bytes(20), t0);
    EXPECT_LE(r.bytesHeld(), 10000u);
  }
  EXPECT_GT(r.dropped(), 900u);
  const FragmentReassembler::Key k{Address::v4(1, 1, 1, 1), Address::v4(2, 2, 2, 2), 5000, 17};
  // Two seconds on, past the one-second time-out, adding a piece also clears out the expired
  // datagrams, so only this one remains.
  r.add(k, 8, true, Bytes(8), Bytes(20), t0 + std::chrono::seconds(2));
  EXPECT_EQ(r.packetsHeld(), 1u);
}

// The limit holds what is in progress: a flood of new datagrams is
// refused rather than pushing out one that is about to complete.
TEST(FragmentReassembler, PiecesPastTheLimitAreRefusedHeldOnesComplete) {
  FragmentReassembler r(64 << 10, std::chrono::seconds(30));
  auto key = [](uint32_t id) {
    return FragmentReassembler::Key{Address::v4(1, 1, 1, 1), Address::v4(2, 2, 2, 2), id, 17};
  };
  const Bytes hdr(20, 0x45);
  EXPECT_FALSE(r.add(key(1), 0, true, Bytes(1000, 1), hdr));
  for (uint32_t id = 2; id < 2000; ++id) {
    r.add(key(id), 0, true, Bytes(1000, 2), hdr);
    ASSERT_LE(r.bytesHeld(), size_t{64 << 10});
  }
  // 64 KiB has room for at most 65 of these payloads, so nearly all of the 1998 newcomers are
  // turned away.
  EXPECT_GT(r.dropped(), 1900u);
  auto done = r.add(key(1), 1000, false, Bytes(10, 3), hdr);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload.size(), 1010u);
  EXPECT_EQ(done->payload[0], 1);
  // A piece that no longer fits drops its own datagram, which could not
  // complete without it.
  const size_t held = r.packetsHeld();
  // This one fits in the room that datagram 1 gave up on completing; it returns nothing only
  // because datagram 2 is still unfinished. The 60000 bytes for datagram 3 cannot fit, so just
  // that one goes and the count falls by one.
  EXPECT_FALSE(r.add(key(2), 1000, true, Bytes(1000, 2), hdr));
  EXPECT_FALSE(r.add(key(3), 1000, true, Bytes(60000, 2), hdr));
  EXPECT_EQ(r.packetsHeld(), held - 1);
}

// Fragments that came before the last one must end within the datagram it
// closes; otherwise the datagram goes at once instead of waiting out its
// time-out.
TEST(FragmentReassembler, PiecesBeyondTheEndTheLastFragmentSetsDropTheDatagram) {
  FragmentReassembler r(1 << 20, std::chrono::seconds(30));
  const FragmentReassembler::Key k{Address::v4(1, 1, 1, 1), Address::v4(2, 2, 2, 2), 9, 17};
  const Bytes hdr(20, 0x45);
  EXPECT_FALSE(r.add(k, 0, true, Bytes(400), hdr));
  EXPECT_FALSE(r.add(k, 800, true, Bytes(400), hdr));
  // The last fragment sets the length to 800, but a held piece already runs from 800 to 1200.
  EXPECT_FALSE(r.add(k, 400, false, Bytes(400), hdr));
  EXPECT_EQ(r.packetsHeld(), 0u);
  EXPECT_EQ(r.bytesHeld(), 0u);
  // The count goes up once for the datagram, not once for each of its pieces.
  EXPECT_EQ(r.dropped(), 1u);
}

// What the reassembler counts is what it takes from the heap, so that its
// limit bounds real memory (tiny first fragments cost mostly bookkeeping).
TEST(FragmentReassembler, CountsTheMemoryItTakes) {
#if TOLVAN_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  auto inUse = [] {
    // Large blocks are mapped outside the heap's arenas and counted in hblkhd, so both figures are
    // needed to see big tables too.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  for (size_t payload : {8u, 64u, 1000u}) {
    const size_t before = inUse();
    {
      // The limit is far above what 20000 pieces take, so none is refused. The inner scope frees
      // everything before the next size takes its starting figure.
      FragmentReassembler r(256 << 20, std::chrono::seconds(30));
      const Bytes data(payload), hdr(20);
      for (uint32_t id = 0; id < 20000; ++id)
        r.add({Address::v4(1, 1, 1, 1), Address::v4(2, 2, 2, 2), id, 17}, 0, true, data, hdr);
      const double real = static_cast<double>(inUse() - before);
      const double counted = static_cast<double>(r.bytesHeld());
      // Counting too little would let real memory pass the limit; counting too much would refuse
      // pieces early. The band leaves room for the allocator's rounding.
      EXPECT_GT(counted, real * 0.85) << payload;
      EXPECT_LT(counted, real * 1.3) << payload;
    }
  }
#endif
}

// SipHash-2-4's published vectors (key 00..0f; messages 00.., of 0 and 15
// bytes), fed in pieces as callers do.
TEST(KeyedHash, MatchesTheReferenceVectorsAndDependsOnTheKey) {
  // The key's bytes are read as two little-endian words, so 00 to 07 become 0x0706050403020100.
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  EXPECT_EQ(KeyedHash(key).finish(), 0x726fdb47dd0e0e31ull);
  Bytes msg(15);
  for (uint8_t i = 0; i < 15; ++i) msg[i] = i;
  EXPECT_EQ(KeyedHash(key).add(msg).finish(), 0xa129ca6149be45e5ull);
  // Pieces of 3, 4, 2 and 6 bytes cross the hash's 8-byte block, so part-filled blocks must carry
  // over between calls. Integers go in low byte first: 0x06050403 stands for bytes 3 to 6 of the
  // message.
  EXPECT_EQ(KeyedHash(key)
                .add(std::span(msg).first(3))
                .add(uint32_t{0x06050403})
                .add(uint16_t{0x0807})
                .add(std::span(msg).subspan(9))
                .finish(),
            0xa129ca6149be45e5ull);

  const TransportEndpointId id{80, Address::v4(1, 2, 3, 4), 40000, Address::v4(5, 6, 7, 8)};
  const TransportEndpointIdHash a{HashKey::random()}, b{HashKey::random()};
  // The same connection hashes differently under two random keys but the same each time under one,
  // which a hash table needs to find its entries again.
  EXPECT_NE(a(id), b(id));
  EXPECT_EQ(a(id), a(id));
}

}  // namespace
}  // namespace tolvan::netstack
