#pragma once

// One socket in the kernel's socket tables (sock_diag), found by its four
// addresses as that socket itself sees them: its own (local) end first.
// Tells who made the socket, for flow owners and loopback peers.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvan::netcfg {

struct SocketEntry {
  // 0 when no process holds the socket any more (closed, in TIME_WAIT).
  std::uint64_t inode = 0;
  // The user that made the socket; meaningless when `inode` is 0, where the
  // kernel reports 0.
  std::uint32_t uid = 0;
  // The kernel's id of the socket (SO_COOKIE), unique until reboot.
  std::uint64_t cookie = 0;
};

// `protocol` is 6 (TCP) or 17 (UDP); addresses are IPv4 or IPv6 literals,
// IPv4-mapped IPv6 taken as IPv4. A remote address that does not parse, or
// is of the other family, is the unspecified one (an unconnected UDP
// socket). Nothing when no such socket exists or the table cannot be read.
std::optional<SocketEntry> findSocket(int protocol, std::string_view localAddr, int localPort,
                                      std::string_view remoteAddr, int remotePort);

}  // namespace tolvan::netcfg
