/*
 * Runs a package tool as a child process, relays its output to stderr and leaves the outcome in a
 * small JSON status file. A lock file beside the status file is held from before the tool starts
 * until the outcome is written, and InstallRuns probes that lock to tell whether an install is
 * under way. The outcome's words are picked from the tool's output: its last error line after a
 * failure, or its summary line when it succeeded without installing anything. PackageInstallLaunch
 * only builds a helper's command line and runs nothing.
 */
#include "runner/bridge/package_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tolvan::runner {

namespace {

constexpr size_t kKeptOutput = 16 * 1024;
constexpr size_t kWordsBytes = 300;

std::string trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  return line.substr(start);
}

}  // namespace

// The text goes into a temporary file beside the target, which is synced and then renamed over it,
// so a reader finds either the old status or the whole new one. On a failed write the old status
// stays.
bool WriteInstallStatus(const std::filesystem::path& file, const PackageInstallStatus& status) {
  const nlohmann::ordered_json json{{"state", status.state},
                                    {"code", status.code},
                                    {"words", status.words},
                                    {"uid", static_cast<int64_t>(status.uid)}};
  // dump() would throw on bytes that are not UTF-8: those are replaced.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::filesystem::path temporary = file.string() + ".tmp";
  // O_TRUNC discards what an interrupted write may have left under this name; O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when the write or the sync failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

std::optional<PackageInstallStatus> ReadInstallStatus(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return ParseInstallStatus(text.str());
}

std::optional<PackageInstallStatus> ParseInstallStatus(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, malformed or empty text parses to a discarded value, which is no object
  // and so ends here as well.
  if (!json.is_object()) return std::nullopt;
  const auto state = json.find("state");
  const auto code = json.find("code");
  const auto words = json.find("words");
  const auto uid = json.find("uid");
  // A non-negative integer parses as the unsigned kind, so the uid written as a signed 64-bit
  // number passes, while -1 is refused.
  if (state == json.end() || !state->is_string() || code == json.end() || !code->is_number_integer() ||
      words == json.end() || !words->is_string() || uid == json.end() || !uid->is_number_unsigned())
    return std::nullopt;
  PackageInstallStatus status{state->get<std::string>(), code->get<int>(), words->get<std::string>(),
                              uid->get<uid_t>()};
  if (status.state != "running" && status.state != "installed" && status.state != "failed") return std::nullopt;
  return status;
}

// The last line starting with "E: " wins even if other lines follow; without one, the last line
// that is not blank is taken. "E: a", "E: b", "done" gives "E: b". Output without text gives an
// empty string.
std::string FailureWords(const std::string& output) {
  std::string last, lastError;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(std::move(line));
    if (line.empty()) continue;
    if (line.starts_with("E: ")) lastError = line;
    last = line;
  }
  std::string words = lastError.empty() ? last : lastError;
  // The cut counts bytes and may split a UTF-8 character; WriteInstallStatus replaces the broken
  // bytes when it writes the words.
  if (words.size() > kWordsBytes) words.resize(kWordsBytes);
  return words;
}

// Returns the summary line when it counts nothing upgraded and nothing newly installed, as in "0
// upgraded, 0 newly installed, 0 to remove and 3 not upgraded." Output without such a line gives
// no value, which RunPackageInstall takes as installed. With several summaries the last one
// decides.
std::optional<std::string> NothingInstalled(const std::string& output) {
  std::istringstream lines(output);
  std::optional<std::string> summary;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" upgraded, ") != std::string::npos &&
        line.find(" newly installed") != std::string::npos)
      summary = trimmed(std::move(line));
  }
  if (!summary) return std::nullopt;
  // The count before each of the words.
  const auto count = [&](const std::string& words) -> long {
    const size_t at = summary->find(words);
    if (at == std::string::npos || at == 0) return 0;
    // In "12 upgraded, 3 newly installed" the words " newly installed" start at 14, the blank
    // before the number is at 12, and strtol reads 3 from 13. For " upgraded" there is no earlier
    // blank, so reading starts at 0 and gives 12. The check for 0 above keeps `at - 1` from
    // wrapping.
    size_t start = summary->rfind(' ', at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::strtol(summary->c_str() + start, nullptr, 10);
  };
  if (count(" upgraded") > 0 || count(" newly installed") > 0) return std::nullopt;
  if (summary->size() > kWordsBytes) summary->resize(kWordsBytes);
  return summary;
}

