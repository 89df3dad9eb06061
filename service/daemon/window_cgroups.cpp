#include "service/daemon/window_cgroups.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/svc/cgroup.h"

namespace tolvan::service {

namespace {

// The cgroup v2 path of `pid`, relative to the hierarchy's root.
std::optional<std::string> cgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::/", 0) == 0) return line.substr(4);
  }
  return std::nullopt;
}

// The effective user of `pid`, from its status (its /proc folder's owner is
// root's once it changed its user without an exec).
std::optional<uid_t> userOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return uid_t(effective);
  }
  return std::nullopt;
}

// A descriptor of the process that has `pid` now, or -1.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether the process behind `pidfd` has not ended: its pidfd turns readable when it does.
bool lives(int pidfd) {
  pollfd wait{pidfd, POLLIN, 0};
  return ::poll(&wait, 1, 0) == 0;
}

}  // namespace

WindowCgroups::~WindowCgroups() {
  for (const auto& [pid, window] : admitted_) ::close(window.pidfd);
}

std::string WindowCgroups::pathOf(uid_t uid) {
  return svc::windowCgroupBase() + "/window-" + std::to_string(uid);
}

std::optional<filter::AppId> WindowCgroups::admit(pid_t pid, uid_t uid, std::string& error) {
  // The process the kernel named at connect time, if it is still that user's:
  // held first, then checked, and still alive after the check, so the check
  // was of the held process and not of one that took its PID since.
  const int pidfd = pid > 0 ? openPidfd(pid) : -1;
  if (pidfd < 0 || userOf(pid) != std::optional<uid_t>(uid) || !lives(pidfd)) {
    if (pidfd >= 0) ::close(pidfd);
    error = "the window's process is gone";
    return std::nullopt;
  }
  const std::string path = pathOf(uid);
  std::lock_guard lock(mu_);
  const auto origin = cgroupOf(pid);
  if (!origin) {
    ::close(pidfd);
    error = "the window's cgroup is unreadable";
    return std::nullopt;
  }
  if (const int e = svc::moveIntoCgroup(pid, path)) {
    ::close(pidfd);
    error = std::strerror(e);
    return std::nullopt;
  }
  if (!lives(pidfd)) {
    // It ended meanwhile: what was moved may be another process; it goes back.
    if (cgroupOf(pid) == path) svc::moveIntoCgroup(pid, *origin);
    ::close(pidfd);
    error = "the window's process is gone";
    return std::nullopt;
  }
  // A window admitted again keeps the origin of its first admission.
  auto it = admitted_.find(pid);
  if (it != admitted_.end() && !lives(it->second.pidfd)) {
    ::close(it->second.pidfd);
    admitted_.erase(it);
    it = admitted_.end();
  }
  if (it == admitted_.end() && *origin != path) {
    admitted_[pid] = {uid, *origin, pidfd};
  } else {
    ::close(pidfd);
  }
  return filter::cgroupAppId(svc::cgroupMount() + "/" + svc::windowCgroupBase(),
                             "window-" + std::to_string(uid));
}

void WindowCgroups::releaseAll() {
  std::lock_guard lock(mu_);
  std::set<uid_t> users;
  for (const auto& [pid, window] : admitted_) {
    users.insert(window.uid);
    // Ended: its PID may be another process's now, which stays where it is.
    if (lives(window.pidfd)) {
      // Its origin vanished: the root takes it.
      if (svc::moveIntoCgroup(pid, window.origin) != 0 && cgroupOf(pid) == pathOf(window.uid)) {
        svc::moveIntoCgroup(pid, "");
      }
    }
    ::close(window.pidfd);
  }
  admitted_.clear();
  // Still busy when another window of that user lives in it (a hold of
  // another service in another network namespace): that one removes it.
  for (const uid_t uid : users) svc::removeCgroup(pathOf(uid));
}

}  // namespace tolvan::service
