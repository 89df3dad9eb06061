// The subscription page's knowledge of what the account already holds: free
// slots a new location can take without a payment, a full subscription that
// turns the page into its upgrade, the recurring gateway subscription it can
// manage, and the shared plan a pending invite asks for.

#include <QTimer>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/server_config_timer.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

QString slotQs(const std::string& s) {
  return QString::fromStdString(s);
}

bool sellsShared(const models::Pricing& p) {
  return p.sharedVpn && p.sharedVpn->available;
}

}  // namespace

// --- free slots

models::SubscriptionSlots SubscriptionPageState::offeredSlots() const {
  // Slots billed by an app store are offered only to a store order.
  return webMethod_ == kGooglePayMethod ? slots_ : slots_.withoutStore();
}

models::SubscriptionSlots SubscriptionPageState::offeredSharedSlots() const {
  return webMethod_ == kGooglePayMethod ? sharedSlots_ : sharedSlots_.withoutStore();
}

std::optional<models::Pricing> SubscriptionPageState::slotOrderPricing() const {
  if (!package_ || package_->pricing.empty()) return std::nullopt;
  for (const auto& p : package_->pricing)
    if (pricingMonths(p) == 1) return p;
  return package_->pricing.front();
}

std::optional<models::Pricing> SubscriptionPageState::sharedSlotOrderPricing() const {
  if (!package_) return std::nullopt;
  std::optional<models::Pricing> first;
  for (const auto& p : package_->pricing) {
    if (!sellsShared(p)) continue;
    if (pricingMonths(p) == 1) return p;
    if (!first) first = p;
  }
  return first;
}

QVariantMap SubscriptionPageState::freeSlotOffer() const {
  models::SubscriptionSlots slots;
  if (sharedTariff_) {
    const bool shown = offeredSharedSlots().available > 0 && locationCount() <= 1 &&
                       sharedSlotOrderPricing().has_value();
    if (!shown) return {};
    slots = offeredSharedSlots();
  } else {
    slots = offeredSlots();
  }
  if (slots.available < 1) return {};
  if (!sharedTariff_ && upgradeFromQuantity_ && webAutoRenew_) return {};
  QString body = app::tr(sharedTariff_ ? QStringLiteral("shared_free_slot_offer_body")
                                       : QStringLiteral("subscription_free_slot_offer_body"));
  if (const QString described = utils::describeFreeSlots(slots); !described.isEmpty())
    body += QStringLiteral("\n") + described;
  const QString count = QString::number(slots.available);
  return {
      {"key", QString::fromLatin1(sharedTariff_ ? "shared-free-slot-offer" : "free-slot-offer")},
      {"title", sharedTariff_
                    ? app::tr(QStringLiteral("shared_free_slot_offer_title"), {{"count", count}})
                    : app::tr(QStringLiteral("subscription_free_slot_offer_title"))},
      {"body", body},
      {"buttonKey", QString::fromLatin1(sharedTariff_ ? "shared-free-slot-offer-button"
                                                      : "free-slot-offer-button")},
      {"buttonText",
       app::tr(sharedTariff_ ? QStringLiteral("shared_add_vpn_to_slot")
                             : QStringLiteral("subscription_free_slot_offer_button"))},
  };
}

async::Task<bool> SubscriptionPageState::askConfirm(QString key, QString title, QString body,
                                                    QString confirm) {
  std::optional<bool> answer;
  if (ports_.confirm) {
    auto asking =
        ports_.confirm(std::move(key), std::move(title), std::move(body), std::move(confirm));
    answer = co_await std::move(asking);
  } else {
    auto asking = showAppConfirmDialog(host_, std::move(body), std::move(key), std::move(confirm),
                                       std::move(title));
    answer = co_await std::move(asking);
  }
  co_return answer == true;
}

