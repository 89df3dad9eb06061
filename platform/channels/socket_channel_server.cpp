/*
 * Accepts Unix stream connections, turns the bytes each one sends into calls on handlers, and
 * writes replies and events back, driven by Qt notifiers and timers. A call goes from readFrom
 * through dispatch to its handler; the reply may be made on another thread and is posted back to
 * context_, where queue and flush send it. drop is the single way out for an admitted connection
 * and settles its share of usage_, the per-user byte counts that readFrom, dispatch and queue
 * raise. Only handlers_ and the ReplyTargets are locked; the rest belongs to the thread of
 * context_.
 */
#include "platform/channels/socket_channel_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

namespace tolvan::channels {

namespace {

thread_local std::optional<SocketPeer> tCurrentCaller;

void serverLog(const std::string& text) {
  std::fprintf(stderr, "[ChannelSocket] %s\n", text.c_str());
}

// Reads errno, so call it before a cleanup call such as close() can overwrite the value.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The context replies post to, cleared under the lock when the server goes.
struct ReplyTarget {
  std::mutex mutex;
  QObject* context = nullptr;
};

// The supplementary groups of the process that connected on `fd`.
std::vector<gid_t> peerGroups(int fd) {
  // Room for 64 groups is tried first. On ERANGE the kernel has put the needed byte count in
  // length, so a peer with 100 groups gives 400 / 4 + 1 = 101 entries for the second try. An empty
  // result means either no groups or a failed query.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return {};
}

// Accepted in one wake-up at most: a peer that keeps connecting leaves the
// loop to the connections already served.
constexpr int kAcceptsPerWakeUp = 64;

}  // namespace

// The map connections_ owns it, while notifier, timer and reply callbacks hold weak pointers, so
// one that fires after drop finds nothing or sees `open` false.
struct SocketChannelServer::Connection {
  explicit Connection(uint32_t maxFrame) : reader(maxFrame) {}
  int fd = -1;
  SocketPeer peer;
  QSocketNotifier* readNotifier = nullptr;
  QSocketNotifier* writeNotifier = nullptr;
  QTimer* deadline = nullptr;
  FrameReader reader;
  // What of the reader's bytes counts in the user's usage now.
  size_t counted = 0;
  // Tells deadlinePassed which of the two limits the one timer is measuring: a frame's, or
  // idleness.
  bool inFrame = false;
  size_t unanswered = 0;
  // The bytes of its calls not yet answered, counted in the user's usage
  // while they wait (a queued call holds its arguments).
  size_t held = 0;
  // The bytes from outPos to the end are still unsent, and exactly those are counted in the user's
  // usage.out.
  ByteList out;
  size_t outPos = 0;
  // Cleared first thing in drop. Code that calls something able to drop the connection must test
  // it again before going on.
  bool open = true;
  std::shared_ptr<ReplyTarget> target;
};

SocketChannelServer::SocketChannelServer(Limits limits)
    : limits_(limits), context_(std::make_unique<QObject>()) {
  // Like the notifiers and the other timers, a child of context_, so it fires on the thread the
  // server was built on.
  acceptRetry_ = new QTimer(context_.get());
  acceptRetry_->setSingleShot(true);
  QObject::connect(acceptRetry_, &QTimer::timeout, context_.get(), [this] { resumeAccepting(); });
}

SocketChannelServer::~SocketChannelServer() {
  // Cleared before close(), so that the drops made during destruction do not call out to the
  // handler.
  onDisconnect_ = nullptr;
  close();
}

bool SocketChannelServer::listen(const std::string& path, mode_t mode, std::string& error) {
  // Ends any earlier listening first, even when the checks below then make this call fail.
  close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name needs room for its terminating zero, which the copy below includes: with a 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path " + path + " is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket counts as something else and is
  // left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      error = errnoText("could not replace " + path);
      return false;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errnoText("could not create a socket");
    return false;
  }
  // Nobody may connect before the mode is the one asked for.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The text is built before the descriptor is closed, while errno still belongs to the step
    // that failed.
    error = errnoText("could not listen on " + path);
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  listenNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
  QObject::connect(listenNotifier_, &QSocketNotifier::activated, context_.get(),
                   [this] { acceptAll(); });
  return true;
}

