#include "service/driver/orvix_core_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;

class CoreLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tolvan-core-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A new file each time: rewriting a mapped library in place would change code under the loader.
  void place(const char* library) {
    // Removing a file that is not there is no error, but copy_file without options throws when the
    // target exists, so the removal must come first.
    fs::remove(dir / OrvixCoreLibrary::kFileName);
    fs::copy_file(library, dir / OrvixCoreLibrary::kFileName);
  }
  fs::path dir;
};

TEST_F(CoreLibraryTest, MissingFileIsAClearErrorAndIsRetried) {
  OrvixCoreLibrary core(dir);
  std::string error;
  EXPECT_FALSE(core.LoadOrvixCore(error));
  // rfind from position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(error.rfind("liborvix_core.so not found in " + dir.string(), 0), 0u) << error;

  place(FAKE_CORE_COMPLETE);
  error.clear();
  ASSERT_TRUE(core.LoadOrvixCore(error)) << error;
  EXPECT_TRUE(core.loaded());
}

TEST_F(CoreLibraryTest, BindsRequiredAndOptionalExports) {
  place(FAKE_CORE_COMPLETE);
  OrvixCoreLibrary core(dir);
  std::string error;
  ASSERT_TRUE(core.LoadOrvixCore(error)) << error;
  const auto& exports = core.exports();
  ASSERT_NE(exports.OrvixStatus, nullptr);
  char* status = exports.OrvixStatus();
  EXPECT_STREQ(status, "stopped");
  // The string came from the library, so it goes back to the library's own release function.
  exports.OrvixFreeString(status);
  EXPECT_NE(exports.OrvixState, nullptr);
  EXPECT_EQ(exports.OrvixQualityMetrics, nullptr) << "a missing optional export stays null";
  EXPECT_EQ(exports.OrvixBlockNotice, nullptr);

  // A second load binds nothing anew.
  const auto before = exports.OrvixStopOwned;
  EXPECT_TRUE(core.LoadOrvixCore(error));
  EXPECT_EQ(core.exports().OrvixStopOwned, before);
}

TEST_F(CoreLibraryTest, MissingRequiredExportIsFinal) {
  place(FAKE_CORE_PARTIAL);
  OrvixCoreLibrary core(dir);
  std::string error;
  EXPECT_FALSE(core.LoadOrvixCore(error));
  EXPECT_EQ(error, "liborvix_core.so is missing required owned-operation exports");

  // The file is now complete, yet the same object repeats its error: the outcome is kept, not
  // looked up again.
  place(FAKE_CORE_COMPLETE);
  error.clear();
  EXPECT_FALSE(core.LoadOrvixCore(error)) << "replacing the file does not help before a restart";
  EXPECT_EQ(error, "liborvix_core.so is missing required owned-operation exports");
}

TEST_F(CoreLibraryTest, UnloadableFileIsAnErrorAndIsRetried) {
  {
    // The inner scope closes the stream, so the text is on disk before the load.
    std::ofstream junk(dir / OrvixCoreLibrary::kFileName);
    junk << "not a library";
  }
  OrvixCoreLibrary core(dir);
  std::string error;
  EXPECT_FALSE(core.LoadOrvixCore(error));
  // Only the prefix is compared, since the rest is the loader's own wording.
  EXPECT_EQ(error.rfind("dlopen(liborvix_core.so) failed: ", 0), 0u) << error;
  place(FAKE_CORE_COMPLETE);
  EXPECT_TRUE(core.LoadOrvixCore(error)) << error;
}

}  // namespace
}  // namespace tolvan::service
