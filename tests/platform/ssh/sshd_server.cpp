#include "tests/platform/ssh/sshd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvan::ssh::test {

namespace fs = std::filesystem;

namespace {

const char* kSshd = "/usr/sbin/sshd";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}


uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Answers the commands the tests exec; SSH_ORIGINAL_COMMAND holds what the
// client asked for (a subsystem's command for a subsystem).
const char* kDispatch = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  cat|/bin/cat) exec cat ;;
  "exit "*) exit ${SSH_ORIGINAL_COMMAND#exit } ;;
  stderr) head -c 300000 /dev/zero | tr '\0' 'e' >&2; echo out; exit 3 ;;
  hello) echo hello ;;
  *) echo "unknown command: $SSH_ORIGINAL_COMMAND" >&2; exit 127 ;;
esac
)";

}  // namespace

int runCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

Bytes unbase64(const std::string& text) {
  Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

bool SshdServer::available() {
  return ::geteuid() == 0 && ::access(kSshd, X_OK) == 0;
}

SshdServer::SshdServer(ByteView authorizedKeyBlob, const std::string& extraConfig) {
  char tmpl[] = "/tmp/tolvan-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories("/run/sshd");
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::vector<std::string> args = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f",
                                     dir_ + "/host_" + type};
    if (std::string(type) == "rsa") {
      args.push_back("-b");
      args.push_back("2048");
    }
    if (runCommand(args) != 0) throw std::runtime_error("ssh-keygen failed");
  }
  writeFile(dir_ + "/authorized_keys", "ssh-ed25519 " + base64(authorizedKeyBlob) + "\n");
  writeFile(dir_ + "/dispatch.sh", kDispatch, 0755);
  port_ = freePort();
  std::ostringstream cfg;
  cfg << "ListenAddress 127.0.0.1:" << port_ << "\n"
      << "HostKey " << dir_ << "/host_ed25519\n"
      << "HostKey " << dir_ << "/host_ecdsa\n"
      << "HostKey " << dir_ << "/host_rsa\n"
      << "PidFile " << dir_ << "/sshd.pid\n"
      << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
      << "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
      << "Banner " << dir_ << "/banner\n"
      << "Subsystem tolvan-test /bin/cat\n"
      << "ForceCommand " << dir_ << "/dispatch.sh\n"
      << "LogLevel VERBOSE\n"
      << extraConfig;
  writeFile(dir_ + "/banner", "tolvan test banner\n", 0644);
  writeFile(dir_ + "/sshd_config", cfg.str());
  std::vector<std::string> args = {
      kSshd, "-D", "-f", dir_ + "/sshd_config", "-E", dir_ + "/sshd.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, kSshd, nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start sshd");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!canConnect(port_)) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd exited: " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sshd not ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SshdServer::~SshdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Bytes SshdServer::hostKey(const std::string& type) const {
  std::ifstream in(dir_ + "/host_" + type + ".pub");
  std::string alg, b64;
  in >> alg >> b64;
  return unbase64(b64);
}

std::string SshdServer::log() const {
  std::ifstream in(dir_ + "/sshd.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tolvan::ssh::test
