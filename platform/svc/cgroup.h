#pragma once

// The program's own cgroup v2: the firewall tells the program's sockets from
// every other program's by the cgroup they were made in, whichever thread
// or loaded library made them. A child inherits its parent's cgroup, so the
// children the program starts (Process::spawn, the kill-on-close watchdog,
// detached programs) go back to the cgroup the program came from before
// they run anything: only the program's own process stays in its cgroup.
//
//   svc::enterOwnCgroup(svc::cgroupBase() + "/runner");  // first thing at start
//   svc::ownCgroup();                                     // "tolvan/runner" once inside
//
// Paths are relative to the hierarchy's root, without a leading slash ("" is
// the root itself).

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolvan::svc {

// The cgroup below which this program's own ones are made: the service's
// ("<base>/daemon"), the window's without a service ("<base>/runner") and
// the engines' ("<base>/openvpn"); the windows a reconnect hold lets through
// go below windowCgroupBase() ("<base>/window-<uid>"). Under systemd the
// service's base is its unit's cgroup (adoptUnitCgroup); else "tolvan", or
// the one a test names in the variable (a relative path, as below), so that
// the filters one test's service loads match none of another test's
// processes.
inline constexpr const char* kCgroupBaseVariable = "TOLVAN_CGROUP_BASE";
inline constexpr const char* kDefaultCgroupBase = "tolvan";
// The unit's cgroup once adoptUnitCgroup took it, else windowCgroupBase().
std::string cgroupBase();
// Where the windows a reconnect hold lets through go: never below a unit,
// whose stop would end them with it. The variable's base, else "tolvan".
std::string windowCgroupBase();
// Started by systemd as a service (INVOCATION_ID set, its cgroup the unit's
// "….service"), the unit's own cgroup becomes cgroupBase(): the service and
// its engines stay inside the unit (Delegate= gives it that subtree), where
// the journal, `systemctl status` and a stop see them. Call it first, before
// any cgroup is entered; true when it took the unit's.
bool adoptUnitCgroup();

// Where the cgroup v2 hierarchy is mounted: "/sys/fs/cgroup", or
// "/sys/fs/cgroup/unified" beside the v1 controllers; empty when it is
// mounted at neither.
std::string cgroupMount();
// The calling process's cgroup v2 path; none when unreadable.
std::optional<std::string> currentCgroup();

// Moves the calling process (all its threads) into `path`, made when
// missing, and makes the children it starts from then on leave it again.
// Sockets made before the move keep the cgroup they were made in, so call
// it before any. 0 or errno; on failure nothing changes.
int enterOwnCgroup(const std::string& path);
// The cgroup the process entered, while it is still in it; none otherwise.
std::optional<std::string> ownCgroup();
// Back to the cgroup the process came from; its own cgroup is removed when
// nothing else is left in it. 0 or errno.
int leaveOwnCgroup();

// In a child between fork and exec (async-signal-safe): leaves the parent's
// own cgroup for the one the parent came from. 0 when the parent has no
// cgroup of its own, else 0 or errno.
int childLeaveOwnCgroup();

// Makes `path` (relative, as above) when missing; its cgroup.procs file, for
// childEnterCgroup, or empty with errno in `error` (ENOENT without a v2
// hierarchy).
std::string makeCgroup(const std::string& path, int& error);
// In a child between fork and exec (async-signal-safe): moves it into the
// cgroup whose cgroup.procs file is `procs`. 0 or errno.
int childEnterCgroup(const char* procs);
// Moves another process (all its threads) into `path`, made when missing
// ("" is the root, never made). 0 or errno.
int moveIntoCgroup(pid_t pid, const std::string& path);
// Removes the cgroup `path` (relative, not the root). A process that has
// ended but not yet left it (its threads still exiting) holds it a moment:
// then it waits up to `waitMs` for the cgroup to empty. 0 when it is gone
// (or was never there), else errno (EBUSY while a live process is in it).
int removeCgroup(const std::string& path, int waitMs = 2000);

}  // namespace tolvan::svc
