/*
 * Serves a local control socket for command-line clients and relays between them and the app over
 * two method channels. An I/O thread polls the listener and the clients and queues open, data,
 * close and finished events in Shared; dispatch drains that queue on the platform thread and calls
 * the app. Replies travel back as "send" calls, which queue lines under Shared's mutex and wake
 * the poll through an eventfd. Client descriptors are closed only by the I/O thread, and Stop
 * joins it before closing the listener and the eventfd. Byte budgets for each client bound what
 * waits in either direction.
 */
#include "app/program/cli/cli_pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace tolvan::program {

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

// configuredFolder_ keeps what was asked for, while Start overwrites folder_ with the path it
// really opened. An empty name selects the user's runtime folder.
CliPipeServer::CliPipeServer(std::string socketFolder)
    : configuredFolder_(socketFolder), folder_(std::move(socketFolder)) {}

// Shutdown may have run already; a second call finds nothing running and no channels.
CliPipeServer::~CliPipeServer() {
  Shutdown();
}

std::string CliPipeServer::socketPath() const {
  return folder_ + "/" + kSocketName;
}

// toProgram brings calls in and toApp carries events out, under the same channel name. The handler
// captures this, so Shutdown removes it before the channel goes.
void CliPipeServer::Register(channels::BinaryMessenger& toProgram,
                             channels::BinaryMessenger& toApp) {
  channel_ = std::make_unique<channels::MethodChannel>(toProgram, kChannel);
  appChannel_ = std::make_unique<channels::MethodChannel>(toApp, kChannel);
  channel_->setMethodCallHandler(
      [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        handleCall(call, std::move(result));
      });
}

// Each branch answers result once. Success for "send" or "close" does not mean the client got
// anything: Send and Finish quietly ignore an unknown connection.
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
    Send(connection->second.longValue(), *line->second.getIf<std::string>());
    return result->success();
  }
  if (call.method == "close") {
    const auto* args = call.arguments.getIf<EncodableMap>();
    // The default iterator only fills in for missing arguments and is not looked at, because the
    // null test comes first in the condition below.
    const auto connection = args ? args->find(EncodableValue("connection")) : EncodableMap::const_iterator();
    if (args == nullptr || connection == args->end() || !connection->second.isInteger())
      return result->error("INVALID_ARGS", "connection must be an int");
    Finish(connection->second.longValue());
    return result->success();
  }
  result->notImplemented();
}

// Acquires the folder, the lock, the socket, the eventfd and then the thread. A failure gives back
// what was taken, so Start can be tried again; when already running it returns true at once.
bool CliPipeServer::Start(std::string& error) {
  if (running_) return true;
  // Made once and kept across Stop. A QObject belongs to the thread that creates it, so Start has
  // to run on the platform thread for events to arrive there.
  if (!dispatcher_) {
    auto dispatcher = std::make_unique<Dispatcher>();
    dispatcher->dispatch = [this] { dispatch(); };
    dispatcher_ = std::move(dispatcher);
    std::lock_guard lock(shared_->mutex);
    shared_->dispatcher = dispatcher_.get();
  }
  // Checked afresh each time: the folder may have been swapped since the last start.
  std::string reason;
  // Held open until Stop, whose unlinkat works from this descriptor and so still finds the socket
  // if the folder was renamed meanwhile.
  openFolder_ = configuredFolder_.empty() ? sys::UserFolder::runtime(kFolderName, reason)
                                          : sys::UserFolder::open(configuredFolder_, reason);
  if (!openFolder_.valid()) {
    error = "could not create the control pipe: " + reason;
    return false;
  }
  folder_ = openFolder_.path();
  // Taken before the socket is made, so a window that finds the lock busy leaves the other
  // window's socket alone.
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
  const int wakeFd = listenFd_ < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The listener must not block: acceptAll accepts until EAGAIN, and a blocking accept4 would hang
  // the I/O thread there.
  if (listenFd_ < 0 || wakeFd < 0 ||
      ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK) != 0) {
    error = "could not create the control pipe: " + (listenFd_ < 0 ? reason : "no wake-up event");
    if (wakeFd >= 0) ::close(wakeFd);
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
    std::lock_guard lock(shared_->mutex);
    // Still true after an earlier Stop; left so, the new thread would end on its first pass.
    shared_->stopping = false;
    shared_->wakeFd = wakeFd;
  }
  // The thread gets its own reference to Shared and a copy of the descriptor, so it does not
  // depend on the server's members.
  ioThread_ = std::thread(ioLoop, shared_, listenFd_);
  running_ = true;
  cliLog("control pipe open");
  return true;
}

