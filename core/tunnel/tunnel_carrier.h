#pragma once

// The carrier a tunnel start hands its tunnel: the tunnel dials its flows
// through it and watches it for its end.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/tunnel/conn.h"
#include "core/tunnel/node_heard.h"
#include "core/tunnel/pool.h"

namespace orvix::tunnel {

class tunnelCarrier : public Dialer {
 public:
  // False once a refusal no retry cures ended the carrier.
  virtual bool CanReconnect() const = 0;
  virtual Error Close() = 0;
  // Ends once the carrier has ended.
  virtual Context Done() const = 0;
  // Why it ended; none while it runs.
  virtual Error Err() const = 0;
  // Live v1 sessions.
  virtual int Count() const = 0;
  // The one-line status with its stall summary; empty without slots.
  virtual std::string Status() const = 0;
  // The statistics of each live v1 session that offers them, as JSON.
  virtual std::vector<std::string> SessionStats() const { return {}; }
  // The v1 pool's health record as JSON; none without a v1 pool.
  virtual std::optional<std::string> PoolHealth() const { return std::nullopt; }
  // The protocol it carries flows on: "ORVIX/1" or "ORVIX/2".
  virtual std::string Protocol() const { return "ORVIX/1"; }
  // A v2 carrier's session statistics as JSON; none for v1.
  virtual std::optional<std::string> Orvix2Stats() const { return std::nullopt; }
  // The last protocol violation of the node's side; empty while it behaved.
  virtual std::string PeerFault() const { return {}; }
  // The tunnel's status line of this carrier: its Status unless it adds
  // more.
  virtual std::string StatusLine() const { return Status(); }
  // The times every v1 carrier was lost at once; none counted for v2.
  virtual CarrierOutages Outages() const { return {}; }
  // The v1 pool that carries its flows, or the hybrid pool's u1 engine's;
  // none for v2.
  virtual std::shared_ptr<pool> v1Pool() const { return nullptr; }
  // When its carriers last heard from the node, also after they ended;
  // none before any did.
  virtual std::optional<nodeHeard> Heard() const { return std::nullopt; }
};
using tunnelCarrierPtr = std::shared_ptr<tunnelCarrier>;

// Makes the v1 pool of `slots` slots under `ctx`, each opened by `dial`, and
// returns once its first carrier is up, or with why none came up within
// `startupTimeout`. `released` runs once the pool and every task of it
// have ended.
using v1PoolMaker = std::function<Result<tunnelCarrierPtr>(
    const Context& ctx, int slots, carrierDialer dial, std::chrono::milliseconds startupTimeout,
    std::function<void()> released)>;

// The product's maker: the pool of pool.h with all four of its behaviours
// switched on.
Result<tunnelCarrierPtr> makeV1Pool(const Context& ctx, int slots, carrierDialer dial,
                                    std::chrono::milliseconds startupTimeout,
                                    std::function<void()> released);

}  // namespace orvix::tunnel
