/*
 * Turns kernel TCP and connected UDP sockets into blocking connections with movable deadlines. A
 * dial parses the numeric address, creates a non-blocking socket, passes it to the caller's
 * preparation hook and then connects it within a time limit. After that, reads and writes try the
 * system call first and wait in poll only when the kernel would block. Deadlines and the closed
 * flag are atomics and Close also fires an eventfd, so one thread can end another's wait without a
 * lock.
 */
#include "core/tunnel/socket_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "core/protocol/error.h"

namespace orvix::tunnel {

namespace {

using namespace std::chrono_literals;

// Allocated once and never freed, so the reference stays valid even for a thread still dialling
// while statics are destroyed at exit.
const Error& errBadAddress() {
  static const Error& error = *new Error(Error::New("ORVIX invalid flow address"));
  return error;
}

// Waits until `fd` is ready for `events`, the wake-up descriptor fires or
// `deadline` (re-read, as other threads move it) passes.
enum class Ready { Yes, Closed, TimedOut };
Ready waitReady(int fd, short events, int wake, const std::atomic<ConnClock::rep>& deadline) {
  for (;;) {
    const auto at = ConnClock::time_point(ConnClock::duration(deadline.load()));
    const auto left = at - ConnClock::now();
    if (left <= ConnClock::duration::zero()) {
      return Ready::TimedOut;
    }
    // A sleep is capped at 200 ms because moving the deadline does not fire the wake-up
    // descriptor. If a thread sleeps with 10 s left and the deadline moves to now, it times out at
    // most about 200 ms later. The cap also keeps the count within an int when the deadline is
    // kNever.
    const auto slice = std::min<ConnClock::duration>(left, 200ms);
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // Rounded up, so 0.3 ms left becomes a 1 ms sleep; 0 would make the loop spin until the
    // deadline.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno != EINTR) {
      return Ready::Closed;
    }
    // Checked before the socket, so closing wins when both are ready.
    if (fds[1].revents != 0) {
      return Ready::Closed;
    }
    // An error or hang-up also counts as ready; the recv or send that follows reports it.
    if (n > 0 && fds[0].revents != 0) {
      return Ready::Yes;
    }
  }
}

class socketConn : public Conn {
 public:
  socketConn(int fd, bool stream) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)), stream_(stream) {}
  // False when no wake-up descriptor could be made for Close.
  bool ok() const { return wake_ >= 0; }
  // The descriptors are released here and not in Close, so a thread still inside Read or Write
  // through its own reference cannot hit a reused descriptor number.
  ~socketConn() override {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_.load()) return protocol::ErrClosed;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Zero is a success too: the end of the stream on TCP, an empty datagram on UDP.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError(errno);
      if (Error e = wait(POLLIN, readDeadline_)) return e;
    }
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    // A stream takes every byte; a datagram leaves whole in one send.
    std::size_t done = 0;
    for (;;) {
      if (closed_.load()) return protocol::ErrClosed;
      const ssize_t n =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        // If send takes 6 of 10 bytes, the next round offers the 4 from offset 6.
        done += static_cast<std::size_t>(n);
        if (!stream_ || done == bytes.size()) return done;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError(errno);
      if (Error e = wait(POLLOUT, writeDeadline_)) return e;
    }
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    readDeadline_.store(at.time_since_epoch().count());
  }
  void SetWriteDeadline(ConnClock::time_point at) override {
    writeDeadline_.store(at.time_since_epoch().count());
  }
  bool CloseWrite() override { return stream_ && ::shutdown(fd_, SHUT_WR) == 0; }
  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    const std::uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable and wakes a waiting reader
    // and writer alike, as well as a wait that starts later.
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  Error wait(short events, const std::atomic<ConnClock::rep>& deadline) {
    switch (waitReady(fd_, events, wake_, deadline)) {
      case Ready::Yes:
        return Error();
      case Ready::Closed:
        return protocol::ErrClosed;
      case Ready::TimedOut:
        return protocol::ErrTimeout;
    }
    return Error();
  }

  const int fd_;
  const int wake_;
  const bool stream_;
  std::atomic<bool> closed_{false};
  static constexpr ConnClock::rep kNever = ConnClock::time_point::max().time_since_epoch().count();
  std::atomic<ConnClock::rep> readDeadline_{kNever}, writeDeadline_{kNever};
};

// "host:port" with a numeric host into a socket address.
bool parseAddress(std::string_view text, sockaddr_storage& out, socklen_t& length) {
  // The last colon splits, since an IPv6 host has its own: "[::1]:443" gives "[::1]" and "443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number: an empty port, "80x" and 65536 all fail.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

// Connects the non-blocking socket, giving up when `ctx` ends.
Error connectWithin(int fd, const sockaddr_storage& to, socklen_t length, const Context& ctx) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0) {
    return Error();
  }
  if (errno != EINPROGRESS) {
    return SysError(errno);
  }
  pollfd pfd{fd, POLLOUT, 0};
  for (;;) {
    if (ctx.Done()) {
      return ctx.Err();
    }
    // Waits in steps of 50 ms, because poll cannot see the context end.
    const int n = ::poll(&pfd, 1, 50);
    if (n > 0) {
      break;
    }
    if (n < 0 && errno != EINTR) {
      return SysError(errno);
    }
  }
  // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    return SysError(errno);
  }
  return soError != 0 ? SysError(soError) : Error();
}

class socketDialer : public Dialer {
 public:
  socketDialer(std::chrono::milliseconds timeout, FlowSocketPrepare prepare)
      : timeout_(timeout), prepare_(std::move(prepare)) {}

  Result<ConnPtr> DialContext(const Context& parent, std::string_view network,
                              std::string_view address) override {
    const bool stream = network == "tcp";
    if (!stream && network != "udp") {
      return Error::New("ORVIX unsupported flow network");
    }
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!parseAddress(address, to, length)) {
      return errBadAddress();
    }
    const int fd = ::socket(to.ss_family,
                            (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return SysError(errno);
    }
    // The connection owns the descriptor from here on, so every early return below closes it.
    auto conn = std::make_shared<socketConn>(fd, stream);
    if (!conn->ok()) {
      return SysError(errno);
    }
    // Must come before connect, which picks the route and the local address.
    if (prepare_) {
      if (Error error = prepare_(fd, reinterpret_cast<const sockaddr&>(to))) {
        return error;
      }
    }
    // The time limit covers the connect alone, not the preparation before it.
    auto [ctx, cancel] = WithTimeout(parent, timeout_);
    Error error = connectWithin(fd, to, length, ctx);
    cancel();
    if (error) {
      return error;
    }
    return ConnPtr(conn);
  }

 private:
  const std::chrono::milliseconds timeout_;
  const FlowSocketPrepare prepare_;
};

}  // namespace

std::shared_ptr<Dialer> newSocketDialer(std::chrono::milliseconds timeout,
                                        FlowSocketPrepare prepare) {
  return std::make_shared<socketDialer>(timeout, std::move(prepare));
}

}  // namespace orvix::tunnel
