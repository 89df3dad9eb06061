/*
 * Runs the client side of an SSH connection: version lines, key exchange and packets both ways.
 * handshake() must finish before readPacket() is used, which then handles re-keys itself and
 * returns the other messages. Packets are encoded into out_ in call order, or wait in held_ during
 * a key exchange, and reach the socket through sendReady() or startWrite(). kexState_ goes from
 * idle through sent init, await reply and await new keys back to idle. The first error given to
 * fail() stays in error_ and is what later calls throw. Nothing locks, so calls must not run
 * concurrently.
 */
#include "platform/ssh/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"

namespace tolvan::ssh {

namespace {

// Lines a server may send before its version line, and their total size.
constexpr size_t kMaxVersionLine = 255;
constexpr size_t kMaxPreamble = 64 * 1024;

// No configured names means everything supported. Otherwise the configured order is kept, since
// the client's order decides the negotiation, and unknown names drop out: wanted {x, b} with
// supported {a, b} gives {b}. It throws only when nothing is left.
std::vector<std::string> allowed(const std::vector<std::string>& wanted,
                                 const std::vector<std::string>& supported, const char* what) {
  if (wanted.empty()) return supported;
  std::vector<std::string> out;
  for (const auto& w : wanted)
    if (std::find(supported.begin(), supported.end(), w) != supported.end()) out.push_back(w);
  if (out.empty())
    throw Error(ErrorKind::kNegotiation, std::string("ssh: no supported ") + what + " configured");
  return out;
}

template <typename Spec>
std::vector<std::string> names(const std::vector<Spec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// The messages that are not held back during a key exchange. DISCONNECT counts as one, so that
// ending the connection need not wait for new keys.
bool isKexMessage(uint8_t type) {
  return type == msg::kKexInit || type == msg::kNewKeys || type == msg::kKexEcdhInit ||
         type == msg::kKexEcdhReply || type == msg::kDisconnect;
}

[[noreturn]] void throwDisconnect(ByteView payload) {
  Reader r(payload);
  r.byte();
  uint32_t reason = r.u32();
  std::string text(r.text());
  throw Error(ErrorKind::kDisconnect,
              "ssh: disconnected by server (" + std::to_string(reason) + "): " + text, reason);
}

// Each read asks the socket for up to this much.
constexpr size_t kReadSize = 256 * 1024;

}  // namespace

Transport::Transport(Socket socket, TransportConfig config)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      writeSignal_(socket_.get_executor()) {
  // The timer serves as a condition variable: it does not expire by itself, and wake() cancels it
  // to release those waiting in drained().
  writeSignal_.expires_at(asio::steady_timer::time_point::max());
  // Direct sends must never block the executor.
  asio::error_code ec;
  socket_.non_blocking(true, ec);
}

Transport::~Transport() {
  asio::error_code ec;
  socket_.close(ec);
}

asio::awaitable<void> Transport::handshake(std::string address) {
  address_ = std::move(address);
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  const std::string line = config_.clientVersion + "\r\n";
  // The version line is not a packet, so it bypasses the encoder and takes no sequence number. The
  // KEXINIT is queued behind it in the same buffer.
  out_.insert(out_.end(), line.begin(), line.end());
  // The key exchange starts with the version line, not after the server's:
  // a server that waits for our KEXINIT before sending its own would
  // otherwise cost a round trip on every connect.
  sendKexInit();
  co_await readVersion();
  // Strict key exchange allows nothing unexpected in the first exchange:
  // the server's KEXINIT must be its first packet, and no IGNORE or DEBUG
  // may come in between. Re-keys are read by readPacket().
  while (kexCount_ == 0) {
    // Taken before the read because decoding a packet advances the count; 0 means this is the
    // server's first packet.
    const uint32_t seq = decoder_.sequence();
    const Payload got = co_await readRaw();
    Bytes p = got.copy();
    const uint8_t type = p[0];
    if (type == msg::kDisconnect) throwDisconnect(p);
    if (kexState_ == KexState::kSentInit && type == msg::kKexInit) {
      KexInit server = parseKexInit(p);
      // The server's marker alone decides here, because sendKexInit() puts the client's marker
      // into every first KEXINIT.
      if (seq != 0 &&
          std::find(server.kex.begin(), server.kex.end(), kStrictKexServer) != server.kex.end())
        throw Error(ErrorKind::kProtocol, "ssh: strict key exchange: KEXINIT was not first");
      onKexMessage(std::move(p));
      continue;
    }
    if (skipsGuess(type)) continue;
    if (isKexMessage(type) && kexState_ != KexState::kSentInit) {
      onKexMessage(std::move(p));
      continue;
    }
    // strict_ is still false before the server's KEXINIT, so an early IGNORE passes here. The
    // KEXINIT then arrives with a sequence number above 0, and the check above refuses it if it
    // names strict mode.
    if (!strict_ && (type == msg::kIgnore || type == msg::kDebug)) continue;
    throw Error(ErrorKind::kProtocol,
                kexState_ == KexState::kSentInit
                    ? "ssh: unexpected message before key exchange"
                    : "ssh: unexpected message " + std::to_string(type) + " during key exchange");
  }
}

// Works through the bytes read until a line starts with "SSH-", passing over other lines. `line`
// and `total` live outside the read loop, since a line may be split across reads and the size
// limit covers all of them together.
asio::awaitable<void> Transport::readVersion() {
  std::string line;
  size_t total = 0;
  std::vector<uint8_t> buffer(4096);
  while (true) {
    size_t n = co_await socket_.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    acknowledgeNow();
    size_t i = 0;
    for (; i < n; ++i) {
      char c = char(buffer[i]);
      if (++total > kMaxPreamble)
        throw Error(ErrorKind::kProtocol, "ssh: no version line from server");
      if (c != '\n') {
        line.push_back(c);
        if (line.size() > kMaxVersionLine)
          throw Error(ErrorKind::kProtocol, "ssh: version line too long");
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("SSH-", 0) == 0) {
        if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0)
          throw Error(ErrorKind::kProtocol, "ssh: unsupported protocol version: " + line);
        // Kept without CR and LF, the form that goes into the exchange hash.
        serverVersion_ = line;
        if (config_.onServerVersion) config_.onServerVersion();
        // The read may already hold the server's first packets. With n = 100 and the newline at i
        // = 20, the 79 bytes from offset 21 go to the decoder.
        decoder_.feed(ByteView(buffer.data() + i + 1, n - i - 1));
        co_return;
      }
      line.clear();
    }
  }
}

// Returns the next packet of whatever type. The decoder is asked first and the socket is read only
// when no whole packet is held, so one read can serve many calls.
asio::awaitable<Payload> Transport::readRaw() {
  while (true) {
    if (error_) std::rethrow_exception(error_);
    std::optional<Payload> p;
    try {
      p = decoder_.next();
    } catch (...) {
      // Later reads fail the same way; the socket stays open so the caller
      // can still send DISCONNECT with the reason.
      if (!error_) error_ = std::current_exception();
      throw;
    }
    if (p) {
      // Callers look at the first byte without a check of their own; this is what allows it.
      if (p->bytes.empty()) throw Error(ErrorKind::kProtocol, "ssh: empty packet");
      co_return std::move(*p);
    }
    // The span points into the decoder's buffer and must stay valid across the wait, so there can
    // be only one reader at a time.
    const std::span<uint8_t> room = decoder_.space(kReadSize);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    if (ec) {
      // When this side closed the socket during the wait, the read fails as a consequence; the
      // stored error tells the real cause.
      if (error_) std::rethrow_exception(error_);
      Error e(ErrorKind::kClosed, ec == asio::error::eof ? "ssh: connection closed by server"
                                                         : "ssh: connection lost: " + ec.message());
      fail(std::make_exception_ptr(e));
      throw e;
    }
    acknowledgeNow();
    decoder_.commit(n);
  }
}

asio::awaitable<Payload> Transport::readPacket() {
  while (true) {
    Payload p = co_await readRaw();
    const uint8_t type = p.type();
    if (skipsGuess(type)) continue;
    switch (type) {
      case msg::kIgnore:
      case msg::kDebug:
      case msg::kUnimplemented:
        continue;
      case msg::kDisconnect:
        // This caller gets the server's reason from the throw below, while later calls meet the
        // error that close() stores, unless an earlier one is there.
        close();
        throwDisconnect(p.bytes);
      case msg::kKexInit:
      case msg::kNewKeys:
      case msg::kKexEcdhInit:
      case msg::kKexEcdhReply:
        onKexMessage(p.copy());
        continue;
      default:
        // During a re-key the server's other messages still come through.
        if (rekeyDue()) rekey();
        co_return p;
    }
  }
}

void Transport::sendKexInit() {
  KexInit k;
  k.cookie = crypto::randomBytes(16);
  k.kex = allowed(config_.kexAlgorithms, supportedKexAlgorithms(), "key exchange");
  // Both markers describe the connection and not an algorithm, so re-keys leave them out. They
  // come after the real methods in the list.
  if (kexCount_ == 0) {
    k.kex.push_back(kExtInfoClient);
    k.kex.push_back(kStrictKexClient);
  }
  k.hostKey = allowed(config_.hostKeyAlgorithms, supportedHostKeyAlgorithms(), "host key");
  k.cipherCs = k.cipherSc = allowed(config_.ciphers, names(supportedCiphers()), "cipher");
  k.macCs = k.macSc = allowed(config_.macs, names(supportedMacs()), "MAC");
  k.compCs = k.compSc = {"none"};
  // The exact bytes are kept: they go into the exchange hash, and onServerKexInit() parses them
  // again for the negotiation.
  clientKexInit_ = encodeKexInit(k);
  sendNow(clientKexInit_);
  kexState_ = KexState::kSentInit;
}

// Does nothing before the first exchange, during a running one or after closing, so callers need
// not check the state first.
void Transport::rekey() {
  if (kexState_ != KexState::kIdle || kexCount_ == 0 || closed_) return;
  sendKexInit();
}

// Any one limit is enough: bytes or packets in either direction, or time since the last exchange.
// A configured packet count above kMaxRekeyPackets is lowered to it.
bool Transport::rekeyDue() const {
  if (kexState_ != KexState::kIdle || kexCount_ == 0) return false;
  const uint64_t packets = std::min(config_.rekeyPackets, kMaxRekeyPackets);
  return encoder_.bytesSinceKex() >= config_.rekeyBytes ||
         decoder_.bytesSinceKex() >= config_.rekeyBytes || encoder_.packetsSinceKex() >= packets ||
         decoder_.packetsSinceKex() >= packets ||
         std::chrono::steady_clock::now() - lastKex_ >= config_.rekeyInterval;
}

// Drops one packet at most, as the flag is cleared on the first hit. Types outside the method's
// range pass through and leave the flag set for the guess still to come.
bool Transport::skipsGuess(uint8_t type) {
  if (!skipGuess_ || type < msg::kKexEcdhInit || type > msg::kKexMethodLast) return false;
  skipGuess_ = false;
  return true;
}

// Accepts each message only in the state that expects it. KEXINIT fits two: idle, when the server
// starts a re-key, and sent init, when it answers ours or the two cross on the way.
void Transport::onKexMessage(Bytes packet) {
  const uint8_t type = packet[0];
  if (type == msg::kKexInit && kexState_ != KexState::kAwaitReply &&
      kexState_ != KexState::kAwaitNewKeys) {
    onServerKexInit(std::move(packet));
  } else if (type == msg::kKexEcdhReply && kexState_ == KexState::kAwaitReply) {
    onEcdhReply(packet);
  } else if (type == msg::kNewKeys && kexState_ == KexState::kAwaitNewKeys) {
    onNewKeys();
  } else if (type == msg::kKexInit) {
    throw Error(ErrorKind::kProtocol, "ssh: second KEXINIT during a key exchange");
  } else {
    throw Error(ErrorKind::kProtocol,
                kexState_ == KexState::kIdle
                    ? "ssh: key exchange message outside a key exchange"
                    : "ssh: unexpected message " + std::to_string(type) + " during key exchange");
  }
}

void Transport::onServerKexInit(Bytes packet) {
  const bool initial = kexCount_ == 0;
  // When the server starts the re-key, our own KEXINIT has to go out first, as the negotiation
  // below reads it from clientKexInit_.
  if (kexState_ == KexState::kIdle) sendKexInit();
  KexInit server = parseKexInit(packet);
  KexInit client = parseKexInit(clientKexInit_);
  pending_ = negotiate(client, server, initial);
  // Settled once for the connection: negotiate() reports strict as false on re-keys, which must
  // not switch it off.
  if (initial) strict_ = pending_.strict;
  // A wrong guess of the server's first kex packet is skipped unread.
  skipGuess_ =
      server.firstFollows && (server.kex.empty() || server.kex[0] != pending_.kex ||
                              server.hostKey.empty() || server.hostKey[0] != pending_.hostKey);
  serverKexInit_ = std::move(packet);
  method_ = makeKexMethod(pending_.kex);
  sendNow(Writer(msg::kKexEcdhInit).string(method_->clientPublic()).bytes());
  kexState_ = KexState::kAwaitReply;
}

// Checks the server's key and signature, then derives the session keys and switches sending to
// them. The views taken here point into `reply`, which must outlive the call.
void Transport::onEcdhReply(ByteView reply) {
  const bool initial = kexCount_ == 0;
  Reader r(reply);
  r.byte();
  ByteView hostKey = r.string();
  ByteView serverPublic = r.string();
  ByteView signature = r.string();
  r.expectEnd();

  const Algorithms& a = pending_;
  std::string type = keyType(hostKey);
  if (!wellFormedPublicKey(type, hostKey))
    throw Error(ErrorKind::kHostKey, "ssh: host key malformed");
  // The rsa-sha2 names are signature algorithms over an "ssh-rsa" key, so rsa-sha2-512 expects the
  // type ssh-rsa; for the others, such as ssh-ed25519, the two names are equal.
  bool typeMatches = a.hostKey.rfind("rsa-sha2-", 0) == 0 ? type == "ssh-rsa" : type == a.hostKey;
  if (!typeMatches) throw Error(ErrorKind::kHostKey, "ssh: host key type differs from negotiated");
  Bytes k = method_->sharedSecret(serverPublic);
  Bytes h = exchangeHash(method_->hash(),
                         {config_.clientVersion, serverVersion_, clientKexInit_, serverKexInit_,
                          hostKey, method_->clientPublic(), serverPublic, k});
  // The signature is verified before the callback is asked, so the callback judges a key whose
  // holder has signed this very exchange.
  verifyHostSignature(a.hostKey, hostKey, signature, h);
  // Without a callback the key is refused. The hash of this first exchange becomes the session id
  // and stays so for every later key derivation.
  if (initial) {
    if (!config_.hostKeyCallback || !config_.hostKeyCallback(address_, hostKey))
      throw Error(ErrorKind::kHostKey,
                  "ssh: host key refused for " + address_ + ": " + fingerprintSha256(hostKey));
    hostKey_.assign(hostKey.begin(), hostKey.end());
    sessionId_ = h;
  } else if (!std::equal(hostKey.begin(), hostKey.end(), hostKey_.begin(), hostKey_.end())) {
    throw Error(ErrorKind::kHostKey, "ssh: host key changed during re-key");
  }
  SessionKeys keys = makeSessionKeys(a, method_->hash(), k, h, sessionId_);
  crypto::wipe(k.data(), k.size());
  method_.reset();

  // NEWKEYS itself must leave under the old cipher, so it is encoded before the switch.
  sendNow(Bytes{msg::kNewKeys});
  encoder_.setCipher(std::move(keys.outgoing));
  if (strict_) encoder_.resetSequence();
  encoder_.resetCounts();
  // The server goes on using the old keys until its own NEWKEYS arrives, so the incoming cipher
  // waits until then.
  nextIncoming_ = std::move(keys.incoming);
  kexState_ = KexState::kAwaitNewKeys;
  // Our side is re-keyed: what was held goes out under the new keys.
  std::vector<Bytes> held = std::move(held_);
  held_.clear();
  heldBytes_ = 0;
  // sendNow() keeps the order and skips the hold check.
  for (auto& p : held) sendNow(p);
}

// Runs before the next packet is decoded, which matters because packets under the new keys may
// already lie in the decoder's buffer.
void Transport::onNewKeys() {
  decoder_.setCipher(std::move(nextIncoming_));
  if (strict_) decoder_.resetSequence();
  decoder_.resetCounts();
  algorithms_ = pending_;
  // The first increment ends the loop in handshake() and from then on permits re-keys.
  ++kexCount_;
  lastKex_ = std::chrono::steady_clock::now();
  kexState_ = KexState::kIdle;
}

// While holdsOutgoing() is true, messages other than key exchange ones queue in held_ in call
// order, and onEcdhReply() releases them.
void Transport::send(Bytes payload) {
  if (error_) std::rethrow_exception(error_);
  if (holdsOutgoing() && !isKexMessage(payload.at(0))) {
    heldBytes_ += payload.size();
    held_.push_back(std::move(payload));
    return;
  }
  sendNow(payload);
  if (rekeyDue()) rekey();
}

void Transport::sendParts(std::span<const ByteView> parts) {
  if (error_) std::rethrow_exception(error_);
  if (holdsOutgoing() && !(parts.size() > 0 && !parts[0].empty() && isKexMessage(parts[0][0]))) {
    // The parts are views the caller may reuse after the call, so a held message needs a copy of
    // its own. Otherwise they are encoded straight into out_.
    Bytes joined;
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    heldBytes_ += joined.size();
    held_.push_back(std::move(joined));
    return;
  }
  encoder_.encode(parts, out_);
  postWrite();
  if (rekeyDue()) rekey();
}

// Used by the key exchange itself, without the hold and re-key checks. sendKexInit() sets its
// state after sending, so with send() a due re-key would start sendKexInit() again from within
// itself.
void Transport::sendNow(ByteView payload) {
  const ByteView one[] = {payload};
  encoder_.encode(std::span<const ByteView>(one), out_);
  postWrite();
}

void Transport::postWrite() {
  // A writer that keeps encoding does not hold its bytes back until it
  // yields: once a send's worth is ready it goes, so the server decrypts
  // while we encrypt the rest instead of the whole window arriving at once.
  if (!writeInProgress_ && out_.size() >= kEagerSendBytes) {
    sendReady();
    return;
  }
  // Packets queued in one turn of the executor leave in one write.
  if (!writePosted_ && !writeInProgress_) {
    writePosted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->writePosted_ = false;
      self->startWrite();
    });
  }
}