void SocketChannelServer::close() {
  while (!connections_.empty()) drop(connections_.begin()->second, {});
  // Also reached with nothing listening, from the first listen() or after an earlier close(), and
  // then leaves the path untouched.
  if (listenFd_ >= 0) {
    delete listenNotifier_;
    listenNotifier_ = nullptr;
    acceptRetry_->stop();
    acceptPaused_ = false;
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
  }
}

std::optional<SocketPeer> SocketChannelServer::currentCaller() {
  return tCurrentCaller;
}

// Scopes nest: if a handler for peer A runs another under a scope for B, currentCaller() gives B
// inside and A again afterwards.
SocketChannelServer::CallerScope::CallerScope(SocketPeer peer)
    : previous_(std::exchange(tCurrentCaller, std::move(peer))) {}

SocketChannelServer::CallerScope::~CallerScope() {
  tCurrentCaller = std::move(previous_);
}

// Takes no lock, unlike setMessageHandler, so call it on the thread that serves the connections;
// the same holds for setDoor.
void SocketChannelServer::setDisconnectHandler(std::function<void(const SocketPeer&)> handler) {
  onDisconnect_ = std::move(handler);
}

void SocketChannelServer::setDoor(Door door) {
  door_ = std::move(door);
}

void SocketChannelServer::acceptAll() {
  // Peers left over after the last round stay in the listen queue, and the notifier fires again
  // for them. The descriptor is tested each round because close() sets it to -1.
  for (int accepted = 0; accepted < kAcceptsPerWakeUp && listenFd_ >= 0; ++accepted) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting peer stays queued: asking again at once would spin.
        serverLog(errnoText("accepting paused"));
        pauseAccepting();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        serverLog(errnoText("accept failed"));
      }
      return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
      // A caller the kernel does not name is served by nobody.
      serverLog(errnoText("a connection without credentials was refused"));
      ::close(fd);
      continue;
    }
    SocketPeer peer{nextConnection_, credentials.uid, credentials.gid, credentials.pid,
                    peerGroups(fd)};
    if (auto refusal = door_.refuse ? door_.refuse(peer) : std::nullopt) {
      // Small enough for an empty socket's buffer: sent whole or not at all.
      ByteList bytes;
      appendFrame(EventFrame{kRefusalChannel, std::move(*refusal)}, bytes);
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        serverLog(errnoText("a refusal could not be sent"));
      }
      // A socket closed with the peer's words unread resets the peer, which
      // may then lose the refusal: what it sent so far is read away first.
      uint8_t unread[4096];
      // Bounded to 16 reads of 4096 bytes, 64 KiB in all, so a peer that keeps sending cannot hold
      // the loop here.
      for (int i = 0; i < 16 && ::recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0; ++i) {
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      continue;
    }
    // Without a door that names the reserved, no slot is kept back.
    const size_t kept =
        door_.reserved ? std::min(limits_.reservedConnections, limits_.connections) : 0;
    // With the default 256 slots and 16 kept, an ordinary peer is turned away once 240 connections
    // are open in total, whoever holds them, while a reserved one may go on to 256. `kept` is
    // capped at the total, so the subtraction cannot wrap.
    const size_t open =
        door_.reserved && door_.reserved(peer) ? limits_.connections : limits_.connections - kept;
    // The limit per user applies to reserved peers as well.
    if (connections_.size() >= open ||
        connectionsOf(credentials.uid) >= limits_.connectionsPerUser) {
      // insert reports true just for a uid not yet in the set, so repeated refusals log one line
      // until drop takes the uid out again.
      if (refusalLogged_.insert(credentials.uid).second) {
        serverLog("connections of uid " + std::to_string(credentials.uid) + " refused: over the " +
                  std::to_string(limits_.connectionsPerUser) + " of one user or the " +
                  std::to_string(limits_.connections) + " in all");
      }
      ::close(fd);
      continue;
    }
    // The budget doubles as the largest frame body the reader accepts.
    auto connection = std::make_shared<Connection>(static_cast<uint32_t>(limits_.userBudgetBytes));
    connection->fd = fd;
    // Advanced for admitted peers only; one turned away above leaves its number to the next.
    ++nextConnection_;
    connection->peer = std::move(peer);
    connection->target = std::make_shared<ReplyTarget>();
    connection->target->context = context_.get();
    connection->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
    connection->writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, context_.get());
    // An idle socket is nearly always writable, so this stays off until flush finds the send
    // buffer full.
    connection->writeNotifier->setEnabled(false);
    connection->deadline = new QTimer(context_.get());
    connection->deadline->setSingleShot(true);
    // The callbacks hang on objects owned by context_; a shared pointer in them would keep the
    // connection alive past its drop.
    std::weak_ptr<Connection> weak = connection;
    QObject::connect(connection->readNotifier, &QSocketNotifier::activated, context_.get(),
                     [this, weak] {
                       if (auto c = weak.lock()) readFrom(c);
                     });
    QObject::connect(connection->writeNotifier, &QSocketNotifier::activated, context_.get(),
                     [this, weak] {
                       if (auto c = weak.lock()) flush(c);
                     });
    QObject::connect(connection->deadline, &QTimer::timeout, context_.get(), [this, weak] {
      if (auto c = weak.lock()) deadlinePassed(c);
    });
    connections_[connection->peer.connection] = connection;
    usage_[credentials.uid];
    // Starts the idle clock now, so a peer that connects and never sends anything is cut off too.
    armDeadline(connection);
  }
}