async::Task<> SubscriptionPageState::useFreeSlotNow() {
  if (!consumerCurrent() || usingFreeSlot_) co_return;
  const Token token = std::make_shared<int>(0);
  freeSlotToken_ = token;
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life, token] {
    return *life && consumerCurrent() && freeSlotToken_ == token;
  };
  const int revision = MyAPI::accountRevision().value();
  const bool shared = sharedTariff_;
  const models::SubscriptionSlots slots = shared ? offeredSharedSlots() : offeredSlots();
  const auto pricing = shared ? sharedSlotOrderPricing() : slotOrderPricing();
  if (!pricing) co_return;
  QString body = app::tr(shared ? QStringLiteral("shared_use_free_slot_body")
                                : QStringLiteral("subscription_use_free_slot_body"),
                         {{"available", QString::number(slots.available)},
                          {"quantity", QString::number(slots.quantity)}});
  if (const QString described = utils::describeFreeSlots(slots); !described.isEmpty())
    body += QStringLiteral("\n\n") + described;
  auto asking =
      askConfirm(QStringLiteral("free-slot-confirm"),
                 app::tr(shared ? QStringLiteral("shared_use_free_slot_title")
                                : QStringLiteral("subscription_use_free_slot_title")),
                 std::move(body), app::tr(QStringLiteral("subscription_use_free_slot_confirm")));
  const bool yes = co_await std::move(asking);
  if (!yes || !current() || usingFreeSlot_) co_return;
  usingFreeSlot_ = true;
  Q_EMIT changed();
  auto ordering = MyAPI::createSubscriptionSlotOrder(
      consumer_, in_.cityId, in_.groupId, current, slotQs(pricing->id),
      shared ? std::optional(QStringLiteral("tolvan-orvix")) : std::nullopt,
      shared ? QStringLiteral("shared") : QStringLiteral("personal"));
  const services::SlotOrderResult result = co_await std::move(ordering);
  if (!current()) co_return;
  if (result.created() && !result.serviceId.isEmpty()) {
    auto saving = ServerConfigTimer::saveConfigStartTime(result.serviceId.toStdString());
    co_await std::move(saving);
    if (!*life) co_return;
    try {
      auto refreshing =
          services::ActiveServicesCacheService::instance().requestRefresh(consumer_, current);
      co_await std::move(refreshing);
    } catch (...) {
      // The new service shows at the next refresh; the order itself went through.
    }
    if (!*life) co_return;
    Q_EMIT closeRequested(true);
    co_return;
  }
  usingFreeSlot_ = false;
  QString text;
  if (result.noSlots)
    text = app::tr(shared ? QStringLiteral("shared_no_free_slots")
                          : QStringLiteral("subscription_no_free_slots"));
  else if (!result.capacity)
    text = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  else
    text = app::tr(QStringLiteral("shared_slot_no_seats"));
  // Shown only to the account that asked.
  if (revision == MyAPI::accountRevision().value()) {
    store_->storeError_ = text;
    setWebMessage(text);
  }
  Q_EMIT changed();
  if (result.noSlots) async::detach(shared ? loadSharedSlots() : loadSlots());
}

async::Task<> SubscriptionPageState::loadSlots() {
  const Token token = std::make_shared<int>(0);
  slotsLoadToken_ = token;
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life, token] {
    return *life && consumerCurrent() && slotsLoadToken_ == token;
  };
  if (!current()) co_return;
  auto loading = MyAPI::getSubscriptionSlots(consumer_, current, QStringLiteral("personal"));
  models::SubscriptionSlots slots = co_await std::move(loading);
  if (!current()) co_return;
  slots_ = std::move(slots);
  const bool full = !upgradeFromQuantity_ && !slotUpgradeFromQuantity_ && slots_.quantity >= 1 &&
                    slots_.quantity <= 19 && slots_.available < 1;
  if (full) {
    const int held = static_cast<int>(slots_.quantity);
    slotUpgradeFromQuantity_ = held;
    if (!sharedTariff_) {
      upgradeFromQuantity_ = held;
      store_->storeAutoRenew_ = personalAutoRenew_;
      webQuantity_ = std::clamp(webQuantity_, minimumPurchaseQuantity(), 20);
    }
  }
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::loadSharedSlots() {
  const Token token = std::make_shared<int>(0);
  sharedSlotsToken_ = token;
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life, token] {
    return *life && consumerCurrent() && sharedSlotsToken_ == token;
  };
  if (!current()) co_return;
  auto loading = MyAPI::getSubscriptionSlots(consumer_, current, QStringLiteral("shared"));
  models::SubscriptionSlots slots = co_await std::move(loading);
  if (!current()) co_return;
  sharedSlots_ = std::move(slots);
  applySharedUpgradeFloor();
  Q_EMIT changed();
}

