/*
 * Turns a purchase request into one page, trying the possible destinations in a fixed order:
 * sign-in, renewal, an unpaid order, a trial, the free tier and finally a new order. The first
 * that applies ends the run, while a trial or free tier that is not available falls through to a
 * paid order. Each wait may outlive the navigator, so the router checks its guarded pointer before
 * going on. The router, page pusher and gateway check are replaceable function objects held in
 * static storage, and the outcomes are reported as app events.
 */
#include "app/features/checkout/purchase_entry.h"

#include <QDebug>
#include <QPointer>
#include <algorithm>

#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/checkout/promo_links.h"
#include "app/features/checkout/trial_welcome.h"
#include "app/features/renewal/queued_actions.h"
#include "app/models/suspended_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

namespace {

using models::FreeUpsell;
using models::FreeVpnCapabilities;
using models::PendingOrder;
using services::AppActionEvents;
using services::MyAPI;
using services::ScopePtr;

QString orNull(const std::optional<QString>& v) {
  return v ? *v : QStringLiteral("null");
}

// Sends the outcome under a route name such as "pending" or "trial". Promo code and invoice go out
// only as yes or no, and the term is left out when the entry has none.
void report(const QString& route, const PurchaseEntry& entry, const QString& source) {
  nlohmann::ordered_json props{{"source", source.toStdString()},
                               {"route", route.toStdString()},
                               {"tab", purchaseTabName(entry.tab)},
                               {"trial", entry.trial}};
  if (entry.term) props["term_months"] = *entry.term;
  props["promo"] = PromoLinks::normalize(entry.promo).has_value();
  props["invoice"] = entry.invoice.has_value();
  AppActionEvents::send("purchase_entry_opened", std::move(props));
}

// Picks the service to renew when the entry names none. Suspended services come first, and active
// ones are considered only if no suspended one has a usable id or the list could not be read.
async::Task<std::optional<QString>> serviceToRenew(ScopePtr scope) {
  try {
    const auto suspended = co_await MyAPI::getSuspendedServices(scope);
    if (suspended) {
      std::vector<models::SuspendedService> kept;
      for (const auto& s : *suspended)
        if (!QString::fromStdString(s.id).trimmed().isEmpty()) kept.push_back(s);
      // The earliest restore deadline comes first and services without one go last. The sort is
      // stable, so equal deadlines keep the order in which they were received.
      std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (!a.restoreUntil || !b.restoreUntil)
          return a.restoreUntil.has_value() && !b.restoreUntil;
        return *a.restoreUntil < *b.restoreUntil;
      });
      if (!kept.empty()) co_return QString::fromStdString(kept.front().id);
    }
  } catch (const std::exception& e) {
    qInfo("[CHECKOUT] suspended services not read: %s", e.what());
  }
  auto read = withinLimit(MyAPI::getActiveServices(scope, false), std::chrono::seconds(8));
  const auto active = co_await std::move(read);
  if (!active || !active->isSuccess() || !active->data) co_return std::nullopt;
  std::vector<models::ActiveService> kept;
  for (const auto& s : *active->data) {
    // Guest, corporate and free services are passed over, so they are not picked for renewal.
    if (s.access == "guest" || s.isCorporate() || s.isFree()) continue;
    if (QString::fromStdString(s.id).trimmed().isEmpty()) continue;
    kept.push_back(s);
  }
  // The dates are compared as text, with empty ones last: "2030-01-05" comes before "2030-02-01",
  // and both before "".
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.paidUntil.empty() || b.paidUntil.empty())
      return !a.paidUntil.empty() && b.paidUntil.empty();
    return a.paidUntil < b.paidUntil;
  });
  if (kept.empty()) co_return std::nullopt;
  co_return QString::fromStdString(kept.front().id);
}

// An invoice in the entry decides alone, and tab and term are then ignored. Otherwise the first
// order of the same kind, shared or not, is taken: with tab shared and term 12, a shared order for
// 6 months is skipped. A failed or late read counts as no order.
async::Task<std::optional<PendingOrder>> unpaidOrder(PurchaseEntry entry) {
  auto read = withinLimit(MyAPI::getPendingOrders(), std::chrono::seconds(6));
  const auto result = co_await std::move(read);
  if (!result || !result->isSuccess() || !result->data) co_return std::nullopt;
  for (const PendingOrder& order : *result->data) {
    if (entry.invoice) {
      if (QString::fromStdString(order.invoiceId) == *entry.invoice) co_return order;
      continue;
    }
    const bool shared = order.vpnTier == "shared";
    if (shared != (entry.tab == PurchaseTab::shared)) continue;
    if (entry.term && order.termMonths != *entry.term) continue;
    co_return order;
  }
  co_return std::nullopt;
}