void SocketChannelServer::pauseAccepting() {
  if (acceptPaused_ || listenNotifier_ == nullptr) return;
  acceptPaused_ = true;
  // The notifier reports a waiting peer for as long as it is queued, so it has to be off for the
  // whole pause.
  listenNotifier_->setEnabled(false);
  acceptRetry_->start(limits_.acceptPause);
}

// Called by the retry timer and by drop; whichever comes first ends the pause, and the other then
// finds nothing to do.
void SocketChannelServer::resumeAccepting() {
  if (!acceptPaused_ || listenNotifier_ == nullptr) return;
  acceptPaused_ = false;
  acceptRetry_->stop();
  listenNotifier_->setEnabled(true);
}

void SocketChannelServer::armDeadline(const std::shared_ptr<Connection>& connection) {
  // A frame's clock starts at its first byte and runs on through later reads.
  if (connection->reader.midFrame()) {
    if (!connection->inFrame) connection->deadline->start(limits_.frameDeadline);
    connection->inFrame = true;
    return;
  }
  connection->inFrame = false;
  // Restarts a running timer, so each read that ends on a frame boundary gives the peer the full
  // idle time again.
  connection->deadline->start(limits_.idleDeadline);
}

void SocketChannelServer::deadlinePassed(const std::shared_ptr<Connection>& connection) {
  if (!connection->open) return;
  if (connection->inFrame) {
    drop(connection,
         "did not finish a frame within " + std::to_string(limits_.frameDeadline.count()) + " ms");
  } else if (connection->unanswered > 0) {
    // Waiting for its answer is no idleness.
    connection->deadline->start(limits_.idleDeadline);
  } else {
    drop(connection, "idle for " + std::to_string(limits_.idleDeadline.count()) + " ms");
  }
}

