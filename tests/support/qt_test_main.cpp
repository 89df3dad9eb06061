// Runs the tests inside a Qt application, so that event loops, timers and
// posted calls work. A folder's tests share one program: CTest names the
// application each test runs in with --tolvan-main=plain|qt|gui; run by
// hand, the program uses the offscreen QGuiApplication, which serves all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/async/wait.h"
#include "tests/e2e/x_server.h"
#include "tests/support/own_cgroup_base.h"
#include "tests/support/private_machine.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_socket_folder.h"

namespace {

// The real program and its service keep their records in the machine's
// folders (program data, the services' and WireGuard's sockets). A test that
// sets TOLVAN_TEST_OWN_MACHINE_FOLDERS=1 gets empty ones of its own in a
// mount namespace, which the programs it starts share, so that such tests
// can run side by side, none reads what another left, and none leaves a
// trace on the machine, not even a mount point (private_machine.h).
bool takeOwnMachineFolders() {
  const char* wanted = std::getenv("TOLVAN_TEST_OWN_MACHINE_FOLDERS");
  if (!wanted || std::string_view(wanted) != "1") return true;
  bool taken = false;
  std::string error;
  if (!tolvan::test::takeOwnMountNamespace(&taken, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  // Without the right to (not root), the tests that need these folders
  // skip or fail on their own; the others run as they would.
  if (!taken) return true;
  // A network namespace's own /sys (under ip netns exec) lacks the cgroup v2
  // hierarchy that every machine the program runs on has: these mounts get
  // it back, for the test and the services it starts.
  if (tolvan::svc::cgroupMount().empty())
    ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr);
  for (const char* folder :
       {"/var/lib/TolvanVPN", "/run/tolvanvpn", "/run/wireguard", "/run/tolvan-vpnd"}) {
    if (!tolvan::test::ownEmptyFolder(folder, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  // The X servers' sockets too (x_socket_folder.h).
  if (!tolvan::test::mountOwnXSocketFolder(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  // The programs it starts share these: a test program among them that
  // mounted empty ones again would not see what its parent keeps there.
  ::unsetenv("TOLVAN_TEST_OWN_MACHINE_FOLDERS");
  return true;
}

// A test that sets TOLVAN_TEST_LOOPBACK_ONLY=1 runs, with the programs it
// starts, in a network namespace of its own that has only loopback: what of
// the app it runs in the background (the shipped deployment's hosts, a name
// looked up through the system's resolver) fails at once there instead of
// leaving the machine. Its own servers on loopback and the namespaces it
// makes work as anywhere.
bool takeLoopbackOnlyNetwork() {
  const char* wanted = std::getenv("TOLVAN_TEST_LOOPBACK_ONLY");
  if (!wanted || std::string_view(wanted) != "1") return true;
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the right to (not root) the test runs in the machine's network.
    if (errno == EPERM) return true;
    std::fprintf(stderr, "cannot take a network namespace: %s\n", std::strerror(errno));
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) std::fprintf(stderr, "cannot bring loopback up: %s\n", std::strerror(errno));
  // The programs it starts are in this namespace already: a test program
  // among them that took another would not reach its parent's servers.
  ::unsetenv("TOLVAN_TEST_LOOPBACK_ONLY");
  return up;
}

// A wait whose task outlived its deadline twice leaves it running with
// references into the case's locals and fixture, which die as the case ends:
// the next case would run beside it and crash where no fault is. The program
// stops here instead, naming the case and the wait.
[[noreturn]] void stopOnStrandedWait(const tolvan::async::WaitDeadlineError& error) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr,
               "\n%s%s%s: %s.\nThe program stops here: a later case would run beside a task "
               "that still reaches into this case's fixture.\n",
               test ? test->test_suite_name() : "", test ? "." : "", test ? test->name() : "",
               error.what());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a process with threads cannot leave its mounts
  // or its network namespace.
  const char* machineFolders = std::getenv("TOLVAN_TEST_OWN_MACHINE_FOLDERS");
  const bool ownMachine = machineFolders && std::string_view(machineFolders) == "1";
  std::string error;
  if (!tolvan::test::takeOwnNamespaceFolders(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!takeOwnMachineFolders() || !takeLoopbackOnlyNetwork()) return 2;
  // The machine's cgroups too: the services and windows it starts make theirs
  // below a base of this test's own.
  std::optional<tolvan::test::OwnCgroupBase> cgroups;
  if (ownMachine) cgroups.emplace();
  std::string_view kind = "gui";
  constexpr std::string_view flag = "--tolvan-main=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) kind = arg.substr(flag.size());
  }
  if (kind != "plain" && kind != "qt" && kind != "gui") {
    std::fprintf(stderr, "unknown %s%.*s (plain, qt or gui)\n", flag.data(),
                 static_cast<int>(kind.size()), kind.data());
    return 2;
  }
  // A test of what only a GL draws sets TOLVAN_TEST_X_SERVER=1 (with the GL
  // it wants in QT_QUICK_BACKEND and QSG_RHI_BACKEND): its windows go to an
  // X server of its own, in its own network namespace where it has one.
  std::optional<tolvan::test::XServer> xServer;
  const char* ownX = std::getenv("TOLVAN_TEST_X_SERVER");
  if (kind == "gui" && ownX && std::string_view(ownX) == "1") {
    xServer.emplace(QSize(1024, 768));
    if (xServer->display().isEmpty()) {
      std::fprintf(stderr, "cannot start an X server (Xvfb) for the test\n");
      return 2;
    }
    qputenv("DISPLAY", xServer->display().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
  } else if (kind == "gui") {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // The windows the roads start under Xvfb would draw every frame in full
  // through Mesa's software GL; Qt Quick's software renderer, which the
  // offscreen tests already fall back to and the app is drawn to suit,
  // repaints only what changed: a third less CPU for a road. Where GL is
  // still used, its one worker per processor costs twice the CPU of drawing
  // these small windows in the render thread, at the same wall time.
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (!qEnvironmentVariableIsSet("LP_NUM_THREADS")) qputenv("LP_NUM_THREADS", "0");
  // The programs a test starts hold the status art's loops still (the idle
  // halo repaints every frame) unless it sets 0; the tests of the art itself
  // run in process.
  if (!qEnvironmentVariableIsSet("TOLVAN_STILL_STATUS_ART")) qputenv("TOLVAN_STILL_STATUS_ART", "1");
  // The app keeps its journal, preferences and caches in the user's data
  // folders: each test process gets folders of its own (and so do the
  // programs it starts), so that no run reads what an earlier one left, and
  // nothing lands in the developer's own profile. A test that needs a
  // particular layout still sets its own.
  QTemporaryDir home;
  if (!home.isValid()) {
    std::fprintf(stderr, "cannot make a temporary folder for the test's data\n");
    return 2;
  }
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const QString folder = home.filePath(QString::fromLatin1(name).toLower());
    QDir().mkpath(folder);
    qputenv(name, folder.toUtf8());
  }
  // A task that never ends fails the case that waited for it, not the whole
  // program at CTest's limit with every later case unrun; one that does not
  // end either once the case has failed stops the program at that case.
  tolvan::async::setWaitDeadline(tolvan::test::kEventDeadline);
  tolvan::async::setStrandedWaitHandler(stopOnStrandedWait);
  ::testing::InitGoogleTest(&argc, argv);
  if (kind == "plain") return RUN_ALL_TESTS();
  if (kind == "qt") {
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
  }
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
