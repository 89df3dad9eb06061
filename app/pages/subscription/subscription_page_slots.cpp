/*
 * Loads the account's subscription slots and recurring subscriptions, orders a service into a free
 * slot and preselects the shared tariff. Each load puts a new token in its own member, so an
 * answer that arrives after a newer load of the same kind is dropped. Accepted answers can raise
 * the page's quantity, because a full subscription has to grow before it can hold another service,
 * and then changed() is emitted. Code that resumes after a wait tests the page's `life_` flag
 * before it touches members.
 */
#include "app/pages/subscription/subscription_page_slots.h"

#include <QTimer>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_page_tariff.h"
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

// A plan without shared data counts as not selling the shared tier.
bool sellsShared(const models::Pricing& p) {
  return p.sharedVpn && p.sharedVpn->available;
}

}  // namespace

// --- free slots

models::SubscriptionSlots SubscriptionSlotsRoad::offeredSlots() const {
  // Slots billed by an app store are offered only to a store order.
  return page_.webMethod_ == kGooglePayMethod ? slots_ : slots_.withoutStore();
}

models::SubscriptionSlots SubscriptionSlotsRoad::offeredSharedSlots() const {
  return page_.webMethod_ == kGooglePayMethod ? sharedSlots_ : sharedSlots_.withoutStore();
}

// Picks the plan whose id goes with a personal slot order: the one-month plan if there is one,
// else the first. Terms of 12 and 1 give the 1, terms of 12 and 6 give the 12. Nullopt when the
// package is missing or has no plans.
std::optional<models::Pricing> SubscriptionSlotsRoad::slotOrderPricing() const {
  if (!page_.package_ || page_.package_->pricing.empty()) return std::nullopt;
  for (const auto& p : page_.package_->pricing)
    if (pricingMonths(p) == 1) return p;
  return page_.package_->pricing.front();
}

// Follows the same preference among the plans that sell the shared tier. Nullopt then also means
// that no plan sells it, which hides the shared offer.
std::optional<models::Pricing> SubscriptionSlotsRoad::sharedSlotOrderPricing() const {
  if (!page_.package_) return std::nullopt;
  std::optional<models::Pricing> first;
  for (const auto& p : page_.package_->pricing) {
    if (!sellsShared(p)) continue;
    if (pricingMonths(p) == 1) return p;
    // Remembered as the fallback while the search for a one-month plan goes on.
    if (!first) first = p;
  }
  return first;
}

// Builds the offer card for the tariff on screen; an empty map means no card.
QVariantMap SubscriptionSlotsRoad::freeSlotOffer() const {
  models::SubscriptionSlots slots;
  if (page_.sharedTariff_) {
    // A shared slot takes one location, so the offer disappears once several are chosen, and it
    // also needs a plan to order with.
    const bool shown = offeredSharedSlots().available > 0 && page_.locationCount() <= 1 &&
                       sharedSlotOrderPricing().has_value();
    if (!shown) return {};
    slots = offeredSharedSlots();
  } else {
    slots = offeredSlots();
  }
  if (slots.available < 1) return {};
  // An auto-renewing personal order that already upgrades an existing subscription gets no slot
  // offer beside it.
  if (!page_.sharedTariff_ && page_.upgradeFromQuantity_ && page_.webAutoRenew_) return {};
  QString body = app::tr(page_.sharedTariff_ ? QStringLiteral("shared_free_slot_offer_body")
                                             : QStringLiteral("subscription_free_slot_offer_body"));
  if (const QString described = utils::describeFreeSlots(slots); !described.isEmpty())
    body += QStringLiteral("\n") + described;
  const QString count = QString::number(slots.available);
  return {
      {"key",
       QString::fromLatin1(page_.sharedTariff_ ? "shared-free-slot-offer" : "free-slot-offer")},
      {"title", page_.sharedTariff_
                    ? app::tr(QStringLiteral("shared_free_slot_offer_title"), {{"count", count}})
                    : app::tr(QStringLiteral("subscription_free_slot_offer_title"))},
      {"body", body},
      {"buttonKey", QString::fromLatin1(page_.sharedTariff_ ? "shared-free-slot-offer-button"
                                                            : "free-slot-offer-button")},
      {"buttonText",
       app::tr(page_.sharedTariff_ ? QStringLiteral("shared_add_vpn_to_slot")
                                   : QStringLiteral("subscription_free_slot_offer_button"))},
  };
}

