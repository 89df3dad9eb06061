#pragma once

// A TCP port on 127.0.0.1 bound for the life of the process, in the network
// it first asked in, and never listened on: a connection to it is refused,
// and no other socket takes it (none binds over a bound port unless both ask
// to share it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvan::testbed {

inline int heldRefusingPort() {
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::fprintf(stderr, "no loopback port to hold refusing: %s\n", std::strerror(errno));
      std::abort();
    }
    return int(ntohs(address.sin_port));
  }();
  return port;
}

}  // namespace tolvan::testbed
