/*
 * Sends one datagram per state to the socket named by NOTIFY_SOCKET, whose value is kept from its
 * first read, so that notifying still works after the variable has left the environment.
 */
#include "service/daemon/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tolvan::service {

namespace {

// Read once: ForgetServiceManager() clears the variable for the children.
std::string& notifySocket() {
  static std::string named = [] {
    const char* text = std::getenv("NOTIFY_SOCKET");
    return std::string(text ? text : "");
  }();
  return named;
}

}  // namespace

bool NotifyServiceManager(const std::string& state, std::string& error) {
  const std::string& named = notifySocket();
  if (named.empty()) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path must leave room for its terminator: with the 108 bytes Linux gives sun_path, 107
  // characters are the longest accepted.
  if ((named.front() != '/' && named.front() != '@') || named.size() >= sizeof address.sun_path) {
    error = "NOTIFY_SOCKET names no socket: " + named;
    return false;
  }
  std::memcpy(address.sun_path, named.data(), named.size());
  // "@name": the abstract namespace, whose address starts with a zero byte
  // and has no terminator.
  if (named.front() == '@') address.sun_path[0] = '\0';
  // The length counts a path's terminator but not an abstract name's: "/ab" adds 4 bytes, "@ab"
  // adds 3.
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + named.size() +
                                     (named.front() == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("no socket for the service manager: ") + std::strerror(errno);
    return false;
  }
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Saved before close(), which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (sent != ssize_t(state.size())) {
    error = "the service manager was not told " + state + ": " + std::strerror(code);
    return false;
  }
  return true;
}

void ForgetServiceManager() {
  // The read must come first: after unsetenv() a first read would find nothing, and later
  // notifications would return true unsent.
  notifySocket();
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace tolvan::service