void SocketChannelServer::readFrom(const std::shared_ptr<Connection>& connection) {
  // The reference holds while the connection is open: map entries do not move, and drop erases the
  // entry only with the user's last connection. After a drop it must not be used, hence the check
  // of `open` behind the loop.
  Usage& usage = usage_[connection->peer.uid];
  // Never more than the user's budget allows, and at least one byte, so that
  // a peer over it is seen (and a readable socket never spins).
  const size_t left = limits_.userBudgetBytes - std::min(usage.in, limits_.userBudgetBytes);
  const bool ended =
      readIntoFrames(connection->fd, connection->reader, std::min(kReadBudgetBytes, left + 1));
  while (connection->open) {
    auto frame = connection->reader.next();
    if (!frame) break;
    // A ping gets no answer; its effect is that armDeadline below restarts the idle clock.
    if (std::holds_alternative<PingFrame>(*frame)) continue;
    auto* call = std::get_if<CallFrame>(&*frame);
    if (call == nullptr) {
      drop(connection, "sent a frame only the service sends");
      return;
    }
    dispatch(connection, call->id, call->channel, std::move(call->message));
  }
  if (!connection->open) return;
  // Replaces this connection's old share of buffered bytes with the new one. Example: with in at
  // 900, 300 of it counted here, and 50 bytes now left in the reader, in becomes 650.
  usage.in = usage.in - connection->counted + connection->reader.buffered();
  connection->counted = connection->reader.buffered();
  if (!connection->reader.error().empty()) {
    drop(connection, connection->reader.error());
  } else if (ended) {
    // Whole frames received before the end were already dispatched. An end between frames is a
    // normal close, and the empty reason keeps it out of the log.
    drop(connection, connection->reader.midFrame() ? "closed in the middle of a frame" : "");
  } else if (usage.in > limits_.userBudgetBytes) {
    drop(connection, "its user holds more than " + std::to_string(limits_.userBudgetBytes) +
                         " bytes of unfinished frames and unanswered calls");
  } else {
    armDeadline(connection);
  }
}

