/*
 * Drives the renewal of one VPN service, shown as a page or a sheet: it loads the renewal
 * information, derives the cart and the texts from it, and starts payments. start() fixes the
 * account and calls load(), which fills info_; the getters compute their answers from info_ and
 * the user's choices on demand, and changed() tells the screen to read them again. actTask(),
 * subscribeTask() and storeSubscribeTask() put a new token in actionToken_ and reload after an
 * order. A created order sets awaitingPayment_, and a timed watch repeats load() a limited number
 * of times to see the result arrive. Tokens and the shared life flag let work resumed after an
 * await notice that it was replaced or that the page is gone.
 */
#include "app/pages/renewal/service_renewal_page.h"

#include <QDebug>
#include <QGuiApplication>
#include <QLocale>
#include <QScopeGuard>
#include <cmath>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/localization/translations.h"
#include "app/models/checkout_failure_details.h"
#include "app/models/checkout_money.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/outbound_links.h"
#include "app/services/page_values.h"
#include "app/utils/date_time.h"
#include "app/utils/my_navigator.h"
#include "app/utils/service_dates.h"
#include "app/utils/store_product_mapping.h"
#include "platform/async/completer.h"
#include "app/widgets/suspended_services.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace renewal_page {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

double decimal(const std::string& text) {
  bool ok = false;
  const double value = QString::fromStdString(text).trimmed().toDouble(&ok);
  return ok && std::isfinite(value) ? value : 0;
}

// Tells whether the paid-until date has moved forward. An unreadable new date never counts as a
// payment, while an unreadable or empty old one makes any readable new date count: from "" to a
// valid date is true.
bool laterPaidUntil(const std::string& now, const QString& before) {
  const auto fresh = parseServiceDate(q(now));
  if (!fresh) return false;
  const auto old = parseServiceDate(before);
  return !old || *fresh > *old;
}

// The tidied price already ends with its currency.
QString priceText(const std::string& price, const std::string& currency) {
  return q(tidyServicePrice(price, currency));
}

const QUrl kChangeLocationUrl(QStringLiteral("qrc:/Tolvan/Pages/ChangeLocationPage.qml"));
const QUrl kRecurringUrl(QStringLiteral("qrc:/Tolvan/Pages/RecurringSubscriptionPage.qml"));
const QUrl kRenewalUrl(QStringLiteral("qrc:/Tolvan/Pages/ServiceRenewalPage.qml"));

}  // namespace renewal_page

using namespace renewal_page;

// The function is handed out by reference to a static, so assigning to it replaces the access
// check for every state object at once; load() calls whatever is stored at that moment.
ServiceRenewalPageState::Access& ServiceRenewalPageState::gatewayAccess() {
  static Access access = [] { return GatewayCheckoutAccess::context(); };
  return access;
}

// Keeps the language part alone: "pt_BR" and "pt-BR" both give "pt", and an empty locale gives
// "en". russianMethods() compares this result with "ru", so a region left on the end would break
// that test.
std::function<QString()>& ServiceRenewalPageState::languageCode() {
  static std::function<QString()> code = [] {
    const QString locale = Translations::instance().locale();
    return locale.isEmpty() ? QStringLiteral("en") : locale.section('_', 0, 0).section('-', 0, 0);
  };
  return code;
}

ServiceRenewalPageState::ServiceRenewalPageState(QObject* parent) : QObject(parent) {}

// The flag is shared with suspended tasks and pending callbacks, which outlive this object;
// clearing it first makes their tests fail before they reach a member. Cancelling the watch then
// leaves no tick due.
ServiceRenewalPageState::~ServiceRenewalPageState() {
  *life_ = false;
  QObject::disconnect(appState_);
  stopWatch();
}

// Runs once; later calls return at once. The inputs are read here and not in the constructor,
// because the properties are set after the object is built.
void ServiceRenewalPageState::start() {
  if (started_) return;
  started_ = true;
  const auto scope = accountScopeInput_.value<services::ScopePtr>();
  // The account is fixed for the life of the page. Later requests go out under this scope, so a
  // change of account makes consumerCurrent() fail instead of renewing for someone else.
  consumerAccount_ = scope ? scope : MyAPI::captureAccountRequestScope();
  openerCurrent_ = isCurrentInput_.value<PageLiveness>().test;
  subscribeMode_ = initialSubscribe_;
  method_ = asPage_ ? QString() : QStringLiteral("stripe_card");
  AppActionEvents::send("vpn_renew_opened",
                        {{"service_id", serviceId_.toStdString()}, {"entry", "app"}});
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Payment may be finished outside the app, so coming back to the foreground is a moment to ask
    // the server again.
    appState_ = QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                                 [this](Qt::ApplicationState state) {
                                   if (state == Qt::ApplicationActive) resumed();
                                 });
  }
  useBonus_ = useReferralBalanceInput_;
  fixMethods();
  async::detach(load());
}

// The common test before acting for the user: the object lives, the account session is still the
// one captured, and the opener, if it supplied a test, still agrees. The life flag has to come
// first, since the rest reads members. Before start() there is no account, so the answer is false.
bool ServiceRenewalPageState::consumerCurrent() const {
  return *life_ && consumerAccount_ && consumerAccount_->isCurrentNativeSession() &&
         (!openerCurrent_ || openerCurrent_());
}

// Builds the test that an action carries through its awaits. Tokens are compared by address, and
// the copy held in the lambda keeps that address from being reused, so a later action can never be
// mistaken for this one.
std::function<bool()> ServiceRenewalPageState::actionTest(const Token& token) const {
  const auto life = life_;
  return [this, life, token] { return *life && consumerCurrent() && actionToken_ == token; };
}

// The navigator given by the page wins; without one the application's own is used, and that can be
// null, so callers test the result.
NavigatorState* ServiceRenewalPageState::navigatorState() const {
  if (auto* state = qobject_cast<NavigatorState*>(navigator_)) return state;
  return qelNavigatorKey().currentState();
}

// --- loading

