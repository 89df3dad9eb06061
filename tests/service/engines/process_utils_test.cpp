// The bridge's process and text utilities, with real programs.

#include "service/engines/process_utils.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/svc/cgroup.h"
#include "platform/svc/process.h"
#include "service/engines/vpn_bridge.h"
#include "tests/support/loopback_only_child.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

using namespace std::chrono_literals;

TEST(ProcessUtilsTest, CommandLinesSplitIntoWords) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"  /S  /D=x ", {"/S", "/D=x"}},
      {"\"C:\\Program Files\\App\\a.exe\" /q", {"C:\\Program Files\\App\\a.exe", "/q"}},
      {"a\\\"b \"c d\"e", {"a\"b", "c de"}},
      {"x\\\\\"y z\"", {"x\\y z"}},
      {"\"\"", {""}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(SplitCommandLine(text), words) << text;
}

TEST(ProcessUtilsTest, ConfigurationsThatRouteIPv6) {
  // One function reads both formats: WireGuard's AllowedIPs and OpenVPN's redirect-gateway with
  // its ipv6 flag, in either case. Having an IPv6 address is not routing IPv6, so the Address line
  // alone gives false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n", true},
      {"\t  allowedips=2001:db8::/32\r\n", true},
      {"redirect-gateway def1 IPv6\n", true},
      {"AllowedIPs = 0.0.0.0/0, 10.0.0.0/8\n", false},
      {"# AllowedIPs = ::/0\n; AllowedIPs = ::/0\n", false},
      {"redirect-gateway def1\n", false},
      {"Address = fd00::2/64\n", false},
      {"", false},
  };
  for (const auto& [text, routes] : cases) EXPECT_EQ(ConfigRoutesIPv6(text), routes) << text;
}

TEST(ProcessUtilsTest, ResolveIPv4KeepsDottedTextsAndResolvesNames) {
  // The unknown name fails on this machine, never at the system's resolver.
  if (!tolvan::test::inLoopbackOnlyChild()) return tolvan::test::runInLoopbackOnlyChild();
  EXPECT_EQ(ResolveIPv4("198.51.100.7"), "198.51.100.7");
  // Text made of digits and dots comes back as it is, without a check that it is an address. A
  // failed lookup gives an empty string, the same as empty input, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(ResolveIPv4("999.1"), "999.1");
  EXPECT_EQ(ResolveIPv4(""), "");
  EXPECT_EQ(ResolveIPv4("localhost"), "127.0.0.1");
  EXPECT_EQ(ResolveIPv4("nothing.invalid"), "");
}

