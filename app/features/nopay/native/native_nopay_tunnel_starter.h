#pragma once

// Turns one signed trial profile into a running tunnel and a measure of how
// long that took, without the time the user spent at a VPN permission
// prompt: the picker compares servers, not the user's reaction.

#include "app/features/nopay/native/nopay_native.h"
#include "app/features/nopay/native/nopay_tunnel_outcome.h"

namespace tolvan::nopay {

class NativeNopayTunnelStarter : public NopayTunnelStarter {
 public:
  NativeNopayTunnelStarter(NopayNative& bridge, const NopayClock& clock,
                           std::chrono::milliseconds startTimeout = std::chrono::seconds(120))
      : bridge_(bridge), clock_(clock), startTimeout_(startTimeout) {}

  async::Task<NopayTunnelOutcome> start(NopayEnvelope envelope, NopayMode mode,
                                        std::chrono::milliseconds handshakeWait) override;
  async::Task<> stop() override;

  static constexpr std::chrono::milliseconds kInferredPermission{2500};
  static constexpr std::chrono::milliseconds kInferredAllowance{1000};

 private:
  NopayNative& bridge_;
  const NopayClock& clock_;
  std::chrono::milliseconds startTimeout_;
};

}  // namespace tolvan::nopay
