#pragma once

// The node's side of its targets' sockets, shared by both protocols: name
// resolution, the code of a failed connect, the bound address of a socket.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/error.h"
#include "testbed/node/node_config.h"

namespace tolvan::node {

orvix::Code connectCode(int err);

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::optional<Target> resolve(const orvix::protocol::Endpoint& ep, orvix::Code& code);
// The socket's local address as an encoded endpoint.
std::vector<uint8_t> boundOf(int fd);

// The node's DNS service ("dns_service" of its settings); none, with code
// 10, when it has none.
std::optional<Target> dnsServiceTarget(const Config& config, orvix::Code& code);
// The source address (port 0) that flows hinted to `exit` leave from, in
// the target's family; none for an exit the node does not have.
std::optional<Target> exitSource(const Config& config, const std::string& exit, int family);
// The source address that this carrier's other flows leave from; none when
// the node names none for the address the carrier reached, or in another family.
std::optional<Target> carrierSource(const Config& config, int family);

// Where a flow to `ep` goes, the same for both protocols: the DNS service,
// an ICMP echo through a ping socket, or the resolved host, from the
// source its exit hint or carrier names.
struct Dial {
  Target target;
  std::optional<Target> source;
  bool icmp = false;
};
// None, with `code` set, when the flow cannot go anywhere. Logs the routing
// domain and exit hint it was opened with.
std::optional<Dial> planDial(const Config& config, const orvix::protocol::Endpoint& ep,
                             orvix::Code& code);
// A socket for the plan (bound to its source), or -1 with errno set. ICMP
// echo goes out through a ping socket: each datagram is one echo message;
// the kernel sets the identifier and the checksum. It needs the node's
// group in the namespace's net.ipv4.ping_group_range.
int dialSocket(const Dial& dial, bool udp);

}  // namespace tolvan::node
