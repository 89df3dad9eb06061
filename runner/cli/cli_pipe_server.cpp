/*
 * Serves a local socket and carries bytes between its clients and the app over two method
 * channels. An accept thread checks each client's uid and gives it a detached reader and writer.
 * Readers queue events, which dispatch takes out on the dispatcher's thread and passes to the app;
 * the app's answers come back as "send" calls, which Send queues for the writer. The threads share
 * ownership of the common state and their connection and do not touch the server object, so one
 * that outlasts Stop still has valid memory.
 */
#include "runner/cli/cli_pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tolvan::runner {

using channels::EncodableMap;
using channels::EncodableValue;

namespace {

constexpr const char* kFolderName = "tolvan-vpn";
constexpr const char* kSocketName = "control.sock";

void cliLog(const std::string& text) {
  std::fprintf(stderr, "[TolvanCLI] %s\n", text.c_str());
}

// Lives on the platform thread; the server's threads post their events to it.
struct Dispatcher : QObject {
  std::function<void()> dispatch;
};

}  // namespace

CliPipeServer::CliPipeServer(std::string socketFolder)
    : configuredFolder_(socketFolder), folder_(std::move(socketFolder)) {}

CliPipeServer::~CliPipeServer() {
  Shutdown();
}

// Until a Start has opened the folder this is built from the configured name, afterwards from the
// path of the folder opened last.
std::string CliPipeServer::socketPath() const {
  return folder_ + "/" + kSocketName;
}

void CliPipeServer::Register(channels::BinaryMessenger& toRunner,
                             channels::BinaryMessenger& toApp) {
  // Both channels bear the same name but use different messengers: one takes the app's calls, the
  // other makes calls to the app.
  channel_ = std::make_unique<channels::MethodChannel>(toRunner, kChannel);
  appChannel_ = std::make_unique<channels::MethodChannel>(toApp, kChannel);
  channel_->setMethodCallHandler(
      [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        handleCall(call, std::move(result));
      });
}

void CliPipeServer::handleCall(const channels::MethodCall& call,
                               std::unique_ptr<channels::MethodResult> result) {
  if (call.method == "start") {
    std::string error;
    if (Start(error)) return result->success(true);
    return result->error("PIPE_UNAVAILABLE", error);
  }
  if (call.method == "stop") {
    Stop();
    return result->success();
  }
  if (call.method == "send") {
    const auto* args = call.arguments.getIf<EncodableMap>();
    if (args == nullptr) return result->error("INVALID_ARGS", "Expected map arguments");
    const auto connection = args->find(EncodableValue("connection"));
    const auto line = args->find(EncodableValue("line"));
    if (connection == args->end() || line == args->end()) {
      return result->error("MISSING_ARGS", "connection and line are required");
    }
    if (!connection->second.isInteger() || !line->second.is<std::string>()) {
      return result->error("INVALID_ARGS", "connection must be an int, line a string");
    }
    // Success is answered even when the connection has ended meanwhile, as Send then drops the
    // line without a word.
    Send(connection->second.longValue(), *line->second.getIf<std::string>());
    return result->success();
  }
  result->notImplemented();
}

