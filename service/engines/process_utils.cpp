#include "service/engines/process_utils.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "platform/svc/cgroup.h"
#include "platform/svc/vpn_dir.h"
#include "service/engines/vpn_bridge.h"

namespace tolvan::service {

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        word.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        word.append(slashes, '\\');
        --i;
      }
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

svc::Process LaunchHiddenProcess(const std::string& program, const std::string& arguments,
                                 const std::string& folder, const std::string& engine) {
  svc::SpawnOptions options;
  if (!engine.empty()) options.cgroup = svc::EngineCgroup(engine);
  options.argv.push_back(program);
  for (auto& word : SplitCommandLine(arguments)) options.argv.push_back(std::move(word));
  options.workingDir = folder;
  options.job = ChildJob().get();
  int error = 0;
  return svc::Process::spawn(options, error);
}

int RunHiddenAndWait(const std::string& commandLine, std::chrono::milliseconds wait) {
  if (commandLine.empty()) return -1;
  svc::SpawnOptions options;
  options.argv = SplitCommandLine(commandLine);
  if (options.argv.empty()) return -1;
  int error = 0;
  svc::Process process = svc::Process::spawn(options, error);
  if (!process.valid()) return -1;
  int code = 0;
  if (!process.wait(wait, &code)) return STILL_ACTIVE;
  return code;
}

void TerminateTunnelProcesses(VpnBridge& bridge) {
  for (svc::Process* process : {&bridge.tun2socksProcess, &bridge.engineProcess}) {
    if (!process->valid()) continue;
    process->kill();
    process->wait(std::chrono::milliseconds(3000));
    *process = svc::Process();
  }
}

std::shared_ptr<svc::KillOnCloseJob> CreateKillOnCloseJob() {
  int error = 0;
  return svc::KillOnCloseJob::create(error);
}

namespace {

std::once_flag childJobOnce;
std::shared_ptr<svc::KillOnCloseJob>* childJob = nullptr;

}  // namespace

std::shared_ptr<svc::KillOnCloseJob> ChildJob() {
  // Never destroyed: destroying it would end every member.
  std::call_once(childJobOnce, [] {
    childJob = new std::shared_ptr<svc::KillOnCloseJob>(CreateKillOnCloseJob());
  });
  return *childJob;
}

void AddToChildJob(const svc::Process& process) {
  if (auto job = ChildJob(); job && process.valid()) job->add(process);
}

bool JobIsEmpty(const svc::KillOnCloseJob* job) {
  return job != nullptr && job->empty();
}

std::string ResolveIPv4(const std::string& host) {
  if (host.find_first_not_of("0123456789.") == std::string::npos) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(results);
  return ok ? std::string(text) : std::string();
}

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool ConfigRoutesIPv6(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    const std::string rest = lower(line.substr(start));
    if (rest[0] == '#' || rest[0] == ';') continue;
    if (rest.starts_with("allowedips")) {
      if (rest.find(':', 10) != std::string::npos) return true;
    } else if (rest.starts_with("redirect-gateway")) {
      if (rest.find("ipv6", 16) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace tolvan::service
