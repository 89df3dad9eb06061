#include "runner/bridge/package_install.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

bool WriteInstallStatus(const std::filesystem::path& file, const PackageInstallStatus& status) {
  const nlohmann::ordered_json json{{"state", status.state},
                                    {"code", status.code},
                                    {"words", status.words},
                                    {"uid", static_cast<int64_t>(status.uid)}};
  // dump() would throw on bytes that are not UTF-8: those are replaced.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::filesystem::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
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
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto state = json.find("state");
  const auto code = json.find("code");
  const auto words = json.find("words");
  const auto uid = json.find("uid");
  if (state == json.end() || !state->is_string() || code == json.end() || !code->is_number_integer() ||
      words == json.end() || !words->is_string() || uid == json.end() || !uid->is_number_unsigned())
    return std::nullopt;
  PackageInstallStatus status{state->get<std::string>(), code->get<int>(), words->get<std::string>(),
                              uid->get<uid_t>()};
  if (status.state != "running" && status.state != "installed" && status.state != "failed") return std::nullopt;
  return status;
}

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
  if (words.size() > kWordsBytes) words.resize(kWordsBytes);
  return words;
}

int RunPackageInstall(const std::vector<std::string>& command, const std::filesystem::path& statusFile,
                      uid_t uid) {
  const auto record = [&](int code, std::string words) {
    if (!WriteInstallStatus(statusFile, {code == 0 ? "installed" : "failed", code, std::move(words), uid}))
      std::fprintf(stderr, "tolvan-vpnd: the install's outcome could not be written to %s\n", statusFile.c_str());
  };
  if (command.empty()) {
    record(127, "no package tool");
    return 127;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    record(127, "no pipe for the package tool's output");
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
    std::fprintf(stderr, "E: %s cannot be started: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    record(127, std::string("the package tool cannot be started: ") + std::strerror(errno));
    return 127;
  }
  std::string kept;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)!::write(2, chunk, static_cast<size_t>(n));
    kept.append(chunk, static_cast<size_t>(n));
    if (kept.size() > 2 * kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  record(code, code == 0 ? std::string() : FailureWords(kept));
  return code;
}

std::vector<std::string> PackageInstallLaunch(bool underSystemd, const std::filesystem::path& helper,
                                              const std::filesystem::path& package,
                                              const std::filesystem::path& statusFile, uid_t uid) {
  std::vector<std::string> command;
  if (underSystemd) command = {"/usr/bin/systemd-run", "--quiet", "--collect", "--unit=tolvan-vpn-update"};
  command.push_back(helper.string());
  command.push_back(kInstallPackageFlag + package.string());
  command.push_back(kInstallStatusFlag + statusFile.string());
  command.push_back(kInstallForFlag + std::to_string(uid));
  return command;
}

}  // namespace tolvan::runner
