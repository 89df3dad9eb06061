#pragma once

// The SSH-2 client connection: transport, user authentication, then the
// connection protocol with any number of channels. `Connection::connect`
// runs the whole set-up on a connected socket; afterwards one dispatch task
// reads every packet and hands it to its channel. Everything runs on the
// socket's executor (a strand on a thread pool): no thread per connection.
//
//   auto conn = co_await Connection::connect(std::move(socket), config, "host:22");
//   auto ch = co_await conn->openSession();
//   if (co_await ch->exec("cat")) ...

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include "platform/ssh/awaitable.h"

#include "platform/ssh/auth.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/transport.h"

namespace tolvan::ssh {

struct ClientConfig {
  TransportConfig transport;
  AuthConfig auth;
  // Our receive window per channel, large enough that a multi-gigabit flow
  // is never throttled by SSH.
  uint32_t channelWindow = 16 * 1024 * 1024;
  uint32_t channelMaxPacket = 32 * 1024;
  // "keepalive@openssh.com" every interval (0: off); the connection is
  // closed after `keepaliveCountMax` unanswered ones.
  std::chrono::milliseconds keepaliveInterval{0};
  int keepaliveCountMax = 3;
  // With a pipelined login, the first session channel's open is written
  // right behind it, so that the server answers the login and the channel
  // in one flight (a server passes what follows a successful login request
  // on to the connection service). A login that falls back to the ordinary
  // sequence voids that open: the server refused it unauthenticated, and
  // the first openSession() sends its own.
  bool sessionWithLogin = false;
};

// The algorithm lists the client supports, for callers that build their own.
struct SupportedAlgorithms {
  std::vector<std::string> kex, hostKey, ciphers, macs;
};
SupportedAlgorithms supportedAlgorithms();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = asio::ip::tcp::socket;

  // Handshake and authentication on a connected socket. The socket is
  // closed when this fails.
  static asio::awaitable<std::shared_ptr<Connection>> connect(Socket socket, ClientConfig config,
                                                              std::string address);
  ~Connection();

  asio::awaitable<std::shared_ptr<Channel>> openChannel(std::string_view type, ByteView extra = {});
  asio::awaitable<std::shared_ptr<Channel>> openSession() { return openChannel("session"); }

  // Sends DISCONNECT and closes the socket; every channel fails. The
  // connection runs until closed, by this or by the server.
  void close();
  bool closed() const { return transport_->closed(); }
  // Waits until the connection has ended; returns why.
  asio::awaitable<std::exception_ptr> wait();

  Transport& transport() { return *transport_; }
  const Bytes& sessionId() const { return transport_->sessionId(); }
  const std::map<std::string, std::string>& serverExtensions() const { return extensions_; }
  size_t channelCount() const { return channels_.size(); }

  // Called by a channel once both sides have closed it.
  void forget(uint32_t localId);

 private:
  explicit Connection(std::shared_ptr<Transport> transport, ClientConfig config);
  asio::awaitable<void> dispatch();
  asio::awaitable<void> keepalive();
  void handle(const Payload& packet);
  void end(std::exception_ptr error);
  static Bytes channelOpen(std::string_view type, uint32_t id, const ClientConfig& config,
                           ByteView extra);

  std::shared_ptr<Transport> transport_;
  ClientConfig config_;
  std::map<std::string, std::string> extensions_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  static constexpr uint32_t kAheadId = 0;
  uint32_t nextId_ = 0;
  // Channel opens waiting for confirmation, by local id.
  struct PendingOpen {
    bool done = false;
    bool abandoned = false;  // the opener was cancelled; close on confirmation
    std::exception_ptr error;
  };
  std::map<uint32_t, std::shared_ptr<PendingOpen>> opening_;
  // The session channel opened with the login, until openSession() takes it.
  std::shared_ptr<Channel> ahead_;
  std::shared_ptr<PendingOpen> aheadOpen_;
  // The id of an open sent with a login that did not succeed: a late
  // answer to it closes what it opened.
  std::optional<uint32_t> voidOpen_;
  int unansweredKeepalives_ = 0;
  std::exception_ptr error_;
  asio::steady_timer signal_;
};

}  // namespace tolvan::ssh
