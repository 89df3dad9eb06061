/*
 * Installs a Debian package through an outside tool and leaves the outcome where another process
 * can read it. PackageInstallLaunch builds the command line of a helper, and RunPackageInstall
 * does the work: it takes the install lock, runs the tool, checks the result against dpkg or apt's
 * summary, and writes the status file before the lock goes. InstallRuns looks at that lock and
 * file from outside to tell whether an install is under way. PackageFileFacts and
 * ReleasePackageMismatch judge a package file by its control fields, without installing it.
 */
#include "service/install/package_install.h"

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
#include <utility>

#include "common/release/release_manifest.h"
#include "platform/channels/service_calls.h"

namespace tolvan::service {

namespace {

namespace install_state = channels::engine_calls::install_state;

// Bounds the memory spent on a tool's output, in runCaptured as well as in RunPackageInstall.
constexpr size_t kKeptOutput = 16 * 1024;
// Cap, in bytes, on a line taken from the tool's output. RunPackageInstall may put its own text
// before such a line, so a recorded message can be longer.
constexpr size_t kWordsBytes = 300;

// Runs `argv` (an absolute program) to its end with its output in `out`;
// its exit code, 127 when it could not start.
int runCaptured(const std::vector<std::string>& command, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 127;
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Stdin and stderr go to /dev/null, so the program cannot wait for input and its error text
    // does not mix with the parsed stdout. dup2 clears close-on-exec on the copies, which is why
    // they outlive execv while the O_CLOEXEC originals do not.
    if (nothing >= 0) ::dup2(nothing, 0), ::dup2(nothing, 2);
    ::dup2(fds[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return 127;
  }
  char chunk[4096];
  // End of file comes when the last write end closes, so the parent has to close its own copy
  // before this loop. Reading goes on after `out` is full, as the child would otherwise block on a
  // full pipe.
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kKeptOutput) out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives 128, so callers that test for 0 count it as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Strips spaces and tabs at both ends, and a carriage return at the end. A line of blanks comes
// back empty.
std::string trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  return line.substr(start);
}

}  // namespace

bool WriteInstallStatus(const std::filesystem::path& file, const PackageInstallStatus& status) {
  const nlohmann::ordered_json json{{"state", status.state},
                                    {"code", status.code},
                                    {"words", status.words},
                                    {"uid", static_cast<int64_t>(status.uid)}};
  // dump() would throw on bytes that are not UTF-8: those are replaced.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::filesystem::path temporary = file.string() + ".tmp";
  // The text goes to a sibling file that is renamed over the real one, so a reader finds the old
  // status or the whole new one. O_NOFOLLOW refuses a symbolic link at the temporary name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure. The fsync comes before the rename so that the new name does
  // not reach the disk ahead of its contents.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands first in the expression, so the descriptor is closed even when the write has
  // failed.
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
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends as none on the next line.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto state = json.find("state");
  const auto code = json.find("code");
  const auto words = json.find("words");
  const auto uid = json.find("uid");
  // The parser stores a non-negative integer as unsigned, so a uid of 1000 passes and -1 is
  // refused. The code may have either sign.
  if (state == json.end() || !state->is_string() || code == json.end() || !code->is_number_integer() ||
      words == json.end() || !words->is_string() || uid == json.end() || !uid->is_number_unsigned())
    return std::nullopt;
  PackageInstallStatus status{state->get<std::string>(), code->get<int>(), words->get<std::string>(),
                              uid->get<uid_t>()};
  if (status.state != install_state::kRunning && status.state != install_state::kInstalled &&
      status.state != install_state::kFailed)
    return std::nullopt;
  return status;
}

// For "E: first", "E: second", "bye" the result is "E: second": a later error line replaces an
// earlier one, and plain lines count only when there is no error line. Output without text gives
// an empty string.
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
  // The cut is by bytes and may split a UTF-8 character; WriteInstallStatus replaces such broken
  // bytes when it writes the JSON.
  if (words.size() > kWordsBytes) words.resize(kWordsBytes);
  return words;
}

