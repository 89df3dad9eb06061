// The subscription page's tariffs: personal, shared, and the rules that keep
// the form consistent when the user moves between them.

#include <algorithm>
#include <QDebug>
#include <cmath>

#include "app/features/checkout/order_handoff.h"
#include "app/localization/app_language.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page.h"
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

double priceOf(const std::string& text) {
  return decimalOf(QString::fromStdString(text)).value_or(0);
}

}  // namespace

bool SubscriptionPageState::sharedSeveralLocationsAllowed() const {
  if (!package_) return false;
  return std::any_of(package_->pricing.begin(), package_->pricing.end(), [this](const auto& p) {
    if (!onSaleShared(p) || p.sharedVpn->maxQuantity < locationCount()) return false;
    if (store_->webCheckoutRoute_) return true;
    const auto play = p.sharedVpn->storeQuantityAvailableByPlatform.find(
        SubscriptionStoreRoad::kSharedStorePlatform);
    return play != p.sharedVpn->storeQuantityAvailableByPlatform.end() && play->second;
  });
}

const std::optional<models::VpnPackage>& SubscriptionPageState::nopaySharedExit() const {
  static const std::optional<models::VpnPackage> none;
  const NopayCheckoutContext* context = in_.nopayCheckout.get();
  return context && context->pair ? context->sharedExitPackage : none;
}

bool SubscriptionPageState::sharedContextAllowed() const {
  if (pendingOrder_ && pendingOrder_->vpnTier != "shared") return false;
  if (locationCount() >= 2 && !nopaySharedExit()) return sharedSeveralLocationsAllowed();
  return true;
}

bool SubscriptionPageState::sharedSelectable() const {
  if (!sharedContextAllowed()) return false;
  // A page opened for a trial sells the shared tier only with that trial.
  if (!trial_->trialWithdrawn_ && trial_->inputTrialOffer_)
    return trial_->sharedTrialOfferFrom(trial_->inputTrialOffer_) != nullptr;
  if (!store_->webCheckoutRoute_)
    return store_->sharedStoreOneTimeAvailable() || store_->sharedStoreSubscriptionAvailable();
  const auto& exit = nopaySharedExit();
  const auto& package = exit ? exit : package_;
  if (!package) return false;
  return std::any_of(package->pricing.begin(), package->pricing.end(), onSaleShared);
}

bool SubscriptionPageState::sharedAutoRenew() const {
  if (!sharedTariff_) return false;
  const auto plan = selectedWebPlan();
  if (!plan || plan->currency != "USD" || !package_) return false;
  // The selected plan is already the shared variant: its quote rides on the package's plan.
  for (const auto& p : package_->pricing)
    if (p.pricingId == plan->pricingId) return p.sharedVpn && p.sharedVpn->autoRenewAvailable;
  return false;
}

int SubscriptionPageState::sharedMaxQuantityFor(int months) const {
  if (!package_) return 1;
  for (const auto& p : package_->pricing)
    if (pricingMonths(p) == months && onSaleShared(p))
      return static_cast<int>(std::clamp<std::int64_t>(p.sharedVpn->maxQuantity, 1, 20));
  return 1;
}

int SubscriptionPageState::sharedWebMaxQuantity() const {
  const auto plan = selectedWebPlan();
  return plan ? sharedMaxQuantityFor(pricingMonths(*plan)) : 1;
}

int SubscriptionPageState::minimumPurchaseQuantity() const {
  // The shared tier's upgrade source is a store-bought plan: none on the web route.
  const int from =
      sharedTariff_ ? store_->sharedUpgradeFrom().value_or(0) : upgradeFromQuantity_.value_or(0);
  return std::clamp(from + newLocationCount(), 1, 20);
}

int SubscriptionPageState::webMinimumQuantity() const {
  return sharedTariff_ ? minimumPurchaseQuantity() : newLocationCount();
}

int SubscriptionPageState::webMaximumQuantity() const {
  return sharedTariff_ ? std::max(sharedWebMaxQuantity(), minimumPurchaseQuantity()) : 20;
}

std::optional<int> SubscriptionPageState::sharedDiscountPercent() const {
  if (!package_) return std::nullopt;
  std::vector<std::pair<double, double>> pairs;
  for (const auto& p : package_->pricing) {
    if (!onSaleShared(p)) continue;
    if (QString::fromStdString(p.sharedVpn->currency)
            .compare(QString::fromStdString(p.currency), Qt::CaseInsensitive) != 0)
      continue;
    pairs.emplace_back(priceOf(p.price), priceOf(p.sharedVpn->price));
  }
  return utils::sharedDiscountPercent(pairs);
}

bool SubscriptionPageState::tariffTabsShown() const {
  return sharedTariff_ || sharedSelectable() || freeTier_->freeChoiceEligible() || freeTariff_;
}

