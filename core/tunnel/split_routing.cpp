#include "core/tunnel/split_routing.h"

#include <algorithm>

#include "core/tunnel/dns_wire.h"
#include "core/tunnel/local_dns_overrides.h"
#include "core/tunnel/split_dialer.h"

namespace orvix::tunnel {

Result<splitRouted> splitRouting(std::shared_ptr<Dialer> carrier, std::shared_ptr<Dialer> physical,
                                 const protocol::Profile& profile, localNetRouterPtr configured,
                                 SocketProtector* protector, blockedSink blocked) {
  auto installed = installLocalRouter(carrier, physical, profile.Routing, configured);
  if (!installed) {
    return Result<splitRouted>::Fail(installed.error());
  }
  splitRouted out{installed.value(), configured};
  if (auto split = std::dynamic_pointer_cast<splitDialer>(out.dialer)) {
    split->company = splitCompanyDevice(profile.device_id);
    const auto& required = profile.required_features;
    split->directNoIPv6 = std::find(required.begin(), required.end(), "ipv6") == required.end();
    if (profile.profile_type == "free" && profile.free_policy) {
      // Stored normalised: the entries are compared with normalised hosts.
      for (const auto& domain : profile.free_policy->domains) {
        split->mandatoryDirectDomains.push_back(normalizeName(domain));
      }
    }
    split->blockedHistory = std::move(blocked);
  }
  if (!out.router) {
    if (auto* local = dynamic_cast<LocalNetwork*>(protector)) {
      out.router = newLocalNetRouter(local, std::move(physical));
    }
  }
  return out;
}

void connectEgress(const splitRouted& routed, const egressTracker& egress) {
  if (auto split = std::dynamic_pointer_cast<splitDialer>(routed.dialer)) {
    split->egress.store(&egress);
  }
  if (routed.router) {
    routed.router->setEgress(&egress);
  }
}

}  // namespace orvix::tunnel
