#include "core/appowner/flow_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/netcfg/socket_table.h"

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

// The inode of the socket with these addresses, from the kernel's table.
std::optional<std::uint64_t> socketInode(int protocol, std::string_view src, int sport,
                                         std::string_view dst, int dport) {
  const auto entry = tolvan::netcfg::findSocket(protocol, src, sport, dst, dport);
  if (!entry || entry->inode == 0) return std::nullopt;
  return entry->inode;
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