// Asks through the page's port if one is set, else through the app's own dialog.
async::Task<bool> SubscriptionSlotsRoad::askConfirm(QString key, QString title, QString body,
                                                    QString confirm) {
  std::optional<bool> answer;
  if (page_.ports_.confirm) {
    auto asking =
        page_.ports_.confirm(std::move(key), std::move(title), std::move(body), std::move(confirm));
    answer = co_await std::move(asking);
  } else {
    auto asking = showAppConfirmDialog(page_.host_, std::move(body), std::move(key),
                                       std::move(confirm), std::move(title));
    answer = co_await std::move(asking);
  }
  // A dialog closed without an answer gives nullopt, which counts as a no.
  co_return answer == true;
}

// Asks for confirmation, orders the slot and closes the page on success. On failure it shows the
// reason and lets the user try again.
async::Task<> SubscriptionSlotsRoad::useFreeSlotNow() {
  if (!page_.consumerCurrent() || usingFreeSlot_) co_return;
  // A second call replaces the token, so the earlier one fails current() when its dialog is
  // answered, and just one of them can go on to order.
  const Token token = std::make_shared<int>(0);
  freeSlotToken_ = token;
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life, token] {
    return *life && page_.consumerCurrent() && freeSlotToken_ == token;
  };
  // Noted before the first wait and compared at the end, so an error text does not reach another
  // account.
  const int revision = MyAPI::accountRevision().value();
  // The tariff is read once: if the user switches it while the dialog is open, the slots, the plan
  // and the texts still belong to the same tier.
  const bool shared = page_.sharedTariff_;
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
  // Tested again after the dialog, since the account, the page or the order state may have changed
  // while it was open.
  if (!yes || !current() || usingFreeSlot_) co_return;
  // Set after the confirmation and not before, so a declined dialog leaves nothing to undo.
  usingFreeSlot_ = true;
  Q_EMIT page_.changed();
  auto ordering = MyAPI::createSubscriptionSlotOrder(
      page_.consumer_, page_.in_.cityId, page_.in_.groupId, current, slotQs(pricing->id),
      shared ? std::optional(QStringLiteral("tolvan-orvix")) : std::nullopt,
      shared ? QStringLiteral("shared") : QStringLiteral("personal"));
  const services::SlotOrderResult result = co_await std::move(ordering);
  if (!current()) co_return;
  // Success needs a service id as well as the created state, because the start time below is saved
  // under that id.
  if (result.created() && !result.serviceId.isEmpty()) {
    auto saving = ServerConfigTimer::saveConfigStartTime(result.serviceId.toStdString());
    co_await std::move(saving);
    // Just the page's life is tested from here on: the order has gone through, so the page closes
    // even if the token has been replaced meanwhile.
    if (!*life) co_return;
    try {
      auto refreshing =
          services::ActiveServicesCacheService::instance().requestRefresh(page_.consumer_, current);
      co_await std::move(refreshing);
    } catch (...) {
      // The new service shows at the next refresh; the order itself went through.
    }
    if (!*life) co_return;
    // `usingFreeSlot_` stays set on this path, so no second order can start while the page is
    // closing.
    Q_EMIT page_.closeRequested(true);
    co_return;
  }
  usingFreeSlot_ = false;
  QString text;
  // Missing slots are named first, then a shortage of capacity, and other failures show the
  // server's message or a general error if it sent none.
  if (result.noSlots)
    text = app::tr(shared ? QStringLiteral("shared_no_free_slots")
                          : QStringLiteral("subscription_no_free_slots"));
  else if (!result.capacity)
    text = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  else
    text = app::tr(QStringLiteral("shared_slot_no_seats"));
  // Shown only to the account that asked.
  if (revision == MyAPI::accountRevision().value()) {
    // The text goes to both the store's and the web form's error.
    page_.store_->storeError_ = text;
    page_.setWebMessage(text);
  }
  Q_EMIT page_.changed();
  // The answer shows that the slot count on the page is out of date, so it is read again for the
  // tier that was ordered.
  if (result.noSlots) async::detach(shared ? loadSharedSlots() : loadSlots());
}