// Adds one to the eventfd's counter, which makes poll return. Several wakes merge into one, and a
// failed write on a full counter loses nothing because the descriptor is then readable anyway.
void CliPipeServer::Shared::wake() const {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

// Each round builds the poll list under the lock, waits without it, then accepts, writes, reads
// and removes finished clients. It ends when stopping is set or poll fails.
void CliPipeServer::ioLoop(std::shared_ptr<Shared> shared, int listenFd) {
  std::vector<pollfd> fds;
  std::vector<int64_t> ids;
  bool refusalLogged = false;
  for (;;) {
    // Slots 0 and 1 are fixed, so the client ids[i] sits at fds[i + 2]. The list is rebuilt each
    // round because what a client waits for changes.
    fds.assign({{shared->wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}});
    ids.clear();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) break;
      for (auto& [id, connection] : shared->connections) {
        short events = 0;
        // A client over its unread budget is not read, so its data backs up in the socket until
        // released frees some of the budget.
        if (!connection.readEnded && connection.unreadBytes < kMaxUnreadBytes) events |= POLLIN;
        if (!connection.outgoing.empty()) events |= POLLOUT;
        // Nothing asked: left out, or a hung-up peer would wake the loop at once.
        fds.push_back({events != 0 ? connection.fd : -1, events, 0});
        ids.push_back(id);
      }
    }
    // Waits without a timeout, so a change made on another thread that the loop must notice has to
    // call wake. The mutex is free meanwhile, or Send could not queue.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      cliLog("stopped serving: " + std::string(std::strerror(errno)));
      break;
    }
    if (fds[0].revents != 0) {
      // Reading sets the counter back to zero; otherwise each following poll would return at once.
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(shared->wakeFd, &count, sizeof count);
    }
    // Runs before the lock below because acceptAll takes the same mutex itself.
    if (fds[1].revents != 0) acceptAll(*shared, listenFd, refusalLogged);
    std::lock_guard lock(shared->mutex);
    // Clients accepted in this round are in the map but not in ids; they are first polled in the
    // next round.
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto it = shared->connections.find(ids[i]);
      if (it == shared->connections.end()) continue;
      Connection& connection = it->second;
      const short revents = fds[i + 2].revents;
      // Writing comes first: if it fails it marks the client dropped, and the read is skipped.
      if (!connection.dropped && (revents & POLLOUT)) writeTo(connection);
      // poll reports POLLHUP and POLLERR unasked; the read then finds the end or the error.
      if (!connection.dropped && (revents & (POLLIN | POLLHUP | POLLERR)) &&
          !connection.readEnded && connection.unreadBytes < kMaxUnreadBytes) {
        readFrom(*shared, ids[i], connection, (revents & (POLLHUP | POLLERR)) != 0);
      }
    }
    for (auto it = shared->connections.begin(); it != shared->connections.end();) {
      Connection& connection = it->second;
      // A client stays until it is dropped, or until its input has ended, the app is done
      // answering and the last line is out.
      if (!connection.dropped &&
          !(connection.readEnded && !connection.answering && connection.outgoing.empty())) {
        ++it;
        continue;
      }
      // Once input has ended, readFrom has already posted close or finished, so another close
      // would be a duplicate.
      if (!connection.readEnded) post(*shared, {Event::close, it->first, {}});
      ::close(connection.fd);
      it = shared->connections.erase(it);
      // A slot is free again, so the next refusal for a full house is worth a new log line.
      refusalLogged = false;
    }
  }
  // Reached after Stop and after a failed poll alike. The break on stopping has left the scope of
  // its own lock, so locking again does not deadlock.
  std::lock_guard lock(shared->mutex);
  for (auto& [id, connection] : shared->connections) {
    // An orderly end of stream for the client.
    ::shutdown(connection.fd, SHUT_RDWR);
    ::close(connection.fd);
  }
  shared->connections.clear();
}

void CliPipeServer::acceptAll(Shared& shared, int listenFd, bool& refusalLogged) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The client gave up before it was accepted, or a signal came in; others may still be
      // waiting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EMFILE and the like: the client waits in the backlog for the next round.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        cliLog("could not accept a client: " + std::string(std::strerror(errno)));
      return;
    }
    // Checked before an id is given, so the app never hears of a refused client.
    const auto uid = sys::socketPeerUid(fd);
    if (!uid || !sys::peerUidAllowed(*uid)) {
      cliLog("refused a client of uid " + (uid ? std::to_string(*uid) : std::string("unknown")));
      ::close(fd);
      continue;
    }
    std::lock_guard lock(shared.mutex);
    if (shared.connections.size() >= kMaxConnections) {
      if (!refusalLogged)
        cliLog("refusing clients: " + std::to_string(kMaxConnections) + " are open");
      refusalLogged = true;
      ::send(fd, kBusyLine, std::strlen(kBusyLine), MSG_NOSIGNAL | MSG_DONTWAIT);
      // What it already sent is read and dropped, so that it sees the line
      // and the end of the stream rather than a reset.
      char scratch[4096];
      // At most 16 reads of 4096 bytes, 64 KiB, so a client that keeps sending cannot hold up the
      // I/O thread.
      for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
      }
      ::close(fd);
      continue;
    }
    // Ids count upwards and are not handed out again, so a late reply to a closed connection
    // cannot reach a newer client.
    const int64_t id = shared.nextId++;
    shared.connections[id].fd = fd;
    post(shared, {Event::open, id, {}});
  }
}

