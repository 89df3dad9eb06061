#pragma once

// The port-fallback carrier dial: every carrier TCP connection of a tunnel
// start is dialled through it. It tries the node host's candidate ports (see
// carrier_ports.h) one after another, each within a short connect time, and
// records what happened to each port. A connection it returns is tracked by
// its socket's address pair, so that a stall found later by a health check
// demotes the port it came through.
//
//   cfg.DialContext = std::make_shared<protocol::SSHDialer>(
//       carrierDialWithFallbackCtx(tunnelCtx, physicalDial));

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context/context.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/carrier_ports.h"

namespace orvix::tunnel {

using PortNow = std::function<PortClock::time_point()>;

// The dial over `base`; the connections it returns belong to `tunnelCtx`.
// `now` is the clock of the port memory.
protocol::SSHDialFunc carrierDialWithFallbackCtx(Context tunnelCtx, protocol::SSHDialFunc base,
                                                 PortNow now = PortClock::now);

// What the dial remembers of a connection it returned.
class trackedCarrierConn {
 public:
  trackedCarrierConn(Context tunnelCtx, std::string host, std::string port,
                     PortClock::time_point connectedAt, PortNow now)
      : tunnelCtx_(std::move(tunnelCtx)),
        host_(std::move(host)),
        port_(std::move(port)),
        connectedAt_(connectedAt),
        now_(std::move(now)) {}

  // The first call marks the port stalled on the host and forgets it as the
  // host's learned port; later calls do nothing.
  void MarkStalled();
  // The first call, while the tunnel lives and after a stall, marks the port
  // stalled again with the close time.
  void Closed();

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  PortClock::time_point connectedAt() const { return connectedAt_; }
  bool stalled() const { return stalled_.load(); }

 private:
  const Context tunnelCtx_;
  const std::string host_, port_;
  const PortClock::time_point connectedAt_;
  const PortNow now_;
  std::once_flag closeOnce_;
  std::atomic<bool> stalled_{false};
};

// The record of a connection the dial returned, or none.
std::shared_ptr<trackedCarrierConn> trackedConnOf(const protocol::tcp::socket& socket);
// A carrier connection was found stalled: its record's MarkStalled, or for
// an untracked one, its remote port is marked stalled on its remote host.
void markConnPortStalled(const protocol::tcp::socket& socket);
// The same for a carrier connection known by its descriptor.
void markFdPortStalled(int fd);
// What those would do for this connection, bound while it is open: the
// result may be called after the connection has closed (its descriptor
// then names nothing, or another connection).
std::function<void()> portStallReporter(const protocol::tcp::socket& socket);
std::function<void()> portStallReporter(int fd);
// What marks the connection's port as one where no SSH server answered
// (hostPortState::markNotSsh), bound while it is open.
std::function<void()> portNotSshReporter(const protocol::tcp::socket& socket);
// Call before a carrier's TCP connection is closed: the record's close
// bookkeeping runs and the record goes.
void carrierConnClosed(const protocol::tcp::socket& socket);

}  // namespace orvix::tunnel