void Transport::sendReady() {
  if (!socket_.is_open()) return;
  // The socket is non-blocking: this takes what fits now and never waits.
  asio::error_code ec;
  const size_t sent = socket_.write_some(asio::buffer(out_), ec);
  // A full socket is no failure: `sent` is then 0 and startWrite() waits for room.
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  if (ec) {
    fail(std::make_exception_ptr(Error(ErrorKind::kClosed, "ssh: write failed: " + ec.message())));
    return;
  }
  if (sent == out_.size()) {
    out_.clear();
    wake();
    return;
  }
  // The rest goes asynchronously from offset `sent`. With 300000 bytes queued and 200000 taken,
  // the last 100000 are left to write.
  startWrite(sent);
}

void Transport::startWrite(size_t sent) {
  if (writeInProgress_ || out_.empty() || !socket_.is_open()) return;
  // The swap leaves writing_ untouched while the socket reads from it; packets encoded meanwhile
  // gather in the emptied out_.
  writing_.swap(out_);
  out_.clear();
  writingSent_ = sent;
  writeInProgress_ = true;
  // All of it in as few sends as the socket takes: Asio's own conditions cut
  // a write into 64 KiB sends, each of which leaves a runt segment behind a
  // full one on loopback's 64 KiB MTU.
  const auto whole = [](const asio::error_code& ec, size_t) -> size_t {
    return ec ? 0 : std::numeric_limits<size_t>::max();
  };
  // The handler holds a shared pointer, so the transport and its buffer outlive the write. On
  // success it starts the next write for what has gathered since.
  asio::async_write(socket_, asio::buffer(writing_) + sent, whole,
                    [self = shared_from_this()](asio::error_code ec, size_t) {
                      self->writeInProgress_ = false;
                      self->writing_.clear();
                      self->writingSent_ = 0;
                      if (ec) {
                        self->fail(std::make_exception_ptr(
                            Error(ErrorKind::kClosed, "ssh: write failed: " + ec.message())));
                        return;
                      }
                      self->wake();
                      self->startWrite();
                    });
}

