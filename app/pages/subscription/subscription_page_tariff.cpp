/*
 * Decides when the shared tier may be chosen, how many locations each tariff lets the form buy and
 * what the shared tier saves, and carries out the switch between the tariffs. The checks read the
 * page's package, pending order and trial state, and ask the store road only where the answer
 * depends on the route or on a store-bought plan. `setTariff()` relies on `sharedSelectable()`,
 * then rewrites quantity, plan, renewal, trial, promo and payment method together, so that nothing
 * chosen for one tariff leaks into the other. Its order matters, because the helpers it calls read
 * fields it has just set.
 */
#include "app/pages/subscription/subscription_page_tariff.h"

#include <algorithm>
#include <QDebug>
#include <cmath>

#include "app/features/checkout/order_handoff.h"
#include "app/localization/app_language.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page_free.h"
#include "app/pages/subscription/subscription_page_slots.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/app_action_events.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"
#include "app/services/trial_offer_analytics.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

namespace {

bool onSaleShared(const models::Pricing& p) {
  return p.sharedVpn && p.sharedVpn->available;
}

// A price that does not parse counts as 0 here rather than stopping the caller.
double priceOf(const std::string& text) {
  return decimalOf(QString::fromStdString(text)).value_or(0);
}

}  // namespace

// One plan that can hold every location is enough. With 3 locations, a plan whose `maxQuantity` is
// 2 is passed over and one with 3 passes on the web route. On the store route that plan must also
// have a true entry for the store platform; a missing entry counts as false.
bool SubscriptionTariffRoad::sharedSeveralLocationsAllowed() const {
  if (!page_.package_) return false;
  return std::any_of(
      page_.package_->pricing.begin(), page_.package_->pricing.end(), [this](const auto& p) {
        if (!onSaleShared(p) || p.sharedVpn->maxQuantity < page_.locationCount()) return false;
        if (page_.store_->webCheckoutRoute_) return true;
        const auto play = p.sharedVpn->storeQuantityAvailableByPlatform.find(
            SubscriptionStoreRoad::kSharedStorePlatform);
        return play != p.sharedVpn->storeQuantityAvailableByPlatform.end() && play->second;
      });
}

// Returns a reference, so the empty answer is a static that outlives the call. Callers that keep
// the reference depend on the checkout context staying alive.
const std::optional<models::VpnPackage>& SubscriptionTariffRoad::nopaySharedExit() const {
  static const std::optional<models::VpnPackage> none;
  const NopayCheckoutContext* context = page_.in_.nopayCheckout.get();
  return context && context->pair ? context->sharedExitPackage : none;
}

// A pending order of another tier rules the shared tier out. From two locations on, the page needs
// either a pair checkout with its own shared exit package or a plan large enough for all of them.
bool SubscriptionTariffRoad::sharedContextAllowed() const {
  if (page_.pendingOrder_ && page_.pendingOrder_->vpnTier != "shared") return false;
  if (page_.locationCount() >= 2 && !nopaySharedExit()) return sharedSeveralLocationsAllowed();
  return true;
}

// The checks run from the strictest to the most general, and the first that applies gives the
// answer: context, trial, store route, then any shared plan on sale.
bool SubscriptionTariffRoad::sharedSelectable() const {
  if (!sharedContextAllowed()) return false;
  // A page opened for a trial sells the shared tier only with that trial.
  if (!page_.trial_->trialWithdrawn_ && page_.trial_->inputTrialOffer_)
    return page_.trial_->sharedTrialOfferFrom(page_.trial_->inputTrialOffer_) != nullptr;
  if (!page_.store_->webCheckoutRoute_)
    return page_.store_->sharedStoreOneTimeAvailable() ||
           page_.store_->sharedStoreSubscriptionAvailable();
  // A pair checkout's exit package replaces the page's own, so availability is judged on the
  // package that would be sold.
  const auto& exit = nopaySharedExit();
  const auto& package = exit ? exit : page_.package_;
  if (!package) return false;
  return std::any_of(package->pricing.begin(), package->pricing.end(), onSaleShared);
}