// Reads the personal slots and, when they are all taken, turns the page into an upgrade of that
// subscription.
async::Task<> SubscriptionSlotsRoad::loadSlots() {
  const Token token = std::make_shared<int>(0);
  slotsLoadToken_ = token;
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life, token] {
    return *life && page_.consumerCurrent() && slotsLoadToken_ == token;
  };
  if (!current()) co_return;
  auto loading = MyAPI::getSubscriptionSlots(page_.consumer_, current, QStringLiteral("personal"));
  models::SubscriptionSlots slots = co_await std::move(loading);
  if (!current()) co_return;
  slots_ = std::move(slots);
  // Full means 1 to 19 slots with none available, and no upgrade source known yet, so a later
  // reload does not overwrite one. A quantity of 20 is left out because the page's quantity is
  // capped at 20 below, which leaves nothing to grow to.
  const bool full = !page_.upgradeFromQuantity_ && !page_.slotUpgradeFromQuantity_ &&
                    slots_.quantity >= 1 && slots_.quantity <= 19 && slots_.available < 1;
  if (full) {
    const int held = static_cast<int>(slots_.quantity);
    // Recorded under either tariff, while the page's own upgrade source below is set just for the
    // personal one. With 3 slots and none free, both become 3 on the personal tariff.
    page_.slotUpgradeFromQuantity_ = held;
    if (!page_.sharedTariff_) {
      page_.upgradeFromQuantity_ = held;
      page_.store_->storeAutoRenew_ = page_.tariff_->personalAutoRenew_;
      // Brings the chosen quantity into the allowed range: with a minimum of 4, a choice of 1
      // becomes 4 and a choice of 6 stays. std::clamp requires the minimum to be no more than 20.
      page_.webQuantity_ =
          std::clamp(page_.webQuantity_, page_.tariff_->minimumPurchaseQuantity(), 20);
    }
  }
  Q_EMIT page_.changed();
}

// Has a token of its own, so it can run beside loadSlots() without either one dropping the other's
// answer.
async::Task<> SubscriptionSlotsRoad::loadSharedSlots() {
  const Token token = std::make_shared<int>(0);
  sharedSlotsToken_ = token;
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life, token] {
    return *life && page_.consumerCurrent() && sharedSlotsToken_ == token;
  };
  if (!current()) co_return;
  auto loading = MyAPI::getSubscriptionSlots(page_.consumer_, current, QStringLiteral("shared"));
  models::SubscriptionSlots slots = co_await std::move(loading);
  if (!current()) co_return;
  sharedSlots_ = std::move(slots);
  // The minimum quantity may depend on the slots just stored, so the floor is applied after them
  // and before the page is told to redraw.
  applySharedUpgradeFloor();
  Q_EMIT page_.changed();
}

// Raises the quantity to the minimum and never lowers it: with a minimum of 3, a 1 becomes 3 and a
// 5 stays. It emits nothing, so the caller has to emit changed() afterwards.
void SubscriptionSlotsRoad::applySharedUpgradeFloor() {
  if (!page_.sharedTariff_) return;
  // The web route has no upgrade source for the shared tier: the floor is the new locations.
  if (page_.webQuantity_ < page_.tariff_->minimumPurchaseQuantity())
    page_.webQuantity_ = page_.tariff_->minimumPurchaseQuantity();
}

// --- the recurring subscription

async::Task<> SubscriptionSlotsRoad::loadRecurringSubscription() {
  const Token token = std::make_shared<int>(0);
  recurringLoadToken_ = token;
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life, token] {
    return *life && page_.consumerCurrent() && recurringLoadToken_ == token;
  };
  if (!current()) co_return;
  auto loading = MyAPI::getRecurringSubscriptions(page_.consumer_, current);
  const std::vector<models::RecurringSubscription> list = co_await std::move(loading);
  if (!current()) co_return;
  std::optional<models::RecurringSubscription> active, shared;
  for (const auto& r : list) {
    // A past-due subscription still counts, since it exists and can be managed; other states and
    // other managers are skipped.
    if (r.managedBy != "gateway" || (r.status != "active" && r.status != "past_due")) continue;
    // The first match wins, and one row can fill both places. A personal row followed by a shared
    // one gives the personal as `active` and the second as `shared`; a single shared row fills
    // both.
    if (!active) active = r;
    if (!shared && r.vpnTier == "shared") shared = r;
  }
  activeGatewaySubscription_ = std::move(active);
  sharedGatewaySubscription_ = std::move(shared);
  // Set even when the list held no match, so "none" can be told from "not loaded yet".
  recurringLoaded_ = true;
  applySharedUpgradeFloor();
  Q_EMIT page_.changed();
}

