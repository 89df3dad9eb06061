#include "platform/netcfg/socket_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tolvan::netcfg {

namespace {

// An address of either family, IPv4-mapped IPv6 taken as IPv4.
struct diagAddress {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<diagAddress> parseDiagAddress(std::string_view text) {
  const std::string s(text);
  diagAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    a.family = AF_INET;
    std::memcpy(a.bytes, v6.s6_addr + 12, 4);
  } else {
    a.family = AF_INET6;
    std::memcpy(a.bytes, v6.s6_addr, 16);
  }
  return a;
}

}  // namespace

std::optional<SocketEntry> findSocket(int protocol, std::string_view localAddr, int localPort,
                                      std::string_view remoteAddr, int remotePort) {
  if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || localPort < 0 || localPort > 65535 ||
      remotePort < 0 || remotePort > 65535) {
    return std::nullopt;
  }
  inet_diag_req_v2 req{};
  const auto local = parseDiagAddress(localAddr);
  if (!local) return std::nullopt;
  // A remote side that does not parse is the unspecified address, which a
  // TCP socket never has and an unconnected UDP socket matches.
  auto remote = parseDiagAddress(remoteAddr);
  if (!remote || remote->family != local->family) remote = diagAddress{local->family, {}};
  const std::size_t size = local->family == AF_INET ? 4 : 16;
  req.sdiag_family = static_cast<std::uint8_t>(local->family);
  // TCP's lookup reads the socket's local side from the source fields; UDP's
  // takes them as a datagram's sender, so the local side goes in the
  // destination fields there.
  const bool udp = protocol == IPPROTO_UDP;
  std::memcpy(udp ? req.id.idiag_dst : req.id.idiag_src, local->bytes, size);
  std::memcpy(udp ? req.id.idiag_src : req.id.idiag_dst, remote->bytes, size);
  req.id.idiag_sport = htons(static_cast<std::uint16_t>(udp ? remotePort : localPort));
  req.id.idiag_dport = htons(static_cast<std::uint16_t>(udp ? localPort : remotePort));
  req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  req.idiag_states = ~0u;
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } msg{};
  msg.h.nlmsg_len = sizeof msg;
  msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.h.nlmsg_flags = NLM_F_REQUEST;
  msg.r = req;
  std::optional<SocketEntry> found;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The walk NLMSG_OK and NLMSG_NEXT make, in unsigned sizes.
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
          found = SocketEntry{m->idiag_inode, m->idiag_uid};
        }
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  ::close(fd);
  return found;
}

}  // namespace tolvan::netcfg
