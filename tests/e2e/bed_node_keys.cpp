// What a bed's node and its window need for a tunnel between them, made
// fresh: the device key the node's sshd lets in, and what the window hands
// the service's connect (the profile signed by a trust root of its own, that
// root, the device key's seed and a grant that turns v2 on). For the Debian
// bed (scripts/debian-bed.sh), which runs the node's sshd itself.
//
//   bed_node_keys <folder> <node address> <sshd port> <sshd host key .pub>
//
// writes authorized_keys, login (the profile's login name), profile, roots,
// seed and features_v2 into the folder.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ssh/crypto.h"
#include "platform/ssh/signer.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/server_process.h"

namespace {

bool put(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <folder> <node address> <sshd port> <sshd host key .pub>\n",
                 argv[0]);
    return 2;
  }
  using namespace tolvan;
  const std::filesystem::path folder = argv[1];
  const std::string host = argv[2];
  const unsigned long port = std::strtoul(argv[3], nullptr, 10);
  ssh::Bytes hostKey;
  try {
    hostKey = ssh::test::readPublicKeyFile(argv[4]);
  } catch (const std::exception&) {
  }
  if (hostKey.empty() || port == 0 || port > 65535) {
    std::fprintf(stderr, "bed_node_keys: no host key in %s, or no port in %s\n", argv[4], argv[3]);
    return 2;
  }
  const std::vector<uint8_t> seed = ssh::crypto::randomBytes(32);
  const ssh::Ed25519Signer device{seed};
  const orvix::protocol::testing::TestKey root;
  const bool written =
      put(folder / "authorized_keys", test::authorizedKey(device.PublicKey()) + "\n") &&
      put(folder / "login", test::loginUser(test::kDevice)) &&
      put(folder / "profile",
          test::signedNodeProfile(root, test::kDevice, host, static_cast<uint16_t>(port), hostKey,
                                  device.PublicKey())) &&
      put(folder / "roots", test::rootsOf(root)) &&
      put(folder / "seed", orvix::protocol::EncodeBase64(seed)) &&
      put(folder / "features_v2",
          orvix::tunnel::testing::signedFeatures(root, "root-1", test::kDevice, {"v2"}));
  if (!written) {
    std::fprintf(stderr, "bed_node_keys: cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
