#include "app/features/checkout/purchase_entry.h"

#include <QDebug>

#include "app/main/link_pages.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

namespace {

const char* tabName(PurchaseTab tab) {
  switch (tab) {
    case PurchaseTab::personal:
      return "personal";
    case PurchaseTab::shared:
      return "shared";
    case PurchaseTab::free:
      return "free";
  }
  return "personal";
}

// Until the checkout subsystem installs its router, the free tab opens the
// free VPN page and the plan tabs, whose pages do not exist yet, are logged.
async::Task<> openWithoutCheckout(NavigatorState* context, PurchaseEntry entry, QString source,
                                  std::optional<QString>) {
  if (entry.tab == PurchaseTab::free && context != nullptr) {
    PageSpec page = routes::freeVpnPage(source);
    auto opened = MyNavigator::pushToRight(context, routes::kFreeVpn, std::move(page));
    co_await std::move(opened);
    co_return;
  }
  qInfo("[CHECKOUT] no page for the %s tab (source %s)", tabName(entry.tab), qPrintable(source));
}

}  // namespace

PurchaseEntryRouter& purchaseEntryRouter() {
  static PurchaseEntryRouter router = openWithoutCheckout;
  return router;
}

bool purchaseTabOpens(PurchaseTab tab) {
  if (tab == PurchaseTab::free) return true;
  const PurchaseEntryRouter& router = purchaseEntryRouter();
  const auto* builtIn = router.target<decltype(&openWithoutCheckout)>();
  return router && !(builtIn && *builtIn == &openWithoutCheckout);
}

std::function<async::Task<bool>()>& gatewayCheckoutAllowed() {
  static std::function<async::Task<bool>()> allowed = []() -> async::Task<bool> {
    co_return false;
  };
  return allowed;
}

async::Task<std::optional<models::FreeUpsell>> upsellForRoute(
    std::optional<models::FreeUpsell> upsell) {
  if (!upsell || !upsell->hasSums()) co_return upsell;
  bool allowed = false;
  try {
    auto check = gatewayCheckoutAllowed()();
    allowed = co_await std::move(check);
  } catch (const std::exception& e) {
    qWarning("[CHECKOUT] gateway check failed: %s", e.what());
  }
  co_return allowed ? upsell : std::optional<models::FreeUpsell>(upsell->withoutSums());
}

async::Task<> openPurchaseEntry(NavigatorState* context, PurchaseEntry entry, QString source,
                                std::optional<QString> promoLink) {
  auto opened =
      purchaseEntryRouter()(context, std::move(entry), std::move(source), std::move(promoLink));
  co_await std::move(opened);
}

}  // namespace tolvan::app
