/*
 * Lets one process per user hold a lock and receive the arguments of later launches over a local
 * socket. acquire decides the role and settles the folder that the socket path is built on, so it
 * comes before listen or handOver. The sender closes its writing half to end the message, and a
 * HandOverReader in the first instance confirms with one byte.
 */
#include "platform/sys/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/sys/hand_over_frame.h"

namespace tolvan::sys {

namespace {

constexpr char kConfirm = '1';

// One accepted hand-over: reads until the sender ends its half, then confirms.
class HandOverReader : public QObject {
 public:
  HandOverReader(int fd, std::function<void(std::vector<std::string>)> onDone, QObject* parent)
      : QObject(parent), fd_(fd), onDone_(std::move(onDone)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readSome(); });
  }
  ~HandOverReader() override { ::close(fd_); }

 private:
  void readSome() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        bytes_.append(buffer, static_cast<size_t>(n));
        // Checked after appending, so the buffer may pass the 1048576 byte limit by at most one
        // read of 4096. The sender then gets no confirmation.
        if (bytes_.size() > SingleInstance::kMaxHandOverBytes) return finish(false);
        continue;
      }
      // The notifier fires again while data is waiting, so returning here loses nothing.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      return finish(n == 0);
    }
  }

  void finish(bool complete) {
    // A socket at its end stays readable and would keep firing until the deferred delete runs.
    notifier_->setEnabled(false);
    if (complete) {
      // Confirmed before the callback, so its running time does not count against the sender's
      // wait.
      sendAll(fd_, &kConfirm, 1);
      onDone_(decodeHandOver(bytes_));
    }
    // This runs inside the notifier's signal, so the reader and its child notifier must outlive
    // the current call.
    deleteLater();
  }

  int fd_;
  QSocketNotifier* notifier_;
  std::string bytes_;
  std::function<void(std::vector<std::string>)> onDone_;
};

}  // namespace

SingleInstance::SingleInstance(std::string folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  // Only an instance that listened has a descriptor here, so a second instance never removes the
  // first one's socket.
  if (listenFd_ >= 0) {
    ::unlink(socketPath().c_str());
    ::close(listenFd_);
  }
}

SingleInstance::Role SingleInstance::acquire(std::string& error) {
  if (folder_.empty()) folder_ = userRuntimeFolder("tolvan-vpn", error);
  if (folder_.empty()) return Role::failed;
  switch (FileLock::tryLock(folder_ + "/instance.lock", lock_, error)) {
    case FileLock::Outcome::locked:
      return Role::first;
    case FileLock::Outcome::busy:
      return Role::second;
    case FileLock::Outcome::failed:
      break;
  }
  return Role::failed;
}

bool SingleInstance::listen(std::function<void(std::vector<std::string>)> onHandOver,
                            std::string& error) {
  if (!lock_.held()) {
    error = "this is not the first instance";
    return false;
  }
  listenFd_ = listenUserSocket(socketPath(), error);
  if (listenFd_ < 0) return false;
  onHandOver_ = std::move(onHandOver);
  notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptClient(); });
  return true;
}

void SingleInstance::acceptClient() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const auto uid = socketPeerUid(fd);
  // A peer whose user cannot be determined is turned away like one that is not allowed.
  if (!uid || !peerUidAllowed(*uid)) {
    ::close(fd);
    return;
  }
  // The reader deletes itself when done; as a child of this object it also goes if the instance
  // ends first.
  new HandOverReader(fd, onHandOver_, this);
}

bool SingleInstance::handOver(const std::vector<std::string>& args) const {
  const std::string message = encodeHandOver(args);
  // The first try does not pause, so 50 failed connections sleep 49 × 100 ms = 4.9 s.
  for (int attempt = 0; attempt < kHandOverTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kHandOverPauseMs));
    const int fd = connectUserSocket(socketPath());
    if (fd < 0) continue;
    char confirm = 0;
    // A first instance that hangs must not keep this launch waiting for ever.
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Closing the writing half is what makes the reader's recv return 0 and count the message as
    // complete; the reading half stays open for the answer.
    const bool sent = sendAll(fd, message.data(), message.size()) && ::shutdown(fd, SHUT_WR) == 0;
    ssize_t n;
    do {
      n = ::recv(fd, &confirm, 1, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (sent && n == 1 && confirm == kConfirm) return true;
  }
  return false;
}

}  // namespace tolvan::sys
