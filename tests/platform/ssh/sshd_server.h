#pragma once

// OpenSSH's sshd as a test peer: started as root on loopback with its own
// config, host keys, authorized key and PidFile in a temporary folder, stopped
// and removed when the object goes. A ForceCommand script of ours answers the
// exec commands the tests send; "tolvan-test" is a subsystem running cat.

#include <sys/types.h>
#include <string>
#include <vector>

#include "platform/ssh/buffer.h"

namespace tolvan::ssh::test {

class SshdServer {
 public:
  // `authorizedKeyBlob` is the client's public key in wire form.
  explicit SshdServer(ByteView authorizedKeyBlob, const std::string& extraConfig = "");
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // Whether sshd can be run here (root and the binary present).
  static bool available();

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The host key blobs sshd serves.
  Bytes hostKey(const std::string& type) const;  // "ed25519", "ecdsa", "rsa"
  std::string log() const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program (argument vector, no shell) and returns its exit code, or -1.
int runCommand(std::vector<std::string> args);

std::string base64(ByteView data);
Bytes unbase64(const std::string& text);

}  // namespace tolvan::ssh::test
