#pragma once

// Two more SSH servers as test peers next to sshd, each started on loopback
// in its own temporary folder with an Ed25519 host key made at test time:
// dropbear (Debian's dropbear-bin) and asyncssh (python3-asyncssh, run by
// asyncssh_server.py beside this file).

#include <memory>
#include <string>

#include "tests/platform/ssh/server_process.h"

namespace tolvan::ssh::test {

class DropbearServer : public SshPeer {
 public:
  // Dropbear reads root's ~/.ssh/authorized_keys and has no option for
  // another file, so it runs in a mount namespace of its own where /root is
  // a folder of ours. `receiveWindow` is its -W (0: its default);
  // `forcedCommand` its -c: run for every command, which it finds in
  // SSH_ORIGINAL_COMMAND.
  explicit DropbearServer(ByteView authorizedKeyBlob, uint32_t receiveWindow = 0,
                          const std::string& forcedCommand = "");
  static bool available();

  std::string name() const override { return "dropbear"; }
  uint16_t port() const override { return process_.port(); }
  Bytes ed25519HostKey() const override;
  std::string log() const override { return process_.readFile("dropbear.log"); }

 private:
  ServerProcess process_{"dropbear"};
};

class AsyncsshServer : public SshPeer {
 public:
  // `rekeyBytes` > 0 makes the server re-key after that many bytes.
  explicit AsyncsshServer(ByteView authorizedKeyBlob, uint64_t rekeyBytes = 0);
  static bool available();

  std::string name() const override { return "asyncssh"; }
  uint16_t port() const override { return process_.port(); }
  Bytes ed25519HostKey() const override;
  std::string log() const override { return process_.readFile("asyncssh.log"); }

 private:
  ServerProcess process_{"asyncssh"};
};

}  // namespace tolvan::ssh::test