void CliPipeServer::readFrom(Shared& shared, int64_t id, Connection& connection, bool hungUp) {
  // Lines are the app's to frame, however long: it drops an over-long one
  // and reads on. Reading only waits while the app is behind.
  std::string chunk(kReadChunk, '\0');
  // One read per client and round, so a busy client does not starve the others.
  const ssize_t n = ::recv(connection.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // A plain end of input, as after shutdown(SHUT_WR), leaves the connection open for answers
    // until Finish. After an error or a hang-up nobody is left to answer, and close is posted
    // instead.
    connection.readEnded = true;
    // An end of input from a peer that still reads: its answers go out first.
    connection.answering = n == 0 && !hungUp;
    post(shared, {connection.answering ? Event::finished : Event::close, id, {}});
    return;
  }
  chunk.resize(size_t(n));
  // Counted before the app sees the bytes. The budget is tested before the read, so it can be
  // passed by less than one chunk.
  connection.unreadBytes += size_t(n);
  post(shared, {Event::data, id, std::move(chunk)});
}

// Sends until the queue is empty or the socket takes no more. With 60 bytes of a 100-byte line
// gone, sentOfFront makes the next POLLOUT resume at byte 60.
void CliPipeServer::writeTo(Connection& connection) {
  while (!connection.outgoing.empty()) {
    const std::string& line = connection.outgoing.front();
    const ssize_t n = ::send(connection.fd, line.data() + connection.sentOfFront,
                             line.size() - connection.sentOfFront, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising SIGPIPE, which by
      // default ends the process.
      connection.dropped = true;
      return;
    }
    connection.sentOfFront += size_t(n);
    if (connection.sentOfFront < line.size()) continue;
    // Given back only when the whole line is out, so a partly sent line still counts in full.
    connection.queuedBytes -= line.size();
    connection.sentOfFront = 0;
    connection.outgoing.pop_front();
  }
}

// The caller holds the mutex. Each event posts its own call, but one dispatch may drain several;
// the later calls then find the queue empty.
void CliPipeServer::post(Shared& shared, Event event) {
  if (!shared.dispatcher) return;
  shared.events.push_back(std::move(event));
  // Queued, so dispatch runs on the dispatcher's thread. Qt discards the call if that object is
  // destroyed first, which keeps the captured raw pointer valid whenever it is used.
  QMetaObject::invokeMethod(
      shared.dispatcher.data(),
      [dispatcher = shared.dispatcher.data()] { static_cast<Dispatcher*>(dispatcher)->dispatch(); },
      Qt::QueuedConnection);
}

// Works on Shared alone, so an answer from the app may arrive after the connection, or even the
// server, is gone.
void CliPipeServer::released(const std::shared_ptr<Shared>& shared, int64_t id, size_t bytes) {
  std::lock_guard lock(shared->mutex);
  const auto it = shared->connections.find(id);
  if (it == shared->connections.end()) return;
  const size_t before = it->second.unreadBytes;
  // The min keeps the unsigned count from wrapping below zero.
  it->second.unreadBytes -= std::min(bytes, before);
  // A stalled reader is woken once half the budget is back, not per chunk.
  if (before >= kMaxUnreadBytes / 2 && it->second.unreadBytes < kMaxUnreadBytes / 2 &&
      shared->wakeFd >= 0) {
    shared->wake();
  }
}

// Holds the lock only while taking one event. The handling below runs without it because released
// and Finish lock the same mutex.
void CliPipeServer::dispatch() {
  for (;;) {
    Event event;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->events.empty()) return;
      event = std::move(shared_->events.front());
      shared_->events.pop_front();
    }
    switch (event.kind) {
      case Event::open:
        if (!appChannel_) break;
        // Holds the ids the app was told are open and has not been told are closed; data for other
        // ids is not forwarded.
        openInApp_.insert(event.id);
        notifyApp("onOpen", event.id, nullptr);
        break;
      case Event::data:
        if (appChannel_ && openInApp_.count(event.id)) {
          notifyApp("onData", event.id, &event.bytes);
        } else {
          // Nobody will take these bytes, so their budget is returned at once or the client would
          // stall.
          released(shared_, event.id, event.bytes.size());
        }
        break;
      case Event::close:
        // erase reports whether the id was there, so the app gets at most one onClose for it.
        if (appChannel_ && openInApp_.erase(event.id)) notifyApp("onClose", event.id, nullptr);
        break;
      case Event::finished:
        // The id is forgotten here, yet the app can still reply: Send and Finish go by Shared's
        // connections, not by this set.
        if (appChannel_ && openInApp_.erase(event.id)) {
          notifyApp("onClose", event.id, nullptr, true);
        } else {
          Finish(event.id);  // no app to answer it
        }
        break;
    }
  }
}

