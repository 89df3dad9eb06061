// tolvan_orvix_node: the test node.
//   tolvan_orvix_node                 serve one carrier on stdin/stdout (the
//                                     "tolvan-orvix" subsystem); with
//                                     ORVIX_NODE_HUB=<socket> relay it to a hub
//   tolvan_orvix_node --orvix2        the same for a v2 carrier (the exec
//                                     command "tolvan-orvix2")
//   tolvan_orvix_node --listen <path> a hub: every connection to the Unix
//                                     socket is a carrier, so resume redials
//                                     find their sessions; v2 carriers come
//                                     to <path>.orvix2 and join theirs, each
//                                     handing the hub sshd's pipes themselves
// A v1 carrier's own process (no hub) stalls on SIGUSR1: it stops reading
// and writing its carrier and keeps it open. SIGUSR2 stops its reading
// alone, and the next one resumes it: what the client sent meanwhile is
// read then, and answers from targets go out throughout.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "testbed/node/node_config.h"
#include "testbed/node/node_session.h"
#include "testbed/node/orvix2_node.h"

using namespace tolvan::node;

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

void copyAll(int from, int to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
}

// A connection to the hub's socket at `path`, or -1 (said on stderr).
int connectHub(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = unixAddress(path);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "tolvan_orvix_node: no hub at " << path << ": " << std::strerror(errno) << "\n";
    ::close(s);
    return -1;
  }
  return s;
}

int relay(const std::string& path) {
  const int s = connectHub(path);
  if (s < 0) return 1;
  // sshd's pipes hold 64 KiB: it would write, and we read, in small steps
  // with a wake-up each (as the carrier's own FdStream says). Best effort.
  ::fcntl(0, F_SETPIPE_SZ, 1024 * 1024);
  ::fcntl(1, F_SETPIPE_SZ, 1024 * 1024);
  std::thread([s] {
    copyAll(0, s);
    ::shutdown(s, SHUT_WR);
  }).detach();
  copyAll(s, 1);
  // The hub ended the carrier: nothing more to forward either way.
  ::close(1);
  std::_Exit(0);
}

// A v2 carrier's relay copies nothing: it hands sshd's pipes to the hub,
// which reads and writes them itself, and stays until the hub is done with
// them (sshd ends the session once its child is gone and the pipes closed).
int handOver(const std::string& path) {
  const int s = connectHub(path);
  if (s < 0) return 1;
  int fds[2] = {0, 1};
  char mark = 'p';
  iovec iov{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (::sendmsg(s, &m, MSG_NOSIGNAL) != 1) {
    std::cerr << "tolvan_orvix_node: cannot hand the carrier to " << path << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  // Only the hub's copies may keep the pipes open: sshd sees their end
  // when the hub closes them, not when we exit.
  ::dup2(::open("/dev/null", O_RDONLY), 0);
  ::dup2(::open("/dev/null", O_WRONLY), 1);
  char byte;
  while (::read(s, &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

// The pipes a relay handed over on `s`, which the carrier then owns; none
// (and `s` closed) when it sent none.
std::shared_ptr<FdStream> takeCarrier(int s) {
  char mark = 0;
  iovec iov{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(s, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  std::vector<int> fds;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (fds.size() == 2 && !(m.msg_flags & MSG_CTRUNC)) {
    auto carrier = std::make_shared<FdStream>(fds[0], fds[1]);
    carrier->tie(s);
    return carrier;
  }
  for (int fd : fds) ::close(fd);
  ::close(s);
  return nullptr;
}

// The socket is bound under a passing name and renamed into place once it
// listens: callers take the path's appearance as the hub being ready, and a
// connect between bind and listen is refused.
int listenOn(const std::string& path) {
  const std::string passing = path + ".new";
  ::unlink(passing.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = unixAddress(passing);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 256) != 0 ||
      ::rename(passing.c_str(), path.c_str()) != 0) {
    std::cerr << "tolvan_orvix_node: cannot listen on " << path << ": " << std::strerror(errno)
              << "\n";
    ::unlink(passing.c_str());
    ::close(s);
    return -1;
  }
  return s;
}

// Serves every connection to `s` on a thread of its own; `take` makes the
// carrier of an accepted socket there (none: nothing to serve).
template <class Take, class Serve>
int acceptLoop(int s, Take take, Serve serve) {
  for (;;) {
    int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread([take, serve, c] {
      if (auto carrier = take(c)) serve(std::move(carrier));
    }).detach();
  }
}

std::string orvix2Socket(const std::string& hub) {
  return hub + ".orvix2";
}

int listenHub(const Config& config, const std::string& path) {
  // The v2 socket first: the v1 one appearing tells that the hub is ready.
  const int v2 = listenOn(orvix2Socket(path));
  const int v1 = v2 < 0 ? -1 : listenOn(path);
  if (v1 < 0) return 1;
  static Hub hub;
  static orvix2::Sessions sessions;
  std::thread([&config, v2] {
    acceptLoop(
        v2,
        [&config](int c) {
          auto carrier = takeCarrier(c);
          if (!carrier) logLine(config, "orvix2: a relay handed over no carrier");
          return carrier;
        },
        [&config](std::shared_ptr<FdStream> carrier) {
          orvix2::serveCarrier(config, carrier, sessions);
          // Served: its pipes are closed, and the relay may go.
          carrier->cut();
        });
  }).detach();
  return acceptLoop(
      v1, [](int c) { return std::make_shared<FdStream>(c, c); },
      [&config](std::shared_ptr<FdStream> c) { serveCarrier(config, std::move(c), hub); });
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Chunks are allocated and freed by the megabyte on several threads: by
  // default the freed top of each heap goes back to the kernel and the next
  // chunks fault it in again, a quarter of a busy hub's time.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  static const Config config = loadConfig();
  if (config.exitCode) return *config.exitCode;
  if (argc == 3 && std::string(argv[1]) == "--listen") return listenHub(config, argv[2]);
  const bool v2 = argc == 2 && std::string(argv[1]) == "--orvix2";
  if (const char* hub = std::getenv("ORVIX_NODE_HUB"))
    return v2 ? handOver(orvix2Socket(hub)) : relay(hub);
  if (v2) {
    orvix2::Sessions sessions;
    orvix2::serveCarrier(config, std::make_shared<FdStream>(0, 1), sessions);
    return 0;
  }
  // The stall switches: SIGUSR1 hangs this carrier where it stands, SIGUSR2
  // holds or resumes its reading. Blocked before any thread starts, so only
  // the watcher takes them.
  sigset_t switches;
  sigemptyset(&switches);
  sigaddset(&switches, SIGUSR1);
  sigaddset(&switches, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &switches, nullptr);
  auto carrier = std::make_shared<FdStream>(0, 1);
  std::thread([switches, carrier] {
    bool held = false;
    for (int got = 0; ::sigwait(&switches, &got) == 0;) {
      if (got == SIGUSR1) {
        logLine(config, "fault: stall on signal");
        carrier->stall();
        continue;
      }
      held = !held;
      carrier->holdReads(held);
      logLine(config, held ? "fault: reads held on signal" : "fault: reads resumed on signal");
    }
  }).detach();
  Hub hub;
  serveCarrier(config, carrier, hub);
  return 0;
}
