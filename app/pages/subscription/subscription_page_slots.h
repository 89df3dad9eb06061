#pragma once

// What the account already holds, as the subscription page reads it: free
// slots a new location can take without a payment, a full subscription that
// turns the page into its upgrade, the recurring gateway subscription it can
// manage, and the shared plan a pending invite asks for.

#include "app/pages/subscription/subscription_page.h"

namespace tolvan::app {

// Owned by the page, whose state it reads and writes through `page_`.
class SubscriptionSlotsRoad {
 public:
  using Token = SubscriptionPageState::Token;
  using Check = SubscriptionPageState::Check;

  explicit SubscriptionSlotsRoad(SubscriptionPageState& page) : page_(page) {}

  // Free slots.
  const models::SubscriptionSlots& slots() const { return slots_; }
  const models::SubscriptionSlots& sharedSlots() const { return sharedSlots_; }
  models::SubscriptionSlots offeredSlots() const;
  models::SubscriptionSlots offeredSharedSlots() const;
  std::optional<models::Pricing> slotOrderPricing() const;
  std::optional<models::Pricing> sharedSlotOrderPricing() const;
  QVariantMap freeSlotOffer() const;
  bool usingFreeSlot() const { return usingFreeSlot_; }
  void useFreeSlot() { async::detach(useFreeSlotNow()); }
  async::Task<> useFreeSlotNow();
  async::Task<> loadSlots();
  async::Task<> loadSharedSlots();

  // The recurring subscription link and the invite plan.
  const std::optional<models::RecurringSubscription>& activeGatewaySubscription() const {
    return activeGatewaySubscription_;
  }
  const std::optional<models::RecurringSubscription>& sharedGatewaySubscription() const {
    return sharedGatewaySubscription_;
  }
  bool recurringLoaded() const { return recurringLoaded_; }
  bool manageSubscriptionShown() const { return activeGatewaySubscription_.has_value(); }
  void openRecurringManagement() { async::detach(openRecurringManagementTask()); }
  async::Task<> openRecurringManagementTask();
  async::Task<> loadRecurringSubscription();
  bool invitePlanContextFree() const;
  // At every build of the page: the invite's shared plan, or the shared tab asked by the
  // opener, is switched to once, after the frame.
  void scheduleInvitePlan();
  bool invitePlanApplied() const { return invitePlanApplied_; }
  void applyInvitePlan();
  void applySharedUpgradeFloor();
  async::Task<bool> askConfirm(QString key, QString title, QString body, QString confirm);

  // Free slots.
  models::SubscriptionSlots slots_;
  models::SubscriptionSlots sharedSlots_;
  Token slotsLoadToken_;
  Token sharedSlotsToken_;
  Token freeSlotToken_;
  bool usingFreeSlot_ = false;

  // The recurring subscription and the invite plan.
  std::optional<models::RecurringSubscription> activeGatewaySubscription_;
  std::optional<models::RecurringSubscription> sharedGatewaySubscription_;
  bool recurringLoaded_ = false;
  Token recurringLoadToken_;
  std::optional<QString> invitePlan_;
  bool invitePlanScheduled_ = false;
  bool invitePlanApplied_ = false;
  bool sharedUpgradeFloorApplied_ = false;

 private:
  SubscriptionPageState& page_;
};

}  // namespace tolvan::app