async::Task<> ServiceRenewalPageState::load(std::function<bool()> callerCurrent,
                                            bool replaceActions) {
  // The newest load wins: it replaces loadToken_, and an older one still waiting fails its test
  // and drops its answer. With replaceActions set, the running action is abandoned too: its token
  // goes, the buttons are freed and the watch ends. Reloads started by an action or by the watch
  // pass false, or they would cancel the very action they serve.
  const auto life = life_;
  const Token token = std::make_shared<int>(0);
  loadToken_ = token;
  if (replaceActions) {
    busy_ = false;
    actionToken_.reset();
    watchToken_.reset();
    stopWatch();
  }
  // An action's error stays through the reloads that action started.
  const Token actionAtStart = actionToken_;
  const std::function<bool()> live = [this, life, token, callerCurrent] {
    return *life && consumerCurrent() && loadToken_ == token && (!callerCurrent || callerCurrent());
  };
  if (!live()) co_return;
  // The counter is held through its own shared pointer, so the guard can lower it on every way
  // out, even when the page was destroyed during an await and loadsInFlight_ no longer exists.
  const std::shared_ptr<int> inFlight = loadsInFlight_;
  ++*inFlight;
  const auto landed = qScopeGuard([inFlight] { --*inFlight; });
  Q_EMIT changed();
  const services::Guard guard = live;
  auto summaryTask = MyAPI::getReferralSummary(consumerAccount_, guard);
  auto accessTask = gatewayAccess()();
  auto infoTask = MyAPI::getServiceRenewalInfo(serviceId_, consumerAccount_, guard);
  // All three are under way; the information first, as the page needs it most.
  const auto infoResult = co_await std::move(infoTask);
  const GatewayContext access = co_await std::move(accessTask);
  const auto summary = co_await std::move(summaryTask);
  // Nothing of the page is touched between the first await and this test; the three answers wait
  // in locals.
  if (!live()) co_return;
  loading_ = false;
  gatewayAllowed_ = access.allowed;
  checkoutCountry_ = access.checkoutCountry.toUpper();
  // The balance starts from zero at each load and is taken over only if it can be spent and the
  // account revision is still the one the scope was captured with. A failed summary therefore
  // hides the bonus but does not fail the page.
  referralBalance_ = 0;
  if (summary.isSuccess() && summary.data && summary.data->canSpend &&
      consumerAccount_->expectedAccountRevision == MyAPI::accountRevision().value())
    referralBalance_ = summary.data->balance;
  // A kept error survives when the action that raised it was current as this load began and still
  // is. A load that replaces actions has cleared the token, so actionAtStart is null and the old
  // error goes.
  const bool keep = keptError_ && keptErrorAction_ && keptErrorAction_ == actionAtStart &&
                    actionToken_ == actionAtStart;
  // On failure the earlier info_ stays, so a reload that fails in the middle of a watch does not
  // empty a page that was already filled.
  if (!infoResult.isSuccess() || !infoResult.data) {
    error_ = app::tr(QStringLiteral("renewal_load_error"));
    fixMethods();
    Q_EMIT changed();
    co_return;
  }
  error_ = keep ? keptError_ : std::nullopt;
  info_ = *infoResult.data;
  // A preferred term of 12 months preselects the first 12-month option, unless a choice exists
  // already. Since pricingChoice_ is then set, later reloads do not override what the user picks.
  if (!pricingChoice_ && preferredTermMonths_ == 12) {
    for (const auto& o : info_->options)
      if (o.months() == 12) {
        pricingChoice_ = q(o.pricingId);
        break;
      }
  }
  // For an auto-renewal order the sign of success is the service now being renewed by the gateway,
  // not a later date. Both flags are needed: a cancelled attempt clears them, so a subscription
  // seen afterwards is not announced as the result of this order.
  if (subscribing_ && awaitingPayment_ && info_->renewalAction == "gateway") {
    subscribed_ = true;
    subscribeMode_ = false;
    subscribing_ = false;
    awaitingPayment_ = false;
    fixMethods();
    Q_EMIT changed();
    co_return;
  }
  // A one-time payment is recognised by the date moving past the one noted when the order was
  // placed. With "2030-01-01" noted, the same text again means nothing yet, and an earlier date
  // does not count either.
  if (awaitingPayment_ && !subscribing_ && paidUntilBefore_ &&
      q(info_->paidUntil) != *paidUntilBefore_ &&
      laterPaidUntil(info_->paidUntil, *paidUntilBefore_)) {
    paid_ = true;
    awaitingPayment_ = false;
  }
  fixMethods();
  Q_EMIT changed();
  if (paid_) {
    // The rest of the app reads services from this cache, so it is refreshed once the payment is
    // seen. The await may outlast the page, hence the life test after it.
    co_await services::ActiveServicesCacheService::instance().requestRefresh(consumerAccount_,
                                                                             guard);
    if (!*life) co_return;
    // The trigger is copied and cleared before the call, because paid_ stays true and every later
    // load passes here again; otherwise the invitation would be started on each of them.
    if (inviteTrigger_) {
      const InviteTrigger trigger = *inviteTrigger_;
      inviteTrigger_.reset();
      async::detach(InviteAfterPayment::instance().afterPayment(trigger, navigatorState()));
    }
    // A paid service may not be running yet, so the watch goes on after the payment until the
    // status is "active" or its ticks run out.
    if (info_->status == "active") stopWatch();
  }
  // A service being restored is watched even without an order from this page. The timer test
  // prevents a second watch: scheduleWatchTick() books the next tick before it reloads, so a load
  // made by the watch finds the timer set.
  if (info_->renewalAction == "restoring" && !watchTimer_) watchPayment();
}

// Zero in watchTimer_ means that no tick is due. cancel() is called for a booked tick alone, and
// calling this twice does no harm.
void ServiceRenewalPageState::stopWatch() {
  if (!watchTimer_) return;
  clock_->cancel(watchTimer_);
  watchTimer_ = 0;
}

// Starts the count afresh and replaces an earlier watch. The watch is tied to the action current
// now, so a new action ends it at the next tick; callers must therefore set actionToken_ before
// calling this.
void ServiceRenewalPageState::watchPayment() {
  if (!consumerCurrent()) return;
  stopWatch();
  const Token watch = std::make_shared<int>(0);
  watchToken_ = watch;
  const Token action = actionToken_;
  watchTicks_ = 0;
  const auto life = life_;
  const std::function<bool()> live = [this, life, watch, action] {
    return *life && consumerCurrent() && watchToken_ == watch && actionToken_ == action;
  };
  scheduleWatchTick(live);
}

// One tick at a time: each schedules the next, so a stopped watch leaves nothing due.
void ServiceRenewalPageState::scheduleWatchTick(const std::function<bool()>& live) {
  const auto life = life_;
  watchTimer_ = clock_->schedule(CheckoutClock::Ms(kWatchMs), [this, life, live] {
    if (!*life) return;
    // The timer has fired, so its handle is dropped before anything else; stopWatch() must not
    // cancel a spent one, and resumed() reads zero as leave to start a new watch.
    watchTimer_ = 0;
    const bool stale = !live();
    if (!stale) ++watchTicks_;
    // Ticks 1 to kWatchReloads each reload, and the one after that ends the watch. With a limit of
    // 3 there are three reloads and the fourth tick only repaints. awaitingPayment_ stays set, so
    // running out of ticks is not taken for a failed payment.
    if (stale || watchTicks_ > kWatchReloads) {
      Q_EMIT changed();
      return;
    }
    scheduleWatchTick(live);
    async::detach(load(live, false));
  });
}

// A watch that ran out while the app was in the background is started anew if a payment is still
// awaited. While busy_ is set the action itself will start the watch, so it is left to do so.
void ServiceRenewalPageState::resumed() {
  if (!consumerCurrent()) return;
  if (awaitingPayment_ && !busy_ && !watchTimer_) watchPayment();
  async::detach(load(nullptr, false));
}

