#pragma once

// The tunnel start: from a signed profile, the device key seed, the trust
// roots and the feature grant to a running tunnel on a v1 carrier pool. It
// verifies the profile and the grant, builds the carriers' SSH settings and
// their physical dial (each socket kept alive, bound to the physical
// interface, then tuned, before it connects; every connection through the
// port-fallback dial), checks the slots' ports, makes the pool, and puts the
// tunnel in front of it. The tunnel context it makes is a child of the
// caller's; every failure after it exists cancels it, and it ends with the
// tunnel, closing the device key signer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/protocol/profile.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/blocked_history.h"
#include "core/tunnel/carrier_plan.h"
#include "core/tunnel/stack_tunnel.h"
#include "core/tunnel/start_state.h"
#include "core/tunnel/tunnel_carrier.h"

namespace orvix::tunnel {

inline constexpr int desktopCarriers = 4;
inline constexpr int desktopSessionsPerCarrier = 2;
inline constexpr int freeCarriers = 1;
inline constexpr int freeSessionsPerCarrier = 1;
inline constexpr std::chrono::seconds physicalConnectTimeout{10};

// What a start builds the carriers with; the product's or a test's.
struct startDeps {
  v1PoolMaker makeV1Pool;
  TunnelTimings timings;
  blockedHistoryRegistry* history = nullptr;  // null: the process's
};
// The product's parts.
const startDeps& productStartDeps();

struct carrierShapeValue {
  int slots = desktopCarriers;
  int sessionsPerSlot = desktopSessionsPerCarrier;
};
// 1 slot of 1 session for a "free" profile with a free policy, else 4 of 2.
carrierShapeValue carrierShape(const protocol::Profile& profile);

// The carrier dial over the physical network: a 10 s connect time per
// address; each socket gets its keep-alive and the protector's binding (no
// protector counts as bound), then its segment size and user time-out.
// A refused binding fails the dial with "ORVIX carrier socket protection
// failed" before it connects.
protocol::SSHDialFunc newCarrierDialer(SocketProtector* protector);

// The same over kernel sockets for the tunnel's local-network flows, "tcp"
// and "udp".
std::shared_ptr<Dialer> newPhysicalFlowDialer(SocketProtector* protector);

struct startRequest {
  std::string envelope;
  std::vector<std::uint8_t> seed;
  std::string roots, features, historyTicket;
  PacketWriter* writer = nullptr;
  SocketProtector* protector = nullptr;
  // Given the committed blocked-history lease of a successful start.
  std::function<void(const blockedHistoryLeasePtr&)> retainHistory;
};

Result<std::shared_ptr<StackTunnel>> startWithOwnedHistory(const Context& parent,
                                                           const startRequest& request,
                                                           const startDeps& deps);

}  // namespace orvix::tunnel
