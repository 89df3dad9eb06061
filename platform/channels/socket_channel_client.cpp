/*
 * Carries calls over one non-blocking Unix socket driven by the Qt event loop. send() posts a
 * forwarded call to the client's thread, where sendHere() files its reply under a fresh id and
 * flush() writes the frame; readSome() later matches the id of an incoming reply to the waiting
 * callback. When the connection breaks, disconnect() answers what is pending, whereas finish() and
 * the destructor drop it. Connection state belongs to the client's thread; the mutex guards only
 * the context pointer and the event handlers.
 */
#include "platform/channels/socket_channel_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

namespace tolvan::channels {

namespace {

void clientLog(const std::string& text) {
  std::fprintf(stderr, "[ServiceSocket] %s\n", text.c_str());
}

// An error envelope like one the service could send, so callers decode both the same way.
ByteList unavailableReply() {
  return StandardMethodCodec::encodeErrorEnvelope(kServiceUnavailableCode,
                                                  std::string(kServiceUnavailableMessage));
}

}  // namespace

// What other threads may reach: the context to post to, cleared when the client goes.
struct SocketChannelClient::State {
  std::mutex mutex;
  QObject* context = nullptr;
};

// One connection's notifiers and buffers, made anew each time, so a half-read frame or unsent
// bytes never carry over to the next. `outPos` counts the bytes of `out` already sent.
struct SocketChannelClient::Io {
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
  FrameReader reader;
  ByteList out;
  size_t outPos = 0;
};

SocketChannelClient::SocketChannelClient(std::string socketPath,
                                         std::set<std::string> forwardedChannels,
                                         BinaryMessenger& local,
                                         std::chrono::milliseconds retryInterval,
                                         std::chrono::milliseconds keepAliveInterval)
    : path_(std::move(socketPath)),
      forwarded_(std::move(forwardedChannels)),
      local_(local),
      context_(std::make_unique<QObject>()),
      state_(std::make_shared<State>()) {
  state_->context = context_.get();
  retry_ = new QTimer(context_.get());
  retry_->setInterval(retryInterval);
  QObject::connect(retry_, &QTimer::timeout, context_.get(), [this] { connectNow(); });
  keepAlive_ = new QTimer(context_.get());
  keepAlive_->setInterval(keepAliveInterval);
  QObject::connect(keepAlive_, &QTimer::timeout, context_.get(), [this] {
    if (fd_ < 0 || !io_) return;
    appendFrame(PingFrame{}, io_->out);
    flush();
  });
  if (!connectNow()) retry_->start();
}

SocketChannelClient::~SocketChannelClient() {
  {
    // Under the lock, a send() on another thread has either finished posting or finds null and
    // drops its call. Calls already posted go with context_, their receiver.
    std::lock_guard lock(state_->mutex);
    state_->context = nullptr;
  }
  listener_ = nullptr;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Pending replies are dropped with the client, as on every messenger.
  pending_.clear();
}

// Blocks this thread without running its event loop. Timers, listener and pending replies are let
// go first, so nothing calls back during the wait.
bool SocketChannelClient::finish(std::chrono::milliseconds wait) {
  finished_ = true;
  retry_->stop();
  keepAlive_->stop();
  listener_ = nullptr;
  pending_.clear();
  if (fd_ < 0) return true;
  io_->read->setEnabled(false);
  io_->write->setEnabled(false);
  ::shutdown(fd_, SHUT_WR);
  // Only the sending half is shut, so the service reads an end of file while its own close can
  // still be seen here.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool ended = false;
  while (!ended) {
    // Measured against a fixed deadline, so wake-ups do not stretch the wait: of 3000 ms with 1200
    // gone, the next poll gets 1800.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, int(left.count())) < 0 && errno != EINTR) break;
    // What the service still sends is for nobody now.
    FrameReader discarded;
    ended = readIntoFrames(fd_, discarded);
  }
  io_->read->deleteLater();
  io_->write->deleteLater();
  io_.reset();
  ::close(fd_);
  fd_ = -1;
  return ended;
}

// Only stores the listener. A connection the constructor already made is not reported to it;
// connected() tells that.
void SocketChannelClient::setConnectionListener(std::function<void(bool)> listener) {
  listener_ = std::move(listener);
}

bool SocketChannelClient::connectNow() {
  if (fd_ >= 0) return true;
  // The service has undone this window's work: a later call must not start more.
  if (finished_) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the closing NUL, so a path as long as sun_path would overrun it.
  if (path_.empty() || path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
  retry_->stop();
  setUpNotifiers();
  keepAlive_->start();
  clientLog("connected to " + path_);
  // A refused user is told of a change only once a call is answered.
  if (!refused_) tellListener(true);
  return true;
}

void SocketChannelClient::setUpNotifiers() {
  io_ = std::make_shared<Io>();
  io_->read = new QSocketNotifier(fd_, QSocketNotifier::Read, context_.get());
  io_->write = new QSocketNotifier(fd_, QSocketNotifier::Write, context_.get());
  // A socket is writable nearly all the time, so this notifier would fire without end if left on.
  // flush() enables it only while bytes wait for room.
  io_->write->setEnabled(false);
  QObject::connect(io_->read, &QSocketNotifier::activated, context_.get(), [this] { readSome(); });
  QObject::connect(io_->write, &QSocketNotifier::activated, context_.get(), [this] { flush(); });
}

void SocketChannelClient::send(const std::string& channel, ByteList message, BinaryReply reply) {
  if (!forwards(channel)) {
    local_.send(channel, std::move(message), std::move(reply));
    return;
  }
  // Held until the call is posted, so the context cannot be cleared between the test and its use.
  std::lock_guard lock(state_->mutex);
  if (state_->context == nullptr) return;
  // Posted even on this thread: a reply never runs inside send().
  QMetaObject::invokeMethod(
      state_->context,
      [this, channel, message = std::move(message), reply = std::move(reply)]() mutable {
        sendHere(channel, std::move(message), std::move(reply));
      },
      Qt::QueuedConnection);
}

void SocketChannelClient::sendHere(const std::string& channel, ByteList message,
                                   BinaryReply reply) {
  // A call does not wait for the retry timer. For a refused user that timer is off, so this is
  // what tries the service again.
  if (fd_ < 0) connectNow();
  if (fd_ < 0) {
    if (reply) reply(refused_ ? *refused_ : unavailableReply());
    return;
  }
  // Ids are not reset on a new connection. One is spent even when no reply is wanted; an answer to
  // it finds no entry in pending_ and is skipped.
  const int64_t id = nextId_++;
  // Filed before flush(): if the write fails, disconnect() must find this reply to answer it.
  if (reply) pending_[id] = std::move(reply);
  appendFrame(CallFrame{id, channel, std::move(message)}, io_->out);
  flush();
}

void SocketChannelClient::setMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  if (!forwards(channel)) {
    local_.setMessageHandler(channel, std::move(handler));
    return;
  }
  // readSome() looks handlers up on the client's thread while this may run on another. They stay
  // registered across reconnections.
  std::lock_guard lock(state_->mutex);
  if (handler) {
    eventHandlers_[channel] = std::move(handler);
  } else {
    eventHandlers_.erase(channel);
  }
}

void SocketChannelClient::readSome() {
  // The end is noted but acted on last, so replies or a refusal that arrived just before the close
  // are still delivered.
  const bool ended = readIntoFrames(fd_, io_->reader);
  // Held: a handler may end this connection, or even open the next one.
  const std::shared_ptr<Io> io = io_;
  while (fd_ >= 0 && io == io_) {
    auto frame = io->reader.next();
    if (!frame) break;
    if (auto* reply = std::get_if<ReplyFrame>(&*frame)) {
      if (refused_) {
        // Served again (a session that became active at its seat).
        refused_.reset();
        refusalText_.clear();
        tellListener(true);
      }
      auto it = pending_.find(reply->id);
      if (it == pending_.end()) continue;
      // Taken out of the map before it runs, since the callback may end the connection and so
      // empty pending_.
      BinaryReply callback = std::move(it->second);
      pending_.erase(it);
      callback(std::move(reply->reply));
    } else if (auto* event = std::get_if<EventFrame>(&*frame);
               event && event->channel == kRefusalChannel) {
      const auto envelope = StandardMethodCodec::decodeEnvelope(event->message);
      const auto* error = envelope ? std::get_if<ErrorEnvelope>(&envelope.value()) : nullptr;
      refusalText_ = error && error->message && !error->message->empty()
                         ? *error->message
                         : std::string("the service refused this user");
      // Only an error is answered for the calls; anything else becomes one.
      refused_ = error ? std::move(event->message)
                       : StandardMethodCodec::encodeErrorEnvelope("REFUSED", refusalText_);
      // refused_ must be set by now: disconnect() answers the pending calls with it and leaves the
      // retry timer off because of it.
      disconnect("refused: " + refusalText_);
      return;
    } else if (event) {
      // Copied under the lock and run without it, so a handler may itself call send() or
      // setMessageHandler(), which take the same mutex.
      BinaryMessageHandler handler;
      {
        std::lock_guard lock(state_->mutex);
        auto it = eventHandlers_.find(event->channel);
        if (it != eventHandlers_.end()) handler = it->second;
      }
      // An event has no answer on the wire, so the handler gets a reply that discards what it is
      // given.
      if (handler) handler(std::move(event->message), [](std::optional<ByteList>) {});
    } else {
      disconnect("the service sent a call");
      return;
    }
  }
  // `ended` and the reader's error speak of the connection read above and must not close one
  // opened since.
  if (fd_ < 0 || io != io_) return;
  if (!io->reader.error().empty()) {
    disconnect(io->reader.error());
  } else if (ended) {
    disconnect("the service closed the connection");
  }
}

// Sends until the buffer is empty or the kernel takes no more. If 4096 of 10000 bytes go out, the
// next round starts at 4096 with 5904 left.
void SocketChannelClient::flush() {
  while (fd_ >= 0 && io_->outPos < io_->out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end the
    // process.
    const ssize_t n = ::send(fd_, io_->out.data() + io_->outPos, io_->out.size() - io_->outPos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      io_->outPos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest stays in `out`, and frames appended meanwhile queue behind it in order.
      io_->write->setEnabled(true);
      return;
    }
    disconnect(std::string("sending failed: ") + std::strerror(errno));
    return;
  }
  if (fd_ < 0) return;
  io_->out.clear();
  io_->outPos = 0;
  io_->write->setEnabled(false);
}

void SocketChannelClient::disconnect(const std::string& why) {
  if (fd_ < 0) return;
  clientLog("lost the service: " + why);
  io_->read->setEnabled(false);
  io_->write->setEnabled(false);
  // Deleted later: this may run inside one of their own signals.
  io_->read->deleteLater();
  io_->write->deleteLater();
  io_.reset();
  ::close(fd_);
  fd_ = -1;
  keepAlive_->stop();
  // Replies run over a map of their own, since one may call back into the client and change
  // pending_. fd_ is already -1, so such a call sees the connection as down.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, reply] : pending) reply(refused_ ? *refused_ : unavailableReply());
  // Trying again would be refused again, until a call finds the user admitted.
  if (!refused_) retry_->start();
  tellListener(false);
}

// Passes on changes only. A refused user's call that is refused again in the same words stays
// silent: down was told before, and so was the text.
void SocketChannelClient::tellListener(bool up) {
  // A refusal's words change what the listener shows even when the state does not.
  if (up == toldUp_ && (up || refusalText_ == toldRefusal_)) return;
  // Recorded before the listener runs, so a change it causes is compared with the new state.
  toldUp_ = up;
  toldRefusal_ = refusalText_;
  if (listener_) listener_(up);
}

}  // namespace tolvan::channels