// Used when the user says the payment was not completed. The server is asked first, so a payment
// that did arrive sets paid_ and wins; otherwise the waiting ends and the order can be placed
// again.
async::Task<> ServiceRenewalPageState::notCompletedTask() {
  const auto life = life_;
  co_await load();
  if (*life && !paid_) {
    awaitingPayment_ = false;
    Q_EMIT changed();
  }
}

// --- the cart

QString ServiceRenewalPageState::action() const {
  return info_ ? q(info_->renewalAction) : QString();
}

// The chosen term, else the service's current one, else the first in the list; null when there are
// no options. The pointer leads into info_, so it is void once a load replaces that: copy what is
// needed before an await.
const models::RenewalOption* ServiceRenewalPageState::option() const {
  if (!info_ || info_->options.empty()) return nullptr;
  const std::string wanted =
      pricingChoice_ ? pricingChoice_->toStdString() : info_->currentPricingId;
  for (const auto& o : info_->options)
    if (o.pricingId == wanted) return &o;
  return &info_->options.front();
}

// Without options the service's current pricing id still serves, so a plain renewal at the old
// term remains possible.
QString ServiceRenewalPageState::pricingId() const {
  if (const auto* o = option()) return q(o->pricingId);
  return info_ ? q(info_->currentPricingId) : QString();
}

// Compares the option in effect, not the user's click. If the current id is "a" and the list holds
// "b" and "c", option() falls back to "b" and this is true, which makes actTask() send the price
// that was shown.
bool ServiceRenewalPageState::otherTerm() const {
  const auto* o = option();
  return o && info_ && o->pricingId != info_->currentPricingId;
}

// Names everything a promo quote depends on, such as "4|77|p12|card" for revision 4, service 77,
// pricing p12 and method card. Any part added to the cart that changes the price belongs in this
// key.
QString ServiceRenewalPageState::promoCartKey() const {
  return QStringList{QString::number(MyAPI::accountRevision().value()), serviceId_, pricingId(),
                     method_}
      .join('|');
}

// The quote is checked at each use and not cleared when something changes. After a switch to
// another method it stops counting, and switching back makes it count again, as long as the code
// text is the same and it has not expired.
std::optional<models::PromoQuote> ServiceRenewalPageState::validPromo() const {
  if (!promo_ || q(promo_->cartKey) != promoCartKey() || q(promo_->code) != promoCode_ ||
      promo_->expired(models::DateTime::now()))
    return std::nullopt;
  return promo_;
}

// The amount the bonus is set against: the valid quote's total in hundredths (1999 gives 19.99),
// else the option's price, else the service's total price or plain price.
double ServiceRenewalPageState::bonusTotal() const {
  if (const auto promo = validPromo()) return static_cast<double>(promo->totalMinor) / 100;
  if (const auto* o = option()) return decimal(o->price);
  if (!info_) return 0;
  return decimal(info_->totalPrice.value_or(info_->price));
}

// The bonus counts for a gateway payment in USD that the server says can be paid, and for a known
// pricing id. In every other case it is 0, whatever the switch shows, so callers need not repeat
// these tests.
double ServiceRenewalPageState::bonusApplied() const {
  const bool allowed = useBonus_ && gatewayAllowed_ && info_ && info_->canPay &&
                       info_->currency == "USD" && !pricingId().isEmpty();
  if (!allowed) return 0;
  return utils::referralBonusAmount(true, referralBalance_, bonusTotal());
}

// Either sign is enough: the UI language or the checkout country. The callers pass the country
// separately as well, so the two cases can be ordered differently.
bool ServiceRenewalPageState::russianMethods() const {
  return languageCode()() == QLatin1String("ru") || checkoutCountry_ == QLatin1String("RU");
}

WebMethods ServiceRenewalPageState::methods() const {
  return orderWebMethods(availableWebMethods(oneTimeWebMethods()), false, russianMethods(),
                         checkoutCountry_ == QLatin1String("RU"));
}

// --- the auto-renew offer

const models::SubscribeOffer* ServiceRenewalPageState::offer() const {
  if (!info_ || info_->renewalAction != "pay" || !gatewayAllowed_ || !info_->subscribeOffer)
    return nullptr;
  return &*info_->subscribeOffer;
}

// Also withdrawn while a payment is awaited or seen, so a store subscription cannot be begun on
// top of a renewal under way.
const models::SubscribeOffer* ServiceRenewalPageState::storeOffer() const {
  if (!info_ || info_->renewalAction != "pay" || gatewayAllowed_ || !info_->subscribeOffer ||
      !info_->subscribeOffer->store || awaitingPayment_ || paid_)
    return nullptr;
  return &*info_->subscribeOffer;
}

bool ServiceRenewalPageState::showOffer() const {
  return offer() && !awaitingPayment_ && !paid_ && !subscribed_ && !subscribeMode_;
}

// The user's own choice comes first. Failing that, the offer follows the one-time term: with 12
// months chosen there, the 12-month subscription is preselected. If no length matches, the first
// one is taken.
const models::RenewalOption* ServiceRenewalPageState::subOption() const {
  const auto* o = offer();
  if (!o || o->options.empty()) return nullptr;
  if (subPricingId_)
    for (const auto& s : o->options)
      if (q(s.pricingId) == *subPricingId_) return &s;
  if (const auto* chosen = option())
    for (const auto& s : o->options)
      if (s.months() == chosen->months()) return &s;
  return &o->options.front();
}

// An offer without a method list sets no limit, so an empty list lets every subscription method
// through and does not mean that none is allowed.
WebMethods ServiceRenewalPageState::subMethods() const {
  const auto* o = offer();
  WebMethods kept;
  for (const auto& m : subscriptionWebMethods()) {
    const bool allowed =
        !o || o->methods.empty() ||
        std::find(o->methods.begin(), o->methods.end(), m.id.toStdString()) != o->methods.end();
    if (allowed) kept.push_back(m);
  }
  return orderWebMethods(availableWebMethods(kept), false, russianMethods(),
                         checkoutCountry_ == QLatin1String("RU"));
}

// Keeps the selected methods among those on offer, since a load may change the country or the
// offer. A selection still listed is left alone, and an empty list changes nothing, so the
// selection is not lost when there is nothing to replace it.
void ServiceRenewalPageState::fixMethods() {
  if (asPage_ && gatewayPayment()) {
    const WebMethods list = methods();
    const bool known = std::any_of(list.begin(), list.end(),
                                   [this](const WebMethod& m) { return m.id == method_; });
    if (!list.empty() && !known) method_ = list.front().id;
  }
  const WebMethods subs = subMethods();
  const bool knownSub = std::any_of(subs.begin(), subs.end(),
                                    [this](const WebMethod& m) { return m.id == subMethod_; });
  if (!subs.empty() && !knownSub) subMethod_ = subs.front().id;
}

