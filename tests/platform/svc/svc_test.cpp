// Child processes, the kill-on-close job and tunnel services, with real
// processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/svc/cgroup.h"
#include "platform/svc/service_manager.h"
#include "tests/support/wait_until.h"

namespace tolvan::svc {
namespace {

using namespace std::chrono_literals;

// A file not yet created reads as empty, which lets the tests poll for a child's output.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
bool eventually(F done) {
  return tolvan::test::waitUntil(std::move(done));
}

// Each test has a folder of its own for service records and output files, so nothing left by one
// test is read by the next.
class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/svc_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // For starts that must succeed: a failure is recorded with its error number. Tests that expect a
  // start to fail call Process::spawn themselves.
  Process spawn(std::vector<std::string> argv, SpawnOptions options = {}) {
    options.argv = std::move(argv);
    int error = 0;
    Process process = Process::spawn(options, error);
    EXPECT_TRUE(process.valid()) << error;
    return process;
  }

  std::filesystem::path dir_;
};

TEST_F(SvcTest, ProcessesReportTheirEndAndAreStoppedByPidfd) {
  Process exits = spawn({"/bin/sh", "-c", "exit 3"});
  int code = -1;
  ASSERT_TRUE(exits.wait(2000ms, &code));
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(exits.running());

  Process sleeper = spawn({"/bin/sleep", "30"});
  EXPECT_TRUE(sleeper.running());
  // A wait that runs out of time returns false and leaves the process running, so it can still be
  // killed below.
  EXPECT_FALSE(sleeper.wait(20ms));
  sleeper.kill();
  ASSERT_TRUE(sleeper.wait(2000ms, &code));
  // Death by a signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(code, 128 + SIGKILL);

  // Working folder and output file; nothing of ours is inherited.
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  SpawnOptions options;
  options.workingDir = dir_;
  options.outputFile = dir_ / "out.log";
  // The descriptor opened above would raise the count from 4 to 5 if the child inherited it.
  Process shell = spawn({"/bin/sh", "-c", "pwd; ls /proc/self/fd | wc -l"}, options);
  ASSERT_TRUE(shell.wait(2000ms, &code));
  ::close(leaked);
  // stdin, stdout, stderr and the fd of ls's own listing.
  EXPECT_EQ(readFile(dir_ / "out.log"), dir_.string() + "\n4\n");

  int error = 0;
  SpawnOptions absent;
  // A program that does not exist fails the spawn itself, with the errno of the exec, and does not
  // show up as a child that ended with a code.
  absent.argv = {(dir_ / "nothing").string()};
  Process missing = Process::spawn(absent, error);
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(error, ENOENT);
}

TEST_F(SvcTest, KillingAGroupLeaderProcessStopsWhatItStarted) {
  SpawnOptions options;
  options.newProcessGroup = true;
  options.outputFile = dir_ / "pid";
  // The shell leads the new group and its background sleep joins it. The closing `wait` keeps the
  // shell alive, so both are there when the signal is sent.
  Process shell = spawn({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
  ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "pid").empty(); }));
  const pid_t grandchild = std::stoi(readFile(dir_ / "pid"));
  EXPECT_EQ(processGroupOf(grandchild), shell.pid());
  // The sleep would outlive a signal sent to the shell alone; the group running empty below shows
  // that the signal reached it too.
  shell.kill(SIGTERM);
  EXPECT_TRUE(shell.wait(2000ms));
  EXPECT_TRUE(eventually([&] { return groupMembers(shell.pid()).empty(); }));
}

TEST_F(SvcTest, ServiceInstallQueryDeathAndRemoval) {
  int error = 0;
  std::shared_ptr<KillOnCloseJob> job = KillOnCloseJob::create(error);
  ASSERT_TRUE(job) << error;
  auto services = processServiceManager(dir_ / "services", job);
  const std::string name = "WireGuardTunnel$TolvanVPN";

  // "Asked and not there" differs from a query that failed: `queried` is true while `exists` is
  // false. Removing a service that is absent counts as success.
  ServiceStatus none = services->query(name);
  EXPECT_TRUE(none.queried);
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(services->remove(name, 100ms), 0);

  SpawnOptions spawn;
  // The shell puts one sleep in the background and then becomes the other, so the service is a
  // group of two processes whose leader keeps the shell's pid.
  spawn.argv = {"/bin/sh", "-c", "sleep 60 & exec sleep 61"};
  ASSERT_EQ(services->install(name, spawn), 0);
  EXPECT_EQ(services->install(name, spawn), EEXIST);
  ServiceStatus running = services->query(name);
  EXPECT_TRUE(running.exists);
  EXPECT_EQ(running.state, kServiceRunning);
  EXPECT_FALSE(job->empty());

  // Its processes die: still installed, now stopped.
  std::ifstream record(dir_ / "services" / "WireGuardTunnel$TolvanVPN.service");
  // The record starts with the leader's pid. The check for a positive number matters because
  // kill() with 0 would signal the test's own process group.
  pid_t leader = 0;
  record >> leader;
  ASSERT_GT(leader, 0);
  ::kill(-leader, SIGKILL);
  // Signals take effect a little later, so the state is polled. The record outlives the processes:
  // the service is stopped, not gone.
  EXPECT_TRUE(eventually([&] { return services->query(name).state == kServiceStopped; }));
  EXPECT_TRUE(services->query(name).exists);
  EXPECT_TRUE(eventually([&] { return job->empty(); }));

  // A later run sees the same record, and removes it.
  auto later = processServiceManager(dir_ / "services", nullptr);
  EXPECT_TRUE(later->query(name).exists);
  // This manager has no job and started nothing; what it knows of the service comes from the
  // folder. The first manager then sees the removal as well.
  EXPECT_EQ(later->remove(name, 100ms), 0);
  EXPECT_FALSE(services->query(name).exists);
}