bool SubscriptionTariffRoad::sharedAutoRenew() const {
  if (!page_.sharedTariff_) return false;
  const auto plan = page_.selectedWebPlan();
  if (!plan || plan->currency != "USD" || !page_.package_) return false;
  // The selected plan is already the shared variant: its quote rides on the package's plan.
  for (const auto& p : page_.package_->pricing)
    if (p.pricingId == plan->pricingId) return p.sharedVpn && p.sharedVpn->autoRenewAvailable;
  return false;
}

// The first plan of that length on sale decides. Its limit is kept within 1 to 20, so 50 gives 20
// and 0 gives 1; without such a plan the answer is 1.
int SubscriptionTariffRoad::sharedMaxQuantityFor(int months) const {
  if (!page_.package_) return 1;
  for (const auto& p : page_.package_->pricing)
    if (pricingMonths(p) == months && onSaleShared(p))
      return static_cast<int>(std::clamp<std::int64_t>(p.sharedVpn->maxQuantity, 1, 20));
  return 1;
}

int SubscriptionTariffRoad::sharedWebMaxQuantity() const {
  const auto plan = page_.selectedWebPlan();
  return plan ? sharedMaxQuantityFor(pricingMonths(*plan)) : 1;
}

int SubscriptionTariffRoad::minimumPurchaseQuantity() const {
  // The shared tier's upgrade source is a store-bought plan: none on the web route.
  const int from = page_.sharedTariff_ ? page_.store_->sharedUpgradeFrom().value_or(0)
                                       : page_.upgradeFromQuantity_.value_or(0);
  // An upgrade must cover what is already held plus the new locations: from 2 with 1 new location
  // gives 3.
  return std::clamp(from + page_.newLocationCount(), 1, 20);
}

int SubscriptionTariffRoad::webMinimumQuantity() const {
  return page_.sharedTariff_ ? minimumPurchaseQuantity() : page_.newLocationCount();
}

int SubscriptionTariffRoad::webMaximumQuantity() const {
  // The minimum can exceed the plan's limit, for example 3 against 2. Taking the larger keeps the
  // range from turning inside out, which `std::clamp` does not allow.
  return page_.sharedTariff_ ? std::max(sharedWebMaxQuantity(), minimumPurchaseQuantity()) : 20;
}

std::optional<int> SubscriptionTariffRoad::sharedDiscountPercent() const {
  if (!page_.package_) return std::nullopt;
  std::vector<std::pair<double, double>> pairs;
  for (const auto& p : page_.package_->pricing) {
    if (!onSaleShared(p)) continue;
    // Prices in different currencies cannot be compared, so such a plan is left out of the
    // discount.
    if (QString::fromStdString(p.sharedVpn->currency)
            .compare(QString::fromStdString(p.currency), Qt::CaseInsensitive) != 0)
      continue;
    pairs.emplace_back(priceOf(p.price), priceOf(p.sharedVpn->price));
  }
  return utils::sharedDiscountPercent(pairs);
}

bool SubscriptionTariffRoad::tariffTabsShown() const {
  // The tariff in force keeps the tabs on screen even when it can no longer be selected; otherwise
  // there would be no way to leave it.
  return page_.sharedTariff_ || sharedSelectable() || page_.freeTier_->freeChoiceEligible() ||
         page_.freeTariff_;
}

