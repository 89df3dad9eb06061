#pragma once

// A test that must see the network fail the way it fails where nothing
// answers (a name that does not resolve, an address that cannot be reached)
// runs again in a child process inside a network namespace of its own with
// only loopback, whose resolver is one of its own there: the lookup fails on
// this machine instead of asking the system's resolver, and a dial of an outside address sends nothing. The
// parent checks the child's result. Free of Qt, for the core's tests too.
//
//   TEST_F(Suite, Case) {
//     if (!test::inLoopbackOnlyChild()) return test::runInLoopbackOnlyChild();
//     ... the case itself ...
//   }
//
// `setup` is a shell command run in the namespace first, such as one that
// puts an outside address on loopback behind a filter that drops it, for a
// peer that never answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

extern char** environ;

namespace tolvan::test {

inline constexpr char kLoopbackOnlyChild[] = "TOLVAN_TEST_LOOPBACK_ONLY_CHILD";

inline bool inLoopbackOnlyChild() { return std::getenv(kLoopbackOnlyChild) != nullptr; }

// This program's arguments as the kernel keeps them, the program first.
inline std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

inline void runInLoopbackOnlyChild(const std::string& setup = "") {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // The namespace's resolver is one of its own on loopback, where nothing
  // answers: a lookup is refused there at once, and never asks the system's
  // resolver, whose address is merely unreachable from here.
  std::string script =
      "ip link set lo up && conf=$(mktemp) && echo 'nameserver 127.0.0.1' >\"$conf\" && "
      "mount --bind \"$conf\" /etc/resolv.conf && rm -f \"$conf\" && ";
  if (!setup.empty()) script += setup + " && ";
  script += "exec \"$0\" \"$@\"";
  std::vector<std::string> args{"unshare", "--net", "--mount", "sh", "-c", script,
                                std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=" + name};
  const std::vector<std::string> own = ownArguments();
  for (std::size_t i = 1; i < own.size(); ++i)
    if (own[i].starts_with("--tolvan-main=")) args.push_back(own[i]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string marker = std::string(kLoopbackOnlyChild) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0) << std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) ::close(out[0]);
  ASSERT_EQ(spawned, 0) << "unshare: " << std::strerror(spawned);

  // The output until the child and all it started have closed it, or the
  // deadline.
  std::string output;
  const auto end = std::chrono::steady_clock::now() + kEventDeadline;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(ended) << "the loopback-only run did not end:\n" << output;
  EXPECT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace tolvan::test