TEST_F(SvcTest, RemovalEndsTheWholeGroupAndKillsWhatIgnoresTheStop) {
  auto services = processServiceManager(dir_ / "services", nullptr);
  SpawnOptions spawn;
  spawn.outputFile = dir_ / "pids";
  // Ignored signals stay ignored across exec, so the whole group shrugs off SIGTERM.
  spawn.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $!; exec sleep 61"};
  ASSERT_EQ(services->install("Stubborn", spawn), 0);
  // The shell prints the pid after it has set the trap, so from here on the group is known to
  // ignore SIGTERM.
  ASSERT_TRUE(eventually([&] { return !readFile(dir_ / "pids").empty(); }));
  const pid_t grandchild = std::stoi(readFile(dir_ / "pids"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(services->remove("Stubborn", 200ms), 0);
  // The group never obeys the stop, so remove() has to use up its whole 200 ms of grace before it
  // kills.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Gone or a zombie that init has yet to reap.
  EXPECT_TRUE(eventually([&] {
    return processGroupOf(grandchild) < 0 || groupMembers(processGroupOf(grandchild)).empty();
  }));
  EXPECT_FALSE(services->query("Stubborn").exists);
}

// The owner is a separate program, so that SIGKILL can end it without any chance to clean up. Its
// service has to end all the same.
TEST_F(SvcTest, ServicesAndJobMembersDieWithAKilledOwner) {
  SpawnOptions options;
  options.outputFile = dir_ / "holder.log";
  Process holder = spawn({SVC_HOLDER, (dir_ / "services").string()}, options);
  // The holder prints "ready" only after its install succeeded, so the service's record can be
  // read from here on.
  ASSERT_TRUE(eventually([&] { return readFile(dir_ / "holder.log").starts_with("ready"); }))
      << readFile(dir_ / "holder.log");
  std::ifstream record(dir_ / "services" / "Holder$Test.service");
  pid_t leader = 0;
  record >> leader;
  ASSERT_GT(leader, 0);
  // Makes sure the group is alive before the owner dies; otherwise finding it empty afterwards
  // would prove nothing.
  ASSERT_FALSE(groupMembers(leader).empty());

  holder.kill(SIGKILL);
  ASSERT_TRUE(holder.wait(2000ms));
  EXPECT_TRUE(eventually([&] { return groupMembers(leader).empty(); }));

  auto later = processServiceManager(dir_ / "services", nullptr);
  const ServiceStatus left = later->query("Holder$Test");
  // The record stays behind when the owner is killed, and a later run must be able to see the
  // service as stopped and remove it.
  EXPECT_TRUE(left.exists);
  EXPECT_EQ(left.state, kServiceStopped);
  EXPECT_EQ(later->remove("Holder$Test", 100ms), 0);
  EXPECT_FALSE(later->query("Holder$Test").exists);
}

// A job that cannot take the child (its watchdog gone) fails the start
// before the program runs: no moment exists where it runs outside the job.
TEST_F(SvcTest, AProgramRunsOnlyOnceItsJobHoldsIt) {
  int error = 0;
  auto job = KillOnCloseJob::create(error);
  ASSERT_NE(job, nullptr) << error;
  SpawnOptions options;
  options.job = job.get();
  options.argv = {"/bin/sh", "-c", "echo ran > " + (dir_ / "held").string()};
  // The same options with a live job let the program run, so the failure further down comes from
  // the missing watchdog.
  Process held = Process::spawn(options, error);
  ASSERT_TRUE(held.valid()) << error;
  EXPECT_TRUE(held.wait(30s));
  EXPECT_EQ(readFile(dir_ / "held"), "ran\n");

  const pid_t watchdog = job->watchdog();
  ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
  int status = 0;
  // The watchdog is a child of this process. Reaping it makes certain that it is gone before the
  // next spawn tries to use the job.
  ASSERT_EQ(::waitpid(watchdog, &status, 0), watchdog);
  options.argv = {"/bin/sh", "-c", "echo ran > " + (dir_ / "outside").string()};
  EXPECT_FALSE(Process::spawn(options, error).valid());
  EXPECT_EQ(error, ECHILD);
  // Writing this file is all the program does, so its absence shows that the shell never ran.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside"));
}

// Every installed system keeps one base for the program's cgroups; a test
// names its own, and a name that would leave the hierarchy's subtree is not
// taken.
TEST(CgroupBase, IsTolvanUnlessAValidOneIsNamed) {
  const char* before = std::getenv(kCgroupBaseVariable);
  // Copied to a string, because the pointer from getenv() may no longer be valid once the loop
  // changes the variable.
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  // A name that is refused gives the default and is not trimmed into shape: "/tolvan-test" yields
  // "tolvan". A single slash inside a name is fine, as in "tests/run-7".
  const struct {
    const char* named;  // nullptr: unset
    std::string base;
  } cases[] = {
      {nullptr, "tolvan"},
      {"", "tolvan"},
      {"tolvan-test-12-ab", "tolvan-test-12-ab"},
      {"tests/run-7", "tests/run-7"},
      {"/tolvan-test", "tolvan"},
      {"../escape", "tolvan"},
      {"a/../../b", "tolvan"},
      {"trailing/", "tolvan"},
      {"double//slash", "tolvan"},
  };
  for (const auto& c : cases) {
    if (c.named)
      ::setenv(kCgroupBaseVariable, c.named, 1);
    else
      ::unsetenv(kCgroupBaseVariable);
    EXPECT_EQ(cgroupBase(), c.base) << (c.named ? c.named : "(unset)");
  }
  // The loop uses EXPECT, which does not return early, so the caller's value is put back even when
  // a case fails.
  if (kept)
    ::setenv(kCgroupBaseVariable, kept->c_str(), 1);
  else
    ::unsetenv(kCgroupBaseVariable);
}

}  // namespace
}  // namespace tolvan::svc

