#include "core/appowner/flow_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvix::appowner {
namespace {

bool digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A version of 2 to 4 dot-separated numbers, optionally after "app-".
bool versionFolder(std::string_view name) {
  if (name.starts_with("app-")) name.remove_prefix(4);
  int dots = 0;
  std::size_t start = 0;
  for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', start)) {
    if (!digits(name.substr(start, dot - start))) return false;
    ++dots;
    start = dot + 1;
  }
  return digits(name.substr(start)) && dots >= 1 && dots <= 3;
}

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

// The inode of the socket with these addresses, from the kernel's table.
std::optional<std::uint64_t> socketInode(int protocol, std::string_view src, int sport,
                                         std::string_view dst, int dport) {
  inet_diag_req_v2 req{};
  const auto local = parseDiagAddress(src);
  if (!local) return std::nullopt;
  // A remote side that does not parse is the unspecified address, which a
  // TCP socket never has and an unconnected UDP socket matches.
  auto remote = parseDiagAddress(dst);
  if (!remote || remote->family != local->family) remote = diagAddress{local->family, {}};
  const std::size_t size = local->family == AF_INET ? 4 : 16;
  req.sdiag_family = static_cast<std::uint8_t>(local->family);
  // TCP's lookup reads the socket's local side from the source fields; UDP's
  // takes them as a datagram's sender, so the local side goes in the
  // destination fields there.
  const bool udp = protocol == IPPROTO_UDP;
  std::memcpy(udp ? req.id.idiag_dst : req.id.idiag_src, local->bytes, size);
  std::memcpy(udp ? req.id.idiag_src : req.id.idiag_dst, remote->bytes, size);
  req.id.idiag_sport = htons(static_cast<std::uint16_t>(udp ? dport : sport));
  req.id.idiag_dport = htons(static_cast<std::uint16_t>(udp ? sport : dport));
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

// Every socket inode held by a process, with its PID: the first process
// whose descriptors hold it.
std::optional<OwnerSource::SocketOwners> walkOwners() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  OwnerSource::SocketOwners owners;
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    while (const dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fds + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= static_cast<ssize_t>(kSocket.size())) continue;
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (!text.starts_with(kSocket)) continue;
      const std::uint64_t inode = std::strtoull(target + kSocket.size(), nullptr, 10);
      owners.emplace(inode, pid);
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return owners;
}

class systemSource : public OwnerSource {
 public:
  std::optional<std::uint64_t> SocketInode(int protocol, std::string_view src, int srcPort,
                                           std::string_view dst, int dstPort) override {
    return socketInode(protocol, src, srcPort, dst, dstPort);
  }
  std::optional<SocketOwners> Owners() override { return walkOwners(); }
  std::string ImagePath(int pid) override {
    char path[4096];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), path, sizeof path - 1);
    if (n <= 0) return "";
    std::string program(path, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    return program;
  }
  // Field 22 of /proc/<pid>/stat, counted after the command's closing
  // parenthesis (the command may hold spaces and parentheses).
  std::optional<std::uint64_t> Started(int pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
      if (!(fields >> field)) return std::nullopt;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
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
    if (!last && versionFolder(part)) {
      out += part.starts_with("app-") ? "app-*" : "*";
    } else {
      out += part;
    }
    if (last) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

Owner::Owner(OwnerSource& source, Clock now)
    : src_(source),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string Owner::OwnerPackages(int protocol, std::string_view srcAddr, int srcPort,
                                 std::string_view dstAddr, int dstPort) {
  if ((protocol != 6 && protocol != 17) || srcPort <= 0 || srcPort > 65535 || dstPort < 0 ||
      dstPort > 65535) {
    return "";
  }
  const auto inode = src_.SocketInode(protocol, srcAddr, srcPort, dstAddr, dstPort);
  if (!inode) return "";
  const auto pid = lookup(*inode);
  if (!pid) return "";
  const std::string program = path(*pid);
  if (program.empty()) return "";
  const std::string versionless = Versionless(program);
  return versionless == program ? program : program + "," + versionless;
}

std::optional<int> Owner::lookup(std::uint64_t inode) {
  const auto began = now_();
  std::unique_lock lock(mu_);
  while (true) {
    if (snapAt_ && *snapAt_ >= began) {
      auto it = snap_.find(inode);
      return it == snap_.end() ? std::nullopt : std::optional<int>(it->second);
    }
    if (!reading_) break;
    readDone_.wait(lock);
  }
  reading_ = true;
  const auto readAt = now_();
  lock.unlock();
  std::optional<OwnerSource::SocketOwners> read;
  try {
    read = src_.Owners();
  } catch (...) {
    read.reset();
  }
  lock.lock();
  reading_ = false;
  std::optional<int> found;
  if (read) {
    if (auto it = read->find(inode); it != read->end()) found = it->second;
    snap_ = std::move(*read);
    snapAt_ = readAt;
  }
  lock.unlock();
  readDone_.notify_all();
  return found;
}

std::string Owner::path(int pid) {
  if (pid <= 0) return "";
  const auto started = src_.Started(pid);
  if (!started) return "";
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    if (auto it = paths_.find(pid);
        it != paths_.end() && it->second.started == *started && now - it->second.at < kPathFor) {
      return it->second.path;
    }
  }
  std::string program = src_.ImagePath(pid);
  const auto again = src_.Started(pid);
  if (!again || *again != *started) {
    return "";  // another process took the PID meanwhile
  }
  std::lock_guard lock(mu_);
  if (paths_.size() > kPathSweepAt) {
    std::erase_if(paths_, [&](const auto& e) { return now - e.second.at >= kPathFor; });
  }
  paths_[pid] = {program, *started, now};
  return program;
}

OwnerSource& systemOwnerSource() {
  static systemSource& source = *new systemSource;
  return source;
}

FlowOwner& systemFlowOwner() {
  static Owner owner(systemOwnerSource());
  return owner;
}

}  // namespace orvix::appowner
