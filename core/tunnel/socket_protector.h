#pragma once

// What the host hands a tunnel so that its carriers reach the real network:
// a protector that binds each carrier socket before it connects, and,
// optionally, the facts of the local network the computer sits on.

#include <sys/socket.h>

#include <string>

namespace orvix::tunnel {

class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // Binds a carrier socket (a file descriptor) that is about to connect to
  // `destination` to the physical interface that leads there. False refuses
  // the socket.
  virtual bool Protect(int socket, const sockaddr& destination) = 0;
};

class LocalNetwork {
 public:
  virtual ~LocalNetwork() = default;
  // The local network's IPv4 DNS servers, joined by ",".
  virtual std::string LocalDNSServers() = 0;
  // Its DNS search suffixes, joined by ",".
  virtual std::string LocalDNSSuffixes() = 0;
  // Whether a local network (a physical interface) exists at all.
  virtual bool LocalNetworkUp() = 0;
};

}  // namespace orvix::tunnel
