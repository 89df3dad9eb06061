/*
 * Writes timed lines to one process-wide log, which is either an append-only file or the journal
 * through stderr. OpenBridgeLog picks the target, BridgeLog stamps and writes each line, and a
 * file that reaches its limit is moved aside for a fresh one. All of them share one LogState
 * behind a mutex that is not recursive: openAt and rotate expect it held, while nowTicks takes it
 * itself. SystemLog stands apart, using neither that state nor the lock.
 */
#include "service/engines/bridge_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvan::service {

namespace {

uint32_t steadyTicks() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Cut to 32 bits, the count wraps after about 49.7 days; BridgeLog's unsigned subtraction allows
  // for that.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

struct LogState {
  std::mutex mutex;
  int fd = -1;
  bool journal = false;
  std::filesystem::path folder;  // set: the folder every open uses
  std::filesystem::path path;    // the open log's
  std::int64_t size = 0;
  std::int64_t limit = kBridgeLogLimit;
  std::function<uint32_t()> ticks = steadyTicks;
  // 0 stands for a clock not yet started, and lines are then stamped 0 ms.
  std::atomic<uint32_t> clockStart{0};
};

LogState& state() {
  static LogState s;
  return s;
}

// Writes all of `text` to `fd`, in one write where it can: O_APPEND keeps a
// line whole even beside other writers.
void writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line: the log has nowhere to report its own errors.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

LogLevel levelOf(std::string_view text) {
  if (text.starts_with("ERROR:")) return LogLevel::error;
  if (text.starts_with("WARNING:")) return LogLevel::warning;
  return LogLevel::info;
}

// Opens s.path; the mutex is held.
void openAt(LogState& s) {
  // It names the user's services and servers: for the owner alone, also when an earlier
  // build left it readable.
  s.fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.fd < 0) return;
  ::fchmod(s.fd, 0600);
  struct stat st {};
  // The file may hold lines of earlier runs, so the count towards the limit starts at its present
  // size.
  s.size = ::fstat(s.fd, &st) == 0 ? st.st_size : 0;
}

// The full log becomes vpn_bridge.log.1 and a new one starts; the mutex is held.
void rotate(LogState& s) {
  ::close(s.fd);
  s.fd = -1;
  const std::filesystem::path old = s.path.string() + ".1";
  ::rename(s.path.c_str(), old.c_str());
  openAt(s);
}

uint32_t nowTicks(LogState& s) {
  std::lock_guard lock(s.mutex);
  return s.ticks();
}

}  // namespace

void OpenBridgeLog(const std::filesystem::path& folder) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  // Repeated calls are harmless: the first target that worked stays, even if a later call names
  // another folder.
  if (s.fd >= 0 || s.journal) return;
  if (StderrIsJournal()) {
    s.journal = true;
    return;
  }
  if (!s.folder.empty()) {
    std::error_code ignored;
    // Errors are ignored here because a folder that could not be made shows up as a failed open in
    // openAt.
    std::filesystem::create_directories(s.folder.parent_path(), ignored);
    ::mkdir(s.folder.c_str(), 0700);
    s.path = s.folder / "vpn_bridge.log";
  } else {
    s.path = folder / "vpn_bridge.log";
  }
  openAt(s);
}

void SetBridgeLogFolder(const std::filesystem::path& folder) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.folder = folder;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  // The extra %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x"
  // converts three and is refused, and "8:" converts one.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void SystemLog(LogLevel level, std::string_view program, std::string_view text) {
  const bool journal = StderrIsJournal();
  std::string line;
  if (journal) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    line.append(program);
    line.append(": ");
  }
  line.append(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void RestartBridgeLogClock() {
  LogState& s = state();
  // nowTicks locks the mutex, so this must not be called with it held; clockStart is atomic
  // because the store comes after the lock is released.
  s.clockStart.store(nowTicks(s));
}

std::string BridgeLogPrefix(uint32_t elapsedMs) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "[%6lu ms] ", static_cast<unsigned long>(elapsedMs));
  // The prefix was sized for 15 characters: from 10^9 ms on its end is cut.
  return std::string(buffer).substr(0, 15);
}

void BridgeLog(std::string_view text) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd < 0 && !s.journal) return;
  const uint32_t start = s.clockStart.load();
  // Unsigned arithmetic keeps this right across a wrap: start 4294967290 and ticks 10 give 16 ms.
  const uint32_t elapsed = start == 0 ? 0 : static_cast<uint32_t>(s.ticks() - start);
  std::string line;
  if (s.journal) line = "<" + std::to_string(static_cast<int>(levelOf(text))) + ">";
  line.append(BridgeLogPrefix(elapsed));
  line.append(text);
  line.push_back('\n');
  if (s.journal) return writeAll(STDERR_FILENO, line);
  writeAll(s.fd, line);
  s.size += static_cast<std::int64_t>(line.size());
  // Checked after the write, so no line is split between two files: with a limit of 100, a 20-byte
  // line at size 90 ends at 110 and then the log rotates.
  if (s.size >= s.limit) rotate(s);
}

void SetBridgeLogLimitForTesting(std::int64_t bytes) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.limit = bytes > 0 ? bytes : kBridgeLogLimit;
}

void SetBridgeLogTicksForTesting(std::function<uint32_t()> ticks) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  // An empty function restores the steady clock. The source runs with the mutex held, so it must
  // not call back into the log.
  s.ticks = ticks ? std::move(ticks) : steadyTicks;
}

// Resets everything but the tick source, which stays as last set.
void CloseBridgeLogForTesting() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.journal = false;
  s.folder.clear();
  s.limit = kBridgeLogLimit;
  s.clockStart.store(0);
}

}  // namespace tolvan::service
