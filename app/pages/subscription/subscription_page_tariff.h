#pragma once

// The subscription page's tariffs, personal and shared: the shared tier's
// rules (when it is offered, its limits, its discount) and the switch between
// them that keeps the form consistent.

#include "app/pages/subscription/subscription_page.h"

namespace tolvan::app {

// Owned by the page, whose state it reads and writes through `page_`.
class SubscriptionTariffRoad {
 public:
  explicit SubscriptionTariffRoad(SubscriptionPageState& page) : page_(page) {}

  int webMinimumQuantity() const;
  int webMaximumQuantity() const;
  bool sharedSelectable() const;
  bool sharedContextAllowed() const;
  bool sharedSeveralLocationsAllowed() const;
  // The package of a trial checkout's shared exit, or none.
  const std::optional<models::VpnPackage>& nopaySharedExit() const;
  // The shared tier renews on the web only for a plan priced in "USD" whose quote allows it.
  bool sharedAutoRenew() const;
  int sharedWebMaxQuantity() const;
  int sharedMaxQuantityFor(int months) const;
  std::optional<int> sharedDiscountPercent() const;
  int sharedDiscount() const { return sharedDiscountPercent().value_or(0); }
  bool tariffTabsShown() const;
  bool freeTabShown() const { return page_.freeTariff_ || page_.freeChoiceEligible(); }
  bool modeToggleShown() const { return !page_.sharedTariff_ || sharedAutoRenew(); }
  int minimumPurchaseQuantity() const;
  // Switches to the shared (true) or personal tariff and resets the form for it.
  void setTariff(bool shared, const QString& placement = QStringLiteral("checkout"));

  bool personalAutoRenew_ = true;

 private:
  SubscriptionPageState& page_;
};

}  // namespace tolvan::app
