#include "core/protocol/ssh_config.h"

namespace orvix::protocol {

const std::vector<std::string>& supportedHostKeyAlgorithms() {
  static const std::vector<std::string> algorithms = {"ssh-ed25519", "ecdsa-sha2-nistp256",
                                                      "rsa-sha2-512", "rsa-sha2-256"};
  return algorithms;
}

}  // namespace orvix::protocol
