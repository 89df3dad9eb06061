// How a tunnel opens the outward side of its flows: the local-network router
// first, then the tunnel's dialer; and what the egress tracker learns from
// flows that leave through the tunnel.

#include "core/tunnel/forwarders.h"
#include "core/tunnel/stack_tunnel.h"

#include <algorithm>

#include "core/tunnel/split_dialer.h"

namespace orvix::tunnel {

void StackTunnel::setLocalNetwork(std::shared_ptr<Dialer> physical, localNetRouterPtr router) {
  physical_.store(std::move(physical));
  localNet_.store(std::move(router));
}

Result<ConnPtr> StackTunnel::dialFlow(const Context& ctx, bool udp, std::string_view network,
                                      const std::string& destination,
                                      const tolvan::netstack::TransportEndpointId* id) {
  if (auto router = localNet_.load()) {
    auto tunnel = [this, udp, network, &destination, id](const Context& c) {
      return dialTunnelFlow_(c, udp, network, destination, id);
    };
    auto local = router->dial(ctx, network, destination, tunnel);
    if (local.handled) {
      if (local.error) {
        return local.error;
      }
      return local.conn;
    }
  }
  return dialTunnelFlow_(ctx, udp, network, destination, id);
}

namespace {

std::string unmappedText(const tolvan::netstack::Address& a) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.isV6() && std::equal(std::begin(mapped), std::end(mapped), a.data())) {
    return tolvan::netstack::Address(a.bytes().subspan(12)).toString();
  }
  return a.toString();
}

}  // namespace

Result<ConnPtr> StackTunnel::dialTunnelFlow_(const Context& ctx, bool udp, std::string_view network,
                                             const std::string& destination,
                                             const tolvan::netstack::TransportEndpointId* id) {
  auto apps = apps_.load();
  if (!apps || id == nullptr) {
    return dial_->DialContext(ctx, network, destination);
  }
  const flowSource source{udp, unmappedText(id->remoteAddress), id->remotePort,
                          unmappedText(id->localAddress), id->localPort};
  const std::string hint = apps->hintFor(source);
  if (hint.empty()) {
    return dial_->DialContext(ctx, network, destination);
  }
  if (auto split = std::dynamic_pointer_cast<splitDialer>(dial_)) {
    const appDestination app{hint, &apps->counters()};
    return split->dialWith(ctx, network, destination, &app);
  }
  auto physical = physical_.load();
  if (hint == "direct" && physical) {
    auto conn = physical->DialContext(ctx, network, destination);
    if (conn) {
      apps->counters().direct.fetch_add(1);
    }
    return conn;
  }
  apps->counters().fallback.fetch_add(1);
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