// Does nothing when already running. Each failure gives back what the earlier steps took, so a
// later call starts from the beginning.
bool CliPipeServer::Start(std::string& error) {
  if (running_) return true;
  // Made once and kept across Stop. As a QObject it belongs to the thread that makes it, and the
  // queued dispatch calls run there.
  if (!dispatcher_) {
    auto dispatcher = std::make_unique<Dispatcher>();
    dispatcher->dispatch = [this] { dispatch(); };
    dispatcher_ = std::move(dispatcher);
    std::lock_guard lock(shared_->queueMutex);
    shared_->dispatcher = dispatcher_.get();
  }
  // Checked afresh each time: the folder may have been swapped since the last start.
  std::string reason;
  openFolder_ = configuredFolder_.empty() ? sys::UserFolder::runtime(kFolderName, reason)
                                          : sys::UserFolder::open(configuredFolder_, reason);
  if (!openFolder_.valid()) {
    error = "could not create the control pipe: " + reason;
    return false;
  }
  folder_ = openFolder_.path();
  // The lock comes before the socket, so a second window turns back here without touching the
  // socket's name.
  switch (sys::FileLock::tryLock(openFolder_, "control.lock", lock_, reason)) {
    case sys::FileLock::Outcome::busy:
      error = "another TolvanVPN window already serves the control pipe";
      openFolder_ = sys::UserFolder();
      return false;
    case sys::FileLock::Outcome::failed:
      error = "could not create the control pipe: " + reason;
      openFolder_ = sys::UserFolder();
      return false;
    case sys::FileLock::Outcome::locked:
      break;
  }
  listenFd_ = sys::listenUserSocket(openFolder_, kSocketName, reason);
  // The pipe is only tried once the socket listens. A valid `listenFd_` in the failure branch
  // therefore means that the pipe is what failed, and the socket has to be removed again.
  if (listenFd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error = "could not create the control pipe: " + (listenFd_ < 0 ? reason : "no stop pipe");
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      ::unlinkat(openFolder_.fd(), kSocketName, 0);
    }
    listenFd_ = -1;
    lock_ = sys::FileLock();
    openFolder_ = sys::UserFolder();
    return false;
  }
  {
    std::lock_guard lock(shared_->workerMutex);
    // Counted before the thread starts, so Stop cannot see zero workers while it is still on its
    // way.
    ++shared_->workers;
  }
  acceptThread_ = std::thread(acceptLoop, shared_, listenFd_, stopPipe_[0]);
  running_ = true;
  cliLog("control pipe open");
  return true;
}

void CliPipeServer::acceptLoop(std::shared_ptr<Shared> shared, int listenFd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop's byte is never read, so the pipe stays readable. It is looked at before the socket, so
    // a waiting client does not delay the end.
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      cliLog("stopped accepting: " + std::string(std::strerror(errno)));
      break;
    }
    const auto uid = sys::socketPeerUid(fd);
    // A client whose uid cannot be found out is refused just like one whose uid is not allowed.
    if (!uid || !sys::peerUidAllowed(*uid)) {
      cliLog("refused a client of uid " + (uid ? std::to_string(*uid) : std::string("unknown")));
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    {
      std::lock_guard lock(shared->connectionsMutex);
      connection->id = shared->nextId++;
      shared->connections[connection->id] = connection;
    }
    // Posted before the reader exists, so the app hears of the connection before any of its data.
    post(*shared, {Event::open, connection->id, {}, nullptr});
    {
      std::lock_guard lock(shared->workerMutex);
      // Counts the reader and the writer before either runs. This loop is still counted too, so
      // the number cannot touch zero in between.
      shared->workers += 2;
    }
    std::thread(readLoop, shared, connection).detach();
    std::thread(writeLoop, shared, connection).detach();
  }
  workerDone(*shared);
}

void CliPipeServer::readLoop(std::shared_ptr<Shared> shared,
                             std::shared_ptr<Connection> connection) {
  std::string buffer(kReadChunk, '\0');
  // Lines are the app's to frame, however long: it drops an over-long one
  // and reads on. The reader only waits while the app is behind.
  for (;;) {
    {
      std::unique_lock lock(connection->mutex);
      // Holds the reader back while the app is behind, which in turn fills the socket and slows
      // the client. The limit is tested before a read, so the unread bytes can pass it by up to
      // one chunk less a byte.
      connection->wake.wait(
          lock, [&] { return connection->closed || connection->unreadBytes < kMaxUnreadBytes; });
      if (connection->closed) break;
    }
    const ssize_t n = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the client's end of stream. The shutdown in Send or Stop also brings a blocked
    // reader here.
    if (n <= 0) break;
    {
      std::lock_guard lock(connection->mutex);
      connection->unreadBytes += size_t(n);
    }
    post(*shared, {Event::data, connection->id, std::string(buffer.data(), size_t(n)), connection});
  }
  {
    std::lock_guard lock(connection->mutex);
    // Tells the writer to finish and Send to take no more lines for this connection.
    connection->closed = true;
  }
  connection->wake.notify_all();
  {
    std::lock_guard lock(shared->connectionsMutex);
    shared->connections.erase(connection->id);
  }
  post(*shared, {Event::close, connection->id, {}, nullptr});
  releasePipe(*connection);
  workerDone(*shared);
}

