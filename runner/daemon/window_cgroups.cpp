#include "runner/daemon/window_cgroups.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>

#include "platform/svc/cgroup.h"

namespace tolvan::runner {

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

}  // namespace

std::string WindowCgroups::pathOf(uid_t uid) {
  return svc::cgroupBase() + "/window-" + std::to_string(uid);
}

std::optional<filter::AppId> WindowCgroups::admit(pid_t pid, uid_t uid, std::string& error) {
  // The process the kernel named at connect time, if it is still that user's.
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (pid <= 0 || ::stat(proc.c_str(), &st) != 0 || st.st_uid != uid) {
    error = "the window's process is gone";
    return std::nullopt;
  }
  const std::string path = pathOf(uid);
  std::lock_guard lock(mu_);
  const auto origin = cgroupOf(pid);
  if (!origin) {
    error = "the window's cgroup is unreadable";
    return std::nullopt;
  }
  if (const int e = svc::moveIntoCgroup(pid, path)) {
    error = std::strerror(e);
    return std::nullopt;
  }
  // A window admitted again keeps the origin of its first admission.
  if (*origin != path) admitted_[pid] = {uid, *origin};
  return filter::cgroupAppId(svc::cgroupMount() + "/" + svc::cgroupBase(),
                             "window-" + std::to_string(uid));
}

void WindowCgroups::releaseAll() {
  std::lock_guard lock(mu_);
  std::set<uid_t> users;
  for (const auto& [pid, window] : admitted_) {
    users.insert(window.uid);
    // Gone already (ESRCH), or its origin vanished: the root takes it.
    if (svc::moveIntoCgroup(pid, window.origin) != 0 && cgroupOf(pid) == pathOf(window.uid)) {
      svc::moveIntoCgroup(pid, "");
    }
  }
  admitted_.clear();
  // Still busy when another window of that user lives in it (a hold of
  // another service in another network namespace): that one removes it.
  for (const uid_t uid : users) svc::removeCgroup(pathOf(uid));
}

}  // namespace tolvan::runner
