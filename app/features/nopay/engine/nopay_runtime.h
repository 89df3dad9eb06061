#pragma once

// Builds the whole trial once, lazily, and installs the live engine as
// `Nopay::engine()`. Callers that arrive while a build runs share it; a
// failed build leaves the inert engine in place and lets the next `ensure`
// build again. What a build made is kept for the process.

#include <functional>
#include <memory>

#include "app/features/nopay/api/nopay_endpoints.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/native/nopay_native.h"
#include "app/features/nopay/state/nopay_clock.h"

namespace tolvan::nopay {

class NopayRuntime {
 public:
  // What tests put in place of the platform's parts.
  struct Seams {
    // The tunnel bridge; the service's core channel when none.
    std::function<std::unique_ptr<NopayNative>(NopayClock&)> bridge;
    // The fixed API bases; the deployment's when none.
    std::optional<NopayEndpoints::Fixed> bases;
    // Runs between the steps (its argument names the step); a throw fails the build.
    std::function<void(const char* step)> step;
  };
  static inline Seams seams;

  static async::Task<NopayEngine*> ensure(QString language);
  // How many builds began, for the tests.
  static int builds() { return builds_; }
  // Tests: forget the cached build (what it made stays alive).
  static void resetForTesting();

 private:
  struct Built;
  static async::Task<NopayEngine*> build(QString language);
  static async::Task<NopayEngine*> run(QString language);
  static inline int builds_ = 0;
};

}  // namespace tolvan::nopay
