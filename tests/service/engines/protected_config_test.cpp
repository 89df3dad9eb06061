// Protected configuration files on the real file system (the tests run as
// root, as the service does).

#include "service/engines/protected_config.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat statOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class ProtectedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/protected_config.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_ = pattern;
    target_ = WireGuardConfigPath(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  void expectProtected(const fs::path& path, mode_t mode) {
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  fs::path data_;
  fs::path target_;
  std::string error_;
};

TEST_F(ProtectedConfigTest, WritesRootOnlyFilesAndReplacesThemInOneMove) {
  EXPECT_EQ(target_, data_ / "TolvanVPN" / "WireGuard" / "TolvanVPN.conf");
  EXPECT_EQ(AwgConfigPath(data_), data_ / "TolvanVPN" / "AWG2" / "TolvanVPN-AWG.conf");
  ASSERT_TRUE(WriteProtectedConfig(target_, "[Interface]\nPrivateKey = a", &error_)) << error_;
  EXPECT_EQ(readFile(target_), "[Interface]\nPrivateKey = a");
  expectProtected(target_, 0600);
  expectProtected(target_.parent_path(), 0700);
  expectProtected(target_.parent_path().parent_path(), 0700);

  // A second write is a new file moved into place; a leftover twin goes.
  const ino_t before = statOf(target_).st_ino;
  std::ofstream(target_.string() + ".tmp") << "half";
  ASSERT_TRUE(WriteProtectedConfig(target_, "", &error_)) << error_;
  EXPECT_NE(statOf(target_).st_ino, before);
  EXPECT_EQ(readFile(target_), "");
  EXPECT_FALSE(fs::exists(target_.string() + ".tmp"));
}

TEST_F(ProtectedConfigTest, FoldersChangedBySomeoneElseAreTakenBack) {
  ASSERT_TRUE(WriteProtectedConfig(target_, "a", &error_)) << error_;
  const auto root = target_.parent_path().parent_path();
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target_.parent_path().c_str(), 0755), 0);
  ASSERT_TRUE(WriteProtectedConfig(target_, "b", &error_)) << error_;
  expectProtected(root, 0700);
  expectProtected(target_.parent_path(), 0700);

  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(RemoveWireGuardConfig(data_, &error_)) << error_;
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(ProtectedConfigTest, LinkedOrReplacedPlacesAreRefused) {
  const auto outside = data_ / "outside";
  fs::create_directories(outside);
  // A link in place of a folder.
  fs::create_directory_symlink(outside, data_ / "TolvanVPN");
  EXPECT_FALSE(WriteProtectedConfig(target_, "secret", &error_));
  EXPECT_EQ(error_, "Protected configuration path is not a normal directory");
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(data_ / "TolvanVPN");

  // A link in place of the file is replaced, never written through.
  ASSERT_TRUE(WriteProtectedConfig(target_, "one", &error_)) << error_;
  fs::remove(target_);
  fs::create_symlink(outside / "victim", target_);
  ASSERT_TRUE(WriteProtectedConfig(target_, "two", &error_)) << error_;
  EXPECT_FALSE(fs::exists(outside / "victim"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));

  // A file with a second name, or of the wrong type, is not taken over.
  fs::create_hard_link(target_, outside / "second");
  EXPECT_FALSE(ProtectConfigObject(target_, false, &error_));
  EXPECT_TRUE(error_.starts_with(
      "Protected configuration object is a link or has the wrong type: "))
      << error_;
  EXPECT_FALSE(ProtectConfigObject(target_.parent_path(), false, &error_));
  EXPECT_FALSE(ProtectConfigObject(target_, true, &error_));

  // A twin that cannot be deleted stops the write.
  fs::create_directories(target_.string() + ".tmp/inside");
  EXPECT_FALSE(WriteProtectedConfig(target_, "three", &error_));
  EXPECT_TRUE(error_.starts_with("Cannot remove stale temporary configuration: ")) << error_;
  EXPECT_EQ(readFile(target_), "two");
}

