#pragma once

// What the SSH server peers of the tests share: a private temporary folder,
// an Ed25519 host key made there at test time, a server process started on a
// free loopback port and stopped (and the folder removed) when the object
// goes.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ssh/buffer.h"

namespace tolvan::ssh::test {

// Runs a program (argument vector, no shell) and returns its exit code, or -1;
// its stdout goes to `stdoutPath` when one is given.
int runCommand(std::vector<std::string> args, const std::string& stdoutPath = "");

std::string base64(ByteView data);
Bytes unbase64(const std::string& text);

// The key blob of the first "<type> AAAA..." line of a file (an OpenSSH
// ".pub" file, or what dropbearkey prints).
Bytes readPublicKeyFile(const std::string& path);

// The Ed25519 seed of an unencrypted "openssh-key-v1" private key file, as
// ssh-keygen writes it, so that our client can use the key OpenSSH's does.
Bytes readOpenSshEd25519Seed(const std::string& path);

// A folder that stands for /etc in a server's mount namespace: each entry
// of the system's /etc is reached through it, but for the account list,
// which is a file of its own. No mount sits on /etc/passwd, which the kernel
// would drop when the system's list is replaced (useradd and vipw write a
// new file and rename it over), leaving the server the system's list.
struct PrivateEtc {
  std::string etc;     // mounted on /etc
  std::string system;  // where the system's /etc is mounted, for the entries' links
  std::string passwd() const { return etc + "/passwd"; }
};
// Makes it in `folder` ("etc" and "system-etc") with `accounts` as its
// account list, from the entries /etc holds now.
PrivateEtc makePrivateEtc(const std::string& folder, const std::string& accounts);
// Removes a folder holding a private /etc, unless this process still has
// the system's /etc mounted in it.
void removeFolderWithPrivateEtc(const std::string& folder);
// For `inChild`: a mount namespace of the child's own whose /etc is `etc`.
// Also for a test's own thread, which it moves into a namespace of its own.
bool usePrivateEtc(const PrivateEtc& etc);

// Every live process below `root` (its children, theirs, and so on); a
// zombie waiting for its reaper does not count as live.
std::vector<pid_t> descendantsOf(pid_t root);
bool processAlive(pid_t pid);

class ServerProcess {
 public:
  // Makes the folder, named after `name`, and picks the port.
  explicit ServerProcess(const std::string& name);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  // Picks another port, free for TCP and UDP alike when it is picked: for a
  // server that listens on both and found its first one taken.
  void pickPortForTcpAndUdp();
  std::string path(const std::string& file) const { return dir_ + "/" + file; }
  void writeFile(const std::string& file, const std::string& text, mode_t mode = 0600) const;
  std::string readFile(const std::string& file) const;

  // Starts `args` with stdout and stderr appended to `logFile` and waits
  // until it listens on port() on loopback, or until `ready` says so (for a
  // server that listens elsewhere). `inChild` runs in the child before exec
  // (only async-signal-safe calls there); it returns false to give up.
  void start(std::vector<std::string> args, const std::string& logFile,
             const std::function<bool()>& inChild = {}, const std::function<bool()>& ready = {});
  bool running() const { return pid_ > 0; }
  // Stops the process and everything below it; the folder stays until the
  // object goes.
  void stop();
  pid_t pid() const { return pid_; }

  // Makes this folder's private /etc (makePrivateEtc), whose account list
  // is a copy of the system's in which root's home is this folder, with
  // `extraLines` appended.
  // An SSH server runs every command through the account's shell, and bash
  // started by sshd reads ~/.bashrc: root's, on a developer's machine, can
  // take seconds, enough to outlast a handshake's time on a loaded machine.
  PrivateEtc writeAccounts(const std::string& extraLines = "") const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string logFile_;
};

// An SSH server the client tests log in to as root with one Ed25519 key;
// "cat" runs as an exec command on each.
class SshPeer {
 public:
  virtual ~SshPeer() = default;
  virtual std::string name() const = 0;
  virtual uint16_t port() const = 0;
  virtual Bytes ed25519HostKey() const = 0;
  virtual std::string log() const = 0;
};

}  // namespace tolvan::ssh::test
