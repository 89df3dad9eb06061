#pragma once

// Install and ads attribution: they act only when signed in. This platform
// has no ads attribution service, and install attribution is reported by
// the checkout subsystem.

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
};

}  // namespace tolvan::app