TEST(ProcessUtilsTest, RunHiddenAndWaitGivesTheCodeOrLeavesALongRunRunning) {
  EXPECT_EQ(RunHiddenAndWait("\"/bin/sh\" -c \"exit 7\""), 7);
  // An empty command and a program that cannot be started both give -1.
  EXPECT_EQ(RunHiddenAndWait(""), -1);
  EXPECT_EQ(RunHiddenAndWait("\"/nonexistent/tool\" /x"), -1);

  char pattern[] = "/tmp/run_hidden.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const auto pidFile = dir / "pid";
  // The limit of 100 ms ends the wait, not the program. The exec matters: sleep takes over the
  // shell's pid, so the pid in the file is the one to kill and no sleep is left behind.
  EXPECT_EQ(
      RunHiddenAndWait("/bin/sh -c \"echo $$ > " + pidFile.string() + "; exec sleep 20\"", 100ms),
      STILL_ACTIVE);
  // The shell writes its pid when it gets to it, which on a loaded machine
  // may be well after the wait above.
  pid_t pid = 0;
  // The pid stays 0 while the file is missing or still empty, so the loop reads again.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    std::ifstream(pidFile) >> pid;
    return pid > 0;
  }));
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // left running
  ::kill(pid, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(ProcessUtilsTest, LaunchedProgramsJoinTheChildJobAndTerminateInOrder) {
  VpnBridge::Options options;
  options.net = std::make_shared<netcfg::MemoryNetConfig>();
  options.dnsRecord = std::make_shared<MemoryRecord>();
  options.services = std::make_shared<svc::MemoryServiceManager>();
  options.programDataDir = "/nonexistent";
  options.legacyConfigDir = "/nonexistent";
  auto bridge = VpnBridge::Create(options);

  bridge->engineProcess = LaunchHiddenProcess("/bin/sleep", "30", "/");
  bridge->tun2socksProcess = LaunchHiddenProcess("/bin/sleep", "30", "");
  bridge->wstunnelProcess = LaunchHiddenProcess("/bin/sleep", "30", "");
  ASSERT_TRUE(bridge->engineProcess.valid());
  EXPECT_FALSE(LaunchHiddenProcess("/nonexistent/xray", "run", "").valid());
  ASSERT_NE(ChildJob(), nullptr);
  EXPECT_EQ(ChildJob(), ChildJob());  // one per process
  // The three sleeps started above are in the job without having been added here.
  EXPECT_FALSE(JobIsEmpty(ChildJob().get()));

  // This ends the engine and tun2socks and clears both handles, but leaves wstunnel running. The
  // test has to kill and reap that one itself before the job can be empty.
  TerminateTunnelProcesses(*bridge);
  EXPECT_FALSE(bridge->engineProcess.valid());
  EXPECT_FALSE(bridge->tun2socksProcess.valid());
  EXPECT_TRUE(bridge->wstunnelProcess.running());
  bridge->wstunnelProcess.kill();
  bridge->wstunnelProcess.wait(2000ms);
  EXPECT_TRUE(JobIsEmpty(ChildJob().get()));
  // A null job does not count as empty.
  EXPECT_FALSE(JobIsEmpty(nullptr));
}

TEST(ProcessUtilsTest, ProgramsTheServiceStartsLeaveItsOwnCgroup) {
  // Read before the test moves into its own cgroup, since this is where the started programs must
  // end up.
  const auto origin = svc::currentCgroup();
  ASSERT_TRUE(origin);
  const std::string own = "tolvan_test_" + std::to_string(::getpid());
  if (const int e = svc::enterOwnCgroup(own)) GTEST_SKIP() << "no cgroup: " << std::strerror(e);
  // The destructor also runs when an ASSERT returns early. Being declared before the processes and
  // the job, it is destroyed after them, so they are gone when the cgroup is left.
  struct Leave {
    ~Leave() { EXPECT_EQ(svc::leaveOwnCgroup(), 0); }
  } leave;
  EXPECT_EQ(svc::ownCgroup(), own);

  char pattern[] = "/tmp/own_cgroup.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  auto script = [&](const char* name) {
    return "cat /proc/self/cgroup > " + (dir / name).string();
  };
  // Each of the three ways to start a program writes down the cgroup it runs in. The detached one
  // is not waited for, so its file may appear late and is polled for below.
  EXPECT_EQ(RunHiddenAndWait("/bin/sh -c \"" + script("waited") + "\""), 0);
  auto launched = LaunchHiddenProcess("/bin/sh", "-c \"" + script("launched") + "\"", "");
  ASSERT_TRUE(launched.valid());
  EXPECT_TRUE(launched.wait(5s));
  EXPECT_EQ(svc::startDetached({"/bin/sh", "-c", script("detached")}), 0);
  // The watchdog has left once it is made: a service that stops right away
  // finds its own cgroup empty, and removes it.
  int error = 0;
  auto job = svc::KillOnCloseJob::create(error);
  ASSERT_TRUE(job) << std::strerror(error);
  std::ifstream procs(svc::cgroupMount() + "/" + own + "/cgroup.procs");
  std::vector<pid_t> inOwn;
  for (pid_t pid = 0; procs >> pid;) inOwn.push_back(pid);
  // The job is still open here, so its watchdog would be listed if it had stayed; only the test's
  // own pid may be.
  EXPECT_EQ(inOwn, std::vector<pid_t>{::getpid()});
  for (const char* name : {"waited", "launched", "detached"}) {
    std::string cgroup;
    // The result is not checked: on a timeout the text stays empty and the comparison below
    // reports it.
    tolvan::test::waitUntil([&] {
      std::ifstream in(dir / name);
      for (std::string line; std::getline(in, line);) {
        // The line starting with 0:: is the one for cgroup v2; lines of v1 hierarchies carry other
        // numbers.
        if (line.rfind("0::", 0) == 0) cgroup = line;
      }
      return !cgroup.empty();
    });
    EXPECT_EQ(cgroup, "0::/" + *origin) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvan::service
