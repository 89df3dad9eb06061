// The cgroups the service moves windows into: a window that ended leaves
// its PID to whatever process gets it next, which is never moved.

#include "runner/daemon/window_cgroups.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/svc/cgroup.h"

namespace tolvan::runner {
namespace {

std::string cgroupOfPid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::/", 0) == 0) return line.substr(4);
  }
  return {};
}

// A sleeping child, of `uid` when it is not root.
pid_t sleeper(uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      ::_exit(2);
    for (;;) ::pause();
  }
  return child;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A root process that gets `pid`, as the kernel hands out the next PID after
// ns_last_pid; nullopt when others on the machine took it first every time.
std::optional<pid_t> rootProcessAt(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << (pid - 1);
      if (!last.flush()) return std::nullopt;
    }
    const pid_t child = sleeper(0);
    if (child == pid) return child;
    end(child);
  }
  return std::nullopt;
}

TEST(WindowCgroups, AReusedPidIsNeverMovedOnRelease) {
  if (::geteuid() != 0 || svc::cgroupMount().empty()) GTEST_SKIP() << "needs root and cgroup2";
  constexpr uid_t kUser = 61301;
  // The window starts in a cgroup of its own, so that a move back shows.
  const std::string origin = "tolvan/test-origin-" + std::to_string(::getpid());
  const pid_t window = sleeper(kUser);
  ASSERT_GT(window, 0);
  ASSERT_EQ(svc::moveIntoCgroup(window, origin), 0);
  WindowCgroups windows;
  std::string why;
  ASSERT_TRUE(windows.admit(window, kUser, why)) << why;
  EXPECT_EQ(cgroupOfPid(window), WindowCgroups::pathOf(kUser));

  end(window);
  const auto reused = rootProcessAt(window);
  if (!reused) {
    svc::removeCgroup(origin);
    GTEST_SKIP() << "the machine's other processes kept taking the PID";
  }
  const std::string before = cgroupOfPid(*reused);
  windows.releaseAll();
  EXPECT_EQ(cgroupOfPid(*reused), before) << "the root process that took the PID was moved";
  EXPECT_EQ(::kill(*reused, 0), 0) << "and still lives";
  end(*reused);
  EXPECT_NE(svc::removeCgroup(WindowCgroups::pathOf(kUser)), EBUSY);
  svc::removeCgroup(origin);
}

// A live window goes back where it came from.
TEST(WindowCgroups, ALiveWindowGoesBackOnRelease) {
  if (::geteuid() != 0 || svc::cgroupMount().empty()) GTEST_SKIP() << "needs root and cgroup2";
  constexpr uid_t kUser = 61302;
  const std::string origin = "tolvan/test-origin-" + std::to_string(::getpid()) + "-live";
  const pid_t window = sleeper(kUser);
  ASSERT_EQ(svc::moveIntoCgroup(window, origin), 0);
  WindowCgroups windows;
  std::string why;
  ASSERT_TRUE(windows.admit(window, kUser, why)) << why;
  EXPECT_FALSE(windows.admit(window, kUser + 1, why)) << "another user's process is refused";
  windows.releaseAll();
  EXPECT_EQ(cgroupOfPid(window), origin);
  end(window);
  svc::removeCgroup(origin);
}

}  // namespace
}  // namespace tolvan::runner
