#include "core/appowner/flow_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace orvix::appowner {
namespace {

bool versionFolder(std::string_view name) {
  if (!name.empty() && (name.front() == 'v' || name.front() == 'V')) name.remove_prefix(1);
  if (name.empty() || name.front() < '0' || name.front() > '9') return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// The inode of the socket with these addresses, from the kernel's table.
std::optional<std::uint64_t> socketInode(int protocol, std::string_view src, int sport,
                                         std::string_view dst, int dport) {
  inet_diag_req_v2 req{};
  const std::string s(src), d(dst);
  in6_addr s6{}, d6{};
  in_addr s4{}, d4{};
  if (inet_pton(AF_INET, s.c_str(), &s4) == 1 && inet_pton(AF_INET, d.c_str(), &d4) == 1) {
    req.sdiag_family = AF_INET;
    std::memcpy(req.id.idiag_src, &s4, 4);
    std::memcpy(req.id.idiag_dst, &d4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), &s6) == 1 && inet_pton(AF_INET6, d.c_str(), &d6) == 1) {
    req.sdiag_family = AF_INET6;
    std::memcpy(req.id.idiag_src, &s6, 16);
    std::memcpy(req.id.idiag_dst, &d6, 16);
  } else {
    return std::nullopt;
  }
  req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(static_cast<std::uint16_t>(sport));
  req.id.idiag_dport = htons(static_cast<std::uint16_t>(dport));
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
  std::optional<std::uint64_t> inode;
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
          if (m->idiag_inode != 0) inode = m->idiag_inode;
        }
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  ::close(fd);
  return inode;
}

// The first process whose descriptors hold the socket.
std::optional<int> socketProcess(std::uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> found;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    while (const dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fds + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
        found = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(dir);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

class systemOwner : public FlowOwner {
 public:
  std::string OwnerPackages(int protocol, std::string_view srcAddr, int srcPort,
                            std::string_view dstAddr, int dstPort) override {
    if ((protocol != 6 && protocol != 17) || srcPort <= 0 || srcPort > 65535 || dstPort < 0 ||
        dstPort > 65535) {
      return "";
    }
    const auto inode = socketInode(protocol, srcAddr, srcPort, dstAddr, dstPort);
    if (!inode) return "";
    const auto pid = socketProcess(*inode);
    if (!pid) return "";
    char path[4096];
    const std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), path, sizeof path - 1);
    if (n <= 0) return "";
    std::string program(path, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    const std::string versionless = Versionless(program);
    return versionless == program ? program : program + "," + versionless;
  }
};

}  // namespace

std::string Versionless(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The program's own name is never a folder.
    const bool last = slash == std::string_view::npos;
    out += (!last && versionFolder(part)) ? "*" : std::string(part);
    if (last) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

FlowOwner& systemFlowOwner() {
  static systemOwner owner;
  return owner;
}

}  // namespace orvix::appowner
