// The Debian package's service: the package packed from this build tree,
// installed into a private root (private_root.h), that root's /usr/lib laid
// over the machine's in this test's mount namespace so that the installed
// paths resolve, and the service started from the installed unit's ExecStart line,
// environment and rights. A connect through it with an app route carries
// another user's program to its exit, with the installed core. Removal and
// purge then leave nothing of the package in the root.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/private_root.h"
#include "tests/e2e/service_route_bed.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;

class PackageRoad : public e2e::ServiceRouteBed {
 protected:
  void TearDown() override {
    service_.stop();
    root_.uncover();
    e2e::ServiceRouteBed::TearDown();
  }

  tolvan::test::PrivateRoot root_;
};

TEST_F(PackageRoad, InstalledIntoAPrivateRootItsServiceRunsFromTheUnitAndPurgeLeavesNothing) {
  ASSERT_TRUE(root_.valid());
  std::string output;
  const fs::path deb = root_.pack(TOLVAN_CPACK_CONFIG, output);
  ASSERT_FALSE(deb.empty()) << output;
  EXPECT_EQ(deb.filename().string().rfind("tolvan-vpn_", 0), 0u) << deb;

  const fs::path root = root_.root();
  root_.prepare();
  ASSERT_EQ(root_.dpkg({"-i", QString::fromStdString(deb.string())}, output), 0) << output;

  std::string error;
  ASSERT_TRUE(root_.overlay("/usr/lib", error)) << error;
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
  root_.uncover();

  fs::create_directories(root / "var/lib/TolvanVPN");
  std::ofstream(root / "var/lib/TolvanVPN/values") << "state\n";
  ASSERT_EQ(root_.dpkg({"-r", "tolvan-vpn"}, output), 0) << output;
  EXPECT_TRUE(fs::exists(root / "var/lib/TolvanVPN/values")) << "removal keeps the state";
  ASSERT_EQ(root_.dpkg({"-P", "tolvan-vpn"}, output), 0) << output;
  EXPECT_EQ(root_.leftovers(), std::vector<std::string>{}) << "stayed after purge";
}

}  // namespace
}  // namespace orvix