asio::awaitable<void> Transport::drained(size_t limit) {
  // The amount is tested anew after each wake-up, as a wake-up says only that something changed: a
  // write finished or the connection failed.
  while (queuedBytes() > limit) {
    if (error_) std::rethrow_exception(error_);
    co_await writeSignal_.async_wait(kAsTuple);
  }
  // A failure can also come with the queue already at or below the limit, when the loop does not
  // look at it.
  if (error_) std::rethrow_exception(error_);
}

void Transport::acknowledgeNow() {
  if (!quickAck_) return;
  // Not lasting: the kernel leaves quick mode on its own, so it is asked
  // again after every read; it sends the pending acknowledgement at once.
  const int on = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void Transport::wake() {
  writeSignal_.cancel();
}

// Keeps the first error, since later ones tend to be its consequences. Closing the socket ends
// pending reads and writes with an error, and wake() lets drained() see it.
void Transport::fail(std::exception_ptr e) {
  if (!error_) error_ = e;
  closed_ = true;
  asio::error_code ec;
  socket_.close(ec);
  wake();
}

void Transport::disconnect(uint32_t reason, std::string_view description) {
  if (closed_) return;
  try {
    Bytes p = Writer(msg::kDisconnect).u32(reason).string(description).string("").bytes();
    Bytes frame;
    encoder_.encode(p, frame);
    // Best effort: one synchronous attempt, the socket is closed right after.
    asio::error_code ec;
    // During an asynchronous write the message is left out, as its bytes could land in the middle
    // of a packet. Otherwise the queued packets go first, because they were encoded with earlier
    // sequence numbers.
    if (!writeInProgress_) {
      socket_.non_blocking(true, ec);
      WireBytes all = std::move(out_);
      all.insert(all.end(), frame.begin(), frame.end());
      asio::write(socket_, asio::buffer(all), ec);
    }
  } catch (const Error&) {
  }
  close();
}

// Goes through fail(), so an error already stored remains the one that later calls report.
void Transport::close() {
  fail(std::make_exception_ptr(Error(ErrorKind::kClosed, "ssh: connection closed")));
}

}  // namespace tolvan::ssh
