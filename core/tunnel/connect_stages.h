#pragma once

// The connect-stages record: when each step of one tunnel start happened,
// in whole milliseconds since the start began (truncated), −1 until it
// happens. Every value is set once: the first event wins. The start, the
// carrier pools, the v2 race, the DNS service and the first forwarded flow
// stamp it from their own tasks; every operation is safe from any thread and
// accepts a missing record (a null pointer) as a no-op.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/ssh_carrier.h"

namespace orvix::tunnel {

inline constexpr std::size_t kMaxV2TCPStamps = 16;

struct carrierStage {
  std::int64_t TCPMS = -1;
  std::int64_t ReadyMS = -1;
};

struct connectStagesSnapshot {
  std::int64_t ProfileMS = -1;
  std::int64_t ConnectedMS = -1;
  std::int64_t FirstDNSMS = -1;
  std::int64_t FirstFlowMS = -1;
  std::int64_t FirstFlowOpenMS = -1;
  std::vector<carrierStage> Carriers;
  std::vector<std::int64_t> V2TCPMS;
  std::int64_t V2ReadyMS = -1;
  std::int64_t V1RacedMS = -1;
  std::string ProtocolWon;

  // Compact JSON, keys in the order above; no carriers is null, no v2
  // connects and no protocol leave their keys out.
  std::string JSON() const;
};

class connectStages {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit connectStages(int slots, Now now = Clock::now);

  // Adds entries until there are `n`; never removes one.
  void setSlots(int n);
  std::int64_t since() const;

  void profile() { once(&connectStagesSnapshot::ProfileMS); }
  void connected() { once(&connectStagesSnapshot::ConnectedMS); }
  void dnsAnswer() { once(&connectStagesSnapshot::FirstDNSMS); }
  void v1Raced() { once(&connectStagesSnapshot::V1RacedMS); }
  void v2Ready() { once(&connectStagesSnapshot::V2ReadyMS); }
  void flowOpened(std::chrono::nanoseconds opening);
  void carrierReady(int slot);
  void carrierConnected(int slot);
  void v2Connected();
  void won(const std::string& protocol);

  connectStagesSnapshot snapshot() const;

 private:
  void once(std::int64_t connectStagesSnapshot::*value);

  const Now now_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  connectStagesSnapshot record_;  // under mu_
};

using connectStagesPtr = std::shared_ptr<connectStages>;

inline connectStagesPtr newConnectStages(int slots) {
  return std::make_shared<connectStages>(slots);
}

// The dial with the slot's first TCP connect stamped; unchanged without a
// record, a dial, or a slot in range. Errors pass through untouched.
protocol::SSHDialFunc wrapDial(const connectStagesPtr& stages, int slot,
                               protocol::SSHDialFunc dial);
// The dial with every v2 carrier connect stamped (the first 16).
protocol::SSHDialFunc wrapV2Dial(const connectStagesPtr& stages, protocol::SSHDialFunc dial);

}  // namespace orvix::tunnel
