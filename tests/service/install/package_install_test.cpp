// The install helper against stand-in package tools: what it records of
// each outcome, and the status file it and the service share.

#include "service/install/package_install.h"

#include "common/release/release_manifest.h"
#include "service/install/installer_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;

TEST(PackageInstall, RecordsEachOutcomeOfThePackageTool) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const fs::path root = dir.path().toStdString();
  struct Case {
    const char* name;
    std::string script;  // empty: no such program
    int code;
    std::string state;
    std::string words;
  };
  const Case cases[] = {
      {"success", "echo Setting up tolvan-vpn\nexit 0", 0, "installed", ""},
      {"an error line, then more", "echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)'\n"
                                   "echo '  trailing words  '\nexit 100",
       100, "failed", "E: Sub-process /usr/bin/dpkg returned an error code (1)"},
      {"no error line: the last words", "echo first\necho 'dpkg: error processing' >&2\necho\nexit 1", 1, "failed",
       "dpkg: error processing"},
      {"killed", "kill -9 $$", 128 + 9, "failed", ""},
      {"missing", "", 127, "failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tool = root / "tool.sh";
    const fs::path status = root / "status.json";
    fs::remove(status);
    fs::remove(tool);
    if (!c.script.empty()) {
      std::ofstream(tool) << "#!/bin/sh\n" << c.script << "\n";
      fs::permissions(tool, fs::perms::owner_all);
    }
    EXPECT_EQ(RunPackageInstall({tool.string(), "install", "x.deb"}, status, 4242), c.code);
    const auto recorded = ReadInstallStatus(status);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->state, c.state);
    EXPECT_EQ(recorded->code, c.code);
    EXPECT_EQ(recorded->uid, 4242u);
    if (c.script.empty())
      EXPECT_NE(recorded->words.find("cannot be started"), std::string::npos) << recorded->words;
    else
      EXPECT_EQ(recorded->words, c.words);
    EXPECT_FALSE(fs::exists(status.string() + ".tmp"));
  }
}

// Whether the package tool installed the release is read from apt's own
// summary, not from its exit code alone: apt, asked (simulating) for a
// version already installed, exits 0 having installed nothing.
TEST(PackageInstall, AnAptRunThatInstalledNothingIsAFailure) {
  if (!fs::exists("/usr/bin/apt-get") || !fs::exists("/usr/bin/dpkg-deb"))
    GTEST_SKIP() << "no apt here";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const fs::path root = dir.path().toStdString();
  fs::create_directories(root / "new" / "DEBIAN");
  std::ofstream(root / "new" / "DEBIAN" / "control")
      << "Package: tolvan-apt-check\nVersion: 1.0\nArchitecture: all\n"
         "Maintainer: Tests <tests@example.test>\nDescription: check\n";
  ASSERT_EQ(std::system(("dpkg-deb --root-owner-group -Znone --build " + (root / "new").string() +
                         " " + (root / "new.deb").string() + " >/dev/null")
                            .c_str()),
            0);
  QProcess query;
  query.start("dpkg-query", {"-W", "-f=${Version}", "base-files"});
  ASSERT_TRUE(query.waitForFinished());
  const std::string installed = "base-files=" + query.readAllStandardOutput().toStdString();
  struct Case {
    std::string what;
    int code;
    std::string state;
    std::string words;  // how the recorded words begin
  };
  const Case cases[] = {
      {(root / "new.deb").string(), 0, "installed", ""},
      {installed, 1, "failed", "the package tool installed nothing: 0 upgraded, 0 newly installed"},
  };
  const fs::path status = root / "status.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command = PackageInstallCommand();
    command.push_back("--simulate");
    command.push_back(c.what);
    EXPECT_EQ(RunPackageInstall(command, status, 4242), c.code);
    const auto recorded = ReadInstallStatus(status);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->state, c.state);
    EXPECT_TRUE(recorded->words.starts_with(c.words)) << recorded->words;
  }
  EXPECT_EQ(NothingInstalled("1 upgraded, 0 newly installed, 0 to remove and 3 not upgraded."),
            std::nullopt);
  EXPECT_EQ(NothingInstalled("Setting up tolvan-vpn"), std::nullopt)
      << "no summary: the exit code decides";
}

// An install runs while its helper holds the lock, or for a short while
// after the service recorded it as running (the helper on its way).
TEST(PackageInstall, AnInstallRunsWhileItsHelperHoldsTheLock) {
  QTemporaryDir dir;
  const fs::path status = fs::path(dir.path().toStdString()) / "status.json";
  EXPECT_FALSE(InstallRuns(status, std::chrono::seconds(60)));
  ASSERT_TRUE(WriteInstallStatus(status, {"running", 0, "", 7}));
  EXPECT_TRUE(InstallRuns(status, std::chrono::seconds(60)));
  EXPECT_FALSE(InstallRuns(status, std::chrono::seconds(0))) << "a helper that never came";
  // A tool that holds the lock while it runs, as the helper does around the package tool.
  const fs::path tool = fs::path(dir.path().toStdString()) / "tool.sh";
  const fs::path gate = fs::path(dir.path().toStdString()) / "gate";
  std::ofstream(tool) << "#!/bin/sh\n: > " << gate.string() << ".in\nwhile [ ! -e " << gate.string()
                      << " ]; do sleep 0.05; done\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::thread helper([&] { RunPackageInstall({tool.string()}, status, 7); });
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return fs::exists(gate.string() + ".in"); }));
  EXPECT_TRUE(InstallRuns(status, std::chrono::seconds(0)));
  std::ofstream(gate) << "";
  helper.join();
  EXPECT_FALSE(InstallRuns(status, std::chrono::seconds(60))) << "recorded, and the lock let go";
}