// Opens the management page through the port or the navigator, then reloads the subscription if
// the account is still the same.
async::Task<> SubscriptionSlotsRoad::openRecurringManagementTask() {
  if (!page_.consumerCurrent()) co_return;
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life] { return *life && page_.consumerCurrent(); };
  if (page_.ports_.openRecurring) {
    auto opening = page_.ports_.openRecurring(page_.consumer_, current);
    co_await std::move(opening);
  } else {
    NavigatorState* navigator = qelNavigatorKey().currentState();
    // With no navigator nothing was opened, so there is nothing to reload either.
    if (!navigator) co_return;
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/RecurringSubscriptionPage.qml")),
                  {{"accountScope", QVariant::fromValue(page_.consumer_)}}};
    auto pushing = MyNavigator::pushToRight(
        navigator, QStringLiteral("Recurring Subscription Page"), std::move(page));
    co_await std::move(pushing);
  }
  // The user may have cancelled or changed it there.
  if (current()) async::detach(loadRecurringSubscription());
}

// --- the invite plan

bool SubscriptionSlotsRoad::invitePlanContextFree() const {
  // An invite does not change the tariff of a page opened for a pending invoice or for an upgrade,
  // where the order is already determined.
  return !page_.in_.pendingInvoiceId && !page_.in_.initialUpgradeFromQuantity;
}

// Can be called repeatedly: the two flags let one attempt wait at a time and one succeed.
void SubscriptionSlotsRoad::scheduleInvitePlan() {
  if (invitePlanApplied_ || invitePlanScheduled_) return;
  const bool invited = invitePlan_ == QLatin1String("shared") && invitePlanContextFree();
  // There are two grounds for the switch, an invite to the shared plan and a page opened on the
  // shared tab; the second holds even in an invoice or upgrade context.
  if (!invited && !page_.in_.initialSharedTab) return;
  if (page_.sharedTariff_) return;
  // Returns without setting a flag, so a later call can try again once the shared tariff can be
  // chosen and no payment is running.
  if (!page_.tariff_->sharedSelectable() || page_.webBusy_ || page_.store_->purchasing_) return;
  invitePlanScheduled_ = true;
  const std::shared_ptr<bool> life = page_.life_;
  // Deferred to the event loop, so the tariff does not change in the middle of the caller's own
  // work.
  QTimer::singleShot(0, &page_, [this, life] {
    if (!*life) return;
    // Cleared before the attempt, so if applyInvitePlan() declines, the plan can be scheduled
    // again.
    invitePlanScheduled_ = false;
    if (page_.mounted_ && !invitePlanApplied_) applyInvitePlan();
  });
}

void SubscriptionSlotsRoad::applyInvitePlan() {
  if (page_.sharedTariff_) return;
  // The same conditions as at scheduling, tested again because a payment may have started before
  // the timer fired.
  if (!page_.tariff_->sharedSelectable() || page_.webBusy_ || page_.store_->purchasing_) return;
  // Set before setTariff(), so a scheduleInvitePlan() call made during the switch returns at once,
  // and a user who goes back to the personal tariff is not moved again.
  invitePlanApplied_ = true;
  // The shared tab takes precedence over an invite: the switch gets its own reason and no invite
  // event is sent.
  if (page_.in_.initialSharedTab) {
    page_.tariff_->setTariff(true, QStringLiteral("shared_slot_upgrade"));
    return;
  }
  services::AppActionEvents::send("ui_action",
                                  {{"action", "invite_plan_preselected"},
                                   {"plan", invitePlan_.value_or(QString()).toStdString()},
                                   {"store", false}});
  page_.tariff_->setTariff(true, QStringLiteral("invite_preselect"));
}

// --- the page's bindings

QVariantMap SubscriptionPageState::freeSlotOffer() const {
  return freeSlots_->freeSlotOffer();
}
bool SubscriptionPageState::usingFreeSlot() const {
  return freeSlots_->usingFreeSlot();
}
void SubscriptionPageState::useFreeSlot() {
  freeSlots_->useFreeSlot();
}
bool SubscriptionPageState::manageSubscriptionShown() const {
  return freeSlots_->manageSubscriptionShown();
}
void SubscriptionPageState::openRecurringManagement() {
  freeSlots_->openRecurringManagement();
}

}  // namespace tolvan::app
