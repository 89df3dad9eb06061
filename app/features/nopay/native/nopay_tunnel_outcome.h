#pragma once

// How one trial tunnel start went, and what starts and stops one: the
// picker and the engine go through this.

#include <QString>
#include <chrono>
#include <optional>

#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

struct NopayTunnelOutcome {
  bool ok = false;
  std::int64_t ms = 0;
  std::optional<QString> errStage, errCode;
  std::optional<std::int64_t> osCode;
  std::optional<bool> granted;
  Micros permissionWait{0};
};

class NopayTunnelStarter {
 public:
  virtual ~NopayTunnelStarter() = default;
  // `handshakeWait`: how long the tunnel may take to report itself connected
  // once the start returned. Bridge errors and time-outs become outcomes.
  virtual async::Task<NopayTunnelOutcome> start(NopayEnvelope envelope, NopayMode mode,
                                                std::chrono::milliseconds handshakeWait) = 0;
  // Never fails, also without a tunnel.
  virtual async::Task<> stop() = 0;
};

}  // namespace tolvan::nopay
