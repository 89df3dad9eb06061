// The installed road's layers over the machine: what dpkg reads of the
// machine's accounts is what they were when the layers were laid, whatever
// the machine does to its files meanwhile (another run's useradd, a tool
// that rewrites them in place).

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/private_root.h"

namespace tolvan::test {
namespace {

namespace fs = std::filesystem;

TEST(OverlaidMachineTest, DpkgReadsTheAccountsAsTheyWereWhenTheLayersWereLaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // A mount namespace of this test's own, where the machine's /etc is a
  // copy this test may rewrite: the real one is never touched.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  QTemporaryDir machine;
  ASSERT_TRUE(machine.isValid());
  const fs::path etc = fs::path(machine.path().toStdString()) / "etc";
  std::string out;
  ASSERT_EQ(runToEnd("cp", {"-a", "/etc", QString::fromStdString(etc.string())}, out), 0) << out;
  // The layers keep the machine's namespace files on top.
  fs::create_directories(etc / "netns");
  ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0);

  OverlaidMachine layers;
  ASSERT_TRUE(layers.valid());
  std::string error;
  ASSERT_TRUE(layers.cover(error)) << error;
  // The machine rewrites its account lists in place, and is caught halfway.
  std::ofstream(etc / "passwd", std::ios::trunc) << "root:x:0:0:root:/root:/bin/bash\n";
  std::ofstream(etc / "group", std::ios::trunc) << "root:x:0:\n";

  // As dpkg resolves the owners its statoverride file names (the system's
  // name service makes up root alone when the files lack it).
  std::ifstream statoverride("/var/lib/dpkg/statoverride");
  int owners = 0;
  for (std::string user, group; statoverride >> user >> group;) {
    EXPECT_EQ(runToEnd("getent", {"passwd", QString::fromStdString(user)}, out), 0)
        << "unknown system user " << user << " in the statoverride file";
    EXPECT_EQ(runToEnd("getent", {"group", QString::fromStdString(group)}, out), 0)
        << "unknown system group " << group << " in the statoverride file";
    statoverride.ignore(4096, '\n');
    ++owners;
  }
  if (owners == 0) {
    // A machine whose dpkg overrides no owner: its accounts all the same.
    EXPECT_EQ(runToEnd("getent", {"group", "daemon"}, out), 0) << "the group daemon is unknown";
  }
  layers.uncover();
}

}  // namespace
}  // namespace tolvan::test
