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

  static constexpr std::int64_t kLifetimeMs = 604'800'000;

  Json toJson() const;
  // None unless the value is an object with a numeric "trial_id" and an exit
  // that names its country.
  static std::optional<NopayTestCart> fromJson(const Json& j);
  // The cart's content whatever its time: the JSON text with "saved_at_ms" 0.
  QString signature() const;
  // Bound to `account` unless already bound or `account` is empty.
  NopayTestCart boundTo(const QString& account) const;
  // An unbound cart belongs to anyone.
  bool belongsTo(const QString& account) const {
    return this->account.isEmpty() || this->account == account;
  }
  // Saved at most seven days before `nowMs`, and not more than that ahead of
  // it: a stamp far in the future is as untrustworthy as an old one.
  bool freshAt(std::int64_t nowMs) const;
};

// Two letters A to Z, neither "ZZ" nor "XX".
bool nopayValidCountryCode(const QString& code);

Json nopayPlaceJson(const NopayPlace& place);
NopayPlace nopayPlaceFromJson(const Json& j);

}  // namespace tolvan::nopay