// --- user input

void ServiceRenewalPageState::chooseTerm(const QString& pricingId) {
  if (busy_ || awaitingPayment_) return;
  pricingChoice_ = pricingId;
  promo_.reset();
  Q_EMIT changed();
}

void ServiceRenewalPageState::chooseSubscribeTerm(const QString& pricingId) {
  if (busy_ || awaitingPayment_) return;
  subPricingId_ = pricingId;
  Q_EMIT changed();
}

// The quote is not dropped here, since validPromo() sees the method through the cart key. Unlike
// the term, the method can still be changed while a payment is awaited.
void ServiceRenewalPageState::chooseMethod(const QString& id) {
  if (busy_) return;
  method_ = id;
  Q_EMIT changed();
}

void ServiceRenewalPageState::chooseSubscribeMethod(const QString& id) {
  if (busy_) return;
  subMethod_ = id;
  Q_EMIT changed();
}

void ServiceRenewalPageState::setUseBonus(bool on) {
  if (busy_ || useBonus_ == on) return;
  useBonus_ = on;
  Q_EMIT changed();
}

void ServiceRenewalPageState::setPromoCode(const QString& code) {
  if (promoCode_ == code) return;
  promoCode_ = code;
  Q_EMIT changed();
}

// Asks for a price for the typed code. The answer is dropped if a newer request was made or the
// cart key changed meanwhile, since it would then be a price for another cart. A blank code asks
// nothing.
async::Task<> ServiceRenewalPageState::applyPromoTask() {
  const Token token = std::make_shared<int>(0);
  promoToken_ = token;
  const QString cartKey = promoCartKey();
  const auto life = life_;
  const services::Guard live = [this, life, token, cartKey] {
    return *life && consumerCurrent() && promoToken_ == token && promoCartKey() == cartKey;
  };
  if (!live() || promoCode_.trimmed().isEmpty()) co_return;
  services::PromoQuoteCart cart;
  cart.promoMode = QStringLiteral("renewal");
  cart.promoServiceId = serviceId_.toLongLong();
  auto quoting = MyAPI::quotePromo(consumerAccount_, cartKey, promoCode_.trimmed(), live, method_,
                                   pricingId(), cart);
  const auto quote = co_await std::move(quoting);
  if (!live()) co_return;
  if (quote.isSuccess() && quote.data) {
    promo_ = *quote.data;
    // The field takes over the code as the quote spells it, because validPromo() compares the two
    // exactly; spaces typed around the code would otherwise make a fresh quote count as not
    // applied.
    promoCode_ = q(promo_->code);
  } else {
    error_ = quote.message;
  }
  Q_EMIT changed();
}

void ServiceRenewalPageState::openSubscribe() {
  if (!consumerCurrent() || busy_ || navigating_) return;
  AppActionEvents::send("vpn_autorenew_offer_opened", {{"service_id", serviceId_.toStdString()},
                                                       {"entry", asPage_ ? "page" : "sheet"}});
  // A page switches to the subscription view in place. A sheet opens the page on top with that
  // view preselected, ties it to its own liveness, and reloads when it closes, since a
  // subscription may have been made there.
  if (asPage_) {
    subscribeMode_ = true;
    error_.reset();
    fixMethods();
    Q_EMIT changed();
    return;
  }
  NavigatorState* navigator = navigatorState();
  if (!navigator) return;
  navigating_ = true;
  Q_EMIT changed();
  RenewalPageArgs args;
  args.serviceId = serviceId_;
  args.accountScope = consumerAccount_;
  const auto life = life_;
  args.isCurrent = [this, life] { return *life && consumerCurrent(); };
  args.initialSubscribe = true;
  auto push = MyNavigator::pushToRight(navigator, QString::fromLatin1(
                                                      ServiceRenewalAction::kRouteName),
                                       PageSpec{kRenewalUrl, args.properties()});
  // The values are parameters and not captures: the coroutine keeps its own copies of parameters,
  // while the lambda object and its captures would be gone after this statement. life is tested
  // before self is used.
  async::detach([](ServiceRenewalPageState* self, std::shared_ptr<bool> life,
                   async::Task<QVariant> pushed) -> async::Task<> {
    co_await std::move(pushed);
    if (!*life) co_return;
    self->navigating_ = false;
    Q_EMIT self->changed();
    if (self->consumerCurrent()) co_await self->load(nullptr, false);
  }(this, life, std::move(push)));
}

void ServiceRenewalPageState::leaveSubscribe() {
  if (busy_) return;
  subscribeMode_ = false;
  error_.reset();
  Q_EMIT changed();
}

// --- the main action