// Callers make sure appChannel_ exists. bytes is null for events without data, and those get no
// answer callback.
void CliPipeServer::notifyApp(const char* method, int64_t id, const std::string* bytes,
                              bool finished) {
  EncodableMap args{{EncodableValue("connection"), EncodableValue(id)}};
  if (finished) args[EncodableValue("finished")] = EncodableValue(true);
  channels::MethodResponseCallback answered;
  if (bytes) {
    args[EncodableValue("bytes")] =
        EncodableValue(channels::ByteList(bytes->begin(), bytes->end()));
    // The bytes count against the client's budget until the app has taken
    // them: calls still queued for the app hold them too.
    answered = [shared = shared_, id, size = bytes->size()](const channels::MethodResponse&) {
      released(shared, id, size);
    };
  }
  appChannel_->invokeMethod(method, EncodableValue(std::move(args)), std::move(answered));
}

// Only queues the line; the I/O thread writes it. Lines for an unknown, dropped or fully ended
// connection are discarded.
void CliPipeServer::Send(int64_t id, std::string line) {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->connections.find(id);
  if (it == shared_->connections.end()) return;
  Connection& connection = it->second;
  if ((connection.readEnded && !connection.answering) || connection.dropped) return;
  // Tested with the new line included, so a single line larger than the whole budget also ends the
  // connection.
  if (connection.queuedBytes + line.size() > kMaxQueuedBytes) {
    // It stopped reading: end it rather than hold its lines without bound.
    cliLog("dropped connection " + std::to_string(id) + ": it does not read its replies");
    // Only marked here, since the I/O thread may be polling the descriptor; that thread closes it
    // and posts the close event if input had not ended.
    connection.dropped = true;
    connection.outgoing.clear();
    connection.queuedBytes = 0;
  } else {
    connection.queuedBytes += line.size();
    connection.outgoing.push_back(std::move(line));
  }
  // The current poll may have been set up without POLLOUT, so it must be rebuilt to notice the new
  // line or the drop.
  shared_->wake();
}

// Affects only a client whose input has ended and who awaits answers. Lines already queued still
// go out before the I/O thread closes it.
void CliPipeServer::Finish(int64_t id) {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->connections.find(id);
  if (it == shared_->connections.end() || !it->second.answering) return;
  it->second.answering = false;
  shared_->wake();
}

void CliPipeServer::Stop() {
  // After a failed poll the thread has ended but is still joinable, so the cleanup below runs in
  // that case too.
  if (!running_ && !ioThread_.joinable()) return;
  running_ = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake();
  }
  // Joined with the mutex free, because the loop needs it to see stopping and to close the
  // clients.
  if (ioThread_.joinable()) ioThread_.join();
  int wakeFd;
  {
    std::lock_guard lock(shared_->mutex);
    // Events not yet dispatched are dropped; calls already posted for them find an empty queue.
    shared_->events.clear();
    // Set to -1 under the lock, so that released, which late answers may still call, does not
    // write to a closed descriptor.
    wakeFd = std::exchange(shared_->wakeFd, -1);
  }
  ::close(wakeFd);
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlinkat(openFolder_.fd(), kSocketName, 0);
  // Replaced only after unlinkat: were the lock free earlier, another process could put its socket
  // there and have it removed here.
  lock_ = sys::FileLock();
  openFolder_ = sys::UserFolder();
  // The app forgets the connections it still holds open.
  const std::set<int64_t> open = std::move(openInApp_);
  openInApp_.clear();
  if (appChannel_) {
    for (int64_t id : open) notifyApp("onClose", id, nullptr);
  }
  cliLog("control pipe closed");
}

// Stop comes first because it still needs appChannel_ to send onClose for the open connections.
void CliPipeServer::Shutdown() {
  Stop();
  {
    std::lock_guard lock(shared_->mutex);
    // Cleared before the dispatcher is destroyed, so post finds no receiver and queues nothing
    // more.
    shared_->dispatcher = nullptr;
  }
  dispatcher_.reset();
  if (channel_) channel_->setMethodCallHandler({});
  channel_.reset();
  appChannel_.reset();
}

}  // namespace tolvan::program
