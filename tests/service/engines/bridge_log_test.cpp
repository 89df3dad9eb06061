// vpn_bridge.log and the journal's stream, against real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/engines/bridge_log.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;

// Each test drives the log from a hand-set millisecond counter and compares the exact bytes that
// reach disk, so the expected prefixes can be worked out by hand. The log is reached through free
// functions and its state outlives a test, so the fixture closes it and removes the counter
// afterwards; a test may then begin with a closed log. The journal fixture builds on this one: it
// swaps the process's stderr descriptor for a file and puts the old one back before the base
// clean-up runs.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class BridgeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    SetBridgeLogTicksForTesting([this] { return ticks_; });
  }
  void TearDown() override {
    CloseBridgeLogForTesting();
    // The hook set in SetUp captures this fixture, so it must be replaced before the fixture is
    // destroyed, or a later log call would read a dead `ticks_`.
    SetBridgeLogTicksForTesting({});
  }
  fs::path folder() const { return dir_.path().toStdString(); }
  fs::path file() const { return folder() / "vpn_bridge.log"; }

  QTemporaryDir dir_;
  // Starts away from zero, so a prefix that printed the raw counter instead of the elapsed time
  // would show 5000 and fail.
  uint32_t ticks_ = 5000;
};

TEST_F(BridgeLogTest, PrefixPadsToSixDigitsNeverCutsUpToNineAndIsCutAtFifteenCharacters) {
  // Nine digits give 1 + 9 + 3 + 1 + 1 = 15 characters, which just fits. A tenth digit makes 16,
  // so the trailing space is what gets lost.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "[     0 ms] "},
      {1234, "[  1234 ms] "},
      {1234567, "[1234567 ms] "},
      {999999999, "[999999999 ms] "},
      {1000000000, "[1000000000 ms]"},
  };
  for (const auto& [ms, prefix] : cases) EXPECT_EQ(BridgeLogPrefix(ms), prefix) << ms;
}

TEST_F(BridgeLogTest, LinesCountFromTheClockRestartAndEndInLf) {
  BridgeLog("dropped: the log is not open");
  EXPECT_FALSE(fs::exists(file()));

  OpenBridgeLog(folder());
  BridgeLog("before any restart");
  RestartBridgeLogClock();
  ticks_ += 1234;
  BridgeLog("step3: routes");
  // Takes off the 1234 already added, so the total since the restart is exactly 1234567.
  ticks_ += 1234567 - 1234;
  BridgeLog("later");
  // The tick counter wraps at 2^32; elapsed time does not.
  ticks_ = 0xFFFFFF00u;
  RestartBridgeLogClock();
  // 256 ticks up to the wrap and 256 after it: in 32-bit unsigned arithmetic 0x100 - 0xFFFFFF00 is
  // 512.
  ticks_ = 0x100u;
  BridgeLog("wrapped");
  EXPECT_EQ(readAll(file()),
            "[     0 ms] before any restart\n"
            "[  1234 ms] step3: routes\n"
            "[1234567 ms] later\n"
            "[   512 ms] wrapped\n");
}

TEST_F(BridgeLogTest, ASecondRunAppendsAndAMissingFolderDropsLinesUntilAnOpenSucceeds) {
  writeAll(file(), "[     1 ms] first run\n");
  OpenBridgeLog(folder() / "missing");
  BridgeLog("lost");
  // Opening must not create the folder it is given, unlike the folder set with SetBridgeLogFolder,
  // which the next test finds created.
  EXPECT_FALSE(fs::exists(folder() / "missing"));
  OpenBridgeLog(folder());
  BridgeLog("second run");
  EXPECT_EQ(readAll(file()), "[     1 ms] first run\n[     0 ms] second run\n");
}

