#pragma once

// OpenSSH's sshd hosting the node: the subsystem "tolvan-orvix" runs the
// given program (the test node, or anything that speaks on stdin and
// stdout), with a test Ed25519 host key and the device key authorised for
// root. It listens on loopback, or inside a namespace on one of its
// addresses; it is stopped and its folder removed when the object goes.
//
//   NodeSshd sshd(signer->PublicKey(), {.program = nodePath});
//   cfg.Address = sshd.address();
//   cfg.HostKeyCallback = pinnedHostKey(sshd.hostKey());
//
// The node's settings go to a file the program finds through
// ORVIX_NODE_CONFIG; setNodeConfig() rewrites it for the next channel (of a
// node without a hub).

#include <string>
#include <vector>

#include "tests/platform/ssh/server_process.h"

namespace tolvan::testbed {
class NetNamespace;
}

namespace tolvan::ssh::test {

// The ports a service's nodes serve carriers on besides their own: the
// core's fallback list (core/tunnel/carrier_ports.cpp), which the app's port
// rotation hands the backend to put in a profile.
inline const std::vector<uint16_t> kServiceCarrierPorts = {22,   2083, 2087,  2096,
                                                           8443, 8880, 24443, 44443};

struct NodeSshdOptions {
  std::string program = "/bin/cat";
  std::vector<std::string> arguments;
  // Run inside this namespace, listening on `listenAddress` there.
  const testbed::NetNamespace* ns = nullptr;
  std::string listenAddress = "127.0.0.1";
  // A second address (an IPv6 literal for a dual-stack node) listened on at
  // the same port; empty for none.
  std::string alternateListenAddress;
  // More ports listened on at `listenAddress`, as a service's nodes serve
  // the carriers' fallback ports beside their own; only with `ns`.
  std::vector<uint16_t> extraPorts;
  std::string extraConfig;
  // The node's settings and fault switches (its key=value file).
  std::string nodeConfig;
  // Run the node as one hub process that every subsystem channel is relayed
  // to, so that a resumed carrier finds its session; the hub reads
  // `nodeConfig` once, at start.
  bool hub = false;
  // A login name besides root that the device key logs in as (a profile's
  // "vq_" user); it exists for this sshd only.
  std::string loginUser;
  // The program the exec command "tolvan-orvix2" runs, with the node's
  // settings and, with `hub`, the hub's socket; every other exec command
  // fails with status 127. Empty: sshd runs exec commands as it would.
  std::string execProgram;
  std::vector<std::string> execArguments;
};

class NodeSshd {
 public:
  NodeSshd(ByteView deviceKeyBlob, NodeSshdOptions options = {});
  // Stops sshd and the hub; a sanitizer's report of any node process fails
  // the test that ran it.
  ~NodeSshd();
  NodeSshd(const NodeSshd&) = delete;
  NodeSshd& operator=(const NodeSshd&) = delete;

  static bool available();

  uint16_t port() const { return process_.port(); }
  // "host:port", as the carrier settings name it.
  std::string address() const;
  Bytes hostKey() const;
  const std::string& dir() const { return process_.dir(); }
  // sshd's own account list, which a test may add login names to.
  std::string accountsPath() const { return process_.path("etc/passwd"); }
  std::string log() const { return process_.readFile("sshd.log"); }
  std::string nodeConfigPath() const { return process_.path("node.conf"); }
  void setNodeConfig(const std::string& text) const;
  // The node's own log (its "log" setting points here).
  std::string nodeLog() const { return process_.readFile("node.log"); }
  // What the node's processes built with sanitizers reported so far.
  std::string sanitizerReports() const;
  // The hub's process, with `hub`.
  pid_t hubPid() const { return hub_.pid(); }

 private:
  NodeSshdOptions options_;
  ServerProcess process_{"node-sshd"};
  ServerProcess hub_{"node-hub"};
};

}  // namespace tolvan::ssh::test
