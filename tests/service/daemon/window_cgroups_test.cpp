// The cgroups the service moves windows into: a window that ended leaves
// its PID to whatever process gets it next, which is never moved.

#include "service/daemon/window_cgroups.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "platform/svc/cgroup.h"

namespace tolvan::service {
namespace {

std::string cgroupOfPid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::/", 0) == 0) return line.substr(4);
  }
  return {};
}

// A sleeping child, of `uid` when it is not root, returned once it is.
pid_t sleepingChild(uid_t uid) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      ::_exit(2);
    (void)::write(ready[1], "r", 1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  const bool up = ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  if (!up && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void killChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Ends the process when the test leaves, however it leaves.
struct KilledOnExit {
  explicit KilledOnExit(pid_t child) : pid(child) {}
  ~KilledOnExit() { killChild(pid); }
  pid_t pid;
};

// A root process that gets `pid`, as the kernel hands out the next PID after
// ns_last_pid; nullopt when others on the machine took it first every time.
std::optional<pid_t> rootProcessAt(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << (pid - 1);
      if (!last.flush()) return std::nullopt;
    }
    const pid_t child = sleepingChild(0);
    if (child == pid) return child;
    killChild(child);
  }
  return std::nullopt;
}

TEST(WindowCgroups, AReusedPidIsNeverMovedOnRelease) {
  if (::geteuid() != 0 || svc::cgroupMount().empty()) GTEST_SKIP() << "needs root and cgroup2";
  constexpr uid_t kUser = 61301;
  // The window starts in a cgroup of its own, so that a move back shows.
  const std::string origin = "tolvan/test-origin-" + std::to_string(::getpid());
  const pid_t window = sleepingChild(kUser);
  ASSERT_GT(window, 0);
  ASSERT_EQ(svc::moveIntoCgroup(window, origin), 0);
  WindowCgroups windows;
  std::optional<KilledOnExit> windowEnds;
  windowEnds.emplace(window);
  std::string why;
  ASSERT_TRUE(windows.admit(window, kUser, why)) << why;
  EXPECT_EQ(cgroupOfPid(window), WindowCgroups::pathOf(kUser));

  windowEnds.reset();
  const auto reused = rootProcessAt(window);
  if (!reused) {
    svc::removeCgroup(origin);
    GTEST_SKIP() << "the machine's other processes kept taking the PID";
  }
  KilledOnExit reusedEnds{*reused};
  const std::string before = cgroupOfPid(*reused);
  windows.releaseAll();
  EXPECT_EQ(cgroupOfPid(*reused), before) << "the root process that took the PID was moved";
  EXPECT_EQ(::kill(*reused, 0), 0) << "and still lives";
  EXPECT_NE(svc::removeCgroup(WindowCgroups::pathOf(kUser)), EBUSY);
  svc::removeCgroup(origin);
}

// A live window goes back where it came from.
TEST(WindowCgroups, ALiveWindowGoesBackOnRelease) {
  if (::geteuid() != 0 || svc::cgroupMount().empty()) GTEST_SKIP() << "needs root and cgroup2";
  constexpr uid_t kUser = 61302;
  const std::string origin = "tolvan/test-origin-" + std::to_string(::getpid()) + "-live";
  const pid_t window = sleepingChild(kUser);
  ASSERT_GT(window, 0);
  KilledOnExit windowEnds{window};
  ASSERT_EQ(svc::moveIntoCgroup(window, origin), 0);
  WindowCgroups windows;
  std::string why;
  ASSERT_TRUE(windows.admit(window, kUser, why)) << why;
  EXPECT_FALSE(windows.admit(window, kUser + 1, why)) << "another user's process is refused";
  windows.releaseAll();
  EXPECT_EQ(cgroupOfPid(window), origin);
  killChild(std::exchange(windowEnds.pid, 0));
  svc::removeCgroup(origin);
}

}  // namespace
}  // namespace tolvan::service
