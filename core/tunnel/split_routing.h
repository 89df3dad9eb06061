#pragma once

// What a tunnel start puts in front of its carrier: the split dialer when
// the profile carries a routing plan or the grant local DNS overrides, with
// the profile's facts it needs, and the local-network router of the tunnel.

#include <memory>

#include "core/protocol/profile.h"
#include "core/tunnel/conn.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/split_block.h"

namespace orvix::tunnel {

struct splitRouted {
  std::shared_ptr<Dialer> dialer;
  localNetRouterPtr router;
};

// `configured` is the grant's router (none for free profiles, company
// devices and hosts without local-network facts); without one, a plain
// router over the protector's facts serves the local network. Blocks are
// recorded into `blocked` when given.
Result<splitRouted> splitRouting(std::shared_ptr<Dialer> carrier, std::shared_ptr<Dialer> physical,
                                 const protocol::Profile& profile, localNetRouterPtr configured,
                                 SocketProtector* protector, blockedSink blocked);

class egressTracker;
// Queries the DNS service would answer get empty answers for a family the
// tunnel's tracker judges down.
void connectEgress(const splitRouted& routed, const egressTracker& egress);

}  // namespace orvix::tunnel
