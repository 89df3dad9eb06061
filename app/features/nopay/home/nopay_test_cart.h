#pragma once

// The tested location remembered for checkout.

#include <QString>
#include <optional>

#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/models/nopay_routes.h"

namespace tolvan::nopay {

struct NopayTestCart {
  QString account;
  QString tab = QStringLiteral("personal");
  std::int64_t trialId = 0;
  std::int64_t savedAtMs = 0;
  NopayPlace exit;
  std::optional<NopayPlace> entry;
  bool pair = false;
  std::optional<CarryoverDirect> direct;
  std::optional<Carryover> carryover;

  Json toJson() const;
  // None unless the text is an object with an "exit" object.
  static std::optional<NopayTestCart> fromJson(const Json& j);
};

// Two letters A to Z, neither "ZZ" nor "XX".
bool nopayValidCountryCode(const QString& code);

Json nopayPlaceJson(const NopayPlace& place);
NopayPlace nopayPlaceFromJson(const Json& j);

}  // namespace tolvan::nopay
