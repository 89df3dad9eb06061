// The Debian package's road, as far as it runs here: the package packed from
// this build tree, installed into a private root (dpkg --root, its
// maintainer scripts told so by DPKG_ROOT), that root's /usr/lib laid over
// the machine's in this test's mount namespace so that the installed paths
// resolve, and the service started from the installed unit's ExecStart line,
// environment and rights. A connect through it with an app route carries
// another user's program to its exit, with the installed core. Removal and
// purge then leave nothing of the package in the root.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/service_route_bed.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;

// Runs a command to its end; its exit code, and its output in `output`.
int runToEnd(const QString& program, const QStringList& arguments, std::string& output,
             int limitMs = 300000) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(limitMs)) {
    process.kill();
    process.waitForFinished(5000);
    output = "did not end: " + process.readAll().toStdString();
    return -1;
  }
  output = process.readAll().toStdString();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class PackageRoad : public e2e::ServiceRouteBed {
 protected:
  void TearDown() override {
    service_.stop();
    if (overlaid_) ::umount2("/usr/lib", MNT_DETACH);
    e2e::ServiceRouteBed::TearDown();
  }

  // dpkg on the private root.
  int dpkg(const QStringList& arguments, std::string& output) {
    return runToEnd("dpkg",
                    QStringList{"--root=" + root_.path(), "--force-script-chrootless",
                                "--force-depends", "--log=/dev/null"} +
                        arguments,
                    output);
  }

  QTemporaryDir packed_, root_;
  bool overlaid_ = false;
};

TEST_F(PackageRoad, InstalledIntoAPrivateRootItsServiceRunsFromTheUnitAndPurgeLeavesNothing) {
  ASSERT_TRUE(packed_.isValid() && root_.isValid());
  std::string output;
  ASSERT_EQ(runToEnd("cpack", {"-G", "DEB", "--config", TOLVAN_CPACK_CONFIG, "-B", packed_.path()},
                     output),
            0)
      << output;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(packed_.path().toStdString()))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << output;
  EXPECT_EQ(deb.filename().string().rfind("tolvan-vpn_", 0), 0u) << deb;

  const fs::path root = root_.path().toStdString();
  for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"})
    fs::create_directories(root / folder);
  std::ofstream(root / "var/lib/dpkg/status").flush();
  for (const char* file : {"passwd", "group", "shadow", "gshadow"})
    fs::copy_file(fs::path("/etc") / file, root / "etc" / file);
  ASSERT_EQ(dpkg({"-i", QString::fromStdString(deb.string())}, output), 0) << output;

  std::string lib = "ro,lowerdir=" + (root / "usr/lib").string() + ":/usr/lib";
  ASSERT_EQ(::mount("overlay", "/usr/lib", "overlay", MS_RDONLY, lib.c_str()), 0)
      << std::strerror(errno);
  overlaid_ = true;
  const auto unit =
      tolvan::test::UnitFile::read((root / "lib/systemd/system/tolvan-vpnd.service").string());
  ASSERT_EQ(unit.get("ExecStart"), "/usr/lib/tolvan-vpn/tolvan-vpnd");
  ASSERT_TRUE(service_.start(unit, client_->name())) << service_.log();
  ASSERT_NO_FATAL_FAILURE(routeAnotherUsersProgram());
  // The tunnel ran on the installed core.
  std::ifstream maps("/proc/" + std::to_string(service_.pid()) + "/maps");
  std::string line;
  bool installedCore = false;
  while (std::getline(maps, line))
    installedCore |= line.find("/usr/lib/tolvan-vpn/vpn/liborvix_core.so") != std::string::npos;
  EXPECT_TRUE(installedCore) << "the service did not load the installed core";
  service_.stop();
  ASSERT_EQ(::umount2("/usr/lib", MNT_DETACH), 0);
  overlaid_ = false;

  fs::create_directories(root / "var/lib/TolvanVPN");
  std::ofstream(root / "var/lib/TolvanVPN/values") << "state\n";
  ASSERT_EQ(dpkg({"-r", "tolvan-vpn"}, output), 0) << output;
  EXPECT_TRUE(fs::exists(root / "var/lib/TolvanVPN/values")) << "removal keeps the state";
  ASSERT_EQ(dpkg({"-P", "tolvan-vpn"}, output), 0) << output;
  EXPECT_FALSE(fs::exists(root / "var/lib/TolvanVPN")) << "purge removes the state";
  for (const char* path :
       {"usr/lib/tolvan-vpn", "lib/systemd/system/tolvan-vpnd.service", "usr/bin/tolvan-vpn",
        "usr/share/applications", "etc/systemd/system/multi-user.target.wants/tolvan-vpnd.service",
        "etc/systemd/system/tolvan-vpnd.service"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / path))) << path << " stayed after purge";
}

}  // namespace
}  // namespace orvix