// apt-get ends well also when it installed nothing ("0 newly installed"):
// the install counts only once dpkg holds the signed version. This machine
// has no tolvan-vpn installed (the tests run from the build tree).
TEST(PackageInstall, AnEndWithoutTheSignedVersionInstalledIsAFailure) {
  if (InstalledVersion(update::kLinuxPackageName)) GTEST_SKIP() << "tolvan-vpn is installed here";
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  const fs::path tool = root / "tool.sh";
  const fs::path status = root / "status.json";
  std::ofstream(tool) << "#!/bin/sh\necho '0 upgraded, 0 newly installed'\nexit 0\n";
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(RunPackageInstall({tool.string(), "install", "x.deb"}, status, 4242, "9.9.9"), 1);
  const auto recorded = ReadInstallStatus(status);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->state, "failed");
  EXPECT_EQ(recorded->words, "the install ended, but dpkg shows tolvan-vpn not installed, not 9.9.9");
  // A package the machine does hold is read with its version.
  const auto dpkg = InstalledVersion("dpkg");
  ASSERT_TRUE(dpkg);
  EXPECT_FALSE(dpkg->empty());
}

// Only this program's package, for this machine, at the signed version is
// installed; dpkg-deb reads a real package file's fields.
TEST(PackageInstall, OnlyThisProgramsPackageAtTheSignedVersionPasses) {
  const std::string arch = update::debianArchitecture();
  const struct {
    PackageFacts facts;
    std::string version;
    std::string why;
  } cases[] = {
      {{"tolvan-vpn", "1.2.0", arch}, "1.2.0", ""},
      {{"tolvan-vpn", "1.2.0", "all"}, "", ""},
      {{"tolvan-vpn-extra", "1.2.0", arch}, "1.2.0", "the file is the package tolvan-vpn-extra, not tolvan-vpn"},
      {{"tolvan-vpn", "1.2.0", "s390x"}, "1.2.0", "the package is for s390x, not " + arch},
      {{"tolvan-vpn", "1.1.9", arch}, "1.2.0", "the package is version 1.1.9, not the signed 1.2.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReleasePackageMismatch(c.facts, c.version), c.why) << c.facts.package << " " << c.facts.version;

  QTemporaryDir dir;
  const fs::path tree = fs::path(dir.path().toStdString()) / "pkg";
  fs::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN" / "control") << "Package: tolvan-vpn\nVersion: 1.2.0\nArchitecture: " << arch
                                             << "\nMaintainer: Tests <t@example.test>\nDescription: x\n";
  const fs::path deb = tree.string() + ".deb";
  ASSERT_EQ(std::system(("dpkg-deb --root-owner-group -Znone --build " + tree.string() + " " + deb.string() +
                         " >/dev/null").c_str()),
            0);
  const auto facts = PackageFileFacts(deb);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->package, "tolvan-vpn");
  EXPECT_EQ(facts->version, "1.2.0");
  EXPECT_EQ(facts->architecture, arch);
  std::ofstream(tree / "not.deb") << "!<arch>\ndebian-binary   but no more";
  EXPECT_FALSE(PackageFileFacts(tree / "not.deb"));
}

TEST(PackageInstall, TheStatusFileIsReadOnlyWhenWhole) {
  QTemporaryDir dir;
  const fs::path file = fs::path(dir.path().toStdString()) / "status.json";
  EXPECT_FALSE(ReadInstallStatus(file));
  for (const char* text : {"", "{\"state\":\"running\"", "{\"state\":\"done\",\"code\":0,\"words\":\"\",\"uid\":1}",
                           "{\"state\":\"failed\",\"code\":\"1\",\"words\":\"\",\"uid\":1}",
                           "{\"state\":\"failed\",\"code\":1,\"words\":\"\",\"uid\":-1}", "[]"}) {
    std::ofstream(file) << text;
    EXPECT_FALSE(ReadInstallStatus(file)) << text;
  }
  // Bytes of the tool's output that are not UTF-8 do not lose the outcome.
  ASSERT_TRUE(WriteInstallStatus(file, {"failed", 1, "E: \xff\xfe", 7}));
  const auto read = ReadInstallStatus(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, 1);
  EXPECT_TRUE(read->words.starts_with("E: "));
}

TEST(PackageInstall, FailureWordsAreBounded) {
  EXPECT_EQ(FailureWords(std::string(1000, 'x')).size(), 300u);
  EXPECT_EQ(FailureWords("\r\n\n"), "");
}

}  // namespace
}  // namespace tolvan::service
