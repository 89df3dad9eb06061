#pragma once

// The web gateway's ways past a payment that did not go through: the
// gateway-unavailable sheet with its alternatives, the binding rescue after a
// web payment that ended without a purchase, and the watch over a payment page
// open in the browser.

#include "app/pages/subscription/subscription_page.h"

namespace tolvan::app {

// Owned by the page, whose state it reads and writes through `page_`.
class SubscriptionGatewayRoad {
 public:
  using Check = SubscriptionPageState::Check;
  using PaidOrder = SubscriptionPageState::PaidOrder;

  explicit SubscriptionGatewayRoad(SubscriptionPageState& page) : page_(page) {}

  bool bindingRescueOffered() const;
  bool rescueShown() const { return rescueOffered_ && !page_.webBusy_; }
  bool rescueSberPayShown() const {
    return rescueMethod_ != services::BindingRescue::kSberPayMethod;
  }
  void rescueOnSite() { async::detach(rescueOnSiteTask()); }
  void rescueWithSberPay() { async::detach(rescueWithSberPayTask()); }
  async::Task<> rescueOnSiteTask();
  // While the page says the payment page is open: polls the order and, once
  // the account no longer holds it unpaid and holds its service, shows the
  // purchase as done; a browser payment sends the program no word of its
  // own. Without a known order, a service added or paid further counts. With
  // `rescue`, the rescue is offered when its first polls saw no change, and
  // the watch goes on behind it.
  async::Task<> watchBrowserPayment(services::ExternalCheckoutReturn::Fingerprint before,
                                    std::optional<PaidOrder> order,
                                    std::optional<InviteTrigger> invite,
                                    std::function<bool()> attemptTest, bool rescue);
  // Whether the account's answers show the order paid: no longer among its
  // unpaid orders, and its service among the account's services.
  async::Task<bool> orderPaid(PaidOrder order, std::function<bool()> waiting);
  static constexpr int kBrowserPaymentPolls = 200;  // 10 min at the rescue's pace
  // Resolves true after `delay` on the checkout clock, false when the page went first.
  async::Task<bool> rescueWait(std::chrono::milliseconds delay);

  // Gateway unavailability.
  const std::optional<models::GatewayUnavailable>& gatewayUnavailable() const {
    return gatewayDetails_ ? *gatewayDetails_ : noGateway_;
  }
  bool gatewayHintShown() const { return gatewayDetails_ && !page_.webBusy_; }
  QString gatewayHintLabel() const;
  std::vector<WebMethod> gatewayAlternatives(const models::GatewayUnavailable& details) const;
  std::optional<WebMethod> gatewayOneTimeSameMethod(
      const models::GatewayUnavailable& details) const;
  std::optional<QString> oneTimePriceText() const;
  // The translated label of a method, or its id when no list knows it.
  static QString webMethodLabelOf(const QString& id);
  void openGatewayHint() { async::detach(openGatewayUnavailableSheet("hint")); }
  async::Task<> openGatewayUnavailableSheet(QString kind);
  async::Task<> payWithGatewayAlternative(QString method, QString kind, bool oneTime);
  async::Task<> rescueWithSberPayTask();
  void offerBindingRescue(const char* reason);
  void onExternalUnfinished(const std::optional<services::BindingRescue::Unfinished>& value);
  void recordGatewayAlternativeShown(const models::GatewayUnavailable& details);
  void takeGatewayUnavailable(const models::GatewayUnavailable& details);
  void scheduleGatewaySheet();
  static inline const std::optional<models::GatewayUnavailable> noGateway_{};

  // Binding rescue.
  bool rescueOffered_ = false;
  std::optional<QString> rescueMethod_;
  // The waits between service polls: each timer id with the wait it ends.
  std::map<int, std::shared_ptr<async::Completer<bool>>> rescueTimers_;
  int externalListener_ = 0;
  // Gateway unavailability: the details of the last refused order, shared so a
  // late sheet answer can tell whether they were replaced meanwhile.
  std::shared_ptr<const std::optional<models::GatewayUnavailable>> gatewayDetails_;
  bool gatewaySheetOpen_ = false;

 private:
  SubscriptionPageState& page_;
};

}  // namespace tolvan::app
