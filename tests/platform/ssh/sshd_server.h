#pragma once

// OpenSSH's sshd as a test peer: started as root on loopback with its own
// config, host keys, authorized key and PidFile in a temporary folder, stopped
// and removed when the object goes. A ForceCommand script of ours answers the
// exec commands the tests send; "tolvan-test" is a subsystem running cat.

#include <string>

#include "tests/platform/ssh/server_process.h"

namespace tolvan::ssh::test {

class SshdServer : public SshPeer {
 public:
  // `authorizedKeyBlob` is the client's public key in wire form.
  explicit SshdServer(ByteView authorizedKeyBlob, const std::string& extraConfig = "");

  // Whether sshd can be run here (root and the binary present).
  static bool available();

  std::string name() const override { return "sshd"; }
  uint16_t port() const override { return process_.port(); }
  const std::string& dir() const { return process_.dir(); }
  // The host key blobs sshd serves.
  Bytes hostKey(const std::string& type) const;  // "ed25519", "ecdsa", "rsa"
  Bytes ed25519HostKey() const override { return hostKey("ed25519"); }
  std::string log() const override { return process_.readFile("sshd.log"); }

 private:
  ServerProcess process_{"sshd"};
};

}  // namespace tolvan::ssh::test
