// The wire reader and writer, a channel's receive queue, the binary packet
// protocol under every cipher, and the key exchange primitives against
// their RFC vectors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/ssh/buffer.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "platform/ssh/kex.h"
#include "platform/ssh/packet.h"

namespace tolvan::ssh {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

ErrorKind kindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::kCrypto;
}

TEST(BufferTest, WritesAndReadsEveryFieldType) {
  Bytes b = Writer(20)
                .boolean(true)
                .u32(0xdeadbeef)
                .u64(0x0102030405060708)
                .string("abc")
                .mpint(hex("80"))
                .mpint(hex("00007f"))
                .nameList({"a", "b,c"})
                .bytes();
  // RFC 4251 section 5: mpint 0x80 gains a leading zero; leading zeros drop.
  EXPECT_EQ(b, hex("1401deadbeef0102030405060708"
                   "00000003616263"
                   "000000020080"
                   "000000017f"
                   "00000005612c622c63"));
  Reader r(b);
  EXPECT_EQ(r.byte(), 20);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.text(), "abc");
  ByteView m1 = r.mpint();
  ByteView m2 = r.mpint();
  EXPECT_EQ(Bytes(m1.begin(), m1.end()), hex("0080"));
  EXPECT_EQ(Bytes(m2.begin(), m2.end()), hex("7f"));
  EXPECT_EQ(r.nameList(), (std::vector<std::string>{"a", "b", "c"}));
  r.expectEnd();
}

