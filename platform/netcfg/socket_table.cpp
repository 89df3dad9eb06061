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

// This thread's socket for the kernel's socket tables, kept between
// lookups (one is made per new flow): it answers for the network namespace
// it was made in, and no thread here changes namespace.
struct diagFd {
  int fd = -1;
  ~diagFd() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local diagFd diag;

int diagSocket() {
  if (diag.fd >= 0) return diag.fd;
  diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag.fd >= 0) {
    timeval tv{2, 0};
    ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return diag.fd;
}

void dropDiagSocket() {
  if (diag.fd >= 0) ::close(diag.fd);
  diag.fd = -1;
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

  const int fd = diagSocket();
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } msg{};
  msg.h.nlmsg_len = sizeof msg;
  msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.h.nlmsg_flags = NLM_F_REQUEST;
  thread_local std::uint32_t sequence = 0;
  msg.h.nlmsg_seq = ++sequence;
  msg.r = req;
  std::optional<SocketEntry> found;
  if (::send(fd, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) {
    dropDiagSocket();
    return std::nullopt;
  }
  for (bool answered = false; !answered;) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      dropDiagSocket();  // no answer in time: a late one must not meet the next question
      break;
    }
    // The walk NLMSG_OK and NLMSG_NEXT make, in unsigned sizes.
    const std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      if (h->nlmsg_seq != msg.h.nlmsg_seq) {  // an earlier question's answer
        at += NLMSG_ALIGN(h->nlmsg_len);
        continue;
      }
      answered = true;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
        found = SocketEntry{m->idiag_inode, m->idiag_uid,
                            m->id.idiag_cookie[0] |
                                static_cast<std::uint64_t>(m->id.idiag_cookie[1]) << 32};
      }
      break;
    }
  }
  return found;
}

}  // namespace tolvan::netcfg
