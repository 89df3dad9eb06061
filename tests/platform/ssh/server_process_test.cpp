#include "tests/platform/ssh/server_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/sanitizers.h"

namespace tolvan::ssh::test {
namespace {

TEST(ServerProcessTest, StoppingAServerTakesTheProcessesItStartedAlong) {
  pid_t grandchild = 0;
  {
    ServerProcess server("descendants");
    const std::string pidFile = server.path("child.pid");
    // The listener's child runs a command of its own, as an SSH session does.
    server.start({"/bin/sh", "-c", "sh -c 'sleep 600 & echo $! > " + pidFile + ".tmp; mv " + pidFile +
                                        ".tmp " + pidFile + "; wait' & wait"},
                 "server.log", {}, [&] { return ::access(pidFile.c_str(), F_OK) == 0; });
    std::ifstream(pidFile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(processAlive(grandchild));
    EXPECT_GE(descendantsOf(::getpid()).size(), 3u);
  }
  EXPECT_FALSE(processAlive(grandchild));
}

// A server stands for another machine: the scheduler must not count its
// threads as the test's own (a node hub that shared the test's autogroup
// waited for the CPU four times as long as it ran on a busy machine).
TEST(ServerProcessTest, AServerRunsInASessionAndSchedulerGroupOfItsOwn) {
  ServerProcess server("session");
  const std::string ready = server.path("ready");
  server.start({"/bin/sh", "-c", "touch " + ready + "; exec sleep 600"}, "server.log", {},
               [&] { return ::access(ready.c_str(), F_OK) == 0; });
  EXPECT_EQ(::getsid(server.pid()), server.pid());
  EXPECT_NE(::getsid(server.pid()), ::getsid(0));
  const auto autogroup = [](const std::string& pid) {
    std::string line;
    std::getline(std::ifstream("/proc/" + pid + "/autogroup"), line);
    return line.substr(0, line.find(' '));
  };
  // Only where the kernel has autogroups.
  if (!autogroup("self").empty()) {
    EXPECT_NE(autogroup(std::to_string(server.pid())), autogroup("self"));
  }
}

// A sanitized test node's report file: the leak check's note of a thread it
// could not stop is no fault, and hides none that comes with it.
TEST(ServerProcessTest, ASanitizerReportIsAFaultUnlessItOnlySaysAThreadCouldNotBeStopped) {
  const std::string registers = "==26248==Unable to get registers from thread 29335.\n";
  const std::string leak =
      "==31==ERROR: LeakSanitizer: detected memory leaks\n"
      "Direct leak of 16 byte(s) in 1 object(s) allocated from:\n";
  const std::string ubsan = "node.cpp:12:7: runtime error: signed integer overflow\n";
  const struct {
    std::string report;
    std::string faults;
  } cases[] = {
      {"", ""},
      {registers, ""},
      {registers + "==26248==Unable to get registers from thread 29336.\n", ""},
      {registers + leak, leak},
      {leak + registers, leak},
      {ubsan, ubsan},
      // Only the leak check's own line, not a fault that quotes its words.
      {"runtime error: x ==Unable to get registers from thread 1.\n",
       "runtime error: x ==Unable to get registers from thread 1.\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tolvan::test::sanitizerFaults(c.report), c.faults) << c.report;
}

}  // namespace
}  // namespace tolvan::ssh::test
