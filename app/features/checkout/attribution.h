#pragma once

// Install and ads attribution: they act only when signed in. This platform
// has no ads attribution service and no install referrer of its own: the
// sign-up carries only what an earlier install left stored, read never written.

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
  static constexpr const char* kReportedKey = "install_attribution_reported_v1";
  static constexpr const char* kStoredKey = "install_attribution_v1";
  // The attribution for a sign-up body: the stored JSON object, in its own key
  // order, unless it was reported already. Anything else, or a storage error, is none.
  static async::Task<std::optional<nlohmann::ordered_json>> signupPayload();
};

}  // namespace tolvan::app
