#include "tests/platform/ssh/scripted_server.h"

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "platform/ssh/kex.h"
#include "platform/ssh/messages.h"
#include "platform/ssh/signer.h"

namespace tolvan::ssh::test {

namespace {
const std::string kServerVersion = "SSH-2.0-ScriptedServer";

// Outside the coroutine: g++ 12 cannot keep initializer lists in a frame.
struct ServerEcdh {
  Bytes publicKey, shared, hostKey;
};
ServerEcdh serverEcdh(ByteView clientPublic, ByteView hostSeed) {
  auto kp = crypto::x25519Generate();
  auto k = crypto::x25519(kp.privateKey, clientPublic);
  auto host = crypto::ed25519PublicFromSeed(hostSeed);
  return {Bytes(kp.publicKey.begin(), kp.publicKey.end()), Bytes(k.begin(), k.end()),
          ed25519PublicKeyBlob(host)};
}
KexInit serverKexInit() {
  KexInit mine;
  mine.cookie = crypto::randomBytes(16);
  mine.kex = {"curve25519-sha256", kStrictKexServer};
  mine.hostKey = {"ssh-ed25519"};
  mine.cipherCs = mine.cipherSc = {"aes128-gcm@openssh.com"};
  mine.macCs = mine.macSc = {"hmac-sha2-256-etm@openssh.com"};
  mine.compCs = mine.compSc = {"none"};
  return mine;
}
Bytes hostSignature(ByteView hostSeed, ByteView h) {
  auto sig = crypto::ed25519Sign(hostSeed, h);
  return ed25519SignatureBlob(sig);
}
}  // namespace

ScriptedSession::ScriptedSession(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), buf_(64 * 1024) {
  socket_.set_option(asio::ip::tcp::no_delay(true));
}

asio::awaitable<std::optional<Bytes>> ScriptedSession::read() {
  while (true) {
    if (auto p = decoder_.next()) {
      Bytes payload = p->copy();
      if (keyed_) received_.push_back(payload);
      co_return payload;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), kAsTuple);
    if (ec) co_return std::nullopt;
    decoder_.feed(ByteView(buf_.data(), n));
  }
}

asio::awaitable<void> ScriptedSession::send(ByteView payload) {
  Bytes out;
  encoder_.encode(payload, out);
  co_await asio::async_write(socket_, asio::buffer(out), asio::use_awaitable);
}

Bytes ScriptedSession::frame(ByteView payload) {
  Bytes out;
  encoder_.encode(payload, out);
  return out;
}

asio::awaitable<void> ScriptedSession::sendRaw(ByteView bytes) {
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::use_awaitable);
}

asio::awaitable<std::vector<Bytes>> ScriptedSession::drain() {
  while (true) {
    std::optional<Bytes> p = co_await read();
    if (!p) break;
  }
  co_return received_;
}

asio::awaitable<void> ScriptedSession::handshake(ByteView hostSeed, const Step& midway) {
  hostSeed_.assign(hostSeed.begin(), hostSeed.end());
  std::string line = kServerVersion + "\r\n";
  co_await asio::async_write(socket_, asio::buffer(line), asio::use_awaitable);
  while (true) {
    size_t n = co_await socket_.async_read_some(asio::buffer(buf_), asio::use_awaitable);
    size_t i = 0;
    for (; i < n && buf_[i] != '\n'; ++i) clientVersion_.push_back(char(buf_[i]));
    if (i < n) {
      decoder_.feed(ByteView(buf_.data() + i + 1, n - i - 1));
      break;
    }
  }
  if (!clientVersion_.empty() && clientVersion_.back() == '\r') clientVersion_.pop_back();
  co_await keyExchange({}, midway);
  keyed_ = true;
}

asio::awaitable<void> ScriptedSession::rekey(Bytes clientKexInit, const Step& midway) {
  co_await keyExchange(std::move(clientKexInit), midway);
}

asio::awaitable<Bytes> ScriptedSession::expect(uint8_t type, const char* what) {
  while (true) {
    std::optional<Bytes> p = co_await read();
    if (!p) throw Error(ErrorKind::kClosed, std::string("test server: client left before ") + what);
    if ((*p)[0] == type) co_return std::move(*p);
    // Before its KEXINIT the client may still send anything else.
    if (type != msg::kKexInit)
      throw Error(ErrorKind::kProtocol, std::string("test server: expected ") + what);
  }
}

asio::awaitable<void> ScriptedSession::keyExchange(Bytes clientInit, const Step& midway) {
  const bool first = sessionId_.empty();
  KexInit mine = serverKexInit();
  Bytes serverInit = encodeKexInit(mine);
  co_await send(serverInit);
  if (clientInit.empty()) clientInit = co_await expect(msg::kKexInit, "KEXINIT");
  Algorithms a = negotiate(parseKexInit(clientInit), mine, first);
  if (first) strict_ = a.strict;
  Bytes ecdhInit = co_await expect(msg::kKexEcdhInit, "ECDH init");
  if (midway) co_await midway(*this);
  Reader r(ecdhInit);
  r.byte();
  ByteView clientPublic = r.string();
  ServerEcdh e = serverEcdh(clientPublic, hostSeed_);
  Bytes h =
      exchangeHash(crypto::Hash::kSha256, {clientVersion_, kServerVersion, clientInit, serverInit,
                                           e.hostKey, clientPublic, e.publicKey, e.shared});
  if (first) sessionId_ = h;
  Bytes sig = hostSignature(hostSeed_, h);
  co_await send(
      Writer(msg::kKexEcdhReply).string(e.hostKey).string(e.publicKey).string(sig).bytes());
  if (midway) co_await midway(*this);
  SessionKeys keys = makeSessionKeys(a, crypto::Hash::kSha256, e.shared, h, sessionId_, true);
  co_await send(Writer(msg::kNewKeys).bytes());
  encoder_.setCipher(std::move(keys.outgoing));
  if (strict_) encoder_.resetSequence();
  co_await expect(msg::kNewKeys, "NEWKEYS");
  decoder_.setCipher(std::move(keys.incoming));
  if (strict_) decoder_.resetSequence();
}

ScriptedServer::ScriptedServer(asio::io_context& io)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), hostSeed_(crypto::randomBytes(32)) {}

Bytes ScriptedServer::hostKey() const {
  return ed25519PublicKeyBlob(crypto::ed25519PublicFromSeed(hostSeed_));
}

asio::awaitable<void> ScriptedServer::serve(Script script, ScriptedSession::Step firstKexMidway) {
  auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
  session_ = std::make_unique<ScriptedSession>(std::move(socket));
  co_await session_->handshake(hostSeed_, firstKexMidway);
  co_await script(*session_);
}

}  // namespace tolvan::ssh::test