void SocketChannelServer::dispatch(const std::shared_ptr<Connection>& connection, int64_t id,
                                   const std::string& channel, ByteList message) {
  // Shared ownership lets the lock go before the handler runs: the handler may itself call
  // setMessageHandler, and replacing it does not destroy the one running.
  std::shared_ptr<const BinaryMessageHandler> handler;
  {
    std::lock_guard lock(handlersMutex_);
    auto it = handlers_.find(channel);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    ByteList bytes;
    appendFrame(ReplyFrame{id, std::nullopt}, bytes);
    queue(connection, std::move(bytes));
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Undone only when the reply is delivered. A handler that never replies leaves its bytes charged
  // to the user and keeps the connection from counting as idle until it is dropped.
  ++connection->unanswered;
  const size_t held = message.size();
  connection->held += held;
  usage_[connection->peer.uid].in += held;
  std::weak_ptr<Connection> weak = connection;
  std::shared_ptr<ReplyTarget> target = connection->target;
  BinaryReply reply = [this, weak, target, answered, id, held](std::optional<ByteList> bytes) {
    // The first reply wins, from whichever thread, so a handler that replies and then throws still
    // sends one frame.
    if (answered->exchange(true)) return;
    ByteList frame;
    appendFrame(ReplyFrame{id, std::move(bytes)}, frame);
    // Held across the post: drop clears the context under the same lock, so the context cannot go
    // away between the check and invokeMethod.
    std::lock_guard lock(target->mutex);
    if (target->context == nullptr) return;
    QMetaObject::invokeMethod(
        target->context,
        [this, weak, held, frame = std::move(frame)]() mutable {
          // A dropped connection has already had its held bytes taken off in drop; subtracting
          // here again would count them twice.
          if (auto c = weak.lock(); c && c->open) {
            // The call is settled before queue, which may drop the connection and subtract
            // whatever `held` still contains.
            --c->unanswered;
            c->held -= held;
            usage_[c->peer.uid].in -= held;
            queue(c, std::move(frame));
          }
        },
        Qt::QueuedConnection);
  };
  CallerScope caller(connection->peer);
  try {
    (*handler)(std::move(message), reply);
  } catch (const std::exception& e) {
    reply(StandardMethodCodec::encodeErrorEnvelope("HANDLER_FAILED", std::string(e.what())));
  } catch (...) {
    reply(StandardMethodCodec::encodeErrorEnvelope("HANDLER_FAILED", std::nullopt));
  }
}

void SocketChannelServer::queue(const std::shared_ptr<Connection>& connection, ByteList bytes) {
  if (!connection->open) return;
  Usage& usage = usage_[connection->peer.uid];
  // Counts over all the user's connections. With a budget of 4194304 and 4194000 bytes waiting, a
  // frame of 500 overdraws it, and the connection that this frame was meant for is the one cut
  // off.
  if (usage.out + bytes.size() > limits_.userBudgetBytes) {
    drop(connection, "does not read its replies");
    return;
  }
  usage.out += bytes.size();
  if (connection->outPos == connection->out.size()) {
    connection->out = std::move(bytes);
    connection->outPos = 0;
  } else {
    connection->out.insert(connection->out.end(), bytes.begin(), bytes.end());
  }
  flush(connection);
}

void SocketChannelServer::flush(const std::shared_ptr<Connection>& connection) {
  while (connection->open && connection->outPos < connection->out.size()) {
    const ssize_t n =
        ::send(connection->fd, connection->out.data() + connection->outPos,
               connection->out.size() - connection->outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      connection->outPos += static_cast<size_t>(n);
      usage_[connection->peer.uid].out -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The notifier calls flush again once there is room, and sending goes on from outPos.
      connection->writeNotifier->setEnabled(true);
      return;
    }
    // A broken connection is an ordinary end, so it goes without a log line. MSG_NOSIGNAL above
    // turns the SIGPIPE into this error.
    drop(connection, "");
    return;
  }
  if (!connection->open) return;
  connection->out.clear();
  connection->outPos = 0;
  // Left on, it would fire without pause on a writable socket with nothing to send.
  connection->writeNotifier->setEnabled(false);
}

void SocketChannelServer::drop(const std::shared_ptr<Connection>& connection,
                               const std::string& why) {
  // A copy: `connection` may be the map's own entry, which the erase below ends.
  const std::shared_ptr<Connection> c = connection;
  if (!c->open) return;
  // Set before anything else, so a nested drop, for example from the disconnect handler, returns
  // at once.
  c->open = false;
  if (!why.empty()) {
    serverLog("connection " + std::to_string(c->peer.connection) + " of uid " +
              std::to_string(c->peer.uid) + " cut off: " + why);
  }
  {
    std::lock_guard lock(c->target->mutex);
    c->target->context = nullptr;
  }
  // Deleted later: this may run inside one of their own signals.
  c->readNotifier->setEnabled(false);
  // Disabled right away because deletion waits for the event loop, while the descriptor is closed
  // below and its number may be reused.
  c->writeNotifier->setEnabled(false);
  c->readNotifier->deleteLater();
  c->writeNotifier->deleteLater();
  c->deadline->stop();
  c->deadline->deleteLater();
  // Must come before the connectionsOf test below, which otherwise would still count this
  // connection and never free the user's entry.
  connections_.erase(c->peer.connection);
  if (auto it = usage_.find(c->peer.uid); it != usage_.end()) {
    it->second.in -= std::min(it->second.in, c->counted + c->held);
    it->second.out -= std::min(it->second.out, c->out.size() - c->outPos);
    if (connectionsOf(c->peer.uid) == 0) usage_.erase(it);
  }
  refusalLogged_.erase(c->peer.uid);
  // A descriptor is free again.
  resumeAccepting();
  if (onDisconnect_) onDisconnect_(c->peer);
  ::close(c->fd);
  c->fd = -1;
}

size_t SocketChannelServer::connectionsOf(uid_t uid) const {
  size_t n = 0;
  for (const auto& [id, c] : connections_) n += c->peer.uid == uid ? 1 : 0;
  return n;
}

void SocketChannelServer::send(const std::string& channel, ByteList message, BinaryReply reply) {
  auto post = [this, channel, message = std::move(message), reply = std::move(reply)]() mutable {
    ByteList frame;
    appendFrame(EventFrame{channel, std::move(message)}, frame);
    // Copies: a queue may drop its connection from the map.
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [id, c] : connections_) all.push_back(c);
    // Each connection gets its own copy of the frame; one that was dropped earlier in this loop is
    // skipped by the check in queue.
    for (const auto& c : all) queue(c, frame);
    if (reply) reply(std::nullopt);
  };
  // Always posted, as on every messenger: nothing answers inside send().
  QMetaObject::invokeMethod(context_.get(), std::move(post), Qt::QueuedConnection);
}

void SocketChannelServer::setMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  std::lock_guard lock(handlersMutex_);
  if (handler) {
    // A new object is stored rather than the old one changed, so calls already running keep the
    // handler they started with.
    handlers_[channel] = std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    handlers_.erase(channel);
  }
}

}  // namespace tolvan::channels