// Choosing the tariff already in force still resets the form; only the analytics event is skipped.
// Nothing happens during a payment, or when the shared tier is not selectable.
void SubscriptionTariffRoad::setTariff(bool shared, const QString& placement) {
  if (page_.webBusy_ || page_.store_->purchasing_) return;
  if (shared && !sharedSelectable()) return;
  if (shared != page_.sharedTariff_ || page_.freeTariff_)
    async::detach(services::TrialOfferAnalytics::recordEvent(
        "tariff_selected", {{"placement", placement.toStdString()},
                            {"vpn_tier", shared ? "shared" : "personal"},
                            {"store", false}}));
  page_.freeTariff_ = false;
  page_.freeTier_->setFreeProblem(std::nullopt);
  page_.oneTimeQuantity_.reset();
  page_.slotLocations_.clear();
  // Set before the steps below, since the quantity limits, `trialOffer()` and `sharedAutoRenew()`
  // all read it.
  page_.sharedTariff_ = shared;
  if (shared) {
    // The personal renewal choice is saved only while an upgrade source is set. That source is
    // cleared two lines on, so a second switch to shared cannot overwrite the saved value with
    // false.
    if (page_.upgradeFromQuantity_) personalAutoRenew_ = page_.store_->storeAutoRenew_;
    page_.store_->storeAutoRenew_ = false;
    page_.upgradeFromQuantity_.reset();
    page_.webQuantity_ = minimumPurchaseQuantity();
  } else {
    if (!page_.slotUpgradeFromQuantity_) {
      page_.store_->storeAutoRenew_ = true;
    } else {
      page_.upgradeFromQuantity_ = page_.slotUpgradeFromQuantity_;
      page_.store_->storeAutoRenew_ = personalAutoRenew_;
    }
    // The count carries over to the personal tariff and is raised if it falls short of the new
    // locations.
    page_.webQuantity_ = std::clamp(page_.webQuantity_, webMinimumQuantity(), 20);
  }
  // The picked plan and term belong to the old tariff. They go before the trial and renewal
  // checks, which look at the selected plan.
  page_.webPricingId_.reset();
  page_.trial_->trialTermPicked_ = false;
  const bool trialApplies = page_.trial_->trialOffer() != nullptr;
  const NopayCheckoutContext* context = page_.in_.nopayCheckout.get();
  // Crypto-only comes first because it forces renewal off even if a trial applies; a trial in turn
  // needs renewal on, whatever the tariff would choose.
  if (page_.cryptoOnly())
    page_.webAutoRenew_ = false;
  else if (trialApplies)
    page_.webAutoRenew_ = true;
  else if (shared)
    page_.webAutoRenew_ = sharedAutoRenew();
  else
    page_.webAutoRenew_ = context ? context->subscribe() : true;
  if (trialApplies) {
    page_.trial_->trialOn_ = true;
  } else if (shared || !context || !context->subscribe()) {
    page_.trial_->trialOn_ = false;
  } else {
    // Reached only on the personal tariff of a subscribing checkout: a loaded offer, the context's
    // view or a stated preference each suffice to turn the trial on.
    const bool eligible =
        page_.trial_->inlineTrialOffer_ || context->view.trialAvailable.value_or(false);
    page_.trial_->trialOn_ =
        (page_.in_.preferTrial || context->preferTrial || eligible) && !page_.cryptoOnly();
  }
  page_.trial_->acceptedTrialOffer_.reset();
  page_.freeSlots_->applySharedUpgradeFloor();
  page_.promoCode_.clear();
  page_.promoQuote_.reset();
  page_.useReferral_ = false;
  page_.setWebMessage(std::nullopt);
  page_.refreshSlotNotice();
  // The offered methods can differ after the switch, so a method no longer listed gives way to the
  // first one.
  const WebMethods methods = page_.webMethods();
  if (!std::any_of(methods.begin(), methods.end(),
                   [this](const WebMethod& m) { return m.id == page_.webMethod_; }))
    page_.webMethod_ = methods.front().id;
  page_.refreshPromoField();
  Q_EMIT page_.changed();
}

// --- the page's bindings

int SubscriptionPageState::webMinimumQuantity() const {
  return tariff_->webMinimumQuantity();
}
int SubscriptionPageState::webMaximumQuantity() const {
  return tariff_->webMaximumQuantity();
}
bool SubscriptionPageState::sharedSelectable() const {
  return tariff_->sharedSelectable();
}
int SubscriptionPageState::sharedDiscount() const {
  return tariff_->sharedDiscount();
}
bool SubscriptionPageState::tariffTabsShown() const {
  return tariff_->tariffTabsShown();
}
bool SubscriptionPageState::modeToggleShown() const {
  return tariff_->modeToggleShown();
}
void SubscriptionPageState::setTariff(bool shared, const QString& placement) {
  tariff_->setTariff(shared, placement);
}

}  // namespace tolvan::app
