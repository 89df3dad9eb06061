#pragma once

// One request to buy or renew, and the pending purchase link that carries one.

#include <QString>
#include <functional>
#include <optional>

#include "app/models/free_vpn_capabilities.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

enum class PurchaseTab { personal, shared, free };

struct PurchaseEntry {
  PurchaseTab tab = PurchaseTab::personal;
  bool trial = false;
  std::optional<int> term;
  std::optional<QString> promo;
  std::optional<QString> invoice;
  bool resumeUnpaid = true;
  bool renew = false;
  std::optional<QString> service;
  std::optional<QString> exitCountry;
  std::optional<QString> exitCity;
  bool freeRoute = false;
  // Opens the order at once rather than the plan's overview.
  bool order = false;
  // The free tier's offer the purchase came from.
  std::optional<models::FreeUpsell> upsell;
  bool operator==(const PurchaseEntry&) const = default;
};

struct PendingPurchaseLink {
  PurchaseEntry entry;
  QString link;
  QString source;
  bool operator==(const PendingPurchaseLink&) const = default;
};

// Opens the page an entry asks for. The checkout subsystem installs the
// router; until then an entry opens nothing and is logged.
using PurchaseEntryRouter =
    std::function<async::Task<>(NavigatorState* context, PurchaseEntry entry, QString source,
                                std::optional<QString> promoLink)>;
PurchaseEntryRouter& purchaseEntryRouter();
// Whether an entry of the tab opens a page: the free tab always, the plan
// tabs once a router other than the built-in one is installed.
bool purchaseTabOpens(PurchaseTab tab);

// Whether the web checkout may be offered to this account; the checkout
// installs its check. Until then it answers false, so no price is shown
// that could not be paid.
std::function<async::Task<bool>()>& gatewayCheckoutAllowed();

// The upsell as the route may show it: unchanged when it has no prices or
// the web checkout may be offered, else without its prices (also when the
// check fails).
async::Task<std::optional<models::FreeUpsell>> upsellForRoute(
    std::optional<models::FreeUpsell> upsell);

async::Task<> openPurchaseEntry(NavigatorState* context, PurchaseEntry entry, QString source,
                                std::optional<QString> promoLink = std::nullopt);

}  // namespace tolvan::app
