/*
 * Finds the program behind a flow by way of the process that made or holds its socket. Owner asks
 * its source for the cheapest record first, then for the socket table entry, and last for a walk
 * over /proc. Each PID found this way goes through known, which compares process start times
 * before it trusts the PID and caches the path. systemSource answers those questions from the
 * kernel's records and /proc, with a small table of its own for start times. Owner holds none of
 * its locks while it calls the source, so a slow read does not block lookups that the caches can
 * answer.
 */
#include "core/appowner/flow_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/netcfg/socket_creators.h"
#include "platform/netcfg/socket_table.h"

namespace orvix::appowner {
namespace {

bool digits(std::string_view text) {
  // Empty text is no number, which rules out names such as "1..2" and "1.".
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
  // The last number has no dot after it, so it is tested here. "1.2" has one dot and passes; "7"
  // has none and "1.2.3.4.5" has four, so both fail.
  return digits(name.substr(start)) && dots >= 1 && dots <= 3;
}

// Start times count clock ticks since boot, rounded down.
std::uint64_t bootTicks(std::uint64_t bootNs) {
  // At 100 ticks a second a tick is 10,000,000 ns, so 12,345,678,901 ns become 1234 ticks.
  // Rounding down as start times do keeps a socket made in its process's first tick from seeming
  // older than the process.
  static const std::uint64_t nsPerTick = 1'000'000'000ull / ::sysconf(_SC_CLK_TCK);
  return bootNs / nsPerTick;
}

// The socket with these addresses, from the kernel's table, and its
// creator from the kernel's record of them.
std::optional<OwnerSource::SocketFacts> socketFacts(int protocol, std::string_view src, int sport,
                                                    std::string_view dst, int dport) {
  const auto entry = tolvan::netcfg::findSocket(protocol, src, sport, dst, dport);
  if (!entry || entry->inode == 0) return std::nullopt;
  OwnerSource::SocketFacts facts;
  facts.inode = entry->inode;
  auto& creators = tolvan::netcfg::socketCreators();
  // Without a cookie or a live record the creator stays 0, and OwnerPackages goes on to the walk
  // with the inode.
  if (entry->cookie != 0 && creators.live()) {
    if (const auto made = creators.find(entry->cookie)) {
      facts.creator = made->pid;
      facts.createdAt = bootTicks(made->bootNs);
    }
  }
  return facts;
}

// A socket's facts from its creator's record alone.
std::optional<OwnerSource::SocketFacts> creatorFacts(
    const std::optional<tolvan::netcfg::SocketCreators::Creator>& made) {
  if (!made) return std::nullopt;
  // The inode stays 0 here, so these facts cannot feed the walk; if the creator does not lead to a
  // program, OwnerPackages asks Socket for the inode.
  OwnerSource::SocketFacts facts;
  facts.creator = made->pid;
  facts.createdAt = bootTicks(made->bootNs);
  return facts;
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
    // A process that has exited since, or whose descriptors may not be read, is passed over, so
    // the result can lack some sockets.
    if (!dir) continue;
    while (const dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fds + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= static_cast<ssize_t>(kSocket.size())) continue;
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (!text.starts_with(kSocket)) continue;
      // readlink adds no terminating zero; the number ends at the closing bracket, so
      // "socket:[48213]" gives 48213.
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
  std::optional<SocketFacts> Connected(std::string_view src, int srcPort, std::string_view dst,
                                       int dstPort) override {
    return creatorFacts(tolvan::netcfg::socketCreators().connected(src, srcPort, dst, dstPort));
  }
  std::optional<SocketFacts> Datagram(std::string_view src, int srcPort, std::string_view dst,
                                      int dstPort) override {
    return creatorFacts(tolvan::netcfg::socketCreators().datagram(src, srcPort, dst, dstPort));
  }
  std::optional<SocketFacts> Socket(int protocol, std::string_view src, int srcPort,
                                    std::string_view dst, int dstPort) override {
    return socketFacts(protocol, src, srcPort, dst, dstPort);
  }
  void Watch() override { tolvan::netcfg::socketCreators().start(); }
  std::optional<SocketOwners> Owners() override { return walkOwners(); }
  std::string ImagePath(int pid) override {
    char path[4096];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), path, sizeof path - 1);
    // An unreadable link gives an empty path, which known treats as no program.
    if (n <= 0) return "";
    std::string program(path, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    return program;
  }
  // A process seen lately answers from what was read then while a pidfd
  // says it still runs, so still holds its PID: reading /proc/<pid>/stat
  // sums every thread's counters, slowly and at times for milliseconds,
  // and a new flow's lookup needs the start time of its owner.
  std::optional<std::uint64_t> Started(int pid) override {
    {
      // Shared: a lookup that is preempted here holds up no other lookup.
      std::shared_lock lock(mu_);
      if (auto it = held_.find(pid); it != held_.end()) {
        pollfd p{it->second.pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process exits, so 0 from a poll without waiting means
        // it still runs. The shared lock is held across the poll because descriptors in the table
        // are closed under the exclusive one.
        if (::poll(&p, 1, 0) == 0) return it->second.started;
      }
    }
    // Opened before the read: if the PID changes hands after it, the pidfd
    // tells so at the next use.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto started = readStarted(pid);
    // Without a pidfd nothing could tell later that the PID changed hands, so the answer is given
    // but not kept.
    if (pidfd < 0) return started;
    std::unique_lock lock(mu_);
    // Two lookups that missed together also meet here: the later one replaces the earlier entry
    // and closes its descriptor, so none leaks.
    if (auto it = held_.find(pid); it != held_.end()) {  // exited: its PID may name another now
      ::close(it->second.pidfd);
      held_.erase(it);
    }
    if (held_.size() >= kHeld) {
      // Frees room by dropping exited processes. When all the held ones still run, the newcomer is
      // answered without being kept.
      std::erase_if(held_, [](const auto& e) {
        pollfd p{e.second.pidfd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return false;
        ::close(e.second.pidfd);
        return true;
      });
    }
    if (!started || held_.size() >= kHeld) {
      ::close(pidfd);
      return started;
    }
    // The table owns the pidfd from here on; whoever erases the entry must close it.
    held_.emplace(pid, heldStart{pidfd, *started});
    return started;
  }

 private:
  struct heldStart {
    int pidfd;
    std::uint64_t started;
  };
  // Also bounds the descriptors this table keeps open.
  static constexpr std::size_t kHeld = 64;

  // Field 22 of /proc/<pid>/stat, counted after the command's closing
  // parenthesis (the command may hold spaces and parentheses).
  static std::optional<std::uint64_t> readStarted(int pid) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/%d/stat", pid);
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char stat[4096];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string_view text(stat, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t at = close + 1;
    std::string_view field;
    // The first field after the parenthesis is number 3, so the loop leaves field 22 in `field`.
    // Text that ends sooner gives no start time.
    for (int i = 3; i <= 22; ++i) {
      while (at < text.size() && text[at] == ' ') ++at;
      const auto end = std::min(text.find(' ', at), text.size());
      if (at >= end) return std::nullopt;
      field = text.substr(at, end - at);
      at = end;
    }
    if (!digits(field)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
  }

  // Guards held_ and the life of the descriptors in it.
  std::shared_mutex mu_;
  std::unordered_map<int, heldStart> held_;  // a pidfd per PID, at most kHeld
};

// The path, and "," and its version-independent form when that differs.
std::string withVersionless(const std::string& program) {
  std::string versionless = Versionless(program);
  return versionless == program ? program : program + "," + versionless;
}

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

// The source is kept by reference and must outlive the Owner. An empty clock means the steady
// clock.
Owner::Owner(OwnerSource& source, Clock now)
    : src_(source),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string Owner::OwnerPackages(int protocol, std::string_view srcAddr, int srcPort,
                                 std::string_view dstAddr, int dstPort) {
  if ((protocol != 6 && protocol != 17) || srcPort <= 0 || srcPort > 65535 || dstPort < 0 ||
      dstPort > 65535) {
    return "";
  }
  std::string program;
  if (const auto made = protocol == 6 ? src_.Connected(srcAddr, srcPort, dstAddr, dstPort)
                                      : src_.Datagram(srcAddr, srcPort, dstAddr, dstPort);
      made && made->creator > 0) {
    // Gives an empty string when the creator has exited or its PID now belongs to a later process;
    // the socket table is then tried.
    program = known(made->creator, made->createdAt, true);
  }
  if (!program.empty()) return program;
  const auto socket = src_.Socket(protocol, srcAddr, srcPort, dstAddr, dstPort);
  if (!socket) return "";
  if (socket->creator > 0) program = known(socket->creator, socket->createdAt, true);
  if (program.empty()) {
    const auto pid = lookup(socket->inode);
    if (!pid) return "";
    // The walk saw this PID holding the socket, and there is no creation time to compare, so no
    // birth limit is passed.
    program = known(*pid, std::nullopt, true);
  }
  return program;
}

std::optional<int> Owner::lookup(std::uint64_t inode) {
  const auto began = now_();
  std::unique_lock lock(mu_);
  while (true) {
    // Say a walk began at 13. A lookup begun at 12 waits and takes its result; one begun at 14
    // finds 13 too early and needs another, since its socket may have been made after the walk
    // passed its process.
    if (snapAt_ && *snapAt_ >= began) {
      auto it = snap_.find(inode);
      return it == snap_.end() ? std::nullopt : std::optional<int>(it->second);
    }
    if (!reading_) break;
    // After waking, the loop tests everything again, because another waiter may already have
    // started the next walk.
    readDone_.wait(lock);
  }
  reading_ = true;
  // Taken before the walk, not after it: a socket made during the walk may be missing from it, and
  // a later stamp would claim it was covered.
  const auto readAt = now_();
  lock.unlock();
  std::optional<OwnerSource::SocketOwners> read;
  try {
    read = src_.Owners();
  } catch (...) {
    // An exception counts as a failed walk. Were it to leave this method, reading_ would stay true
    // and later lookups could wait for ever.
    read.reset();
  }
  lock.lock();
  reading_ = false;
  std::optional<int> found;
  // A failed walk leaves the old snapshot and its time in place, so waiters find it too old and
  // one of them walks anew.
  if (read) {
    // Searched before the move below, which takes the contents away.
    if (auto it = read->find(inode); it != read->end()) found = it->second;
    snap_ = std::move(*read);
    snapAt_ = readAt;
  }
  lock.unlock();
  readDone_.notify_all();
  return found;
}

std::string Owner::path(int pid, std::optional<std::uint64_t> bornBy) {
  return known(pid, bornBy, false);
}

std::string Owner::known(int pid, std::optional<std::uint64_t> bornBy, bool packages) {
  if (pid <= 0) return "";
  const auto started = src_.Started(pid);
  // A process that began after the socket was made cannot have made it: with a socket from tick
  // 5000 and a start at tick 5200, the PID has been reused.
  if (!started || (bornBy && *started > *bornBy)) return "";
  const auto now = now_();
  {
    std::shared_lock lock(pathsMu_);
    // The PID alone does not identify an entry; the start time must match too, or a reused PID
    // would get the former program's path.
    if (auto it = paths_.find(pid);
        it != paths_.end() && it->second.started == *started && now - it->second.at < kPathFor) {
      return packages ? it->second.packages : it->second.path;
    }
  }
  std::string program = src_.ImagePath(pid);
  // The same start time before and after the read shows that the path belongs to one process.
  const auto again = src_.Started(pid);
  if (!again || *again != *started) {
    return "";  // another process took the PID meanwhile
  }
  std::lock_guard lock(pathsMu_);
  // Removes expired entries alone, so the size is a point at which to sweep and not a hard limit.
  if (paths_.size() > kPathSweepAt) {
    std::erase_if(paths_, [&](const auto& e) { return now - e.second.at >= kPathFor; });
  }
  std::string answer = program.empty() ? "" : withVersionless(program);
  // An empty path is stored too, which spares repeated reads for a process whose program cannot be
  // read.
  paths_[pid] = {program, answer, *started, now};
  return packages ? answer : program;
}

OwnerSource& systemOwnerSource() {
  // Never deleted, so it outlives the static Owner below, which refers to it, in whatever order
  // statics are destroyed.
  static systemSource& source = *new systemSource;
  return source;
}

FlowOwner& systemFlowOwner() {
  static Owner owner(systemOwnerSource());
  return owner;
}

}  // namespace orvix::appowner
