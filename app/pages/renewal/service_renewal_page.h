#pragma once

// The renewal page's state: one service's renewal information, a one-time
// renewal through the web checkout (with a term, a method, a promo code and
// the referral balance) or an auto-renewing subscription, and the watch that
// reloads until the payment shows. Every load and action carries an identity
// object; a step that finds a newer one, a closed page or another account
// changes nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/invite_after_payment.h"
#include "app/models/promo_quote.h"
#include "app/models/service_renewal_info.h"
#include "app/pages/subscription/subscription_web_methods.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "app/widgets/checkout/checkout_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

class ServiceRenewalPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Inputs, set by the opener before start().
  Q_PROPERTY(QVariant accountScope MEMBER accountScopeInput_)
  Q_PROPERTY(QVariant isCurrent MEMBER isCurrentInput_)
  Q_PROPERTY(QString serviceId MEMBER serviceId_ NOTIFY changed)
  Q_PROPERTY(bool asPage MEMBER asPage_ NOTIFY changed)
  Q_PROPERTY(bool initialSubscribe MEMBER initialSubscribe_)
  Q_PROPERTY(bool useReferralBalance MEMBER useReferralBalanceInput_)
  Q_PROPERTY(int preferredTermMonths MEMBER preferredTermMonths_)  // 0: none
  Q_PROPERTY(QObject* navigator MEMBER navigator_)

  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool awaitingPayment READ awaitingPayment NOTIFY changed)
  Q_PROPERTY(bool paid READ paid NOTIFY changed)
  Q_PROPERTY(bool subscribed READ subscribed NOTIFY changed)
  Q_PROPERTY(bool storeSubscribed READ storeSubscribed NOTIFY changed)
  Q_PROPERTY(bool storeOfferShown READ storeOfferShown NOTIFY changed)
  Q_PROPERTY(bool navigating READ navigating NOTIFY changed)
  Q_PROPERTY(int storeMonths READ storeMonths NOTIFY changed)
  Q_PROPERTY(QString storePriceLine READ storePriceLine NOTIFY changed)
  Q_PROPERTY(bool subscribeMode READ subscribeMode NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString action READ action NOTIFY changed)
  Q_PROPERTY(bool gatewayPayment READ gatewayPayment NOTIFY changed)
  Q_PROPERTY(bool barShown READ barShown NOTIFY changed)
  Q_PROPERTY(bool oneTimeShown READ oneTimeShown NOTIFY changed)
  Q_PROPERTY(bool subscribeShown READ subscribeShown NOTIFY changed)
  Q_PROPERTY(bool offerShown READ showOffer NOTIFY changed)
  // [{key, title, price, selected}] for the one-time or the subscribe terms.
  Q_PROPERTY(QVariantList terms READ terms NOTIFY changed)
  Q_PROPERTY(QVariantList subscribeTerms READ subscribeTerms NOTIFY changed)
  // [{id, label}]
  Q_PROPERTY(QVariantList methods READ methodList NOTIFY changed)
  Q_PROPERTY(QVariantList subscribeMethods READ subscribeMethodList NOTIFY changed)
  Q_PROPERTY(QString method READ method NOTIFY changed)
  Q_PROPERTY(QString subscribeMethod READ subscribeMethod NOTIFY changed)
  Q_PROPERTY(QStringList cardLines READ cardLines NOTIFY changed)
  Q_PROPERTY(QStringList notes READ notes NOTIFY changed)
  Q_PROPERTY(QString offerBody READ offerBody NOTIFY changed)
  Q_PROPERTY(QString barSummary READ barSummary NOTIFY changed)
  Q_PROPERTY(QString barAmount READ barAmount NOTIFY changed)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
  Q_PROPERTY(bool reloadShown READ reloadShown NOTIFY changed)
  Q_PROPERTY(double referralBalance READ referralBalance NOTIFY changed)
  Q_PROPERTY(bool useBonus READ useBonus WRITE setUseBonus NOTIFY changed)
  Q_PROPERTY(QString promoCode READ promoCode WRITE setPromoCode NOTIFY changed)
  Q_PROPERTY(bool promoApplied READ promoApplied NOTIFY changed)

 public:
  // The checkout access the page asks for; tests replace it.
  using Access = std::function<async::Task<GatewayContext>()>;
  static Access& gatewayAccess();
  // The UI language code the method order follows; tests replace it.
  static std::function<QString()>& languageCode();
  static constexpr int kWatchMs = 5000;
  static constexpr int kWatchReloads = 24;

  explicit ServiceRenewalPageState(QObject* parent = nullptr);
  ~ServiceRenewalPageState() override;
  // The payment watch's clock (the event loop's unless replaced before start()).
  void setClock(std::shared_ptr<CheckoutClock> clock) { clock_ = std::move(clock); }

  // Captures the scope when none was given, sends "vpn_renew_opened" and loads.
  Q_INVOKABLE void start();
  Q_INVOKABLE void reload() { async::detach(load()); }
  Q_INVOKABLE void act() { async::detach(actTask()); }
  Q_INVOKABLE void subscribe() { async::detach(subscribeTask()); }
  // Binds auto-renewal through the in-app store for a term of `months`.
  Q_INVOKABLE void storeSubscribe(int months) { async::detach(storeSubscribeTask(months)); }
  Q_INVOKABLE void openSubscribe();
  Q_INVOKABLE void leaveSubscribe();
  Q_INVOKABLE void chooseTerm(const QString& pricingId);
  Q_INVOKABLE void chooseSubscribeTerm(const QString& pricingId);
  Q_INVOKABLE void chooseMethod(const QString& id);
  Q_INVOKABLE void chooseSubscribeMethod(const QString& id);
  Q_INVOKABLE void applyPromo() { async::detach(applyPromoTask()); }
  // "renewal_payment_not_completed": reload, and stop waiting unless it paid.
  Q_INVOKABLE void paymentNotCompleted() { async::detach(notCompletedTask()); }

  async::Task<> load(std::function<bool()> callerCurrent = nullptr, bool replaceActions = true);
  async::Task<> actTask();
  async::Task<> subscribeTask();
  async::Task<> storeSubscribeTask(int months);
  async::Task<> applyPromoTask();
  async::Task<> notCompletedTask();
  // The app came back to the foreground.
  void resumed();

  bool loading() const { return loading_; }
  // Loads under way, the first one and every reload.
  int loadsInFlight() const { return *loadsInFlight_; }
  bool loaded() const { return info_.has_value(); }
  bool busy() const { return busy_; }
  bool awaitingPayment() const { return awaitingPayment_; }
  bool paid() const { return paid_; }
  bool subscribed() const { return subscribed_; }
  bool storeSubscribed() const { return storeSubscribed_; }
  bool storeOfferShown() const { return storeOffer() != nullptr; }
  // The store card's term: the info's term, in months.
  int storeMonths() const;
  // The store's own price for that term, empty when the store offers none.
  QString storePriceLine() const;
  bool subscribeMode() const { return subscribeMode_; }
  bool navigating() const { return navigating_; }
  bool watching() const { return watchTimer_ != 0; }
  int watchTicks() const { return watchTicks_; }
  QString error() const { return error_.value_or(QString()); }
  QString action() const;
  bool gatewayAllowed() const { return gatewayAllowed_; }
  bool gatewayPayment() const { return action() == "pay" && gatewayAllowed_; }
  bool barShown() const;
  bool oneTimeShown() const;
  bool subscribeShown() const;
  QVariantList terms() const;
  QVariantList subscribeTerms() const;
  QVariantList methodList() const;
  QVariantList subscribeMethodList() const;
  QString method() const { return method_; }
  QString subscribeMethod() const { return subMethod_; }
  QStringList cardLines() const;
  QStringList notes() const;
  QString offerBody() const;
  QString barSummary() const;
  QString barAmount() const;
  QString buttonLabel() const;
  bool reloadShown() const { return awaitingPayment_ || action() == "restoring"; }
  double referralBalance() const { return referralBalance_; }
  bool useBonus() const { return useBonus_; }
  void setUseBonus(bool on);
  QString promoCode() const { return promoCode_; }
  void setPromoCode(const QString& code);
  bool promoApplied() const { return validPromo().has_value(); }

  // The rules of the page, open to tests.
  const models::RenewalOption* option() const;
  QString pricingId() const;
  bool otherTerm() const;
  QString promoCartKey() const;
  std::optional<models::PromoQuote> validPromo() const;
  double bonusTotal() const;
  double bonusApplied() const;
  bool russianMethods() const;
  WebMethods methods() const;
  const models::SubscribeOffer* offer() const;
  const models::SubscribeOffer* storeOffer() const;
  bool showOffer() const;
  const models::RenewalOption* subOption() const;
  WebMethods subMethods() const;
  bool consumerCurrent() const;
  const std::optional<models::ServiceRenewalInfo>& info() const { return info_; }
  std::optional<InviteTrigger> inviteTrigger() const { return inviteTrigger_; }

 Q_SIGNALS:
  void changed();

 private:
  using Token = std::shared_ptr<int>;
  void watchPayment();
  void scheduleWatchTick(const std::function<bool()>& live);
  void stopWatch();
  std::function<bool()> actionTest(const Token& token) const;
  void fixMethods();
  NavigatorState* navigatorState() const;

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  // Inputs.
  QVariant accountScopeInput_;
  QVariant isCurrentInput_;
  QString serviceId_;
  bool asPage_ = true;
  bool initialSubscribe_ = false;
  bool useReferralBalanceInput_ = false;
  int preferredTermMonths_ = 0;
  QObject* navigator_ = nullptr;
  bool started_ = false;

  // State.
  bool gatewayAllowed_ = false;
  double referralBalance_ = 0;
  bool useBonus_ = false;
  services::ScopePtr consumerAccount_;
  std::function<bool()> openerCurrent_;
  Token loadToken_, actionToken_, watchToken_, promoToken_;
  std::optional<QString> pricingChoice_;
  QString promoCode_;
  std::optional<models::PromoQuote> promo_;
  std::optional<models::ServiceRenewalInfo> info_;
  std::optional<QString> error_;
  bool loading_ = true;
  // Shared with the loads, which may end after the page.
  std::shared_ptr<int> loadsInFlight_ = std::make_shared<int>(0);
  bool busy_ = false;
  bool awaitingPayment_ = false;
  bool paid_ = false;
  bool navigating_ = false;
  std::optional<InviteTrigger> inviteTrigger_;
  QString method_;
  QString checkoutCountry_;
  std::optional<QString> paidUntilBefore_;
  bool subscribeMode_ = false;
  std::optional<QString> subPricingId_;
  QString subMethod_;
  bool subscribing_ = false;
  bool subscribed_ = false;
  bool storeSubscribed_ = false;
  std::shared_ptr<CheckoutClock> clock_ = CheckoutClock::system();
  int watchTimer_ = 0;  // the clock's id of the next tick, 0 while not watching
  int watchTicks_ = 0;
  // An action's error that its own follow-up load keeps.
  std::optional<QString> keptError_;
  Token keptErrorAction_;
  QMetaObject::Connection appState_;
};

}  // namespace tolvan::app
