// The web gateway's trial offer for one plan term, and the account's
// eligibility for the trial welcome.

#pragma once

#include <QString>
#include <optional>

#include "app/models/json_read.h"

namespace tolvan::models {

struct GatewayTrialOffer {
  int days = 7;
  QString firstCharge;
  QString price;
  QString currency = QStringLiteral("USD");
  int months = 1;
  int maxQuantity = 2;
  bool offerWindow = true;
  QString trialAb;
  // None unless an eligible object with a non-empty price.
  static std::optional<GatewayTrialOffer> fromJson(const Json& data);
  // "offer_window" is off only for false, 0, "false" and "0"; a missing one is on.
  static bool windowOn(const Json* value);
  bool operator==(const GatewayTrialOffer&) const = default;
};

// Whether the trial welcome may be offered; the fallback is not eligible, inside the window.
struct TrialWelcomeEligibility {
  bool eligible = false;
  bool offerWindow = true;
  bool operator==(const TrialWelcomeEligibility&) const = default;
};

}  // namespace tolvan::models