void CliPipeServer::writeLoop(std::shared_ptr<Shared> shared,
                              std::shared_ptr<Connection> connection) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(connection->mutex);
      connection->wake.wait(lock,
                            [&] { return connection->closed || !connection->outgoing.empty(); });
      // Being closed is not enough to end the writer: lines still queued go out first, so a client
      // that has only ended its sending side gets the replies queued so far. Send and Stop clear
      // the queue when nothing more is to be sent.
      if (connection->outgoing.empty()) break;
      line = std::move(connection->outgoing.front());
      connection->outgoing.pop_front();
      connection->queuedBytes -= line.size();
    }
    // Sent without the mutex, since a slow client can block here and Send must still be able to
    // queue lines or drop the connection.
    if (!sys::sendAll(connection->fd, line.data(), line.size())) break;
  }
  releasePipe(*connection);
  workerDone(*shared);
}

void CliPipeServer::releasePipe(Connection& connection) {
  std::lock_guard lock(connection.mutex);
  // The descriptor is closed when its user count reaches zero. Closed earlier, its number could be
  // reused by another connection while a loop is still in recv or send. The -1 tells Send and Stop
  // that nothing is left to shut down.
  if (--connection.users == 0 && connection.fd >= 0) {
    ::close(connection.fd);
    connection.fd = -1;
  }
}

void CliPipeServer::workerDone(Shared& shared) {
  {
    std::lock_guard lock(shared.workerMutex);
    --shared.workers;
  }
  shared.workersChanged.notify_all();
}

void CliPipeServer::post(Shared& shared, Event event) {
  std::lock_guard lock(shared.queueMutex);
  // Shutdown clears the pointer under this same mutex before it destroys the object, so the call
  // below cannot meet a destroyed one. Events that come later are dropped.
  if (!shared.dispatcher) return;
  shared.events.push_back(std::move(event));
  QMetaObject::invokeMethod(
      shared.dispatcher.data(),
      [dispatcher = shared.dispatcher.data()] { static_cast<Dispatcher*>(dispatcher)->dispatch(); },
      Qt::QueuedConnection);
}

// Empties the whole queue, so a call queued for an event already handled finds nothing and
// returns. The mutex is held only to take an event out, which leaves the other threads free to
// post while the app is being called.
void CliPipeServer::dispatch() {
  for (;;) {
    Event event;
    {
      std::lock_guard lock(shared_->queueMutex);
      if (shared_->events.empty()) return;
      event = std::move(shared_->events.front());
      shared_->events.pop_front();
    }
    // Only data events carry their connection. Their bytes are given back as soon as they leave
    // the queue, even when no app channel is there, so the reader does not wait forever.
    if (event.from) {
      {
        std::lock_guard lock(event.from->mutex);
        event.from->unreadBytes -= event.bytes.size();
      }
      event.from->wake.notify_all();
    }
    if (!appChannel_) continue;
    switch (event.kind) {
      case Event::open:
        // The set holds the ids the app knows as open. Data and closes for other ids are not
        // passed on, such as those a late worker posts after Stop.
        openInApp_.insert(event.id);
        notifyApp("onOpen", event.id, nullptr);
        break;
      case Event::data:
        if (openInApp_.count(event.id)) notifyApp("onData", event.id, &event.bytes);
        break;
      case Event::close:
        if (openInApp_.erase(event.id)) notifyApp("onClose", event.id, nullptr);
        break;
    }
  }
}

void CliPipeServer::notifyApp(const char* method, int64_t id, const std::string* bytes) {
  EncodableMap args{{EncodableValue("connection"), EncodableValue(id)}};
  if (bytes) {
    // Goes as bytes, not as a string, because a chunk can end in the middle of a line or of a
    // UTF-8 character.
    args[EncodableValue("bytes")] =
        EncodableValue(channels::ByteList(bytes->begin(), bytes->end()));
  }
  appChannel_->invokeMethod(method, EncodableValue(std::move(args)));
}

