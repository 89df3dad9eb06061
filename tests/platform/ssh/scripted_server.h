#pragma once

// A scripted SSH server for wire-level tests: it accepts one connection on
// loopback, runs the version exchange and a real curve25519 key exchange with
// an Ed25519 host key and aes128-gcm, then hands the session to a script that
// reads the client's packets and sends whatever the test wants.

#include <asio.hpp>
#include <functional>
#include <vector>

#include "platform/ssh/awaitable.h"
#include "platform/ssh/buffer.h"
#include "platform/ssh/packet.h"

namespace tolvan::ssh::test {

class ScriptedSession {
 public:
  using Step = std::function<asio::awaitable<void>(ScriptedSession&)>;

  explicit ScriptedSession(asio::ip::tcp::socket socket);
  // `midway` as for rekey(), in the first exchange.
  asio::awaitable<void> handshake(ByteView hostSeed, const Step& midway = {});
  // A re-key started by this server: KEXINIT, the client's KEXINIT (read
  // here unless given), its ECDH init, our reply and both NEWKEYS. `midway`
  // runs twice, after our KEXINIT is answered and after our ECDH reply, to
  // send what a server may send in between.
  asio::awaitable<void> rekey(Bytes clientKexInit = {}, const Step& midway = {});
  // The next packet from the client; nothing at end of stream.
  asio::awaitable<std::optional<Bytes>> read();
  // Sends one payload now.
  asio::awaitable<void> send(ByteView payload);
  // The framed, encrypted packet for `payload`, to send raw or spoil first.
  Bytes frame(ByteView payload);
  asio::awaitable<void> sendRaw(ByteView bytes);
  void closeSocket() { socket_.close(); }
  // Reads until the client closes; returns what it sent.
  asio::awaitable<std::vector<Bytes>> drain();
  const Bytes& sessionId() const { return sessionId_; }
  // Every payload the client sent after the key exchange, in order.
  const std::vector<Bytes>& received() const { return received_; }

 private:
  asio::awaitable<void> keyExchange(Bytes clientKexInit, const Step& midway);
  asio::awaitable<Bytes> expect(uint8_t type, const char* what);

  asio::ip::tcp::socket socket_;
  Bytes hostSeed_;
  std::string clientVersion_;
  bool strict_ = false;
  PacketEncoder encoder_;
  PacketDecoder decoder_;
  std::vector<uint8_t> buf_;
  Bytes sessionId_;
  std::vector<Bytes> received_;
  bool keyed_ = false;
};

class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(ScriptedSession&)>;
  explicit ScriptedServer(asio::io_context& io);
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Bytes hostKey() const;
  // Accepts one client and runs `script` after the key exchange.
  asio::awaitable<void> serve(Script script, ScriptedSession::Step firstKexMidway = {});
  // The finished session, for its record of received packets.
  ScriptedSession* session() { return session_.get(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  Bytes hostSeed_;
  std::unique_ptr<ScriptedSession> session_;
};

}  // namespace tolvan::ssh::test
