#pragma once

// The local-network router: flows to the user's own local network (private
// IPv4 ranges, never the tunnel's own range) go straight over the physical
// interface while one is up, instead of into the tunnel; everything else is
// left to the tunnel's dialer.

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "core/tunnel/conn.h"
#include "core/tunnel/socket_protector.h"
#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 169.254.0.0/16, in this order.
const std::array<tolvan::netstack::Subnet, 4>& localPrefixes();
// 10.203.0.0/24: the tunnel's own addresses, never local.
const tolvan::netstack::Subnet& tunnelPrefix();

// An IPv4-mapped IPv6 address counts as its IPv4 address; other IPv6
// addresses are not local.
bool isLocalAddress(const tolvan::netstack::Address& address);

// A failed direct dial: "local network: " and the dial's error, which stays
// reachable as its cause.
Error errLocalDial(const Error& err);

class localNetRouter {
 public:
  // Dials this same flow through the tunnel.
  using TunnelDial = std::function<Result<ConnPtr>(const Context&)>;
  struct dialed {
    ConnPtr conn;
    bool handled = false;
    Error error;
  };

  localNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> direct)
      : source_(source), direct_(std::move(direct)) {}

  // Whether a "host:port" text names a local address (a name is not
  // covered).
  bool covers(std::string_view address) const;
  // A covered flow goes over the physical interface while a local network
  // is up; handled with the dial's error when that fails. Anything else is
  // not handled, and the caller dials the tunnel. `tunnel` dials the same
  // flow through the tunnel, for answers the router would wrap; a plain
  // router wraps none.
  dialed dial(const Context& ctx, std::string_view network, std::string_view address,
              const TunnelDial& tunnel);

 private:
  LocalNetwork* const source_;
  const std::shared_ptr<Dialer> direct_;
};
using localNetRouterPtr = std::shared_ptr<localNetRouter>;

// A plain router over the host's local-network facts; `physical` (the
// physical dialer) may be absent, and then nothing is dialled directly.
localNetRouterPtr newLocalNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> physical);

}  // namespace orvix::tunnel
