#include "tests/platform/ssh/node_sshd.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "testbed/netns/netns.h"
#include "tests/support/sanitizers.h"

#if TOLVAN_NODE_SSHD_GTEST
#include <gtest/gtest.h>
#endif

namespace tolvan::ssh::test {

namespace {
const char* kSshd = "/usr/sbin/sshd";
// A sanitizer's report of a node process: "<prefix>.<pid>" in the folder.
const char* kReportPrefix = "sanitizer";
}  // namespace

bool NodeSshd::available() {
  return ::geteuid() == 0 && ::access(kSshd, X_OK) == 0;
}

NodeSshd::NodeSshd(ByteView deviceKeyBlob, NodeSshdOptions options) : options_(std::move(options)) {
  const std::string& dir = process_.dir();
  std::filesystem::create_directories("/run/sshd");
  if (runCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                  dir + "/host_ed25519"}) != 0)
    throw std::runtime_error("ssh-keygen failed");
  process_.writeFile("authorized_keys", "ssh-ed25519 " + base64(deviceKeyBlob) + "\n");
  setNodeConfig(options_.nodeConfig);
  // Kept open for the children to join; closed on every way out.
  std::shared_ptr<int> nsHandle(
      new int(options_.ns
                  ? ::open(("/run/netns/" + options_.ns->name()).c_str(), O_RDONLY | O_CLOEXEC)
                  : -1),
      [](int* fd) {
        if (*fd >= 0) ::close(*fd);
        delete fd;
      });
  const int nsFd = *nsHandle;
  // A login name of the node's own accounts is a second name of root in
  // sshd's own copy of the account list.
  const PrivateEtc etc = process_.writeAccounts(
      options_.loginUser.empty() ? "" : options_.loginUser + ":x:0:0:node:" + dir + ":/bin/sh\n");
  auto inChild = [nsFd, etc] {
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) return false;
    return usePrivateEtc(etc);
  };
  // sshd clears the environment; the command lines carry the variables the
  // node needs. A node built with sanitizers writes its reports to files
  // here, where the end of the test finds them: on stderr they would go to
  // the client as the channel's extended data, which nobody reads.
  const std::string reports = process_.path(kReportPrefix);
  const std::string asan = "ASAN_OPTIONS=log_path=" + reports;
  const std::string ubsan = "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + reports;
  std::string subsystem =
      "/usr/bin/env " + asan + " " + ubsan + " ORVIX_NODE_CONFIG=" + nodeConfigPath();
  if (options_.hub) {
    const std::string socket = hub_.path("hub.sock");
    subsystem += " ORVIX_NODE_HUB=" + socket;
    hub_.start({"/usr/bin/env", asan, ubsan, "ORVIX_NODE_CONFIG=" + nodeConfigPath(),
                options_.program, "--listen", socket},
               "hub.log", inChild, [socket] { return ::access(socket.c_str(), F_OK) == 0; });
  }
  std::string exec = subsystem;
  subsystem += " " + options_.program;
  for (const auto& a : options_.arguments) subsystem += " " + a;
  if (!options_.execProgram.empty()) {
    // sshd hands a forced command the client's command, or a subsystem's
    // own command line, in SSH_ORIGINAL_COMMAND: each known one is run,
    // nothing else.
    exec += " " + options_.execProgram;
    for (const auto& a : options_.execArguments) exec += " " + a;
    process_.writeFile("dispatch.sh",
                       "#!/bin/sh\ncase \"$SSH_ORIGINAL_COMMAND\" in\n"
                       "  tolvan-orvix2) exec " +
                           exec +
                           " ;;\n"
                           "  '" +
                           subsystem + "') exec " + subsystem +
                           " ;;\n"
                           "  *) exit 127 ;;\nesac\n",
                       0755);
  }
  std::ostringstream cfg;
  cfg << "ListenAddress " << options_.listenAddress << ":" << port() << "\n";
  if (!options_.alternateListenAddress.empty())
    cfg << "ListenAddress [" << options_.alternateListenAddress << "]:" << port() << "\n";
  if (options_.ns) {
    for (const uint16_t extra : options_.extraPorts)
      cfg << "ListenAddress " << options_.listenAddress << ":" << extra << "\n";
  }
  cfg << "HostKey " << dir << "/host_ed25519\n"
      << "PidFile " << dir << "/sshd.pid\n"
      << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
      << "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
      << "AllowTcpForwarding yes\n"
      << "Subsystem tolvan-orvix " << subsystem << "\n"
      << "LogLevel VERBOSE\n";
  if (!options_.execProgram.empty()) cfg << "ForceCommand " << dir << "/dispatch.sh\n";
  cfg << options_.extraConfig;
  process_.writeFile("sshd_config", cfg.str());
  auto ready = [this] { return log().find("Server listening on") != std::string::npos; };
  process_.start({kSshd, "-D", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"}, "sshd.log",
                 inChild, ready);
}

NodeSshd::~NodeSshd() {
  // Stopped first, so that no node writes a report after the look.
  process_.stop();
  hub_.stop();
  const std::string reports = sanitizerReports();
  if (reports.empty()) return;
#if TOLVAN_NODE_SSHD_GTEST
  ADD_FAILURE() << "the test node reported a memory or undefined-behaviour error:\n" << reports;
#else
  std::fputs(("the test node reported a memory or undefined-behaviour error:\n" + reports).c_str(),
             stderr);
#endif
}

std::string NodeSshd::sanitizerReports() const {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(process_.dir(), ec))
    if (entry.path().filename().string().starts_with(std::string(kReportPrefix) + "."))
      out += tolvan::test::sanitizerFaults(process_.readFile(entry.path().filename().string()));
  return out;
}

std::string NodeSshd::address() const {
  const std::string& a = options_.listenAddress;
  const bool v6 = a.find(':') != std::string::npos;
  return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(port());
}

Bytes NodeSshd::hostKey() const {
  return readPublicKeyFile(process_.path("host_ed25519.pub"));
}

void NodeSshd::setNodeConfig(const std::string& text) const {
  process_.writeFile("node.conf", "log=" + process_.path("node.log") + "\n" + text, 0644);
}

}  // namespace tolvan::ssh::test