std::filesystem::path InstallLockFile(const std::filesystem::path& statusFile) {
  return statusFile.string() + ".lock";
}

// Two signs count as a running install: the lock is held, or the status says "running" and is
// younger than `launchGrace`. The second covers the time between the launch and the moment the
// launched program takes the lock; a "running" left by an install that died stops counting once
// the grace is over.
bool InstallRuns(const std::filesystem::path& statusFile, std::chrono::seconds launchGrace) {
  const int fd = ::open(InstallLockFile(statusFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // A shared lock is asked for, so two callers probing at once do not take each other for an
    // install; only an exclusive holder makes this fail with EWOULDBLOCK. Closing the descriptor
    // gives the probe's lock back.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return true;
  }
  const auto status = ReadInstallStatus(statusFile);
  if (!status || status->state != "running") return false;
  struct stat st {};
  if (::stat(statusFile.c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - written < launchGrace;
}

// Returns the tool's exit code, or 127 when there is no command, pipe or child. A return of 0 can
// still go with a recorded "failed", when the tool had nothing to install.
int RunPackageInstall(const std::vector<std::string>& command, const std::filesystem::path& statusFile,
                      uid_t uid) {
  const auto record = [&](int code, std::string words, bool installed) {
    if (!WriteInstallStatus(statusFile,
                            {installed ? "installed" : "failed", code, std::move(words), uid}))
      std::fprintf(stderr, "tolvan-vpnd: the install's outcome could not be written to %s\n", statusFile.c_str());
  };
  // Held while the tool runs and its outcome is written: the service refuses another install
  // meanwhile.
  struct Lock {
    // Closing the descriptor drops the lock, on each return path and after the outcome is
    // recorded. It is close-on-exec, so nothing the tool leaves running keeps the lock held.
    int fd;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{
      ::open(InstallLockFile(statusFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0)
    std::fprintf(stderr, "tolvan-vpnd: the install lock %s cannot be held\n",
                 InstallLockFile(statusFile).c_str());
  if (command.empty()) {
    record(127, "no package tool", false);
    return 127;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    record(127, "no pipe for the package tool's output", false);
    return 127;
  }
  // Built before the fork, so the child need not allocate. The pointers lead into `command`, which
  // outlives the exec.
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) ::dup2(nothing, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    // Descriptor 2 is the pipe by now, so this line reaches the parent as tool output, and its "E:
    // " lets FailureWords pick it.
    std::fprintf(stderr, "E: %s cannot be started: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    record(127, std::string("the package tool cannot be started: ") + std::strerror(errno), false);
    return 127;
  }
  std::string head, kept;
  char chunk[4096];
  for (;;) {
    // Reading ends once no process holds the write end any more, which is why the parent closed
    // its own copy first.
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)!::write(2, chunk, static_cast<size_t>(n));
    // The head too: apt's summary comes before the packages' own output.
    if (head.size() < kKeptOutput)
      head.append(chunk, std::min(static_cast<size_t>(n), kKeptOutput - head.size()));
    kept.append(chunk, static_cast<size_t>(n));
    // The tail may grow to 32 KiB and is then cut to its last 16 KiB, so the costly erase does not
    // run for each chunk.
    if (kept.size() > 2 * kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL (9) gives
  // 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // Short output is in both parts, which does no harm since the last summary decides. The line
  // break keeps a head cut in mid-line from running into the tail.
  const auto nothing = code == 0 ? NothingInstalled(head + "\n" + kept) : std::nullopt;
  if (nothing) {
    record(code, "the package tool installed nothing: " + *nothing, false);
  } else {
    record(code, code == 0 ? std::string() : FailureWords(kept), code == 0);
  }
  return code;
}

std::vector<std::string> PackageInstallLaunch(bool underSystemd, const std::filesystem::path& helper,
                                              const std::filesystem::path& package,
                                              const std::filesystem::path& statusFile, uid_t uid) {
  std::vector<std::string> command;
  // systemd-run puts the helper into a transient unit with a cgroup of its own, so stopping the
  // caller's unit does not end it. --collect unloads the unit even after a failure, which frees
  // the fixed name for the next install.
  if (underSystemd) command = {"/usr/bin/systemd-run", "--quiet", "--collect", "--unit=tolvan-vpn-update"};
  command.push_back(helper.string());
  command.push_back(kInstallPackageFlag + package.string());
  command.push_back(kInstallStatusFlag + statusFile.string());
  command.push_back(kInstallForFlag + std::to_string(uid));
  return command;
}

}  // namespace tolvan::runner
