#include "tests/platform/ssh/peer_servers.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvan::ssh::test {

namespace {

const char* kDropbear = "/usr/sbin/dropbear";
const char* kPython = "/usr/bin/python3";

std::string authorizedKeyLine(ByteView blob) {
  return "ssh-ed25519 " + base64(blob) + " tolvan-test\n";
}

}  // namespace

bool DropbearServer::available() {
  return ::geteuid() == 0 && ::access(kDropbear, X_OK) == 0 &&
         ::access("/usr/bin/dropbearkey", X_OK) == 0;
}

DropbearServer::DropbearServer(ByteView authorizedKeyBlob, uint32_t receiveWindow,
                               const std::string& forcedCommand) {
  if (runCommand({"/usr/bin/dropbearkey", "-t", "ed25519", "-f", process_.path("host_ed25519")},
                 process_.path("host_ed25519.pub")) != 0)
    throw std::runtime_error("dropbearkey failed");
  const std::string home = process_.path("home");
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir((home + "/.ssh").c_str(), 0700) != 0)
    throw std::runtime_error("cannot make dropbear's home");
  process_.writeFile("home/.ssh/authorized_keys", authorizedKeyLine(authorizedKeyBlob));
  std::vector<std::string> args = {kDropbear, "-F",
                                   "-E",      "-s",
                                   "-p",      "127.0.0.1:" + std::to_string(port()),
                                   "-r",      process_.path("host_ed25519"),
                                   "-P",      process_.path("dropbear.pid")};
  if (receiveWindow > 0) {
    args.push_back("-W");
    args.push_back(std::to_string(receiveWindow));
  }
  if (!forcedCommand.empty()) {
    args.push_back("-c");
    args.push_back(forcedCommand);
  }
  const char* homeDir = home.c_str();
  process_.start(std::move(args), "dropbear.log", [homeDir] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(homeDir, "/root", nullptr, MS_BIND, nullptr) == 0;
  });
}

Bytes DropbearServer::ed25519HostKey() const {
  return readPublicKeyFile(process_.path("host_ed25519.pub"));
}

bool AsyncsshServer::available() {
  static const bool ok = ::access(kPython, X_OK) == 0 &&
                         runCommand({kPython, "-c", "import asyncssh"}, "/dev/null") == 0;
  return ok;
}

AsyncsshServer::AsyncsshServer(ByteView authorizedKeyBlob, uint64_t rekeyBytes) {
  const std::string key = process_.path("host_ed25519");
  if (runCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0)
    throw std::runtime_error("ssh-keygen failed");
  process_.writeFile("authorized_keys", authorizedKeyLine(authorizedKeyBlob));
  process_.start({kPython, TOLVAN_SSH_TEST_DIR "/asyncssh_server.py", std::to_string(port()), key,
                  process_.path("authorized_keys"), std::to_string(rekeyBytes)},
                 "asyncssh.log");
}

Bytes AsyncsshServer::ed25519HostKey() const {
  return readPublicKeyFile(process_.path("host_ed25519.pub"));
}

}  // namespace tolvan::ssh::test