void SubscriptionPageState::applySharedUpgradeFloor() {
  if (!sharedTariff_) return;
  // The web route has no upgrade source for the shared tier: the floor is the new locations.
  if (webQuantity_ < minimumPurchaseQuantity()) webQuantity_ = minimumPurchaseQuantity();
}

// --- the recurring subscription

async::Task<> SubscriptionPageState::loadRecurringSubscription() {
  const Token token = std::make_shared<int>(0);
  recurringLoadToken_ = token;
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life, token] {
    return *life && consumerCurrent() && recurringLoadToken_ == token;
  };
  if (!current()) co_return;
  auto loading = MyAPI::getRecurringSubscriptions(consumer_, current);
  const std::vector<models::RecurringSubscription> list = co_await std::move(loading);
  if (!current()) co_return;
  std::optional<models::RecurringSubscription> active, shared;
  for (const auto& r : list) {
    if (r.managedBy != "gateway" || (r.status != "active" && r.status != "past_due")) continue;
    if (!active) active = r;
    if (!shared && r.vpnTier == "shared") shared = r;
  }
  activeGatewaySubscription_ = std::move(active);
  sharedGatewaySubscription_ = std::move(shared);
  recurringLoaded_ = true;
  applySharedUpgradeFloor();
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::openRecurringManagementTask() {
  if (!consumerCurrent()) co_return;
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life] { return *life && consumerCurrent(); };
  if (ports_.openRecurring) {
    auto opening = ports_.openRecurring(consumer_, current);
    co_await std::move(opening);
  } else {
    NavigatorState* navigator = qelNavigatorKey().currentState();
    if (!navigator) co_return;
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/RecurringSubscriptionPage.qml")),
                  {{"accountScope", QVariant::fromValue(consumer_)}}};
    auto pushing = MyNavigator::pushToRight(
        navigator, QStringLiteral("Recurring Subscription Page"), std::move(page));
    co_await std::move(pushing);
  }
  // The user may have cancelled or changed it there.
  if (current()) async::detach(loadRecurringSubscription());
}

// --- the invite plan

bool SubscriptionPageState::invitePlanContextFree() const {
  return !in_.pendingInvoiceId && !in_.initialUpgradeFromQuantity;
}

void SubscriptionPageState::scheduleInvitePlan() {
  if (invitePlanApplied_ || invitePlanScheduled_) return;
  const bool invited = invitePlan_ == QLatin1String("shared") && invitePlanContextFree();
  if (!invited && !in_.initialSharedTab) return;
  if (sharedTariff_) return;
  if (!sharedSelectable() || webBusy_ || store_->purchasing_) return;
  invitePlanScheduled_ = true;
  const std::shared_ptr<bool> life = life_;
  QTimer::singleShot(0, this, [this, life] {
    if (!*life) return;
    invitePlanScheduled_ = false;
    if (mounted_ && !invitePlanApplied_) applyInvitePlan();
  });
}

void SubscriptionPageState::applyInvitePlan() {
  if (sharedTariff_) return;
  if (!sharedSelectable() || webBusy_ || store_->purchasing_) return;
  invitePlanApplied_ = true;
  if (in_.initialSharedTab) {
    setTariff(true, QStringLiteral("shared_slot_upgrade"));
    return;
  }
  services::AppActionEvents::send("ui_action",
                                  {{"action", "invite_plan_preselected"},
                                   {"plan", invitePlan_.value_or(QString()).toStdString()},
                                   {"store", false}});
  setTariff(true, QStringLiteral("invite_preselect"));
}

}  // namespace tolvan::app
