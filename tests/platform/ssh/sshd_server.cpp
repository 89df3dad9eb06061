/*
 * Sets up OpenSSH's sshd for the client tests: the constructor makes the host keys and writes the
 * authorized key, command script, banner and config into the folder of its ServerProcess, then
 * starts sshd on them under a private /etc. The files have to be complete before start(), which
 * returns once the port accepts connections. hostKey() later reads back the .pub files that
 * ssh-keygen left.
 */
#include "tests/platform/ssh/sshd_server.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace tolvan::ssh::test {

namespace {

const char* kSshd = "/usr/sbin/sshd";

// Answers the commands the tests exec; SSH_ORIGINAL_COMMAND holds what the
// client asked for (a subsystem's command for a subsystem).
const char* kDispatch = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  cat|/bin/cat) exec cat ;;
  discard) exec cat > /dev/null ;;
  "exit "*) exit ${SSH_ORIGINAL_COMMAND#exit } ;;
  stderr) head -c 300000 /dev/zero | tr '\0' 'e' >&2; echo out; exit 3 ;;
  hello) echo hello ;;
  *) echo "unknown command: $SSH_ORIGINAL_COMMAND" >&2; exit 127 ;;
esac
)";

}  // namespace

// Root is needed for the mounts that usePrivateEtc() makes, not just for sshd.
bool SshdServer::available() {
  return ::geteuid() == 0 && ::access(kSshd, X_OK) == 0;
}

SshdServer::SshdServer(ByteView authorizedKeyBlob, const std::string& extraConfig) {
  const std::string& dir = process_.dir();
  std::filesystem::create_directories("/run/sshd");
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::vector<std::string> args = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f",
                                     dir + "/host_" + type};
    if (std::string(type) == "rsa") {
      args.push_back("-b");
      args.push_back("2048");
    }
    if (runCommand(args) != 0) throw std::runtime_error("ssh-keygen failed");
  }
  process_.writeFile("authorized_keys", "ssh-ed25519 " + base64(authorizedKeyBlob) + "\n");
  process_.writeFile("dispatch.sh", kDispatch, 0755);
  std::ostringstream cfg;
  // sshd keeps the first value it reads for a keyword such as LogLevel, so a plain line in
  // extraConfig, which comes last, adds settings but does not replace that one.
  cfg << "ListenAddress 127.0.0.1:" << port() << "\n"
      << "HostKey " << dir << "/host_ed25519\n"
      << "HostKey " << dir << "/host_ecdsa\n"
      << "HostKey " << dir << "/host_rsa\n"
      << "PidFile " << dir << "/sshd.pid\n"
      << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
      << "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
      << "Banner " << dir << "/banner\n"
      << "Subsystem tolvan-test /bin/cat\n"
      << "ForceCommand " << dir << "/dispatch.sh\n"
      << "LogLevel VERBOSE\n"
      << extraConfig;
  process_.writeFile("banner", "tolvan test banner\n", 0644);
  process_.writeFile("sshd_config", cfg.str());
  const PrivateEtc etc = process_.writeAccounts();
  // -D keeps sshd in the foreground. Without it the forked process would exit after detaching, and
  // start() would take that for a failed server.
  process_.start({kSshd, "-D", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"}, "sshd.log",
                 [etc] { return usePrivateEtc(etc); });
}

Bytes SshdServer::hostKey(const std::string& type) const {
  return readPublicKeyFile(process_.path("host_" + type + ".pub"));
}

}  // namespace tolvan::ssh::test
