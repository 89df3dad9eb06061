#pragma once

// The tray's trial-lines provider: one process-wide slot that the home
// page's trial hooks fill while attached, so the tray menu shows a running
// test's lines without reaching for a home page. Each holder empties only
// its own provider: a second home page may have filled the slot since.

#include <functional>
#include <optional>

#include "app/features/nopay/home/nopay_end_notices.h"

namespace tolvan::app {

class TrayTrialLines {
 public:
  using Provider = std::function<std::optional<nopay::NopayTrayLines>()>;

  // Replaces whatever the slot held.
  static void fill(const void* owner, Provider provider);
  // Empties the slot when `owner` filled it.
  static void empty(const void* owner);
  static bool filled();
  // The provider's record of the moment; none while the slot is empty.
  static std::optional<nopay::NopayTrayLines> lines();
};

}  // namespace tolvan::app