// The service's log lies in its own folder, whatever folder the bridge
// names, and a full log moves aside instead of growing without end.
TEST_F(BridgeLogTest, TheServiceFolderTakesTheLogAndAFullLogMovesAside) {
  const fs::path service = folder() / "log";
  SetBridgeLogFolder(service);
  SetBridgeLogLimitForTesting(40);
  OpenBridgeLog(folder() / "vpn");
  BridgeLog("first line, 30 bytes");  // 12 + 20 + LF
  EXPECT_FALSE(fs::exists(folder() / "vpn" / "vpn_bridge.log"));
  EXPECT_EQ(fs::status(service).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(readAll(service / "vpn_bridge.log"), "[     0 ms] first line, 30 bytes\n");
  // The file holds 33 bytes, still under 40, so this 19-byte line goes in and brings it to 52.
  // Only the next write finds the file full and moves it, so a file can pass the limit by its last
  // line.
  BridgeLog("second");
  BridgeLog("third");
  EXPECT_EQ(readAll(service / "vpn_bridge.log.1"), "[     0 ms] first line, 30 bytes\n[     0 ms] second\n");
  EXPECT_EQ(readAll(service / "vpn_bridge.log"), "[     0 ms] third\n");
  // 18 + 31 = 49 bytes, so "fifth" causes a second move. It replaces the `.1` file, and the first
  // two lines are gone: one old file is kept.
  BridgeLog("fourth, a long one");
  BridgeLog("fifth");
  EXPECT_EQ(readAll(service / "vpn_bridge.log.1"), "[     0 ms] third\n[     0 ms] fourth, a long one\n");
  EXPECT_EQ(readAll(service / "vpn_bridge.log"), "[     0 ms] fifth\n");
}

// stderr pointed at a file of the test's, and JOURNAL_STREAM set as systemd
// sets it: to that file's device and inode, or to another file's.
class JournalStreamTest : public BridgeLogTest {
 protected:
  void TearDown() override {
    // `saved_` stays -1 when a test never got as far as pointStderr, and then there is nothing to
    // restore.
    if (saved_ >= 0) ::dup2(saved_, STDERR_FILENO), ::close(saved_);
    ::unsetenv("JOURNAL_STREAM");
    BridgeLogTest::TearDown();
  }
  fs::path stream() const { return folder() / "journal"; }
  // Makes `named` the stream JOURNAL_STREAM names while stderr is `stream()`.
  void pointStderr(const fs::path& named) {
    writeAll(stream(), "");
    writeAll(named, "");
    saved_ = ::dup(STDERR_FILENO);
    // Append mode puts each write at the end of the file, whichever descriptor it comes through.
    const int fd = ::open(stream().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    ::setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  }
  int saved_ = -1;
};

TEST_F(JournalStreamTest, UnderTheJournalLinesGoToStderrWithTheirLevelsAndNoFileIsMade) {
  // An ASSERT inside the helper only leaves the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(pointStderr(stream()));
  EXPECT_TRUE(StderrIsJournal());
  OpenBridgeLog(folder());
  BridgeLog("step1: adapter");
  BridgeLog("WARNING: no IPv6 route");
  BridgeLog("ERROR: the engine ended");
  SystemLog(LogLevel::error, "tolvan-vpnd", "cannot listen");
  SystemLog(LogLevel::info, "tolvan-vpnd", "serving /run/x.sock");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(readAll(stream()),
            "<6>[     0 ms] step1: adapter\n"
            "<4>[     0 ms] WARNING: no IPv6 route\n"
            "<3>[     0 ms] ERROR: the engine ended\n"
            "<3>cannot listen\n"
            "<6>serving /run/x.sock\n");
}

// A program started by the service inherits the variable, not the stream.
TEST_F(JournalStreamTest, AStreamOtherThanTheOneNamedKeepsTheFileAndPlainLines) {
  ASSERT_NO_FATAL_FAILURE(pointStderr(folder() / "other"));
  EXPECT_FALSE(StderrIsJournal());
  OpenBridgeLog(folder());
  BridgeLog("ERROR: the engine ended");
  SystemLog(LogLevel::warning, "tolvan-vpnd", "no cgroup");
  EXPECT_EQ(readAll(file()), "[     0 ms] ERROR: the engine ended\n");
  EXPECT_EQ(readAll(stream()), "tolvan-vpnd: no cgroup\n");
}

}  // namespace
}  // namespace tolvan::service
