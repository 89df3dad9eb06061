#pragma once

// The node's side of its targets' sockets, shared by both protocols: name
// resolution, the code of a failed connect, the bound address of a socket.

#include <sys/socket.h>

#include <optional>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/error.h"

namespace tolvan::node {

orvix::Code connectCode(int err);

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::optional<Target> resolve(const orvix::protocol::Endpoint& ep, orvix::Code& code);
// The socket's local address as an encoded endpoint.
std::vector<uint8_t> boundOf(int fd);

}  // namespace tolvan::node
