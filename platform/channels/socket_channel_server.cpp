#include "platform/channels/socket_channel_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

namespace tolvan::channels {

namespace {

thread_local std::optional<SocketPeer> tCurrentCaller;

void serverLog(const std::string& text) {
  std::fprintf(stderr, "[ChannelSocket] %s\n", text.c_str());
}

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The context replies post to, cleared under the lock when the server goes.
struct ReplyTarget {
  std::mutex mutex;
  QObject* context = nullptr;
};

}  // namespace

struct SocketChannelServer::Connection {
  int fd = -1;
  SocketPeer peer;
  QSocketNotifier* readNotifier = nullptr;
  QSocketNotifier* writeNotifier = nullptr;
  FrameReader reader;
  ByteList out;
  size_t outPos = 0;
  bool open = true;
  std::shared_ptr<ReplyTarget> target;
};

SocketChannelServer::SocketChannelServer() : context_(std::make_unique<QObject>()) {}

SocketChannelServer::~SocketChannelServer() {
  onDisconnect_ = nullptr;
  close();
}

bool SocketChannelServer::listen(const std::string& path, mode_t mode, std::string& error) {
  close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path " + path + " is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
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
    error = errnoText("could not listen on " + path);
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
  QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [this] { acceptAll(); });
  return true;
}

void SocketChannelServer::close() {
  while (!connections_.empty()) drop(connections_.begin()->second, {});
  if (listenFd_ >= 0) {
    // The listening notifier is the context's only other child.
    for (auto* notifier : context_->findChildren<QSocketNotifier*>()) {
      if (notifier->socket() == listenFd_) delete notifier;
    }
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
  }
}

std::optional<SocketPeer> SocketChannelServer::currentCaller() {
  return tCurrentCaller;
}

void SocketChannelServer::setDisconnectHandler(std::function<void(const SocketPeer&)> handler) {
  onDisconnect_ = std::move(handler);
}

void SocketChannelServer::acceptAll() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) serverLog(errnoText("accept failed"));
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
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->peer = {nextConnection_++, credentials.uid, credentials.gid, credentials.pid};
    connection->target = std::make_shared<ReplyTarget>();
    connection->target->context = context_.get();
    connection->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
    connection->writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, context_.get());
    connection->writeNotifier->setEnabled(false);
    std::weak_ptr<Connection> weak = connection;
    QObject::connect(connection->readNotifier, &QSocketNotifier::activated, context_.get(),
                     [this, weak] {
                       if (auto c = weak.lock()) readFrom(c);
                     });
    QObject::connect(connection->writeNotifier, &QSocketNotifier::activated, context_.get(),
                     [this, weak] {
                       if (auto c = weak.lock()) flush(c);
                     });
    connections_[connection->peer.connection] = connection;
  }
}

void SocketChannelServer::readFrom(const std::shared_ptr<Connection>& connection) {
  const bool ended = readIntoFrames(connection->fd, connection->reader);
  while (connection->open) {
    auto frame = connection->reader.next();
    if (!frame) break;
    auto* call = std::get_if<CallFrame>(&*frame);
    if (call == nullptr) {
      drop(connection, "sent a frame only the service sends");
      return;
    }
    dispatch(connection, call->id, call->channel, std::move(call->message));
  }
  if (!connection->open) return;
  if (!connection->reader.error().empty()) {
    drop(connection, connection->reader.error());
  } else if (ended) {
    drop(connection, connection->reader.midFrame() ? "closed in the middle of a frame" : "");
  }
}

void SocketChannelServer::dispatch(const std::shared_ptr<Connection>& connection, int64_t id,
                                   const std::string& channel, ByteList message) {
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
  std::weak_ptr<Connection> weak = connection;
  std::shared_ptr<ReplyTarget> target = connection->target;
  BinaryReply reply = [this, weak, target, answered, id](std::optional<ByteList> bytes) {
    if (answered->exchange(true)) return;
    ByteList frame;
    appendFrame(ReplyFrame{id, std::move(bytes)}, frame);
    std::lock_guard lock(target->mutex);
    if (target->context == nullptr) return;
    QMetaObject::invokeMethod(
        target->context,
        [this, weak, frame = std::move(frame)]() mutable {
          if (auto c = weak.lock(); c && c->open) queue(c, std::move(frame));
        },
        Qt::QueuedConnection);
  };
  tCurrentCaller = connection->peer;
  try {
    (*handler)(std::move(message), reply);
  } catch (const std::exception& e) {
    reply(StandardMethodCodec::encodeErrorEnvelope("HANDLER_FAILED", std::string(e.what())));
  } catch (...) {
    reply(StandardMethodCodec::encodeErrorEnvelope("HANDLER_FAILED", std::nullopt));
  }
  tCurrentCaller.reset();
}

void SocketChannelServer::queue(const std::shared_ptr<Connection>& connection, ByteList bytes) {
  if (!connection->open) return;
  if (connection->out.size() - connection->outPos + bytes.size() > kMaxPendingBytes) {
    drop(connection, "does not read its replies");
    return;
  }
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
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      connection->writeNotifier->setEnabled(true);
      return;
    }
    drop(connection, "");
    return;
  }
  if (!connection->open) return;
  connection->out.clear();
  connection->outPos = 0;
  connection->writeNotifier->setEnabled(false);
}

void SocketChannelServer::drop(const std::shared_ptr<Connection>& connection,
                               const std::string& why) {
  // A copy: `connection` may be the map's own entry, which the erase below ends.
  const std::shared_ptr<Connection> c = connection;
  if (!c->open) return;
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
  c->writeNotifier->setEnabled(false);
  c->readNotifier->deleteLater();
  c->writeNotifier->deleteLater();
  connections_.erase(c->peer.connection);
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
    handlers_[channel] = std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    handlers_.erase(channel);
  }
}

}  // namespace tolvan::channels
