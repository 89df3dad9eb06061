// How a tunnel opens the outward side of its flows: the local-network router
// first, then the tunnel's dialer; and what the egress tracker learns from
// flows that leave through the tunnel.

#include "core/tunnel/forwarders.h"
#include "core/tunnel/stack_tunnel.h"

namespace orvix::tunnel {

void StackTunnel::setLocalNetwork(std::shared_ptr<Dialer> physical, localNetRouterPtr router) {
  physical_.store(std::move(physical));
  localNet_.store(std::move(router));
}

Result<ConnPtr> StackTunnel::dialFlow(const Context& ctx, bool, std::string_view network,
                                      const std::string& destination) {
  if (auto router = localNet_.load()) {
    auto tunnel = [this, network, &destination](const Context& c) {
      return dial_->DialContext(c, network, destination);
    };
    auto local = router->dial(ctx, network, destination, tunnel);
    if (local.handled) {
      if (local.error) {
        return local.error;
      }
      return local.conn;
    }
  }
  return dial_->DialContext(ctx, network, destination);
}

bool StackTunnel::localFlow(std::string_view destination) const {
  auto router = localNet_.load();
  return router && router->covers(destination);
}

void StackTunnel::observeFlowEgress(bool v6, bool success, std::string_view destination) {
  if (!localFlow(destination)) {
    egress_.observe(v6, success);
  }
}

bool StackTunnel::refusedEgress_(const tolvan::netstack::TransportEndpointId& id) {
  // The verdict first: no family down, no destination text to make.
  const bool v6 = id.localAddress.isV6();
  return egress_.verdict(v6) && !localFlow(destination(id)) && egress_.refuse(v6);
}

void StackTunnel::observeDialFailure_(const Error& error, const std::string& destination) {
  const auto reason = dialFailureReason(error);
  if (reason == DialTimeout || reason == DialUnreachable) {
    observeFlowEgress(destination.starts_with('['), false, destination);
  }
}

std::string StackTunnel::tcpPolicySnapshot() const {
  return orvix::tunnel::tcpPolicySnapshot(kFixedReserve);
}

}  // namespace orvix::tunnel