async::Task<std::optional<FreeVpnCapabilities>> freeCapabilities(ScopePtr scope) {
  // A request without a scope is not tied to an account and passes the check; with a scope, it
  // must still be current.
  const auto guard = [scope] { return !scope || scope->isCurrent(); };
  auto read = withinLimit(MyAPI::freeVpnRequest(QStringLiteral("capabilities"), scope, guard),
                          std::chrono::seconds(8));
  const auto result = co_await std::move(read);
  if (!result || !result->isSuccess() || !result->data) co_return std::nullopt;
  co_return FreeVpnCapabilities::fromJson(models::Json(*result->data));
}

PageSpec locationPage(const QString& route, const ScopePtr& scope) {
  routes::ChangeLocationInputs in;
  in.scope = QVariant::fromValue(scope);
  in.freePosition = QStringLiteral("hidden");
  return routes::changeLocationPage(route, in);
}

// Both properties are set even when no exit is known, as empty strings.
void putExit(PageSpec& page, const std::optional<QString>& country,
             const std::optional<QString>& city) {
  page.properties[QStringLiteral("exitCountry")] = country.value_or(QString());
  page.properties[QStringLiteral("exitCity")] = city.value_or(QString());
}

void putUpsell(PageSpec& page, const std::optional<FreeUpsell>& upsell) {
  if (upsell) page.properties[QStringLiteral("upsell")] = QVariant::fromValue(*upsell);
}

