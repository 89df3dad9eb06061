/*
 * Sets up an SSH connection on a connected socket, then runs it from two tasks: one reads and
 * routes incoming packets, the other sends keepalives. connect() takes the transport through the
 * handshake and login and only then builds the Connection, so the code before that point works on
 * the transport alone. Callers wait on a shared timer used purely as a wake-up signal: handle()
 * and end() change the state first and then cancel the timer, and each waiter rechecks its own
 * condition. Every way of ending passes through end(), which keeps the first error and fails all
 * that is still open.
 */
#include "platform/ssh/client.h"

#include <utility>

#include "platform/ssh/cipher.h"
#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"

namespace tolvan::ssh {

// The names are copied in the order of the allow-lists, so the order of preference carries over.
SupportedAlgorithms supportedAlgorithms() {
  SupportedAlgorithms a;
  a.kex = supportedKexAlgorithms();
  a.hostKey = supportedHostKeyAlgorithms();
  for (const auto& c : supportedCiphers()) a.ciphers.push_back(c.name);
  for (const auto& m : supportedMacs()) a.macs.push_back(m.name);
  return a;
}

Connection::Connection(std::shared_ptr<Transport> transport, ClientConfig config)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      signal_(transport_->executor()) {
  // The timer is set never to expire, so a wait on it returns only when it is cancelled, either by
  // signal_.cancel() or by cancellation of the waiting coroutine.
  signal_.expires_at(asio::steady_timer::time_point::max());
}

// dispatch() holds a shared_ptr to the connection while it runs, so this is not reached while
// packets are still being read.
Connection::~Connection() {
  transport_->close();
}

asio::awaitable<std::shared_ptr<Connection>> Connection::connect(Socket socket, ClientConfig config,
                                                                 std::string address) {
  auto transport = std::make_shared<Transport>(std::move(socket), config.transport);
  // Until the first channel open is answered.
  transport->setQuickAck(true);
  try {
    co_await transport->handshake(address);
    AuthPhase auth(*transport, config.auth);
    bool sentAhead = false;
    if (config.sessionWithLogin) {
      // The hook reads config by reference, so config may be moved into the Connection only after
      // auth.run() has returned.
      auth.afterPipelined = [&] {
        transport->send(channelOpen("session", kAheadId, config, {}));
        sentAhead = true;
      };
    }
    co_await auth.run();
    std::shared_ptr<Connection> c(new Connection(transport, std::move(config)));
    c->extensions_ = auth.extensions();
    if (sentAhead) {
      // Id 0 went out on the wire whichever way the login ended, so ordinary opens start at 1 in
      // both cases.
      c->nextId_ = kAheadId + 1;
      if (auth.pipelinedAccepted()) {
        // Registered before the dispatcher reads the answer.
        c->ahead_ = std::make_shared<Channel>(transport, c, kAheadId, c->config_.channelWindow,
                                              c->config_.channelMaxPacket);
        c->aheadOpen_ = std::make_shared<PendingOpen>();
        c->channels_[kAheadId] = c->ahead_;
        c->opening_[kAheadId] = c->aheadOpen_;
      } else {
        c->voidOpen_ = kAheadId;
      }
    }
    // The dispatcher starts after the early open is recorded, since an answer to an id in neither
    // opening_ nor voidOpen_ is a protocol error that ends the connection.
    asio::co_spawn(transport->executor(), c->dispatch(), asio::detached);
    if (c->config_.keepaliveInterval.count() > 0)
      asio::co_spawn(transport->executor(), c->keepalive(), asio::detached);
    co_return c;
  } catch (const Error& e) {
    // Failures found on this side are reported to the server with a matching reason. After
    // kDisconnect or kClosed there is nobody left to tell, so the socket is just closed.
    switch (e.kind()) {
      case ErrorKind::kHostKey:
        transport->disconnect(kDisconnectHostKeyNotVerifiable, "host key not accepted");
        break;
      case ErrorKind::kMac:
        transport->disconnect(kDisconnectMacError, "packet integrity check failed");
        break;
      case ErrorKind::kNegotiation:
        transport->disconnect(kDisconnectKeyExchangeFailed, "no common algorithm");
        break;
      case ErrorKind::kAuth:
        transport->disconnect(kDisconnectNoMoreAuthMethodsAvailable, "authentication failed");
        break;
      case ErrorKind::kDisconnect:
      case ErrorKind::kClosed:
        transport->close();
        break;
      default:
        transport->disconnect(kDisconnectProtocolError, "protocol error");
    }
    throw;
  } catch (...) {
    transport->close();
    throw;
  }
}

asio::awaitable<void> Connection::dispatch() {
  // This reference keeps the connection alive for as long as the read loop runs, even if the
  // caller drops its own.
  auto self = shared_from_this();
  try {
    while (true) {
      const Payload packet = co_await transport_->readPacket();
      handle(packet);
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kProtocol || e.kind() == ErrorKind::kParse)
      transport_->disconnect(kDisconnectProtocolError, "protocol error");
    else if (e.kind() == ErrorKind::kMac)
      transport_->disconnect(kDisconnectMacError, "packet integrity check failed");
    end(std::current_exception());
  } catch (...) {
    end(std::current_exception());
  }
}

// May run more than once, for example from close() and again when the dispatcher's read then
// fails. The first error stays, and later calls find the maps empty.
void Connection::end(std::exception_ptr error) {
  if (!error_) error_ = error;
  transport_->close();
  // The map is moved out before the channels are told, so a channel that calls forget() in
  // response cannot invalidate this iteration.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) ch->onConnectionLost(error_);
  for (auto& [id, p] : opening_) {
    p->done = true;
    p->error = error_;
  }
  opening_.clear();
  signal_.cancel();
}

asio::awaitable<void> Connection::keepalive() {
  // Only a weak reference is held across the sleep, so keepalives alone do not prolong the
  // connection's life.
  std::weak_ptr<Connection> weak = shared_from_this();
  asio::steady_timer timer(transport_->executor());
  while (true) {
    timer.expires_after(config_.keepaliveInterval);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    auto self = weak.lock();
    if (!self || error_ || ec) co_return;
    // With a limit of 3, three unanswered requests are sent and the fourth tick closes the
    // connection. An answer in between resets the count to 0 in handle().
    if (++unansweredKeepalives_ > config_.keepaliveCountMax) {
      transport_->disconnect(kDisconnectByApplication, "keepalive timeout");
      end(std::make_exception_ptr(Error(ErrorKind::kClosed, "ssh: server stopped answering")));
      co_return;
    }
    try {
      transport_->send(
          Writer(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).bytes());
    } catch (...) {
      co_return;
    }
  }
}

// Runs on the dispatcher for one packet at a time. Anything thrown here, including a field that
// does not decode, leaves the read loop and ends the connection.
void Connection::handle(const Payload& packet) {
  Reader r(packet.bytes);
  const uint8_t type = r.byte();
  switch (type) {
    case msg::kGlobalRequest: {
      r.text();
      if (r.boolean()) transport_->send(Bytes{msg::kRequestFailure});
      return;
    }
    // A failure counts as much as a success: either one shows that the server is still answering.
    // The keepalive is the only global request sent here.
    case msg::kRequestSuccess:
    case msg::kRequestFailure:
      unansweredKeepalives_ = 0;
      return;
    case msg::kExtInfo:
      for (auto& [k, v] : parseExtInfo(packet.bytes)) extensions_[k] = v;
      return;
    case msg::kChannelOpen: {
      r.text();
      uint32_t sender = r.u32();
      transport_->send(Writer(msg::kChannelOpenFailure)
                           .u32(sender)
                           .u32(1)
                           .string("channels from the server are not accepted")
                           .string("")
                           .bytes());
      return;
    }
    case msg::kChannelOpenConfirmation:
    case msg::kChannelOpenFailure: {
      // The set-up's last exchange: the answer came behind the server's
      // small messages after the login, which its Nagle's algorithm
      // released only once they were acknowledged.
      transport_->setQuickAck(false);
      uint32_t local = r.u32();
      // An answer to the voided open concerns no caller. If the server did confirm it, the channel
      // is closed by the server's id, the next field of the message; a refusal needs nothing more.
      if (voidOpen_ == local) {
        voidOpen_.reset();
        if (type == msg::kChannelOpenConfirmation)
          transport_->send(Writer(msg::kChannelClose).u32(r.u32()).bytes());
        return;
      }
      auto it = opening_.find(local);
      if (it == opening_.end())
        throw Error(ErrorKind::kProtocol, "ssh: answer to a channel open never sent");
      // The copy keeps the record alive after the erase. From here the opener sees the result
      // through its own pointer to it.
      auto pending = it->second;
      opening_.erase(it);
      pending->done = true;
      if (type == msg::kChannelOpenConfirmation) {
        uint32_t remote = r.u32();
        uint32_t window = r.u32();
        uint32_t maxPacket = r.u32();
        if (auto ch = channels_.find(local); ch != channels_.end()) {
          // The confirmation is delivered before any close(), so that the channel knows the
          // server's id and limits by then.
          ch->second->onOpenConfirmation(remote, window, maxPacket);
          if (maxPacket < kMinPeerMaxPacket) {
            // Opened on the server's side, so it is closed properly.
            ch->second->close();
            const std::string why = "ssh: channel refused: the server's maximum packet size of " +
                                    std::to_string(maxPacket) + " bytes is unusable";
            if (!pending->abandoned)
              pending->error = std::make_exception_ptr(Error(ErrorKind::kChannelOpen, why));
          } else if (pending->abandoned) {
            ch->second->close();
          }
        }
      } else {
        uint32_t reason = r.u32();
        std::string text(r.text());
        channels_.erase(local);
        if (pending->abandoned) return;
        pending->error = std::make_exception_ptr(
            Error(ErrorKind::kChannelOpen,
                  "ssh: channel open refused (" + std::to_string(reason) + "): " + text, reason));
      }
      // Wakes everyone waiting on the timer. Openers of other channels find their own `done` still
      // false and wait again.
      signal_.cancel();
      return;
    }
    default:
      break;
  }
  if (type >= msg::kChannelWindowAdjust && type <= msg::kChannelFailure) {
    uint32_t local = r.u32();
    auto it = channels_.find(local);
    // A channel still in opening_ has not been confirmed, so traffic for it is as wrong as traffic
    // for an id that does not exist.
    if (it == channels_.end() || opening_.count(local))
      throw Error(ErrorKind::kProtocol, "ssh: message for an unknown channel");
    // Copying the pointer keeps the channel alive if it calls forget() from within onMessage() and
    // so drops out of the map.
    auto ch = it->second;
    ch->onMessage(type, r, packet.owner);
    return;
  }
  // Anything else after authentication is answered as not implemented.
  transport_->send(Writer(msg::kUnimplemented).u32(transport_->lastReceivedSequence()).bytes());
}

// Static because connect() needs it for the early open, before a Connection exists. `extra`
// follows the common fields unchanged, for channel types that carry more.
Bytes Connection::channelOpen(std::string_view type, uint32_t id, const ClientConfig& config,
                              ByteView extra) {
  return Writer(msg::kChannelOpen)
      .string(type)
      .u32(id)
      .u32(config.channelWindow)
      .u32(config.channelMaxPacket)
      .raw(extra)
      .bytes();
}

asio::awaitable<std::shared_ptr<Channel>> Connection::openChannel(std::string_view type,
                                                                  ByteView extra) {
  if (error_) std::rethrow_exception(error_);
  std::shared_ptr<Channel> ch;
  std::shared_ptr<PendingOpen> pending;
  // Only a plain session matches what was sent with the login. Both pointers are taken out, so a
  // second call sends an open of its own.
  if (ahead_ && type == "session" && extra.empty()) {
    // Sent with the login; its answer may be in already.
    ch = std::exchange(ahead_, nullptr);
    pending = std::exchange(aheadOpen_, nullptr);
  }
  if (!ch) {
    // The counter can wrap around after 2^32 opens, so ids still in use are skipped, as is a
    // voided one whose answer is outstanding.
    uint32_t id = nextId_++;
    while (channels_.count(id) || voidOpen_ == id) id = nextId_++;
    ch = std::make_shared<Channel>(transport_, weak_from_this(), id, config_.channelWindow,
                                   config_.channelMaxPacket);
    pending = std::make_shared<PendingOpen>();
    // Channel and record are stored before the open is sent, so the answer always finds them.
    channels_[id] = ch;
    opening_[id] = pending;
    transport_->send(channelOpen(type, id, config_, extra));
  }
  while (!pending->done) {
    co_await signal_.async_wait(kAsTuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // The answer still comes; the channel is then closed at once.
      pending->abandoned = true;
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
  if (pending->error) std::rethrow_exception(pending->error);
  co_return ch;
}

// Erasing an id that is already gone, as during end(), does nothing.
void Connection::forget(uint32_t localId) {
  channels_.erase(localId);
}

void Connection::close() {
  transport_->disconnect(kDisconnectByApplication, "closed by client");
  end(std::make_exception_ptr(Error(ErrorKind::kClosed, "ssh: connection closed")));
}

// Loops because the timer is also cancelled for each answered channel open, which does not mean
// the connection has ended.
asio::awaitable<std::exception_ptr> Connection::wait() {
  while (!error_) co_await signal_.async_wait(kAsTuple);
  co_return error_;
}

}  // namespace tolvan::ssh
