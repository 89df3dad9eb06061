#include "platform/svc/cgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tolvan::svc {

namespace {

std::mutex mu;
std::string own;       // the cgroup entered, guarded by mu
std::string unitBase;  // the unit's cgroup once adopted, guarded by mu
// What a forked child reads: it may not lock or allocate.
char originProcs[4096];
std::atomic<bool> leaving{false};

std::string join(const std::string& mount, const std::string& path) {
  return path.empty() ? mount : mount + "/" + path;
}

// Moves the calling process into the cgroup whose cgroup.procs is `procs`.
int moveTo(const char* procs) {
  const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::write(fd, "0", 1) == 1 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace

std::string windowCgroupBase() {
  const char* named = std::getenv(kCgroupBaseVariable);
  if (!named || !*named) return kDefaultCgroupBase;
  const std::string base = named;
  // Only a path below the hierarchy's root, never the root or above it.
  if (base.front() == '/' || base.back() == '/' || base.find("..") != std::string::npos ||
      base.find("//") != std::string::npos)
    return kDefaultCgroupBase;
  return base;
}

std::string cgroupBase() {
  {
    std::lock_guard lock(mu);
    if (!unitBase.empty()) return unitBase;
  }
  return windowCgroupBase();
}

bool adoptUnitCgroup() {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (!invocation || !*invocation) return false;
  const auto current = currentCgroup();
  if (!current || current->empty() || !current->ends_with(".service")) return false;
  std::lock_guard lock(mu);
  unitBase = *current;
  return true;
}

std::string cgroupMount() {
  for (const char* dir : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs fs {};
    if (::statfs(dir, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return dir;
  }
  return {};
}

std::optional<std::string> currentCgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::/", 0) == 0) return line.substr(4);
  }
  return std::nullopt;
}

int enterOwnCgroup(const std::string& path) {
  const std::string mount = cgroupMount();
  if (mount.empty()) return ENOENT;
  if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) return EINVAL;
  const auto from = currentCgroup();
  if (!from) return EIO;
  std::lock_guard lock(mu);
  // Started from inside it already (by hand, or by a program before children
  // left it): the children go to the root, the one cgroup known to be no
  // program's.
  const std::string back = *from == path ? std::string() : *from;
  const std::string backProcs = join(mount, back) + "/cgroup.procs";
  if (backProcs.size() >= sizeof originProcs) return ENAMETOOLONG;
  // Another process that leaves the same cgroup removes it once it is empty,
  // maybe between the making and the move: then it is made again.
  int moved = ENOENT;
  for (int attempt = 0; attempt < 5 && moved == ENOENT; ++attempt) {
    std::error_code ec;
    std::filesystem::create_directories(join(mount, path), ec);
    if (ec) return ec.value();
    moved = moveTo((join(mount, path) + "/cgroup.procs").c_str());
  }
  if (moved != 0) return moved;
  std::memcpy(originProcs, backProcs.c_str(), backProcs.size() + 1);
  own = path;
  leaving.store(true, std::memory_order_release);
  return 0;
}

std::optional<std::string> ownCgroup() {
  std::string entered;
  {
    std::lock_guard lock(mu);
    entered = own;
  }
  if (entered.empty() || currentCgroup() != entered) return std::nullopt;
  return entered;
}

int leaveOwnCgroup() {
  std::lock_guard lock(mu);
  if (own.empty()) return 0;
  if (const int e = moveTo(originProcs)) return e;
  leaving.store(false, std::memory_order_release);
  ::rmdir(join(cgroupMount(), own).c_str());  // fails while others are in it
  own.clear();
  return 0;
}

int childLeaveOwnCgroup() {
  if (!leaving.load(std::memory_order_acquire)) return 0;
  return moveTo(originProcs);
}

std::string makeCgroup(const std::string& path, int& error) {
  error = 0;
  const std::string mount = cgroupMount();
  if (mount.empty()) {
    error = ENOENT;
    return {};
  }
  if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) {
    error = EINVAL;
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(join(mount, path), ec);
  if (ec) {
    error = ec.value();
    return {};
  }
  return join(mount, path) + "/cgroup.procs";
}

int childEnterCgroup(const char* procs) {
  return moveTo(procs);
}

int moveIntoCgroup(pid_t pid, const std::string& path) {
  int error = 0;
  const std::string procs = path.empty() && !cgroupMount().empty() ? cgroupMount() + "/cgroup.procs"
                                                                   : makeCgroup(path, error);
  if (procs.empty()) return error;
  const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::string text = std::to_string(pid);
  const int rc = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) ? 0 : errno;
  ::close(fd);
  return rc;
}

int removeCgroup(const std::string& path, int waitMs) {
  const std::string mount = cgroupMount();
  if (mount.empty()) return ENOENT;
  if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) return EINVAL;
  const std::string dir = join(mount, path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
    if (errno != EBUSY) return errno;
    // Busy: wait only while no process is listed, i.e. what is left is ending.
    std::ifstream procs(dir + "/cgroup.procs");
    std::string first;
    if (procs >> first) return EBUSY;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return EBUSY;
    // cgroup.events reports a change of "populated" as a priority event.
    const int fd = ::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    // Woken when "populated" changes; at most a tenth of a second between looks.
    pollfd wait{fd, POLLPRI, 0};
    ::poll(&wait, 1, int(std::min<int64_t>(left.count(), 100)));
    ::close(fd);
  }
}

}  // namespace tolvan::svc
