#pragma once

// One request to buy or renew, and the pending purchase link that carries one.

#include <QString>
#include <functional>
#include <optional>

#include "app/models/free_vpn_capabilities.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class PurchaseTab { personal, shared, free };
const char* purchaseTabName(PurchaseTab tab);  // "personal"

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
  // Equal in fields `tab` to `freeRoute`: neither `order` nor `upsell` counts.
  bool operator==(const PurchaseEntry& other) const;
  size_t hash() const;
  // "PurchaseEntry(tab: shared, trial: false, term: 12, promo: SPRING, ...)".
  QString toString() const;
  PurchaseEntry withExit(std::optional<QString> country, std::optional<QString> city) const;
};

struct PendingPurchaseLink {
  PurchaseEntry entry;
  QString link;
  QString source;
  bool operator==(const PendingPurchaseLink&) const = default;
};

// Opens the page an entry asks for: sign-in, renewal, an unpaid order, the
// trial, the free tier or a new order. Tests may put in a router of their own.
using PurchaseEntryRouter =
    std::function<async::Task<>(NavigatorState* context, PurchaseEntry entry, QString source,
                                std::optional<QString> promoLink)>;
PurchaseEntryRouter& purchaseEntryRouter();
// Whether an entry of the tab opens a page: every tab does.
bool purchaseTabOpens(PurchaseTab tab);

// Whether the web checkout may be offered to this account
// (GatewayCheckoutAccess::allowed); tests replace it.
std::function<async::Task<bool>()>& gatewayCheckoutAllowed();

// How the router shows a page and waits until it is closed; tests replace it.
using PurchasePagePusher =
    std::function<async::Task<QVariant>(NavigatorState* context, QString routeName, PageSpec page)>;
PurchasePagePusher& purchasePagePusher();

// The free tier's upsell for a route (fetched without an account), or none
// when the capabilities cannot be read.
async::Task<std::optional<models::FreeUpsell>> loadFreeUpsell();

// The upsell as the route may show it: unchanged when it has no prices or
// the web checkout may be offered, else without its prices (also when the
// check fails).
async::Task<std::optional<models::FreeUpsell>> upsellForRoute(
    std::optional<models::FreeUpsell> upsell);

async::Task<> openPurchaseEntry(NavigatorState* context, PurchaseEntry entry, QString source,
                                std::optional<QString> promoLink = std::nullopt);

}  // namespace tolvan::app