async::Task<> route(NavigatorState* rawContext, PurchaseEntry entry, QString source,
                    std::optional<QString> promoLink) {
  // Guards the navigator across the waits below; it reads as null once the navigator is destroyed.
  QPointer<NavigatorState> context(rawContext);
  // Codes are stored before sign-in, so they are kept even if the user declines it. The entry's
  // own code is saved second and therefore replaces the one from the link.
  if (promoLink) co_await PromoLinks::consider(promoLink);
  if (const auto promo = PromoLinks::normalize(entry.promo)) co_await PromoLinks::save(promo);
  // Captures this coroutine's locals by reference, so it must be awaited inside it and not stored.
  // The report is sent before the navigator is checked, so it goes out even if the page can no
  // longer open.
  const auto show = [&](const QString& name, const QString& routeName,
                        PageSpec page) -> async::Task<> {
    report(name, entry, source);
    if (!context) co_return;
    qInfo("[CHECKOUT] %s opened (from %s)", qPrintable(routeName), qPrintable(source));
    co_await purchasePagePusher()(context, routeName, std::move(page));
  };

  if (!MyAPI::auth()) {
    report(QStringLiteral("login_required"), entry, source);
    QVariant signedIn;
    if (context)
      signedIn = co_await purchasePagePusher()(context, routes::kLogin, routes::loginPage());
    // Both are required: the login page must return true and the account must really be signed in.
    if (!(signedIn.toBool() && MyAPI::auth())) {
      report(QStringLiteral("login_declined"), entry, source);
      co_return;
    }
    if (!context) co_return;
  }
  // Captured only after sign-in, so that the requests and pages below belong to the account now
  // signed in.
  const ScopePtr scope = MyAPI::captureAccountRequestScope();

  if (entry.renew) {
    std::optional<QString> id = entry.service;
    if (!id) id = co_await serviceToRenew(scope);
    if (!context) co_return;
    // With nothing to renew, the user is taken back to the first page.
    if (!id) {
      report(QStringLiteral("renewal_list"), entry, source);
      context->popToFirst();
      co_return;
    }
    report(QStringLiteral("renewal"), entry, source);
    co_await ServiceRenewalAction::openPage(context, *id, scope, false, nullptr);
    co_return;
  }

  // Trial and free entries skip this search. When no order matches or the list cannot be read, the
  // purchase goes on as a new one.
  if (!entry.trial && entry.tab != PurchaseTab::free && entry.resumeUnpaid) {
    const auto order = co_await unpaidOrder(entry);
    if (!context) co_return;
    if (order) {
      report(QStringLiteral("pending"), entry, source);
      qInfo("[CHECKOUT] unpaid order %s opened (from %s)", order->invoiceId.c_str(),
            qPrintable(source));
      co_await openPendingOrder(context, *order, scope);
      co_return;
    }
  }

  std::optional<QString> exitCountry = entry.exitCountry;
  std::optional<QString> exitCity = entry.exitCity;
  std::optional<FreeUpsell> upsell = entry.upsell;
  // The capabilities are requested only for purchases coming from the free tier that lack the exit
  // country or the upsell; a missing city alone does not cause a request. Values already in the
  // entry are kept, and the answer fills only the gaps.
  if (entry.tab != PurchaseTab::free && entry.freeRoute && (!exitCountry || !upsell)) {
    const auto caps = co_await freeCapabilities(scope);
    if (!context) co_return;
    if (caps && caps->upsell) {
      if (!upsell) upsell = caps->upsell;
      if (!exitCountry && !caps->upsell->exitCountry.empty())
        exitCountry = QString::fromStdString(caps->upsell->exitCountry);
      if (!exitCity && !caps->upsell->exitCity.empty())
        exitCity = QString::fromStdString(caps->upsell->exitCity);
    }
  }

  if (entry.trial && entry.tab != PurchaseTab::free) {
    const auto offer = co_await TrialWelcome::loadOffer(std::nullopt);
    if (!context) co_return;
    if (offer) {
      PageSpec page = locationPage(routes::kTrialLocation, scope);
      page.properties[QStringLiteral("trialOffer")] = QVariant::fromValue(*offer);
      page.properties[QStringLiteral("continueToOrder")] = true;
      putExit(page, exitCountry, exitCity);
      putUpsell(page, upsell);
      co_await show(QStringLiteral("trial"), routes::kTrialLocation, std::move(page));
      co_return;
    }
    // There is no return here: the missing trial is reported and the same entry continues as an
    // ordinary order.
    report(QStringLiteral("trial_unavailable"), entry, source);
  }

  PurchaseTab tab = entry.tab;
  bool freeReady = false;
  if (tab == PurchaseTab::free) {
    const auto caps = co_await freeCapabilities(scope);
    if (!context) co_return;
    // An account that already has a free configuration goes to its management page instead of
    // being offered another.
    if (caps && caps->hasFreeConfig) {
      co_await show(QStringLiteral("free_manage"), routes::kFreeVpn,
                    routes::freeVpnPage(QStringLiteral("purchase_entry")));
      co_return;
    }
    // Only an answer that says "not ready" switches to the personal tab. If the capabilities could
    // not be read, the free tab still opens, but with offerFree false.
    if (caps && !caps->ready()) {
      report(QStringLiteral("free_unavailable"), entry, source);
      tab = PurchaseTab::personal;
    } else {
      freeReady = caps && caps->ready();
    }
  }

  const QString name = tab == PurchaseTab::free     ? QStringLiteral("free")
                       : tab == PurchaseTab::shared ? QStringLiteral("shared")
                                                    : QStringLiteral("order");
  const QString routeName = QStringLiteral("Purchase entry ") + name;
  PageSpec page = locationPage(routeName, scope);
  if (tab == PurchaseTab::free) {
    page.properties[QStringLiteral("initialFreeTab")] = true;
    page.properties[QStringLiteral("offerFree")] = freeReady;
  } else {
    page.properties[QStringLiteral("initialSharedTab")] = tab == PurchaseTab::shared;
    page.properties[QStringLiteral("continueToOrder")] = true;
    // Zero stands for an entry without a term.
    page.properties[QStringLiteral("initialTermMonths")] = entry.term.value_or(0);
    putExit(page, exitCountry, exitCity);
    putUpsell(page, upsell);
  }
  co_await show(name, routeName, std::move(page));
}

}  // namespace