// Runs `work` on a thread without CAP_CHOWN, CAP_FOWNER and CAP_DAC_OVERRIDE,
// which the unit does not grant (capabilities are per thread).
template <typename Work>
void withoutTakeOverRights(Work work) {
  std::thread unprivileged([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~((1u << CAP_CHOWN) | (1u << CAP_FOWNER) | (1u << CAP_DAC_OVERRIDE));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    work();
  });
  unprivileged.join();
}

// Without those rights its own files are written and protected; a folder
// another owner holds is refused, never written into.
TEST_F(ProtectedConfigTest, WithoutTheRightsToTakeFilesOverOnlyItsOwnAreWritten) {
  const auto folder = target_.parent_path();
  withoutTakeOverRights([&] {
    EXPECT_TRUE(WriteProtectedConfig(target_, "secret", &error_)) << error_;
    // Its own folder's mode is its to set back.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_TRUE(WriteProtectedConfig(target_, "again", &error_)) << error_;
  });
  expectProtected(target_, 0600);
  expectProtected(folder, 0700);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  withoutTakeOverRights([&] { EXPECT_FALSE(WriteProtectedConfig(target_, "third", &error_)); });
  EXPECT_TRUE(error_.starts_with("Cannot protect configuration owner/ACL: Operation not permitted"))
      << error_;
  EXPECT_EQ(readFile(target_), "again");
}

TEST_F(ProtectedConfigTest, RemovalTidiesFoldersAndToleratesWhatIsMissing) {
  EXPECT_FALSE(WriteProtectedConfig({}, "x", &error_));
  EXPECT_EQ(error_, "Cannot resolve the service state folder");
  EXPECT_FALSE(RemoveProtectedConfig({}, &error_));

  // No engine folder: an empty root goes, and that is success.
  fs::create_directories(data_ / "TolvanVPN");
  EXPECT_TRUE(RemoveWireGuardConfig(data_, &error_));
  EXPECT_FALSE(fs::exists(data_ / "TolvanVPN"));

  // The other engine's folder keeps the root.
  ASSERT_TRUE(WriteProtectedConfig(target_, "wg", &error_)) << error_;
  ASSERT_TRUE(WriteProtectedConfig(AwgConfigPath(data_), "awg", &error_)) << error_;
  std::ofstream(target_.string() + ".tmp") << "twin";
  EXPECT_TRUE(RemoveWireGuardConfig(data_, &error_)) << error_;
  EXPECT_FALSE(fs::exists(target_.parent_path()));
  EXPECT_EQ(readFile(AwgConfigPath(data_)), "awg");
  EXPECT_TRUE(RemoveAwgConfig(data_, &error_)) << error_;
  EXPECT_FALSE(fs::exists(data_ / "TolvanVPN"));

  // A file that cannot be deleted fails the removal.
  fs::create_directories(target_.string() + "/inside");
  EXPECT_FALSE(RemoveWireGuardConfig(data_, &error_));
  EXPECT_TRUE(error_.starts_with("Cannot delete protected configuration: ")) << error_;
}

TEST_F(ProtectedConfigTest, LegacyFileGoesOnlyFromAPlainFolder) {
  const auto legacy = data_ / "legacy";
  fs::create_directories(legacy);
  // A link as the folder, and a folder as the file: both left alone.
  fs::create_directory_symlink(legacy, data_ / "linked");
  std::ofstream(legacy / "TolvanVPN.conf") << "PrivateKey = x";
  RemoveLegacyWireGuardConfig(data_ / "linked");
  EXPECT_TRUE(fs::exists(legacy / "TolvanVPN.conf"));
  RemoveLegacyWireGuardConfig(legacy);
  EXPECT_FALSE(fs::exists(legacy / "TolvanVPN.conf"));
  fs::create_directories(legacy / "TolvanVPN.conf");
  RemoveLegacyWireGuardConfig(legacy);
  EXPECT_TRUE(fs::is_directory(legacy / "TolvanVPN.conf"));
}

TEST(FormatWin32ErrorTest, TextWithNumberOrTheBareNumber) {
  EXPECT_EQ(FormatWin32Error(5), "Input/output error (5)");
  EXPECT_EQ(FormatWin32Error(99999), "error 99999");
}

}  // namespace
}  // namespace tolvan::service