namespace tolvan::svc {
namespace {

// Under systemd the service takes its unit's cgroup as the base of its own
// and its engines'; windows keep theirs outside. Only a service unit's
// process started by systemd (INVOCATION_ID) adopts one. Each case runs in a
// child: the adoption is the whole process's.
TEST(CgroupBase, AServiceUnitsProcessAdoptsTheUnitsCgroup) {
  if (cgroupMount().empty() || ::geteuid() != 0) GTEST_SKIP() << "needs cgroup v2 as root";
  // The pid keeps test runs that go on at the same time out of each other's cgroups.
  const std::string top = "tolvan-test-unit-" + std::to_string(::getpid());
  // Both conditions are needed: the second case has the service unit without the invocation ID,
  // the third has the ID in a scope instead of a service.
  const struct {
    const char* leaf;
    bool invoked;
    bool adopted;
  } cases[] = {
      {"tolvan-vpnd.service", true, true},
      {"tolvan-vpnd.service", false, false},
      {"session-3.scope", true, false},
  };
  for (const auto& c : cases) {
    const std::string unit = top + "/" + c.leaf;
    int error = 0;
    const std::string procs = makeCgroup(unit, error);
    ASSERT_FALSE(procs.empty()) << std::strerror(error);
    // A gtest failure recorded in the forked child would not reach the parent, so the child sends
    // what it saw as one line of text and the parent compares it.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      // The child has to be inside the unit before adoptUnitCgroup() is called, as the adoption
      // goes by the cgroup the process is in.
      if (childEnterCgroup(procs.c_str()) != 0) ::_exit(2);
      if (c.invoked) ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
      ::setenv(kCgroupBaseVariable, (top + "/windows").c_str(), 1);
      const bool adopted = adoptUnitCgroup();
      std::string report = std::string(adopted ? "adopted" : "not") + " " + cgroupBase() + " " +
                           windowCgroupBase();
      if (adopted && enterOwnCgroup(cgroupBase() + "/daemon") == 0) {
        // What it starts leaves its cgroup for the unit's, never for outside.
        const pid_t grandchild = ::fork();
        // Runs while its parent sits in the "daemon" cgroup below the unit; its exit status says
        // whether it got back to the unit itself.
        if (grandchild == 0) {
          childLeaveOwnCgroup();
          const auto in = currentCgroup();
          ::_exit(in == unit ? 0 : 1);
        }
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        report += " " + *currentCgroup() + (status == 0 ? " started-in-unit" : " started-outside");
        leaveOwnCgroup();
      }
      (void)::write(pipeFds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Waiting before reading works because the report is short enough for the pipe to hold. A
    // child that ended without a report gives an empty string, which matches no case.
    int status = 0;
    ::waitpid(child, &status, 0);
    char buffer[1024];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ::close(pipeFds[0]);
    const std::string report = n > 0 ? std::string(buffer, size_t(n)) : "";
    const std::string windows = top + "/windows";
    // When adopted, cgroupBase() is the unit, the windows keep the named base and the process is
    // in the unit's "daemon" cgroup. Otherwise both bases are the one named in the variable.
    EXPECT_EQ(report, c.adopted ? "adopted " + unit + " " + windows + " " + unit +
                                      "/daemon started-in-unit"
                                : "not " + windows + " " + windows)
        << c.leaf << (c.invoked ? " started by systemd" : " started by hand");
    // The kernel refuses to remove a cgroup that still holds a live process, so the child must
    // have been reaped by now.
    EXPECT_EQ(removeCgroup(unit), 0);
  }
  EXPECT_EQ(removeCgroup(top), 0);
}

}  // namespace
}  // namespace tolvan::svc
