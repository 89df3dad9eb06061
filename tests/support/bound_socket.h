#pragma once

// A fixture's socket, bound and (for a stream) listening, or an exception
// with the kernel's reason: a fixture that goes on with a socket it does not
// have fails later as "connection refused" from somewhere else. Port 0 takes
// the port the kernel gives.
//
//   std::uint16_t port = 0;
//   const int fd = test::boundSocket(SOCK_STREAM, test::loopbackAt(0), &port);

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tolvan::test {

inline sockaddr_in loopbackAt(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A backlog of kNoListen leaves a stream socket bound only.
inline constexpr int kNoListen = -1;

inline int boundSocket(int type, const sockaddr_in& at, std::uint16_t* port = nullptr,
                       int backlog = 64, bool reuseAddress = false) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const auto fail = [fd](const char* step) {
    const std::string reason = std::string(step) + ": " + std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(reason);
  };
  const int one = 1;
  if (reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    fail("SO_REUSEADDR");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) fail("bind");
  if ((type & 0xf) == SOCK_STREAM && backlog != kNoListen && ::listen(fd, backlog) != 0)
    fail("listen");
  if (port) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) fail("getsockname");
    *port = ntohs(bound.sin_port);
  }
  return fd;
}

}  // namespace tolvan::test