async::Task<> ServiceRenewalPageState::actTask() {
  if (!consumerCurrent() || busy_ || navigating_ || !info_) co_return;
  // A press while a payment is awaited or seen does nothing, so it must not
  // end the watch that is waiting for that payment either.
  if (info_->renewalAction == "pay" && gatewayAllowed_ && (awaitingPayment_ || paid_)) co_return;
  const auto life = life_;
  const Token token = std::make_shared<int>(0);
  actionToken_ = token;
  const std::function<bool()> live = actionTest(token);
  // A copy, because reloads may replace info_ during the awaits; the paid-until date noted later
  // must be the one from before the order.
  const models::ServiceRenewalInfo taken = *info_;
  const std::string renewal = taken.renewalAction;
  if (renewal == "pay" && !gatewayAllowed_) {
    NavigatorState* navigator = navigatorState();
    if (!navigator) co_return;
    navigating_ = true;
    Q_EMIT changed();
    const QVariantMap props{{"accountScope", QVariant::fromValue(consumerAccount_)},
                            {"freePosition", QStringLiteral("hidden")}};
    try {
      auto push = purchasePagePusher()(navigator, QStringLiteral("Add New Server Page"),
                                       PageSpec{kChangeLocationUrl, props});
      co_await std::move(push);
    } catch (const std::exception& e) {
      qDebug("[RENEWAL] the location page did not open: %s", e.what());
    }
    if (!*life) co_return;
    navigating_ = false;
    Q_EMIT changed();
    co_return;
  }
  if (renewal == "gateway") {
    NavigatorState* navigator = navigatorState();
    if (!navigator) co_return;
    navigating_ = true;
    Q_EMIT changed();
    const QVariantMap props{{"accountScope", QVariant::fromValue(consumerAccount_)},
                            {"isCurrent", QVariant::fromValue(PageLiveness{live})},
                            {"serviceId", serviceId_}};
    auto push = MyNavigator::pushToRight(navigator, QStringLiteral("Recurring Subscription Page"),
                                         PageSpec{kRecurringUrl, props});
    co_await std::move(push);
    if (!*life) co_return;
    navigating_ = false;
    Q_EMIT changed();
    if (live()) co_await load(live, false);
    co_return;
  }
  if (renewal == "apple" || renewal == "google") {
    const QString url = renewal == "apple"
                            ? QStringLiteral("https://apps.apple.com/account/subscriptions")
                            : QStringLiteral("https://play.google.com/store/account/subscriptions");
    co_await launchUrl(url, LaunchMode::externalApplication);
    co_return;
  }
  // What remains is "pay" through the gateway. Other values, such as "restoring" or "unavailable",
  // have no action behind the button.
  if (renewal != "pay" || awaitingPayment_ || paid_) co_return;

  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  // A typed code without a valid quote stops the order, so the user is not charged the full price
  // in the belief that the code was used. The same happens when the quote expired or the method
  // changed after it was applied.
  if (!promoCode_.isEmpty() && !validPromo()) {
    busy_ = false;
    error_ = app::tr(QStringLiteral("promo_apply_first"));
    Q_EMIT changed();
    co_return;
  }
  const models::RenewalOption* chosen = option();
  const double applied = bonusApplied();
  std::optional<http::Json> expected;
  // The shown price goes along when the order departs from a plain renewal, by another term or by
  // a bonus. A plain renewal of the current term sends none.
  if (chosen && (otherTerm() || applied > 0)) expected = http::Json(chosen->price);
  const auto promo = validPromo();
  const QString method = method_;
  const QString pricing = pricingId();
  auto ordering = MyAPI::renewServiceCheckout(serviceId_, method, consumerAccount_, expected, live,
                                              pricing, applied, bonusTotal(), promo);
  const auto result = co_await std::move(ordering);
  nlohmann::ordered_json props{{"service_id", serviceId_.toStdString()},
                               {"method", method.toStdString()},
                               {"pricing_id", pricing.toStdString()}};
  const bool ok = result.data.has_value() && result.isSuccess();
  props["ok"] = ok;
  if (!ok) props["error"] = result.code.value_or(QStringLiteral("status")).toStdString();
  // Reported before the liveness test, so an order answered after the user moved on still counts.
  AppActionEvents::send("vpn_renew_submitted", props);
  if (!live()) co_return;

  if (ok) {
    const models::OrderResponse& order = *result.data;
    // The mark against which load() recognises the payment; it has to be in place before the first
    // reload that follows.
    paidUntilBefore_ = q(taken.paidUntil);
    awaitingPayment_ = true;
    // Notes how the order is paid for the invitation that load() starts once the payment is seen.
    // An unpaid order goes by its method. One settled at once counts as balance if a bonus was
    // used and no gift code covers it; otherwise there is no invitation.
    if (!order.paid)
      inviteTrigger_ = method.contains(QLatin1String("applepay")) ? InviteTrigger::applePay
                                                                  : InviteTrigger::gateway;
    else if (applied > 0 && (!promo || !promo->gift))
      inviteTrigger_ = InviteTrigger::balance;
    else
      inviteTrigger_.reset();
    Q_EMIT changed();
    if (!order.paid) {
      auto opening = CheckoutWindow::openPayment(q(order.paymentUrl.value_or("")),
                                                 QStringLiteral("renewal"), "VPN #" + serviceId_);
      // busy_ stays set while the payment window is open, so no second order can start behind it.
      const CheckoutOutcome outcome = co_await std::move(opening);
      if (!live()) co_return;
      busy_ = false;
      // Cancelling or failing ends the wait. Any other outcome keeps it, since the window closing
      // does not prove that the money has arrived; the server's date decides.
      if (outcome == CheckoutOutcome::cancel || outcome == CheckoutOutcome::failed)
        awaitingPayment_ = false;
      if (outcome == CheckoutOutcome::failed) {
        error_ = app::tr(QStringLiteral("renewal_payment_error"));
        // Without this the reload just below would wipe the message before the user could read it.
        keptError_ = error_;
        keptErrorAction_ = token;
      }
      Q_EMIT changed();
      if (live()) co_await load(live, false);
      // load() may already have begun a watch for a service being restored; watchPayment() cancels
      // that one first, so a single watch remains.
      if (live() && (awaitingPayment_ || action() == "restoring")) watchPayment();
      co_return;
    }
    busy_ = false;
    // An order settled at once has no window, but the date may still change with a delay, so it is
    // watched in the same way.
    watchPayment();
    Q_EMIT changed();
    if (live()) co_await load(live, false);
    co_return;
  }

  std::optional<QString> replacement;
  if (result.code == QLatin1String("gateway_unavailable")) {
    const auto details =
        result.details ? models::checkout_details::gateway(models::Json::parse(result.details->dump()))
                       : std::nullopt;
    WebMethods candidates;
    for (const auto& m : methods())
      if (m.id != method) candidates.push_back(m);
    // The first of the page's methods that the server also names wins, in the page's order. With b
    // and c on the page and c, b from the server, b is taken. If none is named, the first
    // remaining method is proposed.
    if (details)
      for (const auto& c : candidates) {
        const bool listed =
            std::any_of(details->alternatives.begin(), details->alternatives.end(),
                        [&c](const auto& a) { return q(a.method) == c.id; });
        if (listed) {
          replacement = c.id;
          break;
        }
      }
    if (!replacement && !candidates.empty()) replacement = candidates.front().id;
    nlohmann::ordered_json shown{{"action", "gateway_alternative_shown"},
                                 {"service_id", serviceId_.toStdString()},
                                 {"method", method.toStdString()},
                                 {"reason", "gateway_unavailable"}};
    if (replacement) shown["kind"] = replacement->toStdString();
    shown["where"] = "renewal";
    AppActionEvents::send("ui_action", shown);
  }
  busy_ = false;
  error_ = result.message;
  // The proposed method is selected but not ordered; the user sees the error and has to press
  // again.
  if (replacement) method_ = *replacement;
  Q_EMIT changed();
  if (result.code == QLatin1String("checkout_processing") && live()) {
    std::string reason = "unknown";
    if (result.details && result.details->is_object() && result.details->contains("reason") &&
        (*result.details)["reason"].is_string())
      reason = (*result.details)["reason"].get<std::string>();
    AppActionEvents::send("ui_action", {{"action", "renewal_outcome_check"},
                                        {"service_id", serviceId_.toStdString()},
                                        {"method", method_.toStdString()},
                                        {"reason", reason}});
    // The order may exist: wait for it as for a created one, so that a second
    // press cannot renew again, and keep saying why through the reloads.
    paidUntilBefore_ = q(taken.paidUntil);
    awaitingPayment_ = true;
    keptError_ = error_;
    keptErrorAction_ = token;
    Q_EMIT changed();
    watchPayment();
    co_await load(live, false);
  }
}

// --- the gateway subscription

