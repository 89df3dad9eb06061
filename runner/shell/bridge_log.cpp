/*
 * Writes the bridge's timed log lines to a file, or to stderr when that is the systemd journal,
 * and offers SystemLog() for lines that go to stderr in either case. One process-wide LogState
 * holds the target, the tick source and the clock's start. OpenBridgeLog() picks the target; until
 * it succeeds, BridgeLog() drops its lines. Line times stay 0 until RestartBridgeLogClock() is
 * called.
 */
#include "runner/shell/bridge_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvan::runner {

namespace {

uint32_t steadyTicks() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// At most one target is set: fd for the file, or journal for stderr. A clockStart of 0 means that
// the clock was not started.
struct LogState {
  std::mutex mutex;
  int fd = -1;
  bool journal = false;
  std::function<uint32_t()> ticks = steadyTicks;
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
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

LogLevel levelOf(std::string_view text) {
  if (text.starts_with("ERROR:")) return LogLevel::error;
  if (text.starts_with("WARNING:")) return LogLevel::warning;
  return LogLevel::info;
}

// Locks because the tick source can be replaced. BridgeLog() already holds this mutex, which is
// not recursive, and so calls ticks directly.
uint32_t nowTicks(LogState& s) {
  std::lock_guard lock(s.mutex);
  return s.ticks();
}

}  // namespace

void OpenBridgeLog(const std::filesystem::path& folder) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0 || s.journal) return;
  if (StderrIsJournal()) {
    s.journal = true;
    return;
  }
  const auto path = folder / "vpn_bridge.log";
  // It names the user's services and servers: for the owner alone, also when an earlier
  // build left it readable.
  s.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (s.fd >= 0) ::fchmod(s.fd, 0600);
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  // The trailing %c catches leftovers: "8:1234" gives 2 matches, "8:1234x" gives 3 and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st {};
  // The variable is inherited even by a process whose stderr was redirected, so the descriptor
  // itself must match the named device and inode.
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void SystemLog(LogLevel level, std::string_view program, std::string_view text) {
  const bool journal = StderrIsJournal();
  std::string line;
  if (journal) {
    // The journal reads a leading "<n>" as the line's priority and records the sender itself, so
    // the program name is left out.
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
  s.clockStart.store(nowTicks(s));
}

std::string BridgeLogPrefix(uint32_t elapsedMs) {
  // 1234 gives "[  1234 ms] ", 12 characters; 1000000000 gives 16, and the cut drops the closing
  // space.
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
  // Unsigned subtraction survives the tick counter's wrap: start 4294967290 and now 4 give 10 ms.
  const uint32_t elapsed = start == 0 ? 0 : static_cast<uint32_t>(s.ticks() - start);
  std::string line;
  if (s.journal) line = "<" + std::to_string(static_cast<int>(levelOf(text))) + ">";
  line.append(BridgeLogPrefix(elapsed));
  line.append(text);
  line.push_back('\n');
  writeAll(s.journal ? STDERR_FILENO : s.fd, line);
}

void SetBridgeLogTicksForTesting(std::function<uint32_t()> ticks) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.ticks = ticks ? std::move(ticks) : steadyTicks;
}

void CloseBridgeLogForTesting() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  // In journal mode fd is -1, so stderr stays open; the tick source is kept as well.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.journal = false;
  s.clockStart.store(0);
}

}  // namespace tolvan::runner
