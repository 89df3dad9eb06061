// tolvan_orvix_node: the test node.
//   tolvan_orvix_node                 serve one carrier on stdin/stdout (the
//                                     "tolvan-orvix" subsystem); with
//                                     ORVIX_NODE_HUB=<socket> relay it to a hub
//   tolvan_orvix_node --listen <path> a hub: every connection to the Unix
//                                     socket is a carrier, so resume redials
//                                     find their sessions

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "testbed/node/node_config.h"
#include "testbed/node/node_session.h"

using namespace tolvan::node;

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

void copyAll(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
}

int relay(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = unixAddress(path);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "tolvan_orvix_node: no hub at " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::thread up([s] {
    copyAll(0, s);
    ::shutdown(s, SHUT_WR);
  });
  copyAll(s, 1);
  ::close(1);
  // The client side ended: nothing more to forward.
  std::_Exit(0);
  up.join();
  return 0;
}

int listenHub(const Config& config, const std::string& path) {
  ::unlink(path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = unixAddress(path);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 256) != 0) {
    std::cerr << "tolvan_orvix_node: cannot listen on " << path << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  static Hub hub;
  for (;;) {
    int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread([&config, c] {
      serveCarrier(config, std::make_shared<FdStream>(c, c), hub);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  static const Config config = loadConfig();
  if (config.exitCode) return *config.exitCode;
  if (argc == 3 && std::string(argv[1]) == "--listen") return listenHub(config, argv[2]);
  if (const char* hub = std::getenv("ORVIX_NODE_HUB")) return relay(hub);
  Hub hub;
  serveCarrier(config, std::make_shared<FdStream>(0, 1), hub);
  return 0;
}
