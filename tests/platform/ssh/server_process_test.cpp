#include "tests/platform/ssh/server_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

}  // namespace
}  // namespace tolvan::ssh::test
