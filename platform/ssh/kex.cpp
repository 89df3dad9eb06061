/*
 * Turns two KEXINIT messages into agreed algorithms and, after an ECDH exchange, into a pair of
 * packet ciphers. negotiate() picks the names, makeKexMethod() creates the ephemeral key for the
 * chosen exchange, and its sharedSecret() feeds exchangeHash(). makeSessionKeys() then expands
 * secret and hash through deriveKey() into IVs, keys and MAC keys for both directions. The
 * KexMethod object holds the private key, so the same object must live from sending the public
 * value until the server's reply is processed.
 */
#include "platform/ssh/kex.h"

#include <algorithm>

#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"

namespace tolvan::ssh {

namespace {

// The client's order decides: client {a, b} against server {b, a} gives a. An empty list on either
// side matches nothing and throws, with `what` naming the kind of algorithm in the message.
std::string choose(const std::vector<std::string>& client, const std::vector<std::string>& server,
                   const char* what) {
  for (const auto& c : client)
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  throw Error(ErrorKind::kNegotiation, std::string("ssh: no common ") + what + " algorithm");
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

class Curve25519Kex final : public KexMethod {
 public:
  // public_ is filled from kp_, so kp_ must stay declared before it: members are initialised in
  // order of declaration.
  Curve25519Kex()
      : kp_(crypto::x25519Generate()), public_(kp_.publicKey.begin(), kp_.publicKey.end()) {}
  ~Curve25519Kex() override { crypto::wipe(kp_.privateKey.data(), kp_.privateKey.size()); }
  const Bytes& clientPublic() const override { return public_; }
  // The fixed array is wiped once copied; the returned copy belongs to the caller, who has to wipe
  // it after deriving the keys.
  Bytes sharedSecret(ByteView serverPublic) override {
    auto k = crypto::x25519(kp_.privateKey, serverPublic);
    Bytes out(k.begin(), k.end());
    crypto::wipe(k.data(), k.size());
    return out;
  }
  crypto::Hash hash() const override { return crypto::Hash::kSha256; }

 private:
  crypto::X25519KeyPair kp_;
  Bytes public_;
};

class P256Kex final : public KexMethod {
 public:
  const Bytes& clientPublic() const override { return kp_.publicPoint(); }
  Bytes sharedSecret(ByteView serverPublic) override { return kp_.derive(serverPublic); }
  crypto::Hash hash() const override { return crypto::Hash::kSha256; }

 private:
  crypto::P256KeyPair kp_;
};

}  // namespace

// Allocated once and not freed, so the reference stays usable even while other statics are
// destroyed at exit.
const std::vector<std::string>& supportedKexAlgorithms() {
  static const std::vector<std::string>& list = *new std::vector<std::string>{"curve25519-sha256", "curve25519-sha256@libssh.org",
                                                "ecdh-sha2-nistp256"};
  return list;
}

Bytes encodeKexInit(const KexInit& k) {
  Writer w(msg::kKexInit);
  // Written without a length prefix, and parseKexInit() takes exactly 16 bytes back, so a cookie
  // of another size would shift every list after it.
  w.raw(k.cookie);
  // The order of the ten lists is the wire order and must match the loop in parseKexInit().
  for (const auto* list : {&k.kex, &k.hostKey, &k.cipherCs, &k.cipherSc, &k.macCs, &k.macSc,
                           &k.compCs, &k.compSc, &k.langCs, &k.langSc})
    w.nameList(*list);
  w.boolean(k.firstFollows).u32(0);
  return std::move(w).bytes();
}

KexInit parseKexInit(ByteView payload) {
  Reader r(payload);
  if (r.byte() != msg::kKexInit) throw Error(ErrorKind::kProtocol, "ssh: expected KEXINIT");
  KexInit k;
  ByteView cookie = r.raw(16);
  k.cookie.assign(cookie.begin(), cookie.end());
  for (auto* list : {&k.kex, &k.hostKey, &k.cipherCs, &k.cipherSc, &k.macCs, &k.macSc, &k.compCs,
                     &k.compSc, &k.langCs, &k.langSc})
    *list = r.nameList();
  k.firstFollows = r.boolean();
  r.u32();
  return k;
}

// Each direction gets its own cipher and MAC. The MAC lists are looked at only for a cipher that
// is not AEAD, so two sides agreeing on AEAD ciphers need no MAC in common.
Algorithms negotiate(const KexInit& c, const KexInit& s, bool initial) {
  Algorithms a;
  a.kex = choose(c.kex, s.kex, "key exchange");
  a.hostKey = choose(c.hostKey, s.hostKey, "host key");
  a.cipherCs = findCipher(choose(c.cipherCs, s.cipherCs, "cipher"));
  a.cipherSc = findCipher(choose(c.cipherSc, s.cipherSc, "cipher"));
  // A name both sides list can still be one findCipher() does not know.
  if (!a.cipherCs || !a.cipherSc) throw Error(ErrorKind::kNegotiation, "ssh: unknown cipher");
  if (!a.cipherCs->aead) a.macCs = findMac(choose(c.macCs, s.macCs, "MAC"));
  if (!a.cipherSc->aead) a.macSc = findMac(choose(c.macSc, s.macSc, "MAC"));
  if ((!a.cipherCs->aead && !a.macCs) || (!a.cipherSc->aead && !a.macSc))
    throw Error(ErrorKind::kNegotiation, "ssh: unknown MAC");
  // The result is dropped: the call is there to throw when the sides share no compression method.
  choose(c.compCs, s.compCs, "compression");
  choose(c.compSc, s.compSc, "compression");
  a.strict = initial && contains(c.kex, kStrictKexClient) && contains(s.kex, kStrictKexServer);
  return a;
}

std::unique_ptr<KexMethod> makeKexMethod(std::string_view name) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org")
    return std::make_unique<Curve25519Kex>();
  if (name == "ecdh-sha2-nistp256") return std::make_unique<P256Kex>();
  throw Error(ErrorKind::kNegotiation, "ssh: unsupported key exchange");
}

// Both sides must hash identical bytes, so the KEXINIT payloads go in as they were sent and
// received, not encoded anew. The secret goes in as an mpint, the other fields as length-prefixed
// strings, in this fixed order.
Bytes exchangeHash(crypto::Hash h, const ExchangeHashInput& in) {
  Writer w;
  w.string(in.clientVersion)
      .string(in.serverVersion)
      .string(in.clientKexInit)
      .string(in.serverKexInit)
      .string(in.hostKey)
      .string(in.clientPublic)
      .string(in.serverPublic)
      .mpint(in.sharedSecret);
  Bytes out = crypto::digest(h, w.bytes());
  return out;
}

Bytes deriveKey(crypto::Hash h, ByteView k, ByteView hash, char letter, ByteView sessionId,
                size_t length) {
  Bytes kEncoded = Writer().mpint(k).bytes();
  Writer first;
  first.raw(kEncoded).raw(hash).byte(uint8_t(letter)).raw(sessionId);
  Bytes out = crypto::digest(h, first.bytes());
  // Each round hashes all output so far, not just the last block. With SHA-256 and length 64, the
  // first digest gives 32 bytes and one round adds 32 more; with length 12 the loop is skipped and
  // the digest is cut to 12.
  while (out.size() < length) {
    Writer more;
    more.raw(kEncoded).raw(hash).raw(out);
    Bytes next = crypto::digest(h, more.bytes());
    out.insert(out.end(), next.begin(), next.end());
  }
  out.resize(length);
  crypto::wipe(kEncoded.data(), kEncoded.size());
  return out;
}

SessionKeys makeSessionKeys(const Algorithms& a, crypto::Hash h, ByteView k, ByteView hash,
                            ByteView sessionId, bool forServer) {
  // `encrypt` tells whether this side seals with the cipher. `m` is null for an AEAD cipher, which
  // leaves the MAC key empty.
  auto make = [&](const CipherSpec* c, const MacSpec* m, char ivL, char keyL, char macL,
                  bool encrypt) {
    Bytes iv = deriveKey(h, k, hash, ivL, sessionId, c->ivLength);
    Bytes key = deriveKey(h, k, hash, keyL, sessionId, c->keyLength);
    Bytes macKey = m ? deriveKey(h, k, hash, macL, sessionId, m->keyLength) : Bytes{};
    auto cipher = makeCipher(*c, m, key, iv, macKey, encrypt);
    crypto::wipe(key.data(), key.size());
    crypto::wipe(macKey.data(), macKey.size());
    return cipher;
  };
  SessionKeys keys;
  // A, C and E belong to client-to-server, B, D and F to server-to-client, whichever side asks.
  // For a server the first cipher is built to decrypt, and the swap below makes it the incoming
  // one.
  keys.outgoing = make(a.cipherCs, a.macCs, 'A', 'C', 'E', !forServer);
  keys.incoming = make(a.cipherSc, a.macSc, 'B', 'D', 'F', forServer);
  if (forServer) std::swap(keys.outgoing, keys.incoming);
  return keys;
}

// A name that occurs twice keeps its last value. Errors from the reader are replaced by one parse
// error that names the message.
std::map<std::string, std::string> parseExtInfo(ByteView payload) {
  try {
    Reader r(payload);
    r.byte();
    uint32_t count = r.u32();
    std::map<std::string, std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      std::string name(r.text());
      out[name] = std::string(r.text());
    }
    return out;
  } catch (const Error&) {
    throw Error(ErrorKind::kParse, "ssh: cannot parse message 7 (EXT_INFO)");
  }
}

}  // namespace tolvan::ssh
