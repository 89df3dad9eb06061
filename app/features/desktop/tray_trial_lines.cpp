/*
 * Keeps the provider and its owner in one function-local static that the methods share.
 */
#include "app/features/desktop/tray_trial_lines.h"

namespace tolvan::app {

namespace {

struct TrialLinesSlot {
  const void* owner = nullptr;
  TrayTrialLines::Provider provider;
};

// Built on first use, so even a call during static initialisation finds a ready slot.
TrialLinesSlot& trialLinesSlot() {
  static TrialLinesSlot s;
  return s;
}

}  // namespace

void TrayTrialLines::fill(const void* owner, Provider provider) {
  trialLinesSlot() = {owner, std::move(provider)};
}

void TrayTrialLines::empty(const void* owner) {
  if (trialLinesSlot().owner == owner) trialLinesSlot() = {};
}

bool TrayTrialLines::filled() {
  return static_cast<bool>(trialLinesSlot().provider);
}

std::optional<nopay::NopayTrayLines> TrayTrialLines::lines() {
  // Copied first: the provider may empty the slot while it runs.
  const Provider provider = trialLinesSlot().provider;
  // Calling an empty std::function throws, hence the check.
  return provider ? provider() : std::nullopt;
}

}  // namespace tolvan::app