void SubscriptionPageState::setTariff(bool shared, const QString& placement) {
  if (webBusy_ || store_->purchasing_) return;
  if (shared && !sharedSelectable()) return;
  if (shared != sharedTariff_ || freeTariff_)
    async::detach(services::TrialOfferAnalytics::recordEvent(
        "tariff_selected", {{"placement", placement.toStdString()},
                            {"vpn_tier", shared ? "shared" : "personal"},
                            {"store", false}}));
  freeTariff_ = false;
  freeTier_->setFreeProblem(std::nullopt);
  oneTimeQuantity_.reset();
  slotLocations_.clear();
  sharedTariff_ = shared;
  if (shared) {
    if (upgradeFromQuantity_) personalAutoRenew_ = store_->storeAutoRenew_;
    store_->storeAutoRenew_ = false;
    upgradeFromQuantity_.reset();
    webQuantity_ = minimumPurchaseQuantity();
  } else {
    if (!slotUpgradeFromQuantity_) {
      store_->storeAutoRenew_ = true;
    } else {
      upgradeFromQuantity_ = slotUpgradeFromQuantity_;
      store_->storeAutoRenew_ = personalAutoRenew_;
    }
    webQuantity_ = std::clamp(webQuantity_, webMinimumQuantity(), 20);
  }
  webPricingId_.reset();
  trial_->trialTermPicked_ = false;
  const bool trialApplies = trial_->trialOffer() != nullptr;
  const NopayCheckoutContext* context = in_.nopayCheckout.get();
  if (cryptoOnly())
    webAutoRenew_ = false;
  else if (trialApplies)
    webAutoRenew_ = true;
  else if (shared)
    webAutoRenew_ = sharedAutoRenew();
  else
    webAutoRenew_ = context ? context->subscribe() : true;
  if (trialApplies) {
    trial_->trialOn_ = true;
  } else if (shared || !context || !context->subscribe()) {
    trial_->trialOn_ = false;
  } else {
    const bool eligible = trial_->inlineTrialOffer_ || context->view.trialAvailable.value_or(false);
    trial_->trialOn_ = (in_.preferTrial || context->preferTrial || eligible) && !cryptoOnly();
  }
  trial_->acceptedTrialOffer_.reset();
  freeSlots_->applySharedUpgradeFloor();
  promoCode_.clear();
  promoQuote_.reset();
  useReferral_ = false;
  setWebMessage(std::nullopt);
  refreshSlotNotice();
  const WebMethods methods = webMethods();
  if (!std::any_of(methods.begin(), methods.end(),
                   [this](const WebMethod& m) { return m.id == webMethod_; }))
    webMethod_ = methods.front().id;
  refreshPromoField();
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::launch(QString url) {
  const QString failed = QStringLiteral("Failed to launch URL:\n") + url;
  // Names, never temporaries, in a co_await operand: g++ 12 destroys those twice.
  const auto alert = [this](QString message) -> async::Task<> {
    const QString title = QStringLiteral("Error");
    if (ports_.alert) {
      auto alerting = ports_.alert(title, message);
      co_await std::move(alerting);
      co_return;
    }
    ConfirmDialogOptions options;
    options.showCancel = false;
    auto asking = showAppConfirmDialog(host_.data(), message, QStringLiteral("url-launch-alert"),
                                       QStringLiteral("OK"), title, options);
    co_await std::move(asking);
  };
  std::optional<QString> reason;
  try {
    qDebug().noquote() << QStringLiteral("🌐 [URL LAUNCH] Attempting to launch: ") + url;
    if (!canLaunchUrl(url)) {
      const QString text =
          failed + QStringLiteral(
                       "\n\nReason: cannot handle this URL on the device.\n\nThis may be "
                       "due to:\n• Missing browser app\n• Android security "
                       "restrictions\n• URL format issue");
      auto alerting = alert(text);
      co_await std::move(alerting);
      co_return;
    }
    for (const LaunchMode mode : {LaunchMode::externalApplication, LaunchMode::platformDefault,
                                  LaunchMode::inAppWebView}) {
      bool opened = false;
      std::optional<QString> error;
      try {
        auto opening = launchUrl(url, mode);
        opened = co_await std::move(opening);
      } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
      }
      if (error)
        qDebug().noquote() << QStringLiteral("[URL LAUNCH] mode %1 failed: ").arg(int(mode)) + *error;
      qDebug().noquote() << QStringLiteral("[URL LAUNCH] mode %1 opened=%2")
                                .arg(int(mode))
                                .arg(opened ? "true" : "false");
      if (opened) {
        qDebug().noquote() << QStringLiteral("✅ [URL LAUNCH] Successfully launched: ") + url;
        co_return;
      }
    }
    const QString text =
        failed + QStringLiteral(
                     "\n\nReason: All launch modes failed.\n\nPlease check:\n• Internet "
                     "connection\n• Browser app installed\n• AndroidManifest.xml "
                     "queries configuration");
    auto alerting = alert(text);
    co_await std::move(alerting);
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  // Awaited outside the handler: a coroutine cannot wait inside one.
  if (reason) {
    const QString text = failed + QStringLiteral("\n\nReason: ") + *reason;
    auto alerting = alert(text);
    co_await std::move(alerting);
  }
}

async::Task<> SubscriptionPageState::openWebsiteOrder() {
  const QString lang = languageCode();
  const std::shared_ptr<bool> life = life_;
  co_await services::SiteEndpoint::ready();
  if (!*life || !mounted_) co_return;
  const QString url =
      buildOrderHandoffUrl(in_.cityId, in_.groupId, lang, promoCode_, in_.initialTermMonths);
  auto launching = launch(url);
  co_await std::move(launching);
}

async::Task<> SubscriptionPageState::openLegalPage(QString page) {
  const QString path = page == QLatin1String("terms") ? QStringLiteral("/terms-of-use")
                                                      : QStringLiteral("/privacy-policy");
  const QString prefix = websiteLocalePrefix(languageCode());
  const std::shared_ptr<bool> life = life_;
  co_await services::SiteEndpoint::ready();
  if (!*life || !mounted_) co_return;
  const QString url = services::SiteEndpoint::url(prefix + path);
  auto launching = launch(url);
  co_await std::move(launching);
}

}  // namespace tolvan::app