async::Task<> ServiceRenewalPageState::subscribeTask() {
  // Starts an auto-renewal through the gateway. Option and offer are pointers into info_, so what
  // is needed is copied before the first await. Success shows in load() as renewalAction turning
  // to "gateway", for which subscribing_ is set below.
  const models::RenewalOption* sub = subOption();
  const WebMethods list = subMethods();
  if (!consumerCurrent() || busy_ || navigating_ || awaitingPayment_ || !info_ || !sub ||
      !offer() || list.empty())
    co_return;
  const models::ServiceRenewalInfo taken = *info_;
  const models::RenewalOption chosen = *sub;
  const bool known = std::any_of(list.begin(), list.end(),
                                 [this](const WebMethod& m) { return m.id == subMethod_; });
  // A selection that is no longer on offer falls back to the first method; the list is known not
  // to be empty here.
  const QString method = known ? subMethod_ : list.front().id;
  const Token token = std::make_shared<int>(0);
  actionToken_ = token;
  const std::function<bool()> live = actionTest(token);
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  // Unlike a one-time renewal, the shown price is always sent, as the user agrees to a repeated
  // charge of that amount.
  auto subscribing = MyAPI::subscribeServiceCheckout(serviceId_, method, consumerAccount_,
                                                     http::Json(chosen.price), live,
                                                     q(chosen.pricingId));
  const auto result = co_await std::move(subscribing);
  const bool ok = result.data.has_value() && result.isSuccess();
  nlohmann::ordered_json props{{"service_id", serviceId_.toStdString()},
                               {"method", method.toStdString()},
                               {"pricing_id", chosen.pricingId},
                               {"ok", ok}};
  if (!ok) props["error"] = result.code.value_or(QStringLiteral("status")).toStdString();
  AppActionEvents::send("vpn_autorenew_submitted", props);
  if (!live()) co_return;
  if (!ok) {
    busy_ = false;
    error_ = result.message.value_or(app::tr(QStringLiteral("renewal_autorenew_error")));
    Q_EMIT changed();
    co_return;
  }
  paidUntilBefore_ = q(taken.paidUntil);
  subscribing_ = true;
  awaitingPayment_ = true;
  Q_EMIT changed();
  if (!result.data->paid) {
    auto opening =
        CheckoutWindow::openPayment(q(result.data->paymentUrl.value_or("")),
                                    QStringLiteral("renewal_autorenew"), "VPN #" + serviceId_);
    const CheckoutOutcome outcome = co_await std::move(opening);
    if (!live()) co_return;
    busy_ = false;
    // Both flags go together. Were subscribing_ left set, a later one-time payment would be judged
    // by the gateway sign and its new date ignored.
    if (outcome == CheckoutOutcome::cancel || outcome == CheckoutOutcome::failed) {
      awaitingPayment_ = false;
      subscribing_ = false;
    }
    if (outcome == CheckoutOutcome::failed) {
      error_ = app::tr(QStringLiteral("renewal_autorenew_error"));
      keptError_ = error_;
      keptErrorAction_ = token;
    }
    Q_EMIT changed();
    if (live()) co_await load(live, false);
    if (live() && awaitingPayment_) watchPayment();
    co_return;
  }
  busy_ = false;
  watchPayment();
  Q_EMIT changed();
  if (live()) co_await load(live, false);
}

// --- what the screen shows

bool ServiceRenewalPageState::barShown() const {
  const QString a = action();
  const bool handled = a == "pay" || a == "gateway" || a == "apple" || a == "google";
  return info_ && handled && !awaitingPayment_ && !paid_ && !subscribed_;
}

bool ServiceRenewalPageState::subscribeShown() const {
  return offer() && subscribeMode_ && !subscribed_ && !awaitingPayment_;
}

// The one-time cart gives way to the auto-renewal view, so the two are not shown together. If the
// offer disappears in a reload, the cart returns even though subscribeMode_ is still set.
bool ServiceRenewalPageState::oneTimeShown() const {
  const bool offerInView = offer() && subscribeMode_ && !subscribed_;
  return info_ && gatewayPayment() && !offerInView && !awaitingPayment_ && !paid_ && !subscribed_;
}

// The selected mark follows option() and not the raw choice, so the marked row is the one the
// order will use, also after a fallback to the first.
QVariantList ServiceRenewalPageState::terms() const {
  QVariantList out;
  if (!info_) return out;
  const auto* chosen = option();
  for (const auto& o : info_->options)
    out << QVariantMap{{"key", q("renewal-term-" + o.pricingId)},
                       {"pricingId", q(o.pricingId)},
                       {"title", utils::planDurationLabel(static_cast<int>(o.months()))},
                       {"price", priceText(o.price, o.currency)},
                       {"selected", chosen && chosen->pricingId == o.pricingId}};
  return out;
}

QVariantList ServiceRenewalPageState::subscribeTerms() const {
  QVariantList out;
  const auto* o = offer();
  if (!o) return out;
  const auto* chosen = subOption();
  for (const auto& s : o->options)
    out << QVariantMap{{"key", q("renewal-autorenew-term-" + s.pricingId)},
                       {"pricingId", q(s.pricingId)},
                       {"title", utils::planDurationLabel(static_cast<int>(s.months()))},
                       {"price", priceText(s.price, s.currency)},
                       {"selected", chosen && chosen->pricingId == s.pricingId}};
  return out;
}

QVariantList ServiceRenewalPageState::methodList() const {
  QVariantList out;
  for (const auto& m : methods()) out << QVariantMap{{"id", m.id}, {"label", webMethodLabel(m)}};
  return out;
}

QVariantList ServiceRenewalPageState::subscribeMethodList() const {
  QVariantList out;
  for (const auto& m : subMethods())
    out << QVariantMap{{"id", m.id}, {"label", webMethodLabel(m)}};
  return out;
}

// Up to four lines: the place, the details, the status and the paid-until date, with a deletion
// date for a suspended service. A tariff equal to the place name is left out. A service being
// restored shows that instead of "suspended", and no deletion date, even if its status still says
// suspended.
QStringList ServiceRenewalPageState::cardLines() const {
  QStringList out;
  if (!info_) return out;
  out << (info_->locationName.empty() ? QStringLiteral("VPN") : q(info_->locationName));
  QStringList detail;
  const std::string tariff = utils::sharedTariffDisplayLabel(info_->label, info_->isSharedVpn());
  if (!tariff.empty() && tariff != info_->locationName) detail << q(tariff);
  if (!info_->ipv4.empty()) detail << q(info_->ipv4);
  detail << "VPN #" + serviceId_;
  out << detail.join(QStringLiteral(" · "));
  const bool restoring = info_->renewalAction == "restoring";
  if (info_->status == "suspended" || restoring)
    out << app::tr(restoring ? QStringLiteral("renewal_restoring") : QStringLiteral("renewal_suspended"));
  const QString locale = serviceDateLocale();
  if (info_->status == "suspended" && !restoring)
    if (const auto until = parseServiceDate(q(info_->restoreUntil)))
      out << app::tr(QStringLiteral("suspended_will_be_deleted"),
                {{"date", formatServiceDateTime(*until, locale)}});
  if (!info_->paidUntil.empty()) {
    const auto date = parseServiceDate(q(info_->paidUntil));
    out << (isForeverDate(date) ? app::tr(QStringLiteral("service_forever"))
                                : app::tr(QStringLiteral("renewal_paid_until"),
                                     {{"date", paidUntilLabel(q(info_->paidUntil), locale)}}));
  }
  return out;
}