// Looks the connection up under one mutex and lets go of it before taking the connection's own. An
// id that is no longer registered is ignored.
void CliPipeServer::Send(int64_t id, std::string line) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(shared_->connectionsMutex);
    auto it = shared_->connections.find(id);
    if (it == shared_->connections.end()) return;
    connection = it->second;
  }
  std::lock_guard lock(connection->mutex);
  if (connection->closed) return;
  // A line that fills the limit exactly still fits. The line the writer is sending has already
  // left the count.
  if (connection->queuedBytes + line.size() > kMaxQueuedBytes) {
    // It stopped reading: end it rather than hold its lines without bound.
    cliLog("dropped connection " + std::to_string(id) + ": it does not read its replies");
    connection->closed = true;
    connection->outgoing.clear();
    connection->queuedBytes = 0;
    // A shutdown, not a close: it unblocks the reader and the writer, which then release the
    // descriptor themselves.
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    connection->wake.notify_all();
    return;
  }
  connection->queuedBytes += line.size();
  connection->outgoing.push_back(std::move(line));
  connection->wake.notify_all();
}

void CliPipeServer::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop.
  if (!running_ && !acceptThread_.joinable()) return;
  running_ = false;
  const char byte = 1;
  // Wakes the accept loop out of its poll, which has no time limit.
  [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
  {
    std::lock_guard lock(shared_->connectionsMutex);
    for (auto& [id, connection] : shared_->connections) {
      // The one place that holds both mutexes, the list's first and then the connection's. Code
      // that took them in the opposite order could deadlock with this.
      std::lock_guard connectionLock(connection->mutex);
      connection->closed = true;
      connection->outgoing.clear();
      connection->queuedBytes = 0;
      // An orderly end of stream for the client, and it unblocks our reader and writer.
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
      connection->wake.notify_all();
    }
  }
  // The socket and the pipe are closed only after this join, so the accept loop never polls a
  // descriptor that is gone.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::unique_lock lock(shared_->workerMutex);
    // Bounded to three seconds so that a stuck worker cannot hang the caller.
    if (!shared_->workersChanged.wait_for(lock, std::chrono::milliseconds(3000),
                                          [&] { return shared_->workers == 0; })) {
      cliLog("shutting down with control-pipe workers still running");
    }
  }
  {
    std::lock_guard lock(shared_->connectionsMutex);
    shared_->connections.clear();
  }
  {
    std::lock_guard lock(shared_->queueMutex);
    // Close events still waiting are lost here; the loop at the end reports those connections to
    // the app instead.
    shared_->events.clear();
  }
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  listenFd_ = stopPipe_[0] = stopPipe_[1] = -1;
  ::unlinkat(openFolder_.fd(), kSocketName, 0);
  // Let go only after the socket's name is removed. The other way round, a new holder of the lock
  // could have its fresh socket deleted.
  lock_ = sys::FileLock();
  openFolder_ = sys::UserFolder();
  // The app forgets the connections it still holds open.
  const std::set<int64_t> open = std::move(openInApp_);
  // A moved-from set has no guaranteed content. Emptying it before the app is told also keeps a
  // late close event from being reported a second time.
  openInApp_.clear();
  if (appChannel_) {
    for (int64_t id : open) notifyApp("onClose", id, nullptr);
  }
  cliLog("control pipe closed");
}

void CliPipeServer::Shutdown() {
  // First, because it still reports closes through the app channel that is reset below.
  Stop();
  {
    std::lock_guard lock(shared_->queueMutex);
    shared_->dispatcher = nullptr;
  }
  // Qt discards the calls still queued for this object along with it, so none of them reaches the
  // server afterwards.
  dispatcher_.reset();
  // The handler captured `this`, so it is taken off before the channel goes.
  if (channel_) channel_->setMethodCallHandler({});
  channel_.reset();
  appChannel_.reset();
}

}  // namespace tolvan::runner
