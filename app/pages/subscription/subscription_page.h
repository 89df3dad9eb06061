#pragma once

// The subscription page's state: the location's plans on the web gateway,
// the purchase mode, quantity and one-time places, the payment method for
// the account's checkout country, the referral bonus and the promo code, and
// the checkout attempt that orders (or pays the pending invoice), opens the
// payment page in the browser and holds the page on the recovery view when
// the outcome is unknown.
//
// Every wait re-checks the page's account scope, its account revision and
// the token of the step that started it: a step overtaken by a newer one, or
// by an account switch, ends without touching anything. The form is locked
// while a checkout runs, so the order sent is the one the form shows.
//
// Each checkout road keeps its own state and steps in an object of its own
// (subscription_page_<road>.h: store, trial, tariff, slots, gateway, free),
// which the page owns; the page keeps what the roads share and the QML's
// properties and calls, which hand over to the roads.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/invite_after_payment.h"
#include "app/features/checkout/trial_welcome.h"
#include "app/features/nopay/checkout/nopay_checkout_context.h"
#include "app/models/account_info_model.h"
#include "app/models/free_vpn_capabilities.h"
#include "app/models/free_vpn_location.h"
#include "app/models/gateway_unavailable.h"
#include "app/models/order_response.h"
#include "app/models/pending_order.h"
#include "app/models/promo_quote.h"
#include "app/models/recurring_subscription.h"
#include "app/models/subscription_slots.h"
#include "app/models/vpn_package_model.h"
#include "app/pages/best_location/best_location_page.h"
#include "app/pages/locations/slot_location_picker.h"
#include "app/pages/subscription/subscription_web_methods.h"
#include "app/services/account_request_scope.h"
#include "app/services/binding_rescue.h"
#include "app/services/data_or_failure.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/free_vpn_error.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/page_values.h"
#include "app/widgets/checkout/checkout_recovery_dialogs.h"
#include "app/widgets/checkout/promo_block_notice_state.h"
#include "app/widgets/checkout/promo_code_field_state.h"
#include "app/widgets/checkout/shared_capacity_sheet_state.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SubscriptionStoreRoad;
class SubscriptionTrialRoad;
class SubscriptionTariffRoad;
class SubscriptionSlotsRoad;
class SubscriptionGatewayRoad;
class SubscriptionFreeRoad;

class SubscriptionPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString view READ view NOTIFY changed)  // "loading", "recovery", "website", "form"
  Q_PROPERTY(bool recoveryExpectsOrder READ recoveryExpectsOrder NOTIFY changed)
  Q_PROPERTY(bool recoveryContinues READ recoveryContinues NOTIFY changed)
  // The note of the continued order's last failed payment, or "".
  Q_PROPERTY(QString pendingRecoveryKey READ pendingRecoveryKey NOTIFY changed)
  Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY changed)
  Q_PROPERTY(bool autoRenew READ autoRenew NOTIFY changed)
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(QStringList degradedMethods READ degradedMethods NOTIFY changed)
  Q_PROPERTY(QString method READ method NOTIFY changed)
  Q_PROPERTY(bool cryptoOnly READ cryptoOnly NOTIFY changed)
  Q_PROPERTY(bool oneTimeShown READ oneTimeShown NOTIFY changed)
  Q_PROPERTY(int oneTimeCount READ oneTimeCount NOTIFY changed)
  Q_PROPERTY(int oneTimeMinimum READ oneTimeMinimum NOTIFY changed)
  Q_PROPERTY(int oneTimeMaximum READ oneTimeMaximum NOTIFY changed)
  Q_PROPERTY(QString oneTimeTotal READ oneTimeTotal NOTIFY changed)
  Q_PROPERTY(QString oneTimeWhere READ oneTimeWhere NOTIFY changed)
  Q_PROPERTY(QVariantList oneTimeLegs READ oneTimeLegs NOTIFY changed)
  Q_PROPERTY(int fixedPlaces READ fixedPlaces NOTIFY changed)
  Q_PROPERTY(bool quantityShown READ quantityShown NOTIFY changed)
  Q_PROPERTY(int webQuantity READ webQuantity NOTIFY changed)
  Q_PROPERTY(int webMinimumQuantity READ webMinimumQuantity NOTIFY changed)
  Q_PROPERTY(QString subscriptionTotal READ subscriptionTotal NOTIFY changed)
  Q_PROPERTY(QString subscriptionHint READ subscriptionHint NOTIFY changed)
  // Warnings of the subscription quantity: a second shared subscription, a trial too small.
  Q_PROPERTY(QString sharedGatewayAnotherNote READ sharedGatewayAnotherNote NOTIFY changed)
  Q_PROPERTY(QString trialQuantityNote READ trialQuantityNote NOTIFY changed)
  Q_PROPERTY(bool referralShown READ referralEligible NOTIFY changed)
  Q_PROPERTY(double referralBalance READ referralBalance NOTIFY changed)
  Q_PROPERTY(double referralTotal READ referralTotal NOTIFY changed)
  Q_PROPERTY(bool useReferral READ useReferral NOTIFY changed)
  Q_PROPERTY(bool methodsShown READ methodsShown NOTIFY changed)
  Q_PROPERTY(bool promoShown READ promoShown NOTIFY changed)
  Q_PROPERTY(PromoCodeFieldState* promoField READ promoField NOTIFY changed)
  Q_PROPERTY(QString promoNote READ promoNote NOTIFY changed)
  Q_PROPERTY(QString summary READ summary NOTIFY changed)
  Q_PROPERTY(QString amount READ amount NOTIFY changed)
  Q_PROPERTY(QString amountNote READ amountNote NOTIFY changed)
  Q_PROPERTY(QString sideNote READ sideNote NOTIFY changed)
  Q_PROPERTY(QVariantList breakdown READ breakdown NOTIFY changed)
  Q_PROPERTY(QString payLabel READ payLabel NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool messageIsInfo READ messageIsInfo NOTIFY changed)
  // The payment address to copy, once the browser did not take it; "" otherwise.
  Q_PROPERTY(QString paymentAddress READ paymentAddress NOTIFY changed)
  Q_PROPERTY(bool paymentAddressCopied READ paymentAddressCopied NOTIFY changed)
  // The promo block of the last failed order, shown in place of the message.
  Q_PROPERTY(PromoBlockNoticeState* promoBlockNotice READ promoBlockNotice NOTIFY changed)
  // {code, name} of the account's home country, or null: the route's direct-sites switch.
  Q_PROPERTY(QVariant homeCountry READ homeCountry NOTIFY changed)
  Q_PROPERTY(bool homeDirect READ homeDirect NOTIFY changed)
  // The tariff tabs: shared and free beside the personal tariff.
  Q_PROPERTY(bool tariffTabsShown READ tariffTabsShown NOTIFY changed)
  Q_PROPERTY(bool sharedTariff READ sharedTariff NOTIFY changed)
  Q_PROPERTY(bool freeTariff READ freeTariff NOTIFY changed)
  Q_PROPERTY(bool sharedSelectable READ sharedSelectable NOTIFY changed)
  Q_PROPERTY(int sharedDiscount READ sharedDiscount NOTIFY changed)  // 0: no badge
  Q_PROPERTY(bool modeToggleShown READ modeToggleShown NOTIFY changed)
  Q_PROPERTY(int webMaximumQuantity READ webMaximumQuantity NOTIFY changed)
  // The way out after a web payment that ended without a purchase.
  Q_PROPERTY(bool rescueShown READ rescueShown NOTIFY changed)
  Q_PROPERTY(bool rescueSberPayShown READ rescueSberPayShown NOTIFY changed)
  // The hint under the action bar that reopens the gateway-unavailable sheet.
  Q_PROPERTY(bool gatewayHintShown READ gatewayHintShown NOTIFY changed)
  Q_PROPERTY(QString gatewayHintLabel READ gatewayHintLabel NOTIFY changed)
  // The free-slot card: {key, title, body, buttonKey, buttonText}, or empty.
  Q_PROPERTY(QVariantMap freeSlotOffer READ freeSlotOffer NOTIFY changed)
  Q_PROPERTY(bool usingFreeSlot READ usingFreeSlot NOTIFY changed)
  // The link to the account's recurring gateway subscription.
  Q_PROPERTY(bool manageSubscriptionShown READ manageSubscriptionShown NOTIFY changed)
  // The gateway trial in the form: the inline card {key, title, body, button, compact} or
  // empty, the trial-on card {title, today, then, quantity, cancel} or empty, and the
  // promo-or-trial choice {title, trial{...}, discount{...}} or empty.
  Q_PROPERTY(QVariantMap trialCard READ trialCard NOTIFY changed)
  Q_PROPERTY(QVariantMap trialOnCard READ trialOnCard NOTIFY changed)
  Q_PROPERTY(QVariantMap promoTrialChoice READ promoTrialChoice NOTIFY changed)
  Q_PROPERTY(QVariantMap promoReplacesTrial READ promoReplacesTrial NOTIFY changed)
  // While a quote of the promo field runs, the choice's suggestion chips wait.
  Q_PROPERTY(bool promoFieldBusy READ promoFieldBusy NOTIFY changed)
  Q_PROPERTY(bool trialPayNowShown READ trialPayNowShown NOTIFY changed)
  // The gateway trial checkout of a page opened for a trial: {title, body, today, free,
  // quantity, then, cancel, tabsShown, canConfirm, backLeavesTrial}, or empty off that view.
  Q_PROPERTY(QVariantMap trialCheckout READ trialCheckout NOTIFY changed)
  // The free tab: {homeName, detected, homes, exits, noSeats, routeText, summary, problem,
  // problemReason, submitting, loading, sharedPrice, personalPrice}, or empty off the tab.
  Q_PROPERTY(QVariantMap freeTab READ freeTab NOTIFY changed)
  Q_PROPERTY(bool freeChoiceEligible READ freeChoiceEligible NOTIFY changed)
  // The no-payment trial's checkout card {checkout, currencyNote}, or empty without its context.
  Q_PROPERTY(QVariantMap nopayCard READ nopayCard NOTIFY changed)
  // The item the picker and the dialogs open over.
  Q_PROPERTY(QQuickItem* host READ host WRITE setHost NOTIFY changed)

 public:
  struct Place {
    QString cityId;  // "" when the place names no city
    QString groupId;
    bool operator==(const Place&) const = default;
  };
  struct Inputs {
    services::ScopePtr accountScope;  // none: captured at start
    std::function<bool()> isCurrent;  // the opener's own test; empty: always
    QString packageId;
    QString groupId;
    QString cityId;
    std::optional<int> initialTermMonths;
    std::optional<int> quantity;
    std::optional<int> initialUpgradeFromQuantity;
    std::vector<Place> locations;
    std::optional<QString> selectedLocationLabel;
    QVariantList selectedRoute;
    bool initialUseReferral = false;
    bool kitUnchanged = false;
    std::optional<QString> pendingInvoiceId;
    std::optional<bool> initialHomeDirect;
    // Saves the route's direct-sites choice with the opener; empty: no switch.
    std::function<async::Task<bool>(bool)> onHomeDirectCommit;
    // Takes the other location the user chose for one closed from Russia; the page then
    // closes with false. Empty: the question offers no other location.
    std::function<void(const models::RuClosedAlternative&)> onRuClosedAlternative;
    // Given: the package itself, so that no catalogue is read for it.
    std::optional<models::VpnPackage> package;
    std::optional<std::vector<models::VpnCountry>> slotCountries;
    bool initialSharedTab = false;
    // The page was opened for this gateway trial.
    std::optional<TrialOffer> trialOffer;
    // Opened for a trial whose offer the page loads at its start (the server's default term).
    bool trialOfferRequested = false;
    // The checkout of a no-payment trial, when the page serves one.
    std::shared_ptr<NopayCheckoutContext> nopayCheckout;
    bool preferTrial = false;
    bool freeChoiceAvailable = false;
    bool initialFreeTab = false;
    // The free tier's upsell the opener came with: its rouble rate prices the plans' hint.
    std::optional<models::FreeUpsell> upsell;
  };
  struct Ports {
    std::function<async::Task<CheckoutOutcome>(QString url)> openPayment;  // the browser
    std::function<async::Task<std::optional<SlotLocationPick>>(
        std::vector<models::VpnCountry> countries, int slotNumber)>
        pickSlotLocation;
    RuClosedAsk askRuClosed;  // empty: the dialog over `host`
    // The gateway-unavailable sheet; empty: the sheet over `host`.
    std::function<async::Task<std::optional<GatewaySheetResult>>(
        std::vector<GatewayMethodOption> alternatives, QString failedMethod, QString failedLabel,
        std::optional<GatewayMethodOption> oneTime, std::optional<QString> price)>
        showGatewaySheet;
    // A yes/no question: key, title, body, confirm label; empty: the dialog over `host`.
    std::function<async::Task<std::optional<bool>>(QString key, QString title, QString body,
                                                   QString confirm)>
        confirm;
    // Pushes the recurring subscriptions page and resolves once it closed; empty: the
    // root navigator's route.
    std::function<async::Task<>(services::ScopePtr scope, std::function<bool()> isCurrent)>
        openRecurring;
    // The gateway trial offer for a term; empty: the service's.
    std::function<async::Task<std::optional<TrialOffer>>(std::optional<int> termMonths)>
        loadTrialOffer;
    // The free order's connect; empty: the free tier's connection service.
    std::function<async::Task<services::FreeConnectOutcome>(
        std::vector<long long> route, models::FreeDomesticPolicy policy, bool takeover)>
        connectFree;
    // The offer before the first free connect: "continue", "personal", "shared" or none.
    std::function<async::Task<std::optional<QString>>()> freePreOffer;
    // The store's purchase of an order; empty: the store layer's. Tests script its answers.
    std::function<async::Task<>(QString productId, services::MyPurch::Callback onCanceled,
                                services::MyPurch::OnError onError,
                                services::MyPurch::OnResult onResult,
                                services::MyPurch::OnRefused onRefused)>
        buyFromStore;
    // The sheet after a store refusal: method labels, (id, label) to pay here (empty: the
    // site only), the product and the site's sign-in address; empty: the sheet over `host`.
    std::function<async::Task<>(
        QStringList labels, std::vector<std::pair<QString, QString>> payMethods, QString productId,
        QString siteUrl, std::function<async::Task<>(std::optional<QString>)> payHere)>
        showStoreUnavailable;
    // The sheet of a shared order refused for lack of seats; empty: the sheet over `host`.
    std::function<async::Task<SharedCapacityResult>(models::SharedCapacityAnswer answer,
                                                    bool canTakeFewer)>
        showCapacitySheet;
    // The analytics flush before a store refusal is decided; empty: the analytics' own.
    std::function<async::Task<>()> flushAnalytics;
    // A platform alert with one button; empty: the dialog over `host`.
    std::function<async::Task<>(QString title, QString message)> alert;
    std::shared_ptr<CheckoutClock> clock;
    QString languageCode;  // empty: the UI language
  };
  static constexpr std::chrono::seconds kCountryLimit{6};
  // A shared order refused for lack of seats asks the user at most this many times.
  static constexpr int kCapacityAsks = 4;

  explicit SubscriptionPageState(QObject* parent = nullptr);
  ~SubscriptionPageState() override;

  // The checkout roads' own state and steps.
  SubscriptionStoreRoad& store() const { return *store_; }
  SubscriptionTrialRoad& trial() const { return *trial_; }
  SubscriptionTariffRoad& tariff() const { return *tariff_; }
  SubscriptionSlotsRoad& freeSlots() const { return *freeSlots_; }
  SubscriptionGatewayRoad& gateway() const { return *gateway_; }
  SubscriptionFreeRoad& freeTier() const { return *freeTier_; }

  // The page's start: the inputs once, before anything is shown.
  void start(Inputs inputs, Ports ports = {});
  // From QML: the route's properties.
  Q_INVOKABLE void startWith(const QVariantMap& properties);

  QString view() const;
  bool recoveryExpectsOrder() const { return holdCause_ != QLatin1String("server_error"); }
  bool recoveryContinues() const;
  QString routeLabel() const { return in_.selectedLocationLabel.value_or(QString()); }
  bool autoRenew() const { return webAutoRenew_; }
  QVariantList plans() const;
  QVariantList methods() const;
  QStringList degradedMethods() const;
  QString method() const { return webMethod_; }
  bool cryptoOnly() const;
  bool oneTimeShown() const;
  int oneTimeCount() const;
  int oneTimeMinimum() const { return std::max(1, locationCount()); }
  int oneTimeMaximum() const;
  QString oneTimeTotal() const;
  QString oneTimeWhere() const;
  QVariantList oneTimeLegs() const;
  int fixedPlaces() const { return std::max(1, locationCount()); }
  bool quantityShown() const { return webAutoRenew_; }
  int webQuantity() const { return webQuantity_; }
  QString subscriptionTotal() const;
  QString subscriptionHint() const;
  bool sharedGatewayAnother() const;
  QString sharedGatewayAnotherNote() const;
  QString trialQuantityNote() const;
  bool referralEligible() const;
  double referralBalance() const { return referralBalance_; }
  double referralTotal() const;
  bool useReferral() const { return useReferral_; }
  double referralApplied() const;
  bool methodsShown() const;
  bool promoShown() const;
  PromoCodeFieldState* promoField() const { return promoField_.get(); }
  QString promoNote() const;
  QString summary() const;
  QString amount() const;
  QString amountNote() const;
  QString sideNote() const;
  QVariantList breakdown() const;
  QString payLabel() const;
  bool busy() const { return webBusy_; }
  QString message() const { return webMessage_.value_or(QString()); }
  bool messageIsInfo() const { return webMessageIsInfo_; }
  QString paymentAddress() const { return paymentAddress_.value_or(QString()); }
  bool paymentAddressCopied() const { return paymentAddressCopied_; }
  Q_INVOKABLE void copyPaymentAddress();
  PromoBlockNoticeState* promoBlockNotice() const { return promoBlockNotice_.get(); }
  const std::optional<models::PromoBlock>& promoBlock() const { return webPromoBlock_; }
  QVariant homeCountry() const;
  bool homeDirect() const { return homeDirect_.value_or(false); }
  QQuickItem* host() const { return host_; }
  void setHost(QQuickItem* item);

  // Tariffs.
  bool sharedTariff() const { return sharedTariff_; }
  bool freeTariff() const { return freeTariff_; }
  int webMinimumQuantity() const;
  int webMaximumQuantity() const;
  bool sharedSelectable() const;
  int sharedDiscount() const;
  bool tariffTabsShown() const;
  bool modeToggleShown() const;
  // Switches to the shared (true) or personal tariff and resets the form for it.
  Q_INVOKABLE void setTariff(bool shared, const QString& placement = QStringLiteral("checkout"));
  std::optional<int> upgradeFromQuantity() const { return upgradeFromQuantity_; }

  // The form's controls; each does nothing while a checkout runs.
  Q_INVOKABLE void selectPlan(const QString& pricingId);
  Q_INVOKABLE void pickMethod(const QString& id);
  Q_INVOKABLE void chooseRecurring();
  Q_INVOKABLE void chooseOneTime();
  Q_INVOKABLE void payOnceWithCrypto();
  Q_INVOKABLE void setWebQuantity(int quantity);
  Q_INVOKABLE void setOneTimeQuantity(int quantity);
  Q_INVOKABLE void pickSlotLocation(int index) { async::detach(pickSlot(index)); }
  Q_INVOKABLE void removeSlotLocation(int index);
  Q_INVOKABLE void setUseReferral(bool use);
  // The route's direct-sites switch; saved with the opener when the order is sent.
  Q_INVOKABLE void setHomeDirect(bool on);
  // The success overlay closed: the invitation prepared for it follows.
  Q_INVOKABLE void successClosed();
  // An accepted inline trial starts the gateway trial with the selected plan.
  Q_INVOKABLE void pay();
  // The website order view's button: the order goes on at the web site.
  Q_INVOKABLE void openWebsite() { async::detach(openWebsiteOrder()); }
  // The way out of a web payment that ended without a purchase, and the hint that reopens
  // the gateway-unavailable sheet: the QML's bindings to the gateway road.
  bool rescueShown() const;
  bool rescueSberPayShown() const;
  Q_INVOKABLE void rescueOnSite();
  Q_INVOKABLE void rescueWithSberPay();
  bool gatewayHintShown() const;
  QString gatewayHintLabel() const;
  Q_INVOKABLE void openGatewayHint();
  // The order a payment page pays: its invoice, and the service it sells.
  struct PaidOrder {
    QString invoiceId;
    QString serviceId;
  };

  // The free-slot card and the recurring subscription's link: the QML's bindings to the
  // slots road.
  QVariantMap freeSlotOffer() const;
  bool usingFreeSlot() const;
  Q_INVOKABLE void useFreeSlot();
  bool manageSubscriptionShown() const;
  Q_INVOKABLE void openRecurringManagement();

  // The gateway trial in the form: the QML's bindings to the trial road.
  using OfferPtr = std::shared_ptr<const TrialOffer>;
  bool promoFieldBusy() const { return promoController_ && promoController_->isBusy(); }
  QVariantMap trialCard() const;
  QVariantMap trialOnCard() const;
  QVariantMap promoTrialChoice() const;
  QVariantMap promoReplacesTrial() const;
  bool trialPayNowShown() const;
  QVariantMap trialCheckout() const;
  Q_INVOKABLE bool applyPromoSuggestion(const QString& code);
  Q_INVOKABLE void trialCheckoutBuilt();
  Q_INVOKABLE void confirmGatewayTrial();
  Q_INVOKABLE void manageTrial();
  Q_INVOKABLE void acceptInlineTrial();
  Q_INVOKABLE void dismissInlineTrialCard();
  Q_INVOKABLE void expandInlineTrialCard();
  Q_INVOKABLE void choosePromoOrTrial(bool trial, bool automatic = false);
  Q_INVOKABLE void payNowWithoutTrial(const QString& source, bool automatic = false,
                                      bool keepCart = false);
  Q_INVOKABLE void leaveInlineTrial(bool dismiss = true);

  // The free tariff: the QML's bindings to the free road.
  bool freeChoiceEligible() const;
  QVariantMap freeTab() const;
  Q_INVOKABLE void selectFreeTariff();
  Q_INVOKABLE void setFreeHome(const QString& code);
  Q_INVOKABLE void setFreeExit(long long cityId);
  Q_INVOKABLE void freeUpsell(bool shared, const QString& target);
  Q_INVOKABLE void submitFreeOrder(bool takeover = false);

  QVariantMap nopayCard() const {
    return in_.nopayCheckout
               ? in_.nopayCheckout->card(webMethod_.startsWith(QLatin1String("payssion_")))
               : QVariantMap();
  }
  async::Task<> openWebsiteOrder();
  // The website order view's legal links: "privacy" or "terms".
  Q_INVOKABLE void openLegal(const QString& page) { async::detach(openLegalPage(page)); }
  async::Task<> openLegalPage(QString page);
  Q_INVOKABLE void releaseCheckoutHold();
  Q_INVOKABLE void continueHeldOrder(const QString& invoiceId);
  // The application came back to the foreground (from the browser).
  Q_INVOKABLE void resumed();

  async::Task<> startWebCheckout();
  // A trial checkout's guest signs in through the trial first, then pays as that account.
  async::Task<> signInThenPay();

  // A shown notice: the account revision it was shown under and its serial.
  struct NoticeTicket {
    int revision = 0;
    int serial = 0;
    bool operator==(const NoticeTicket&) const = default;
  };
  std::optional<NoticeTicket> webMessageTicket() const { return webMessageTicket_; }
  async::Task<> pickSlot(int index);
  async::Task<> continueHeld(models::PendingOrder order, QString method);
  const std::optional<models::PendingOrder>& pendingOrder() const { return pendingOrder_; }
  QString pendingRecoveryKey() const {
    const auto key = pendingOrder_ && pendingOrder_->lastFailure
                         ? pendingOrder_->lastFailure->recoveryMessageKey()
                         : std::nullopt;
    return key ? QString::fromStdString(*key) : QString();
  }
  // The invitation the success overlay prepared, by what paid the order.
  std::optional<InviteTrigger> preparedInvite() const { return inviteTrigger_; }
  // What the tests look at.
  const std::optional<models::VpnPackage>& package() const { return package_; }
  std::vector<models::Pricing> webPlans() const;
  std::optional<models::Pricing> selectedWebPlan() const;
  WebMethods webMethods() const;
  QString checkoutCountry() const { return checkoutCountry_; }
  bool held() const { return checkoutHeld_; }
  QString holdCause() const { return holdCause_.value_or(QString()); }
  std::optional<QString> heldMethod() const { return heldMethod_; }
  std::vector<std::optional<Place>> oneTimePlaces(int count) const;
  QString promoCartKey() const;
  std::optional<models::PromoQuote> validPromo() const;
  // Resolved once the start's loads have ended: package, checkout country, referral, slots,
  // the recurring subscription, the inline trial offer and the free capabilities.
  async::Task<> started();

 Q_SIGNALS:
  void changed();
  // The page leaves with this result (false: back to the location choice).
  void closeRequested(bool result);
  // The order was paid at once: the success overlay, then home.
  void purchased();

 private:
  friend class SubscriptionStoreRoad;
  friend class SubscriptionTrialRoad;
  friend class SubscriptionTariffRoad;
  friend class SubscriptionSlotsRoad;
  friend class SubscriptionGatewayRoad;
  friend class SubscriptionFreeRoad;
  using Token = std::shared_ptr<int>;
  using Check = std::function<bool()>;
  struct CountryLoad {
    int generation = 0;
    bool done = false;
    std::optional<bool> result;
    std::vector<std::shared_ptr<async::Completer<std::optional<bool>>>> waiters;
  };

  bool consumerCurrent() const;
  bool revisionCurrent() const;
  bool contextCurrent(int generation) const;
  Check attemptCheck(const Token& token) const;
  Check stayCheck(const Token& token, int generation) const;
  int locationCount() const { return static_cast<int>(in_.locations.size()); }
  int newLocationCount() const { return std::clamp(locationCount(), 1, 20); }
  int baseCount() const { return locationCount() >= 1 ? locationCount() : 1; }
  QString languageCode() const;
  bool paysPendingInvoice() const;
  std::optional<models::PromoQuote> quotedPromo() const;
  bool promoEligible() const;
  bool promoMultiLocation() const;
  int oneTimeSlotsMissing(int count) const;
  std::vector<services::OrderLocation> oneTimeLocations(int count) const;
  std::optional<QString> slotNotice(int count);
  void refreshSlotNotice();
  bool stopForMissingSlots(int count);
  WebMethods orderedWebMethods() const;
  void avoidDegradedDefault();
  void withdrawTrialForCrypto();
  // A message shown as an error takes a notice ticket for `revision` (the page's by default).
  void setWebMessage(std::optional<QString> text, bool info = false, bool error = true,
                     std::optional<int> revision = std::nullopt);
  NoticeTicket takeTicket(int revision) { return {revision, ++ticketSerial_}; }
  void refreshPromoField();
  void refreshPromoFieldLater();
  bool guardWebCheckout(const Check& test);

  async::Task<> loadStart();
  static async::Task<> settleStart(std::vector<async::Task<>> loads,
                                   std::shared_ptr<async::Completer<>> done,
                                   std::shared_ptr<bool> life);
  async::Task<> loadPackage();
  void sharedTabAtStart();
  async::Task<> loadReferralBonus();
  async::Task<> loadPendingOrder();
  async::Task<std::optional<bool>> checkoutCountryFor(int generation);
  async::Task<> loadCheckoutCountry(int generation);
  async::Task<> performWebCheckout(Token token);
  using OrderCall =
      std::function<async::Task<services::DataOrFailure<models::OrderResponse>>(bool)>;
  async::Task<std::optional<services::DataOrFailure<models::OrderResponse>>> createOrderOnce(
      OrderCall call, Check test);
  // The order with the closed-location question, and while it is refused for lack of
  // shared seats, the capacity sheet; `canTakeFewer`: the sheet may offer fewer seats,
  // which the call then orders (it reads `capacityQuantity_`).
  async::Task<std::optional<services::DataOrFailure<models::OrderResponse>>>
  createOrderAskingRuClosed(OrderCall call, Check test, bool canTakeFewer);
  // The page's one way to open an address: each opening mode in turn, and an
  // alert when none opens it. Never fails.
  async::Task<> launch(QString url);
  // After an order of several locations answered without failure, the saved
  // best-location plan is spent: it is cleared, so that the change-location
  // page stops preselecting what was just bought.
  async::Task<> bundleOrdered(const services::DataOrFailure<models::OrderResponse>& result,
                              Check test);
  async::Task<SharedCapacityResult> askCapacity(models::SharedCapacityAnswer answer,
                                                bool canTakeFewer);
  async::Task<> holdCheckoutForReconciliation(std::optional<QString> cause,
                                              std::optional<QString> method);
  async::Task<> loadPurchaseHomeCountry();
  async::Task<bool> commitPurchaseDirect();
  void recordCheckoutOpened(const char* method, const models::Pricing& plan, bool subscribe,
                            std::optional<QString> provider, bool trial = false);
  async::Task<> openWebPayment(QString url, std::optional<InviteTrigger> invite, Check test,
                               std::optional<PaidOrder> order);
  async::Task<> showPurchaseSuccess(Check test, std::optional<InviteTrigger> invite);
  void applyOrderFailure(const services::DataOrFailure<models::OrderResponse>& result);
  async::Task<std::optional<QString>> openPromoPendingOrder(models::PromoBlock block);
  async::Task<services::DataOrFailure<models::PromoQuote>> ownedPromoRequest(QString code);
  void onPromoApplied(const PromoApplyEvent& event);

  // The roads come first, so they outlive the other members: a member's end may still
  // emit changed(), whose slots read the roads.
  const std::unique_ptr<SubscriptionStoreRoad> store_;
  const std::unique_ptr<SubscriptionTrialRoad> trial_;
  const std::unique_ptr<SubscriptionTariffRoad> tariff_;
  const std::unique_ptr<SubscriptionSlotsRoad> freeSlots_;
  const std::unique_ptr<SubscriptionGatewayRoad> gateway_;
  const std::unique_ptr<SubscriptionFreeRoad> freeTier_;
  Inputs in_;
  Ports ports_;
  bool started_ = false;
  bool mounted_ = true;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QPointer<QQuickItem> host_;
  services::ScopePtr consumer_;
  int pageRevision_ = 0;
  std::optional<models::VpnPackage> package_;
  bool packageLoading_ = false;
  bool packageFailed_ = false;
  std::optional<models::PendingOrder> pendingOrder_;
  std::shared_ptr<async::Completer<>> startLoads_;

  // Checkout context.
  int checkoutGeneration_ = 0;
  std::optional<CountryLoad> countryLoad_;
  std::optional<services::DataOrFailure<models::AccountInfo>> checkoutAccount_;
  QString checkoutCountry_;
  bool gatewayAllowed_ = false;
  bool contextRefreshing_ = false;

  // Web form.
  std::optional<QString> webPricingId_;
  QString webMethod_ = QStringLiteral("stripe_card");
  bool webMethodPicked_ = false;
  bool gatewayMethodInitialized_ = false;
  bool webAutoRenew_ = true;
  bool webModeChosen_ = false;
  int webQuantity_ = 1;
  std::optional<int> oneTimeQuantity_;
  std::vector<std::optional<SlotLocationPick>> slotLocations_;
  std::optional<std::vector<models::VpnCountry>> slotCountries_;
  bool slotPicking_ = false;
  std::optional<QString> slotNoticeText_;
  bool webBusy_ = false;
  bool nopaySigningIn_ = false;
  std::optional<QString> webMessage_;
  bool webMessageIsInfo_ = false;
  // Shown with the message that says the browser did not open; any other message drops it.
  std::optional<QString> paymentAddress_;
  bool paymentAddressCopied_ = false;
  std::optional<models::PromoBlock> webPromoBlock_;
  std::unique_ptr<PromoBlockNoticeState> promoBlockNotice_;
  Token checkoutToken_;

  // Tariffs.
  bool sharedTariff_ = false;
  bool freeTariff_ = false;
  std::optional<int> upgradeFromQuantity_;
  std::optional<int> slotUpgradeFromQuantity_;

  // The clock the rescue's polls and the shared quotes' rechecks wait on.
  std::shared_ptr<CheckoutClock> rescueClock_;

  // Notices shown: the serial of the last ticket, the web message's ticket.
  int ticketSerial_ = 0;
  std::optional<NoticeTicket> webMessageTicket_;

  // The route's direct-sites choice.
  std::optional<bool> homeDirect_;
  bool homeDirectCommitted_ = false;
  std::optional<DirectCountry> purchaseHomeCountry_;

  // The success overlay's invitation, prepared while it shows.
  std::optional<async::Task<std::optional<InviteOffer>>> inviteOffer_;
  std::optional<InviteTrigger> inviteTrigger_;

  // The seats accepted on the capacity sheet, ordered in place of the form's quantity.
  std::optional<int> capacityQuantity_;

  // Hold.
  bool checkoutHeld_ = false;
  std::optional<QString> heldMethod_;
  std::optional<QString> holdCause_;

  // Referral and promo.
  double referralBalance_ = 0;
  bool useReferral_ = false;
  QString promoCode_;
  std::optional<QString> appliedPromo_;
  QString promoKind_ = QStringLiteral("manual");
  std::optional<models::PromoQuote> promoQuote_;
  std::optional<QString> promoFailedCode_;
  std::optional<QString> promoRetryCode_;
  std::vector<nlohmann::ordered_json> promoSuggestions_;
  std::optional<QString> promoSuggestionsCartKey_;
  Token promoRequestToken_;
  bool promoRefreshQueued_ = false;
  std::unique_ptr<PromoCodeFieldController> promoController_;
  std::unique_ptr<PromoCodeFieldState> promoField_;
};

}  // namespace tolvan::app
