#pragma once

// Install and ads attribution: they act only when signed in. This platform
// has no ads attribution service, and install attribution is reported by
// the checkout subsystem.

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class AppleAdsAttribution {
 public:
  static async::Task<> reportIfSignedIn() { co_return; }
};

class InstallAttribution {
 public:
  static async::Task<> start() { co_return; }
  static async::Task<> attachIfSignedIn() { co_return; }
  // The attribution for a sign-up body. This platform has no install
  // referrer or store campaign, so nothing is ever stored to send.
  static async::Task<std::optional<nlohmann::json>> signupPayload() { co_return std::nullopt; }
};

}  // namespace tolvan::app