std::optional<std::string> NothingInstalled(const std::string& output) {
  std::istringstream lines(output);
  std::optional<std::string> summary;
  // Both phrases must be on one line, and the last such line wins.
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" upgraded, ") != std::string::npos &&
        line.find(" newly installed") != std::string::npos)
      summary = trimmed(std::move(line));
  }
  if (!summary) return std::nullopt;
  // The count before each of the words.
  const auto count = [&](const std::string& words) -> long {
    // In "3 upgraded, 12 newly installed", the search for " newly installed" stops at the space
    // after 12, rfind finds the space before it, and strtol reads 12. For " upgraded" there is no
    // earlier space, so reading starts at 0 and gives 3.
    const size_t at = summary->find(words);
    if (at == std::string::npos || at == 0) return 0;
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

bool InstallRuns(const std::filesystem::path& statusFile, std::chrono::seconds launchGrace) {
  // Opened without O_CREAT: asking whether an install runs must not create the lock file, and a
  // missing one just leads to the status check.
  const int fd = ::open(InstallLockFile(statusFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // A shared, non-blocking lock fails with EWOULDBLOCK while a helper holds the exclusive one.
    // Two callers asking at once do not disturb each other, and a lock gained here goes with the
    // close.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return true;
  }
  const auto status = ReadInstallStatus(statusFile);
  // Covers the time between recording "running" and the helper taking its lock. The file's
  // modification time limits it: with a grace of 30 seconds, a record 10 seconds old counts and
  // one 31 seconds old does not, so a helper that died early does not block installs for good.
  if (!status || status->state != install_state::kRunning) return false;
  struct stat st {};
  if (::stat(statusFile.c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - written < launchGrace;
}

std::optional<PackageFacts> PackageFileFacts(const std::filesystem::path& deb) {
  std::string out;
  if (runCaptured({"/usr/bin/dpkg-deb", "--field", deb.string(), "Package", "Version", "Architecture"},
                  out) != 0)
    return std::nullopt;
  PackageFacts facts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Pairs each label with the field it fills; lines with another label are ignored. A field left
    // empty makes the whole result none.
    for (auto [name, value] : {std::pair{"Package: ", &facts.package}, std::pair{"Version: ", &facts.version},
                               std::pair{"Architecture: ", &facts.architecture}})
      if (line.starts_with(name)) *value = trimmed(line.substr(std::strlen(name)));
  }
  if (facts.package.empty() || facts.version.empty() || facts.architecture.empty()) return std::nullopt;
  return facts;
}

// Checks name, then architecture, then version, and words the first difference found. A package
// for "all" architectures fits any build.
std::string ReleasePackageMismatch(const PackageFacts& facts, const std::string& version) {
  if (facts.package != update::kLinuxPackageName)
    return "the file is the package " + facts.package + ", not " + update::kLinuxPackageName;
  if (facts.architecture != update::debianArchitecture() && facts.architecture != "all")
    return "the package is for " + facts.architecture + ", not " + update::debianArchitecture();
  if (!version.empty() && facts.version != version)
    return "the package is version " + facts.version + ", not the signed " + version;
  return {};
}

std::optional<std::string> InstalledVersion(const std::string& package) {
  std::string out;
  // No shell is involved, so the ${...} parts reach dpkg-query as they are. It exits with an error
  // for a package it does not know, which gives none here.
  if (runCaptured({"/usr/bin/dpkg-query", "--show", "--showformat=${db:Status-Abbrev}${Version}", package}, out) != 0)
    return std::nullopt;
  // "ii " then the version: wanted installed, and installed.
  if (!out.starts_with("ii ")) return std::nullopt;
  // "ii 1.2.3" gives "1.2.3". A package removed with its configuration kept shows "rc " and has
  // already been turned away.
  return trimmed(out.substr(3));
}

int RunPackageInstall(const std::vector<std::string>& command, const std::filesystem::path& statusFile,
                      uid_t uid, const std::string& version) {
  // Each return below goes through this first, so the status file gets an outcome on early
  // failures too. A failed write is reported on stderr and does not change the exit code.
  const auto record = [&](int code, std::string words, bool installed) {
    if (!WriteInstallStatus(statusFile,
                            {installed ? install_state::kInstalled : install_state::kFailed, code,
                             std::move(words), uid}))
      std::fprintf(stderr, "tolvan-vpnd: the install's outcome could not be written to %s\n", statusFile.c_str());
  };
  // Held while the tool runs and its outcome is written: the service refuses another install
  // meanwhile.
  struct Lock {
    int fd;
    ~Lock() {
      // Closing the descriptor releases the lock, on whichever return is taken and after the
      // outcome is recorded. O_CLOEXEC keeps the lock from passing to the package tool and to
      // processes it leaves behind.
      if (fd >= 0) ::close(fd);
    }
  } lock{
      ::open(InstallLockFile(statusFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  // Without LOCK_NB this waits for a present holder, which may be a brief look by InstallRuns.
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
    // Stderr is already the pipe here, so the parent reads this line, and its "E: " prefix makes
    // FailureWords choose it.
    std::fprintf(stderr, "E: %s cannot be started: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    record(127, std::string("the package tool cannot be started: ") + std::strerror(errno), false);
    return 127;
  }
  // `head` keeps the first 16384 bytes for apt's summary, `kept` the latest ones for the error
  // lines.
  std::string head, kept;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)!::write(2, chunk, static_cast<size_t>(n));
    // The head too: apt's summary comes before the packages' own output.
    if (head.size() < kKeptOutput)
      head.append(chunk, std::min(static_cast<size_t>(n), kKeptOutput - head.size()));
    kept.append(chunk, static_cast<size_t>(n));
    // Trimming waits until twice the limit so that the bytes are not moved on each read: 32000
    // bytes plus a chunk of 4096 is over 32768 and is cut to the last 16384.
    if (kept.size() > 2 * kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by signal 9 gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code != 0) {
    record(code, FailureWords(kept), false);
    return code;
  }
  // The tool's word alone proves nothing ("0 newly installed" ends well too):
  // dpkg must hold the signed version, or, with none given, apt's summary
  // must say it installed something.
  if (!version.empty()) {
    const auto installed = InstalledVersion(update::kLinuxPackageName);
    // An empty optional differs from any string, so a package that is not installed fails here as
    // well.
    if (installed != version) {
      record(1,
             std::string("the install ended, but dpkg shows ") + update::kLinuxPackageName + " " +
                 (installed ? *installed : std::string("not installed")) + ", not " + version,
             false);
      return 1;
    }
  } else if (const auto nothing = NothingInstalled(head + "\n" + kept)) {
    record(1, "the package tool installed nothing: " + *nothing, false);
    return 1;
  }
  record(0, {}, true);
  return 0;
}

std::vector<std::string> PackageInstallLaunch(bool underSystemd, const std::filesystem::path& helper,
                                              const std::filesystem::path& package,
                                              const std::filesystem::path& statusFile, uid_t uid,
                                              const std::string& version) {
  std::vector<std::string> command;
  // The fixed unit name lets systemd refuse a second unit while one is running. --collect unloads
  // the unit even after a failure, which frees the name for the next install.
  if (underSystemd) command = {"/usr/bin/systemd-run", "--quiet", "--collect", "--unit=tolvan-vpn-update"};
  command.push_back(helper.string());
  command.push_back(kInstallPackageFlag + package.string());
  command.push_back(kInstallStatusFlag + statusFile.string());
  command.push_back(kInstallForFlag + std::to_string(uid));
  // Left out when no version is known; with an empty version RunPackageInstall relies on apt's
  // summary instead of dpkg.
  if (!version.empty()) command.push_back(kInstallVersionFlag + version);
  return command;
}

}  // namespace tolvan::service