TEST(BufferTest, RefusesShortAndMalformedInput) {
  struct Case {
    const char* name;
    Bytes input;
    std::function<void(Reader&)> read;
  };
  std::vector<Case> cases = {
      {"u32 of three bytes", hex("000001"), [](Reader& r) { r.u32(); }},
      {"string longer than input", hex("00000005616263"), [](Reader& r) { r.string(); }},
      {"string length near 2^32", hex("ffffffff61"), [](Reader& r) { r.string(); }},
      {"negative mpint", hex("0000000180"), [](Reader& r) { r.mpint(); }},
      {"trailing bytes", hex("0001"),
       [](Reader& r) {
         r.byte();
         r.expectEnd();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.input);
    EXPECT_EQ(kindOf([&] { c.read(r); }), ErrorKind::kParse);
  }
}

TEST(KexTest, X25519MatchesRfc7748) {
  // RFC 7748 section 6.1.
  Bytes alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::array<uint8_t, 32> priv{};
  std::copy(alicePriv.begin(), alicePriv.end(), priv.begin());
  auto k = crypto::x25519(priv, bobPub);
  EXPECT_EQ(Bytes(k.begin(), k.end()),
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  // A low-order point gives an all-zero secret, which is refused.
  EXPECT_EQ(kindOf([&] { crypto::x25519(priv, Bytes(32, 0)); }), ErrorKind::kProtocol);
}

TEST(KexTest, NegotiatesTheClientsFirstCommonChoiceAndStrictMode) {
  KexInit c, s;
  c.kex = {"curve25519-sha256", "ecdh-sha2-nistp256", kExtInfoClient, kStrictKexClient};
  s.kex = {"ecdh-sha2-nistp256", "curve25519-sha256", kStrictKexServer};
  c.hostKey = {"ssh-ed25519", "rsa-sha2-256"};
  s.hostKey = {"rsa-sha2-256", "ssh-ed25519"};
  c.cipherCs = c.cipherSc = {"aes256-ctr", "aes128-gcm@openssh.com"};
  s.cipherCs = s.cipherSc = {"aes128-gcm@openssh.com", "aes256-ctr"};
  c.macCs = c.macSc = {"hmac-sha2-256-etm@openssh.com"};
  s.macCs = s.macSc = {"hmac-sha1", "hmac-sha2-256-etm@openssh.com"};
  c.compCs = c.compSc = s.compCs = s.compSc = {"none"};
  Algorithms a = negotiate(c, s, true);
  EXPECT_EQ(a.kex, "curve25519-sha256");
  EXPECT_EQ(a.hostKey, "ssh-ed25519");
  EXPECT_EQ(a.cipherCs->name, "aes256-ctr");
  EXPECT_EQ(a.macCs->name, "hmac-sha2-256-etm@openssh.com");
  EXPECT_TRUE(a.strict);
  EXPECT_FALSE(negotiate(c, s, false).strict);
  s.cipherCs = {"3des-cbc"};
  EXPECT_EQ(kindOf([&] { negotiate(c, s, true); }), ErrorKind::kNegotiation);
}

// A pair of codecs sharing keys as client and server would.
struct CodecPair {
  PacketEncoder encoder;
  PacketDecoder decoder;
};

CodecPair keyed(const std::string& cipher, const std::string& mac) {
  Algorithms a;
  a.cipherCs = a.cipherSc = findCipher(cipher);
  if (!mac.empty()) a.macCs = a.macSc = findMac(mac);
  Bytes k = crypto::randomBytes(32), h = crypto::randomBytes(32);
  SessionKeys client = makeSessionKeys(a, crypto::Hash::kSha256, k, h, h);
  SessionKeys server = makeSessionKeys(a, crypto::Hash::kSha256, k, h, h, true);
  CodecPair p;
  p.encoder.setCipher(std::move(client.outgoing));
  p.decoder.setCipher(std::move(server.incoming));
  return p;
}

const std::vector<std::pair<std::string, std::string>> kSuites = {
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
};

TEST(PacketTest, RoundTripsUnderEveryCipherInPiecesOfAnySize) {
  for (const auto& [cipher, mac] : kSuites) {
    SCOPED_TRACE(cipher);
    CodecPair p = keyed(cipher, mac);
    Bytes wire;
    std::vector<Bytes> sent;
    for (size_t n : {1u, 15u, 16u, 17u, 1000u, 32768u}) {
      sent.push_back(crypto::randomBytes(n));
      p.encoder.encode(sent.back(), wire);
    }
    // Payloads handed over in pieces, empty and unaligned ones among them,
    // are encrypted from the pieces: the peer reads their concatenation.
    for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{
             {9, 16, 16384, 16, 16359}, {0, 1, 0, 30, 0}, {1, 1, 1}, {32768}}) {
      std::vector<Bytes> pieces;
      std::vector<ByteView> views;
      Bytes joined;
      for (size_t n : sizes) pieces.push_back(crypto::randomBytes(n));
      for (const Bytes& piece : pieces) {
        views.emplace_back(piece);
        joined.insert(joined.end(), piece.begin(), piece.end());
      }
      sent.push_back(joined);
      p.encoder.encode(std::span<const ByteView>(views), wire);
    }
    // Feed it byte-sized then in larger steps, as TCP might.
    std::vector<Bytes> got;
    size_t off = 0, step = 1;
    while (off < wire.size()) {
      size_t n = std::min(step, wire.size() - off);
      p.decoder.feed(ByteView(wire.data() + off, n));
      off += n;
      step = step * 3 + 1;
      while (auto payload = p.decoder.next()) got.push_back(payload->copy());
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(p.decoder.sequence(), sent.size());
  }
}

// Reads straight into the decoder's room, as the transport does: the part
// of a packet left after each read moves to the front or the room grows
// (a packet larger than any room asked for), and no byte is lost or moved
// twice, whatever each read filled. Every payload handed out stays whole
// while later reads reuse the room.
TEST(PacketTest, ReadsIntoItsOwnRoomKeepTheUnfinishedPacket) {
  CodecPair p = keyed("aes128-gcm@openssh.com", "");
  Bytes wire;
  std::vector<Bytes> sent;
  for (size_t n : {1u, 32768u, 17u, 200000u, 16384u, 5u, 65000u, 40000u, 3u, 32768u}) {
    sent.push_back(crypto::randomBytes(n));
    p.encoder.encode(sent.back(), wire);
  }
  std::vector<Payload> got;
  const size_t wants[] = {7, 4096, 65536, 262144, 100};
  size_t off = 0, i = 0;
  while (off < wire.size()) {
    const size_t want = wants[i % std::size(wants)];
    const std::span<uint8_t> room = p.decoder.space(want);
    ASSERT_GE(room.size(), want);
    // Reads fill their room only in part, by uneven amounts.
    const size_t n = std::min({room.size(), wire.size() - off, want / 2 + 1 + 977 * i});
    std::memcpy(room.data(), wire.data() + off, n);
    p.decoder.commit(n);
    off += n;
    ++i;
    while (auto payload = p.decoder.next()) got.push_back(std::move(*payload));
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].copy(), sent[k]) << "payload " << k;
  EXPECT_EQ(p.decoder.buffered(), 0u);
}

TEST(PacketTest, RefusesTamperedTruncatedAndOversizedPackets) {
  for (const auto& [cipher, mac] : kSuites) {
    SCOPED_TRACE(cipher);
    {
      // Each flipped byte, header, body or tag, fails the integrity check
      // (or for the encrypted chacha length, the length check).
      Bytes wire;
      CodecPair probe = keyed(cipher, mac);
      probe.encoder.encode(view("payload"), wire);
      for (size_t i = 0; i < wire.size(); i += 5) {
        CodecPair p = keyed(cipher, mac);
        Bytes w;
        p.encoder.encode(view("payload"), w);
        w[i] ^= 0x01;
        p.decoder.feed(w);
        try {
          auto r = p.decoder.next();
          EXPECT_FALSE(r.has_value() &&
                       r->copy() == Bytes(view("payload").begin(), view("payload").end()))
              << "tampered byte " << i << " accepted";
        } catch (const Error& e) {
          EXPECT_TRUE(e.kind() == ErrorKind::kMac || e.kind() == ErrorKind::kProtocol ||
                      e.kind() == ErrorKind::kPacketTooLarge)
              << i;
        }
      }
    }
    {
      CodecPair p = keyed(cipher, mac);
      Bytes w;
      p.encoder.encode(view("payload"), w);
      w.pop_back();
      p.decoder.feed(w);
      EXPECT_FALSE(p.decoder.next().has_value());  // waits for the rest
    }
  }
  // Without a cipher the length is plain: a huge one is refused before any
  // buffering, a misaligned one too.
  PacketDecoder d;
  d.feed(hex("7fffffff00"));
  EXPECT_EQ(kindOf([&] { d.next(); }), ErrorKind::kPacketTooLarge);
  PacketDecoder d2;
  d2.feed(hex("00000005040000000000"));
  EXPECT_EQ(kindOf([&] { d2.next(); }), ErrorKind::kProtocol);
}

// What a channel has received and not yet handed on comes out whole and in
// order for any sizes of arrivals and reads, and its memory follows what
// it holds: a backlog of the whole window, once read, leaves at most a
// block or two behind instead of its largest size.
TEST(ByteQueueTest, HandsOnBytesInOrderAndGivesBackWhatItRead) {
  const size_t kBlock = ByteQueue::kBlock;
  struct Case {
    size_t in, out;
  } cases[] = {
      {1, 1}, {7, 3}, {32768, 262144}, {kBlock, kBlock}, {kBlock + 1, kBlock - 1}, {100000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " in, " + std::to_string(c.out) + " out");
    ByteQueue q;
    const size_t total = 3 * kBlock + 17;
    Bytes sent, got;
    uint8_t next = 0;
    while (sent.size() < total || !q.empty()) {
      if (sent.size() < total) {
        Bytes piece(std::min(c.in, total - sent.size()));
        for (uint8_t& b : piece) b = next++;
        q.append(piece);
        sent.insert(sent.end(), piece.begin(), piece.end());
      }
      EXPECT_EQ(q.size(), sent.size() - got.size());
      Bytes out(c.out);
      out.resize(q.take(out));
      got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, sent);
  }

  ByteQueue q;
  const Bytes piece(32768, 0x5a);
  const size_t window = 16 << 20;
  for (size_t n = 0; n < window; n += piece.size()) q.append(piece);
  EXPECT_LE(q.held(), window + kBlock);
  Bytes out(262144);
  while (q.take(out) == out.size()) {
  }
  EXPECT_TRUE(q.empty());
  EXPECT_LE(q.held(), 2 * kBlock);
  q.append(piece);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.take(out), 0u);
}

}  // namespace
}  // namespace tolvan::ssh
