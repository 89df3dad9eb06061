#pragma once

// The latency to a location while the trial tunnel may be up: asked first
// outside the tunnel (a platform bypass path), else measured through it by
// the ordinary HTTPS probe. This platform has no bypass path.

#include <QStringList>
#include <functional>
#include <memory>

#include "app/features/best_location/https_location_probe.h"
#include "app/features/nopay/models/nopay_json.h"

namespace tolvan::nopay {

class NopayBypassProbe : public best_location::LocationProbe {
 public:
  // Rows {"url", "status", "ms"} per asked URL, or none when there is no path.
  using Channel = std::function<async::Task<std::optional<std::vector<Json>>>(
      QStringList urls, std::chrono::milliseconds timeout)>;

  NopayBypassProbe(int attempts, std::chrono::milliseconds timeout, Channel channel = channel_);
  ~NopayBypassProbe() override;

  async::Task<std::optional<std::chrono::microseconds>> measure(
      models::VpnPackage package) override;
  void close() override;
  bool bypassesTunnel() const override { return bypassOpen_ && lastViaBypass_; }

  static async::Task<std::optional<std::vector<Json>>> channel_(QStringList urls,
                                                                std::chrono::milliseconds timeout);
  bool bypassOpen() const { return bypassOpen_; }
  bool measuredThroughTunnel() const { return https_ != nullptr; }

  const int attempts;
  const std::chrono::milliseconds timeout;

 private:
  std::unique_ptr<best_location::HttpsLocationProbe> https_;
  Channel channel_fn_;
  bool bypassOpen_ = true;
  bool lastViaBypass_ = false;
};

}  // namespace tolvan::nopay