// Several notes can stand together. An empty action on loaded information is treated like
// "unavailable"; before the first load nothing is said about it.
QStringList ServiceRenewalPageState::notes() const {
  QStringList out;
  const QString a = action();
  if (info_) {
    // Without gateway and store offer the user is pointed elsewhere. A suspended service with a
    // readable restore date gets the text naming that date, any other the general one.
    if (a == "pay" && !gatewayAllowed_ && !storeOffer()) {
      const auto until = parseServiceDate(q(info_->restoreUntil));
      out << (info_->status == "suspended" && until
                  ? app::tr(QStringLiteral("renewal_store_restore_on_site"),
                       {{"date", formatServiceDateTime(*until, serviceDateLocale())}})
                  : app::tr(QStringLiteral("renewal_store_new_vpn_or_site")));
    }
    if (a == "apple" || a == "google" || a == "gateway")
      out << app::tr(QStringLiteral("renewal_subscription_hint"));
    if (a == "unavailable" || a.isEmpty()) out << app::tr(QStringLiteral("renewal_unavailable"));
  }
  if (paid_) out << app::tr(QStringLiteral("renewal_confirmed"));
  if (subscribed_) out << app::tr(QStringLiteral("renewal_autorenew_done"));
  if (awaitingPayment_) out << app::tr(QStringLiteral("renewal_checking"));
  return out;
}

QString ServiceRenewalPageState::offerBody() const {
  const auto* sub = subOption();
  if (!sub) return {};
  return app::tr(QStringLiteral("renewal_autorenew_body"),
            {{"price", priceText(sub->price, sub->currency)},
             {"term", utils::planDurationLabel(static_cast<int>(sub->months()))}});
}

QString ServiceRenewalPageState::barSummary() const {
  QStringList parts;
  if (subscribeShown()) {
    if (const auto* sub = subOption())
      parts << utils::planDurationLabel(static_cast<int>(sub->months()));
    parts << app::tr(QStringLiteral("renewal_autorenew_caption"));
    const WebMethods list = subMethods();
    for (const auto& m : list)
      if (m.id == subMethod_) parts << webMethodLabel(m);
    return parts.join(QStringLiteral(" · "));
  }
  if (!gatewayPayment()) return {};
  int months = 0;
  if (const auto* o = option())
    months = static_cast<int>(o->months());
  else if (info_)
    months = QString::fromStdString(info_->term).toInt() * (info_->period == "year" ? 12 : 1);
  if (months > 0) parts << utils::planDurationLabel(months);
  // If the bonus pays everything, no payment method is named, as none will be charged.
  const bool coversAll = bonusApplied() > 0 && bonusApplied() == bonusTotal();
  if (coversAll) {
    parts << app::tr(QStringLiteral("bonus_use"));
  } else {
    for (const auto& m : methods())
      if (m.id == method_) parts << webMethodLabel(m);
  }
  return parts.join(QStringLiteral(" · "));
}

QString ServiceRenewalPageState::barAmount() const {
  if (subscribeShown()) {
    const auto* sub = subOption();
    return sub ? priceText(sub->price, sub->currency) : QString();
  }
  if (!gatewayPayment() || !info_) return {};
  // The bonus comes before the promo quote, but bonusTotal() already contains the quote's total: a
  // quote of 10 with a bonus of 4 shows 6. USD can be fixed here because bonusApplied() is 0 for
  // other currencies.
  if (bonusApplied() > 0) return q(utils::twoDecimals(bonusTotal() - bonusApplied()) + " USD");
  if (const auto promo = validPromo()) {
    // The quote may be charged in another currency; its checkout amount and currency are
    // preferred, and 1250 in hundredths is shown as 12.50.
    const auto minor = promo->checkoutTotalMinor.value_or(promo->totalMinor);
    return q(utils::twoDecimals(static_cast<double>(minor) / 100) + " " +
             promo->checkoutCurrency.value_or(promo->currency));
  }
  if (const auto* o = option()) return priceText(o->price, o->currency);
  return priceText(info_->totalPrice.value_or(info_->price), info_->currency);
}

// The label must follow what the press does: with "pay" but no gateway, actTask() opens the page
// for a new server, so the button says that and not "pay".
QString ServiceRenewalPageState::buttonLabel() const {
  if (subscribeShown()) return app::tr(QStringLiteral("renewal_autorenew_cta"));
  const bool coversAll = bonusApplied() > 0 && bonusApplied() == bonusTotal();
  if (coversAll && gatewayPayment()) return app::tr(QStringLiteral("bonus_confirm"));
  if (action() == "pay")
    return app::tr(gatewayAllowed_ ? QStringLiteral("renewal_pay")
                              : QStringLiteral("qel_renew_new_vpn_confirm"));
  return app::tr(QStringLiteral("renewal_manage"));
}


// --- auto-renewal through the in-app store

namespace renewal_page {

// The shared tier's server quote for a store subscription; none when the
// store has no offer, the answer is not for this product and country, or on any error.
async::Task<std::optional<models::SharedStoreQuote>> sharedQuoteFor(
    models::SubscribeOffer offer, int months, std::optional<services::StoreOffer> storeOffer,
    services::ScopePtr scope, std::function<bool()> live) {
  if (!storeOffer) co_return std::nullopt;
  try {
    const QString productId = storeOffer->id();
    const QString countryText = co_await services::MyPurch::storeCountryCode();
    const QString country = countryText.trimmed().toUpper();
    if (!live()) co_return std::nullopt;
    // Takes the pricing id of the requested length; the first option stands in if no length
    // matches.
    std::string pricingId = offer.options.front().pricingId;
    for (const auto& o : offer.options)
      if (o.months() == months) {
        pricingId = o.pricingId;
        break;
      }
    std::optional<QString> offerId;
    // An offer id is sent for Google Play alone, where a trial has a fixed id in place of the
    // offer's own.
    if (storeOffer->details.kind == sys::StoreKind::googlePlay)
      offerId = storeOffer->trial ? std::optional<QString>(QStringLiteral("trial-7-days"))
                                  : storeOffer->offerId;
    const QString price =
        utils::sharedStorePriceText(storeOffer->recurringAmount(), storeOffer->details.rawPrice);
    auto quoting = MyAPI::sharedStoreQuote(scope, live, offerId, q(pricingId), productId,
                                           QStringLiteral("apple"),
                                           price.isEmpty() ? std::nullopt
                                                           : std::optional<QString>(price),
                                           country);
    const auto quote = co_await std::move(quoting);
    if (!quote.isSuccess() || !quote.data) co_return std::nullopt;
    // A quote for another product or country would promise a price the store does not charge, so
    // it counts as no quote.
    if (q(quote.data->productId) != productId || q(quote.data->territory) != country)
      co_return std::nullopt;
    co_return *quote.data;
  } catch (const std::exception& e) {
    qDebug("[RENEWAL] shared store quote failed: %s", e.what());
  }
  co_return std::nullopt;
}

}  // namespace renewal_page

