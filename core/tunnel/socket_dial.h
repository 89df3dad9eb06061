#pragma once

// Flows dialled over the computer's own network: a kernel TCP or connected
// UDP socket as a Conn. The tunnel's local-network flows leave this way,
// bound to the physical interface by the socket's preparation.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>

#include "core/tunnel/conn.h"

namespace orvix::tunnel {

// Runs on each new socket (its descriptor) before it connects to
// `destination`; an error fails the dial with it.
using FlowSocketPrepare = std::function<Error(int socket, const sockaddr& destination)>;

// Dials "tcp" and "udp" to a numeric "host:port" (IPv6 in brackets) within
// `timeout` and the context's end.
std::shared_ptr<Dialer> newSocketDialer(std::chrono::milliseconds timeout,
                                        FlowSocketPrepare prepare);

}  // namespace orvix::tunnel
