#pragma once

// The test node under OpenSSH's sshd in a namespace, and what a client needs
// to start a tunnel to it: a device key from a fresh seed, a profile for it
// signed by a trust root of the test's own, and that root.

#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/signer.h"
#include "tests/core/protocol/profile_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/node_sshd.h"

namespace tolvan::test {

struct SignedNode {
  // What a node may take besides its program: with `exec`, sshd runs that
  // with `execArguments` as the "tolvan-orvix2" command, every carrier
  // through one hub; a routing plan, when given, rides in the envelope;
  // `nodeConfig` holds the node's settings; `ipv6`, when given, is the
  // node's second address, listened on and named in the profile.
  struct Extras {
    std::string exec;
    std::vector<std::string> execArguments;
    std::string routing;
    std::string nodeConfig;
    std::string ipv6;
  };
  // Runs `program` as the node's subsystem under sshd inside `ns`,
  // listening on `address` there.
  SignedNode(const std::string& program, const testbed::NetNamespace& ns,
             const std::string& address, Extras extras = {})
      : sshd(std::make_unique<ssh::test::NodeSshd>(
            device.PublicKey(), ssh::test::NodeSshdOptions{.program = program,
                                                           .ns = &ns,
                                                           .listenAddress = address,
                                                           .alternateListenAddress = extras.ipv6,
                                                           .nodeConfig = extras.nodeConfig,
                                                           .hub = !extras.exec.empty(),
                                                           .loginUser = loginUser(kDevice),
                                                           .execProgram = extras.exec,
                                                           .execArguments = extras.execArguments})),
        envelope(signedNodeProfile(root, kDevice, address, sshd->port(), sshd->hostKey(),
                                   device.PublicKey(), extras.routing, extras.ipv6)),
        roots(rootsOf(root)) {}

  // The device key's seed as the service hands it to the core.
  std::string seedBase64() const { return orvix::protocol::EncodeBase64(seed); }

  std::vector<uint8_t> seed = ssh::crypto::randomBytes(32);
  ssh::Ed25519Signer device{seed};
  orvix::protocol::testing::TestKey root;
  std::unique_ptr<ssh::test::NodeSshd> sshd;
  std::string envelope, roots;
};

}  // namespace tolvan::test
