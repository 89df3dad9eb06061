#pragma once

// The cgroups the service moves windows into while a reconnect hold lets
// them through: one per user ("tolvan/window-<uid>"), which the hold's
// filters permit as they permit the window's own cgroup when it holds them
// itself. Each window's cgroup of origin is kept, so that the end of the hold
// puts a live window back and removes the cgroup, also after the window died.
// A window is held by a pidfd, not its bare PID: once it has ended, the
// process that may reuse its PID is never moved.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/filter/filter.h"

namespace tolvan::service {

class WindowCgroups {
 public:
  // "tolvan/window-<uid>" (below svc::windowCgroupBase(): outside the
  // service's unit, whose stop would end the window).
  static std::string pathOf(uid_t uid);

  // Moves `pid`, while it is a process of `uid`, into that user's cgroup: its
  // id for the filters, or none with the reason in `error`.
  std::optional<filter::AppId> admit(pid_t pid, uid_t uid, std::string& error);
  // Every admitted window that still lives back to where it came from, and
  // their cgroups removed.
  void releaseAll();

  WindowCgroups() = default;
  ~WindowCgroups();
  WindowCgroups(const WindowCgroups&) = delete;
  WindowCgroups& operator=(const WindowCgroups&) = delete;

 private:
  struct Admitted {
    uid_t uid = 0;
    std::string origin;
    int pidfd = -1;
  };
  std::mutex mu_;
  std::map<pid_t, Admitted> admitted_;
};

}  // namespace tolvan::service
