#pragma once

// What a tunnel start makes its carrier from: the v1 pool's slots, each
// opened by the slot dialer, and the carrier the pool hands back, which the
// tunnel dials its flows through and watches for its end.

#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/context/context.h"
#include "core/protocol/session.h"
#include "core/tunnel/conn.h"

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
  // The one-line status; empty without slots.
  virtual std::string Status() const = 0;
};
using tunnelCarrierPtr = std::shared_ptr<tunnelCarrier>;

// Opens slot `slot`: the sessions of one fresh SSH connection, on the
// carriers' executor.
using slotDialer = std::function<asio::awaitable<Result<std::vector<protocol::SessionPtr>>>(
    Context ctx, int slot)>;

// Makes the v1 pool of `slots` slots under `ctx` and returns once its first
// carrier is up, or with why none came up within `startupTimeout`.
using v1PoolMaker = std::function<Result<tunnelCarrierPtr>(
    const Context& ctx, asio::any_io_executor executor, int slots, slotDialer dial,
    std::chrono::milliseconds startupTimeout)>;

}  // namespace orvix::tunnel