const char* purchaseTabName(PurchaseTab tab) {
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

bool PurchaseEntry::operator==(const PurchaseEntry& o) const {
  return tab == o.tab && trial == o.trial && term == o.term && promo == o.promo &&
         invoice == o.invoice && resumeUnpaid == o.resumeUnpaid && renew == o.renew &&
         service == o.service && exitCountry == o.exitCountry && exitCity == o.exitCity &&
         freeRoute == o.freeRoute;
}

// Mixes the same fields that the equality compares, so equal entries get equal hashes; a field
// added to one must be added to the other. Adding 1 keeps an absent term (0) apart from a term of
// 0 (1). For the personal tab, the first step gives 17 * 31 + 0 = 527.
size_t PurchaseEntry::hash() const {
  size_t h = 17;
  const auto mix = [&h](size_t v) { h = h * 31 + v; };
  const auto text = [](const std::optional<QString>& v) { return v ? qHash(*v) + 1 : 0; };
  mix(static_cast<size_t>(tab));
  mix(trial);
  mix(term ? static_cast<size_t>(*term) + 1 : 0);
  mix(text(promo));
  mix(text(invoice));
  mix(resumeUnpaid);
  mix(renew);
  mix(text(service));
  mix(text(exitCountry));
  mix(text(exitCity));
  mix(freeRoute);
  return h;
}

QString PurchaseEntry::toString() const {
  const auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
  // The first nine values are filled in by one call, so a "%2" inside a promo code is not replaced
  // by the next value. The tenth placeholder is left for the second call.
  return QStringLiteral(
             "PurchaseEntry(tab: %1, trial: %2, term: %3, promo: %4, invoice: %5, "
             "renew: %6, service: %7, exit: %8/%9, freeRoute: %10)")
      .arg(QString::fromLatin1(purchaseTabName(tab)), b(trial),
           term ? QString::number(*term) : QStringLiteral("null"), orNull(promo), orNull(invoice),
           b(renew), orNull(service), orNull(exitCountry), orNull(exitCity))
      .arg(b(freeRoute));
}

// Replaces both parts of the exit in a copy; passing none for one clears it rather than keeping
// the old value.
PurchaseEntry PurchaseEntry::withExit(std::optional<QString> country,
                                      std::optional<QString> city) const {
  PurchaseEntry copy = *this;
  copy.exitCountry = std::move(country);
  copy.exitCity = std::move(city);
  return copy;
}

// Returns a reference to the one shared router, so an assignment through it affects later calls
// everywhere until it is set back.
PurchaseEntryRouter& purchaseEntryRouter() {
  static PurchaseEntryRouter router = route;
  return router;
}

bool purchaseTabOpens(PurchaseTab) {
  return true;
}

PurchasePagePusher& purchasePagePusher() {
  static PurchasePagePusher push = [](NavigatorState* context, QString routeName, PageSpec page) {
    return MyNavigator::pushToRight(context, std::move(routeName), std::move(page));
  };
  return push;
}

std::function<async::Task<bool>()>& gatewayCheckoutAllowed() {
  static std::function<async::Task<bool>()> allowed = [] {
    return GatewayCheckoutAccess::allowed();
  };
  return allowed;
}

async::Task<std::optional<models::FreeUpsell>> upsellForRoute(
    std::optional<models::FreeUpsell> upsell) {
  // An upsell without sums has nothing to hide, so the gateway is not asked.
  if (!upsell || !upsell->hasSums()) co_return upsell;
  // Starts as false so that a check that throws leads to the version without sums.
  bool allowed = false;
  try {
    auto check = gatewayCheckoutAllowed()();
    allowed = co_await std::move(check);
  } catch (const std::exception& e) {
    qWarning("[CHECKOUT] gateway check failed: %s", e.what());
  }
  co_return allowed ? upsell : std::optional<models::FreeUpsell>(upsell->withoutSums());
}

async::Task<std::optional<models::FreeUpsell>> loadFreeUpsell() {
  // The null scope makes the currency check inside pass, so the request does not depend on a
  // signed-in account.
  const auto caps = co_await freeCapabilities(nullptr);
  if (!caps || !caps->upsell) co_return std::nullopt;
  co_return co_await upsellForRoute(caps->upsell);
}

async::Task<> openPurchaseEntry(NavigatorState* context, PurchaseEntry entry, QString source,
                                std::optional<QString> promoLink) {
  // The router is looked up on every call, so a replacement takes effect from the next purchase.
  auto opened =
      purchaseEntryRouter()(context, std::move(entry), std::move(source), std::move(promoLink));
  co_await std::move(opened);
}

}  // namespace tolvan::app
