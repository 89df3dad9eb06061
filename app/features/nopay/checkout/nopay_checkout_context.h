#pragma once

// What the subscription page sees of a no-payment trial's checkout: whether
// its order is an entry-and-exit pair, whether the trial should be preferred,
// the trial engine's current view of the trial, and the action the page
// leaves for the trial flow once it closes.

#include <QString>
#include <optional>
#include <vector>

#include "app/models/vpn_package_model.h"

namespace tolvan::app {

enum class NopayCheckoutAction { none, exitOnly, sharedExitOnly, change, freeConnected };

// "NopayCheckoutAction.exitOnly"
inline QString nopayCheckoutActionText(NopayCheckoutAction a) {
  static const char* names[] = {"none", "exitOnly", "sharedExitOnly", "change", "freeConnected"};
  return QStringLiteral("NopayCheckoutAction.") + QLatin1String(names[static_cast<int>(a)]);
}

// The trial engine's current home view, as far as the checkout reads it.
struct NopayEngineView {
  QString country;
  // Whether the price inputs allow the trial with the checkout; none without price strings.
  std::optional<bool> trialAvailable;
};

struct NopayCheckoutContext {
  bool pair = false;  // the order is an entry at home and an exit abroad
  // The exit plan's package, when the pair's exit is a shared one.
  std::optional<models::VpnPackage> sharedExitPackage;
  bool preferTrial = false;
  bool oneTime = false;
  NopayEngineView view;
  NopayCheckoutAction pendingAction = NopayCheckoutAction::none;

  bool subscribe() const { return !oneTime; }
  // A pair's order takes no promo code.
  bool hidePromo() const { return pair; }
};

}  // namespace tolvan::app