// The service's term in months: "2" with period "year" gives 24. Unlike the length in
// barSummary(), an unreadable term counts as 1, since a store product is looked up by this number.
int ServiceRenewalPageState::storeMonths() const {
  if (!info_) return 1;
  bool ok = false;
  const int term = q(info_->term).trimmed().toInt(&ok);
  const int base = ok ? term : 1;
  return info_->period == "year" ? base * 12 : base;
}

// Shows a price only if the store catalogue already has an offer for this length; it does not load
// the catalogue, so the line may be empty at first.
QString ServiceRenewalPageState::storePriceLine() const {
  if (!info_) return {};
  const services::StoreOffer* found =
      services::MyPurch::standardOfferForDuration(storeMonths(), info_->isSharedVpn());
  if (!found) return {};
  return found->price + QStringLiteral(" · ") + utils::storeTermWord(storeMonths());
}

// Buys an auto-renewal from the store in fixed steps: find the offer, get a quote for a shared
// service, have the server bind the service to the product, then buy. The binding comes before the
// purchase because its result is handed to buy().
async::Task<> ServiceRenewalPageState::storeSubscribeTask(int months) {
  const models::SubscribeOffer* found = storeOffer();
  if (!consumerCurrent() || busy_ || navigating_ || !found || !info_) co_return;
  const models::SubscribeOffer offer = *found;
  const bool shared = info_->isSharedVpn();
  const Token token = std::make_shared<int>(0);
  actionToken_ = token;
  const std::function<bool()> live = actionTest(token);
  // Kept as a local, since the event after the server's answer is sent before the page is known to
  // be still there.
  const std::string service = serviceId_.toStdString();
  AppActionEvents::send("vpn_autorenew_offer_opened", {{"service_id", service},
                                                       {"entry", asPage_ ? "page" : "sheet"},
                                                       {"store", true}});
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  const services::StoreOffer* listed = services::MyPurch::standardOfferForDuration(months, shared);
  // The catalogue may not be loaded yet, so it is fetched once and searched again. A failed fetch
  // is logged and the flow goes on without an offer.
  if (!listed) {
    try {
      co_await services::MyPurch::getPurchases();
    } catch (const std::exception& e) {
      qDebug("[RENEWAL] store catalogue failed: %s", e.what());
    }
    listed = services::MyPurch::standardOfferForDuration(months, shared);
  }
  // From here the name means this local copy and hides the method storeOffer(). The copy spares
  // the awaits below from relying on the catalogue's pointer.
  std::optional<services::StoreOffer> storeOffer;
  if (listed) storeOffer = *listed;
  // Without an offer the product id is built from the length. That helps a service that is not
  // shared; a shared one then gets no quote and stops below.
  const QString productId = storeOffer ? storeOffer->id()
                            : shared   ? utils::sharedSubscriptionProductId(months)
                                       : utils::storeProductIdForQuantity(months, 1);
  std::optional<models::SharedStoreQuote> quote;
  if (shared) {
    auto quoting = sharedQuoteFor(offer, months, storeOffer, consumerAccount_, live);
    quote = co_await std::move(quoting);
    if (!live()) co_return;
    // A shared service is never bought without a matching quote; the user is told that the offer
    // changed, and nothing has been charged yet.
    if (!quote) {
      busy_ = false;
      error_ = app::tr(QStringLiteral("store_offer_changed"));
      Q_EMIT changed();
      co_return;
    }
  }
  const std::optional<QString> quoteId =
      quote ? std::optional<QString>(q(quote->quoteId)) : std::nullopt;
  const std::optional<QString> territory =
      quote ? std::optional<QString>(q(quote->territory)) : std::nullopt;
  auto binding =
      MyAPI::subscribeServiceStore(serviceId_, productId, consumerAccount_, live, quoteId, territory);
  const auto result = co_await std::move(binding);
  const bool ok = result.isSuccess();
  nlohmann::ordered_json props{{"service_id", service},
                               {"method", "applepay"},
                               {"product_id", productId.toStdString()},
                               {"ok", ok}};
  if (!ok) props["error"] = result.code.value_or(QStringLiteral("status")).toStdString();
  AppActionEvents::send("vpn_autorenew_submitted", props);
  if (!live()) co_return;
  // An empty answer is treated like a failure even when the request succeeded, because buy() needs
  // the value to tie the purchase to this service.
  if (!ok || !result.data || result.data->isEmpty()) {
    busy_ = false;
    error_ = result.message.value_or(app::tr(QStringLiteral("renewal_autorenew_error")));
    Q_EMIT changed();
    co_return;
  }
  // The purchase settles through the first of its callbacks (at the latest by its own time-out).
  using Settled = std::pair<bool, std::optional<QString>>;
  // Turns the store's callbacks into one awaitable result. The callbacks hold the completer and
  // not the page, so one that arrives after the page closed touches nothing of it.
  const auto settled = async::Completer<Settled>::create();
  const services::MyPurch::Callback onCanceled = [settled] {
    settled->complete(Settled{false, std::nullopt});
  };
  const services::MyPurch::OnError onError = [settled](const QString& text) {
    settled->complete(Settled{false, text});
  };
  const services::MyPurch::OnResult onResult = [settled](bool bought) {
    settled->complete(Settled{bought, std::nullopt});
  };
  services::StoreBuyOptions buyOptions;
  buyOptions.sharedStoreQuote = quote;
  auto buying = services::MyPurch::buy(productId, consumerAccount_, QString(), storeOffer, true,
                                       QString(), live, onCanceled, onError, onResult, serviceId_,
                                       *result.data, std::move(buyOptions));
  // The purchase runs on by itself and this task waits for its callbacks instead; leaving the page
  // does not end a purchase already handed to the store.
  async::detach(std::move(buying));
  const Settled outcome = co_await *settled;
  if (!live()) co_return;
  busy_ = false;
  storeSubscribed_ = outcome.first;
  // Cancelling carries no text and so leaves no error; a message appears only when the store gave
  // one.
  if (!outcome.first && outcome.second && !outcome.second->isEmpty()) error_ = *outcome.second;
  Q_EMIT changed();
  if (!outcome.first) co_return;
  // The cache is refreshed before the reload, so the rest of the app learns of the subscription
  // even if this page is closed during the wait.
  auto refreshing =
      services::ActiveServicesCacheService::instance().requestRefresh(consumerAccount_, live);
  co_await std::move(refreshing);
  if (live()) co_await load(live, false);
}

}  // namespace tolvan::app
