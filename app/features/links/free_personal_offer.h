#pragma once

// The personal-plan and shared-plan offers on the free tier's screens: the
// button's label and the purchase entry it opens.

#include <QString>
#include <optional>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/checkout/purchase_links.h"
#include "app/models/free_vpn_capabilities.h"

namespace tolvan::app {

struct PersonalOffer {
  QString label;
  bool trial = false;
  // The personal tab, with the trial when the offer is one, from the free route.
  PurchaseEntry entry() const;
};

// The trial while the upsell offers one (and the link asks for no other); else the monthly
// price; else the plain label.
PersonalOffer personalOfferFor(const std::optional<models::FreeUpsell>& upsell,
                               std::optional<UpsellAlt> alt = std::nullopt);
QString sharedOfferLabel(const std::optional<models::FreeUpsell>& upsell);

}  // namespace tolvan::app
