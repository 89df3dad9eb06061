/*
 * Turns a refused or unfinished web payment into another attempt. A refusal is stored in
 * `gatewayDetails_` and shown on a sheet, and the chosen answer rewrites the page's method before
 * the web checkout starts again. A payment open in the browser is watched by polling, with the
 * binding rescue offered beside it. Coroutines that use members after a wait copy the page's
 * `life_` flag first and test it on resuming, since the page may be gone by then. They also test
 * that the attempt they belong to is still the current one.
 */
#include "app/pages/subscription/subscription_page_gateway.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/features/checkout/order_handoff.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/site_endpoint.h"
#include "app/widgets/checkout/checkout_recovery_dialogs.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

using Json = nlohmann::ordered_json;

std::string gwStd(const QString& s) {
  return s.toStdString();
}
QString gwQs(const std::string& s) {
  return QString::fromStdString(s);
}

// The value reported with the refusal: it tells whether the refused method could be offered again
// as a one-time payment or just other methods.
const char* sheetState(bool oneTime) {
  return oneTime ? "one_time_offered" : "other_methods";
}

}  // namespace

// --- gateway unavailability

QString SubscriptionGatewayRoad::webMethodLabelOf(const QString& id) {
  // One-time list first, then the subscription list, then Google Pay: first match wins.
  for (const WebMethods* list : {&oneTimeWebMethods(), &subscriptionWebMethods()})
    for (const auto& m : *list)
      if (m.id == id) return webMethodLabel(m);
  // Google Pay gets an entry built on the spot, so it goes through the same label lookup as the
  // listed methods.
  if (id == kGooglePayMethod)
    return webMethodLabel({kGooglePayMethod, QStringLiteral("checkout_method_google_pay")});
  // An unknown id is shown as it stands rather than as an empty label.
  return id;
}

// Empty while no refusal is stored.
QString SubscriptionGatewayRoad::gatewayHintLabel() const {
  const auto& details = gatewayUnavailable();
  return details ? webMethodLabelOf(gwQs(details->method)) : QString();
}

// Starts from the page's own methods without the refused and degraded ones, then narrows them to
// those the refusal names. With own methods a, b, c and a refused, naming c and d gives c; naming
// just d gives b and c, because a name the page does not offer cannot be used.
std::vector<WebMethod> SubscriptionGatewayRoad::gatewayAlternatives(
    const models::GatewayUnavailable& details) const {
  const QStringList degraded = page_.degradedMethods();
  std::vector<WebMethod> own;
  for (const auto& m : page_.webMethods())
    if (gwStd(m.id) != details.method && !degraded.contains(m.id)) own.push_back(m);
  QStringList named;
  // One-time entries are left out here, as that way is offered through gatewayOneTimeSameMethod().
  // An entry without a mode passes the test and counts as an alternative.
  for (const auto& a : details.alternatives)
    if (a.mode != std::optional<std::string>("one_time")) named << gwQs(a.method);
  if (named.isEmpty()) return own;
  std::vector<WebMethod> kept;
  for (const auto& m : own)
    if (named.contains(m.id)) kept.push_back(m);
  // An empty overlap falls back to the page's own list, so the names in the refusal can narrow the
  // choice but not empty it.
  return kept.empty() ? own : kept;
}

// Offers the one-time payment when an auto-renewing order was refused because its subscription
// part failed. In other cases the user was already paying once, or paying once would not get round
// the refusal, so the result is nullopt.
std::optional<WebMethod> SubscriptionGatewayRoad::gatewayOneTimeSameMethod(
    const models::GatewayUnavailable& details) const {
  if (!page_.webAutoRenew_ || !details.subscriptionFailed) return std::nullopt;
  if (details.oneTimeAvailable == false) return std::nullopt;
  // The refusal may name a separate id for the one-time payment; without one the refused id itself
  // is looked up in the one-time list.
  const QString target = gwQs(details.oneTimeMethod.value_or(details.method));
  for (const auto& m : availableWebMethods(oneTimeWebMethods()))
    if (m.id == target) return m;
  return std::nullopt;
}

// Multiplies the selected plan's price by the one-time count and drops the decimals of a whole
// sum. A price of 3.50 with a count of 2 gives "7" and the currency, with a count of 1 "3.50" and
// the currency. No plan or an unreadable price gives nullopt, and the sheet then gets no price.
std::optional<QString> SubscriptionGatewayRoad::oneTimePriceText() const {
  const auto plan = page_.selectedWebPlan();
  if (!plan) return std::nullopt;
  const auto price = decimalOf(gwQs(plan->price));
  if (!price) return std::nullopt;
  // A count of zero or less is priced as one, so the sheet does not show a zero sum.
  const int count = page_.oneTimeCount() > 0 ? page_.oneTimeCount() : 1;
  const double total = *price * count;
  const double whole = std::round(total);
  // The product is a double and can miss a whole number by a rounding error, hence the tolerance
  // instead of an exact comparison.
  const QString amount = std::abs(total - whole) < 1e-9 ? QString::number(whole, 'f', 0)
                                                        : QString::number(total, 'f', 2);
  // Trimming removes the trailing space that an empty currency would leave.
  return (amount + QStringLiteral(" ") + gwQs(plan->currency)).trimmed();
}

void SubscriptionGatewayRoad::recordGatewayAlternativeShown(
    const models::GatewayUnavailable& details) {
  services::AppActionEvents::send(
      "ui_action", {{"action", "gateway_alternative_shown"},
                    {"method", details.method},
                    {"reason", details.reason},
                    {"state", sheetState(gatewayOneTimeSameMethod(details).has_value())},
                    {"subscribe", page_.webAutoRenew_}});
}

// Entry point for a refused order. The old message is cleared because the sheet and the hint now
// explain the refusal.
void SubscriptionGatewayRoad::takeGatewayUnavailable(const models::GatewayUnavailable& details) {
  recordGatewayAlternativeShown(details);
  page_.setWebMessage(std::nullopt);
  // Each refusal gets a new pointer, even when its details equal the last ones. The open sheet
  // compares pointers, so two refusals of the same method still count as different.
  gatewayDetails_ = std::make_shared<const std::optional<models::GatewayUnavailable>>(details);
  scheduleGatewaySheet();
}

void SubscriptionGatewayRoad::scheduleGatewaySheet() {
  // After the frame that shows the refused form.
  const std::shared_ptr<bool> life = page_.life_;
  // The page is the timer's context object, so Qt drops the call if the page is destroyed first;
  // `life` covers a page that has ended but still exists.
  QTimer::singleShot(0, &page_, [this, life] {
    if (*life) async::detach(openGatewayUnavailableSheet(QStringLiteral("auto")));
  });
}

// Shows the sheet for the stored refusal and pays with the answer. `kind` goes into the event and
// tells an automatic opening from one through the hint. It does nothing without a refusal, while a
// sheet is open, during a payment or for an account that is no longer current.
async::Task<> SubscriptionGatewayRoad::openGatewayUnavailableSheet(QString kind) {
  if (!gatewayDetails_ || gatewaySheetOpen_ || page_.webBusy_ || !page_.consumerCurrent())
    co_return;
  // The pointer is kept for the comparison after the wait and the details are copied, since
  // `gatewayDetails_` may be replaced or reset while the sheet is open.
  const auto shown = gatewayDetails_;
  const models::GatewayUnavailable details = **shown;
  // Set before the first wait, so a tap on the hint while the sheet is coming up returns at the
  // guard above.
  gatewaySheetOpen_ = true;
  services::AppActionEvents::send("ui_action", {{"action", "gateway_sheet_opened"},
                                                {"kind", gwStd(kind)},
                                                {"method", details.method},
                                                {"reason", details.reason}});
  std::optional<GatewayMethodOption> oneTime;
  std::optional<QString> price;
  if (const auto same = gatewayOneTimeSameMethod(details)) {
    oneTime = GatewayMethodOption{same->id, webMethodLabel(*same)};
    price = oneTimePriceText();
  }
  std::vector<GatewayMethodOption> alternatives;
  for (const auto& m : gatewayAlternatives(details)) {
    // The sheet gets at most three alternatives, the first ones in the page's order.
    if (alternatives.size() == 3) break;
    alternatives.push_back({m.id, webMethodLabel(m)});
  }
  const QString failed = gwQs(details.method);
  const QString label = webMethodLabelOf(failed);
  const std::shared_ptr<bool> life = page_.life_;
  std::optional<GatewaySheetResult> answer;
  try {
    // A port set on the page replaces the built-in sheet; both take the same arguments and give
    // the same kind of answer.
    if (page_.ports_.showGatewaySheet) {
      auto showing = page_.ports_.showGatewaySheet(std::move(alternatives), failed, label,
                                                   std::move(oneTime), std::move(price));
      answer = co_await std::move(showing);
    } else {
      auto showing = showGatewayUnavailableSheet(page_.host_, std::move(alternatives), failed,
                                                 label, std::move(oneTime), std::move(price));
      answer = co_await std::move(showing);
    }
  } catch (...) {
    // Without this reset a sheet that threw would leave the flag set, and later calls would return
    // at the guard.
    if (*life) gatewaySheetOpen_ = false;
    throw;
  }
  if (!*life) co_return;
  gatewaySheetOpen_ = false;
  // The flag is cleared before this test, so an answer to a replaced refusal is dropped without
  // blocking the sheet for the new one.
  if (!page_.mounted_ || gatewayDetails_ != shown) co_return;
  // A dismissal keeps `gatewayDetails_`, so the hint stays and can open the sheet again.
  if (!answer) {
    services::AppActionEvents::send("ui_action", {{"action", "gateway_sheet_dismissed"},
                                                  {"method", details.method},
                                                  {"reason", details.reason}});
    Q_EMIT page_.changed();
    co_return;
  }
  auto paying = payWithGatewayAlternative(answer->method, answer->kind, answer->oneTime);
  co_await std::move(paying);
}

// Applies the chosen method to the page and starts the checkout, after a new promo quote where one
// is needed.
async::Task<> SubscriptionGatewayRoad::payWithGatewayAlternative(QString method, QString kind,
                                                                 bool oneTime) {
  if (page_.webBusy_ || !gatewayDetails_) co_return;
  // Copied because the stored details are reset below, while the event and the requote test still
  // need them.
  const models::GatewayUnavailable details = **gatewayDetails_;
  services::AppActionEvents::send("ui_action", {{"action", "gateway_alternative_chosen"},
                                                {"kind", gwStd(kind)},
                                                {"method", gwStd(method)},
                                                {"source", details.method},
                                                {"reason", details.reason}});
  gatewayDetails_.reset();
  page_.setWebMessage(std::nullopt);
  // A one-time payment can carry neither auto-renewal nor the trial, so both are switched off
  // before the promo field and the checkout read the page.
  if (oneTime) {
    page_.webAutoRenew_ = false;
    page_.trial_->trialOn_ = false;
  }
  page_.webMethod_ = method;
  page_.webMethodPicked_ = true;
  page_.refreshPromoField();
  Q_EMIT page_.changed();

  // A new quote is needed when an eligible code is entered and either the refusal released the
  // promo or no valid quote is left. Otherwise the present quote is still good and the checkout
  // starts at once.
  const bool requote = page_.promoEligible() && !page_.promoCode_.isEmpty() &&
                       (details.promoReleased || !page_.validPromo().has_value());
  if (!requote) {
    co_await page_.startWebCheckout();
    co_return;
  }
  if (!page_.selectedWebPlan()) co_return;
  const std::shared_ptr<bool> life = page_.life_;
  const services::ScopePtr scope = page_.consumer_;
  // The quote request can outlast the page, the session or the caller's own `isCurrent` test, so
  // all of them are asked again after each attempt.
  const auto stillHere = [this, life, scope] {
    return *life && page_.mounted_ && scope && scope->isCurrentNativeSession() &&
           (!page_.in_.isCurrent || page_.in_.isCurrent());
  };
  std::optional<services::DataOrFailure<models::PromoQuote>> last;
  // Two attempts at most. A success without data counts as a failure, so the second attempt also
  // covers that case.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto quoting = page_.ownedPromoRequest(page_.promoCode_);
    last = co_await std::move(quoting);
    if (!stillHere()) co_return;
    if (last->isSuccess() && last->data) break;
  }
  // Without a quote the checkout is not started, as the user would otherwise pay a price that
  // lacks the entered promo. The code stays in place and the message tells what happened.
  if (!last || !last->isSuccess() || !last->data) {
    services::AppActionEvents::send("ui_action", {{"action", "gateway_promo_requote_failed"},
                                                  {"method", gwStd(page_.webMethod_)}});
    page_.setWebMessage(app::tr(QStringLiteral("checkout_promo_requote_failed")), true);
    page_.refreshPromoField();
    Q_EMIT page_.changed();
    co_return;
  }
  // Stored before the checkout starts, so the order is made with the new quote and not the
  // released one.
  page_.promoQuote_ = *last->data;
  page_.refreshPromoField();
  Q_EMIT page_.changed();
  co_await page_.startWebCheckout();
}

// --- binding rescue

void SubscriptionGatewayRoad::onExternalUnfinished(
    const std::optional<services::BindingRescue::Unfinished>& value) {
  // An unfinished checkout from another source than a purchase is ignored, as is a cleared value.
  if (value && value->source == QLatin1String("purchase")) offerBindingRescue("external");
}

// Returns false at once when the page has ended or there is no checkout clock. Otherwise the
// completer is held by both the callback and `rescueTimers_`, so a wait can be ended through the
// map as well as by the clock.
async::Task<bool> SubscriptionGatewayRoad::rescueWait(std::chrono::milliseconds delay) {
  if (!*page_.life_ || !page_.rescueClock_) co_return false;
  auto done = async::Completer<bool>::create();
  // The id is known only once scheduled; the callback finds its entry by it.
  auto id = std::make_shared<int>(0);
  const std::shared_ptr<bool> life = page_.life_;
  *id = page_.rescueClock_->schedule(delay, [this, life, id, done] {
    if (*life) rescueTimers_.erase(*id);
    done->complete(true);
  });
  rescueTimers_[*id] = done;
  co_return co_await *done;
}

// False means "not shown to be paid": a failed read, an ended wait and an unpaid order all give
// it, and the watch simply asks again. The order is taken by value, so it lives in the coroutine
// frame across both requests.
async::Task<bool> SubscriptionGatewayRoad::orderPaid(PaidOrder order,
                                                     std::function<bool()> waiting) {
  const std::shared_ptr<bool> life = page_.life_;
  auto reading = MyAPI::getPendingOrders(page_.pageRevision_, page_.languageCode());
  const auto pending = co_await std::move(reading);
  if (!*life || !waiting() || !pending.isSuccess() || !pending.data) co_return false;
  for (const auto& o : *pending.data)
    if (gwQs(o.invoiceId) == order.invoiceId) co_return false;
  // Without a service id there is nothing to look up, so having left the pending orders is enough.
  if (order.serviceId.isEmpty()) co_return true;
  auto listing = services::BindingRescue::services(waiting);
  const auto list = co_await std::move(listing);
  if (!*life || !list) co_return false;
  co_return std::any_of(list->begin(), list->end(), [&order](const models::ActiveService& s) {
    return gwQs(s.id) == order.serviceId;
  });
}

// Runs in two stages: with `rescue`, a first window that may offer the rescue, then a longer poll
// that looks for the payment itself. Running out of polls ends it silently and leaves the page's
// message standing.
async::Task<> SubscriptionGatewayRoad::watchBrowserPayment(
    services::ExternalCheckoutReturn::Fingerprint before, std::optional<PaidOrder> order,
    std::optional<InviteTrigger> invite, std::function<bool()> attemptTest, bool rescue) {
  const std::shared_ptr<bool> life = page_.life_;
  // The message shown at the start marks this watch; once another one takes its place, waiting()
  // turns false and the polling stops.
  const std::optional<QString> pending = page_.webMessage_;
  // Leaves the message out, unlike waiting(), so the rescue can still be offered after the message
  // has changed.
  const Check pageTest = [this, life, attemptTest] {
    return *life && page_.mounted_ && attemptTest() && !page_.webBusy_;
  };
  // A new attempt, another message or a closed page ends the watch.
  const Check waiting = [this, life, pageTest, pending] {
    return pageTest() && page_.webMessage_ == pending;
  };
  // `before` already holds what the account held as the payment page opened.
  const services::ExternalCheckoutReturn::Fingerprint baseline = before;
  // Looks for an entry the baseline lacks. A service that merely disappeared does not count as a
  // payment.
  const auto moved = [&baseline](const std::vector<models::ActiveService>& list) {
    for (const QString& entry : services::ExternalCheckoutReturn::fingerprint(list))
      if (!baseline.count(entry)) return true;
    return false;
  };
  if (rescue) {
    const services::BindingRescue::Wait wait = [this, life](std::chrono::milliseconds d) {
      if (!*life) return []() -> async::Task<bool> { co_return false; }();
      return rescueWait(d);
    };
    // The rescue's own window: true once a service changed or the page moved on.
    auto polling = services::BindingRescue::activatedSince(std::move(before), pageTest, wait);
    const bool activated = co_await std::move(polling);
    if (!*life || !pageTest()) co_return;
    // The offer leaves `webMessage_` alone, so waiting() can still hold and the polling below goes
    // on behind it.
    if (!activated) offerBindingRescue("closed");
  }
  bool paid = false;
  for (int poll = 0; !paid && poll < kBrowserPaymentPolls; ++poll) {
    // Waits before asking, so the first question comes one interval after the stage begins.
    auto pause = rescueWait(services::BindingRescue::pollEvery);
    const bool waited = co_await std::move(pause);
    if (!waited || !*life || !waiting()) co_return;
    // The order's own state decides: its service may have been listed since
    // the order was made, so a changed list proves nothing of it.
    if (order && !order->invoiceId.isEmpty()) {
      auto asking = orderPaid(*order, waiting);
      paid = co_await std::move(asking);
      if (!*life || !waiting()) co_return;
      continue;
    }
    auto reading = services::BindingRescue::services(waiting);
    const auto list = co_await std::move(reading);
    if (!*life || !waiting()) co_return;
    // A list that could not be read leaves `paid` false, and the next poll tries again.
    paid = list && moved(*list);
  }
  if (!paid || !waiting()) co_return;
  // The service list is refreshed before the success is shown, so the page behind it already has
  // the new service.
  auto refreshing =
      services::ActiveServicesCacheService::instance().requestRefresh(page_.consumer_, attemptTest);
  co_await std::move(refreshing);
  if (!*life || !waiting()) co_return;
  // Clearing the message can make waiting() false, so the steps from here on rely on `attemptTest`
  // instead.
  page_.setWebMessage(std::nullopt);
  rescueOffered_ = false;
  Q_EMIT page_.changed();
  auto success = page_.showPurchaseSuccess(attemptTest, invite);
  co_await std::move(success);
}

bool SubscriptionGatewayRoad::bindingRescueOffered() const {
  QStringList ids;
  for (const auto& m : page_.webMethods()) ids << m.id;
  return services::BindingRescue::offered(page_.checkoutCountry_, page_.languageCode(), ids);
}

// Needs a known `rescueMethod_`, which the event below dereferences. A page that is busy, held or
// closed gets no offer, nor does a country, language and method list the rescue does not cover.
void SubscriptionGatewayRoad::offerBindingRescue(const char* reason) {
  if (!page_.mounted_ || page_.webBusy_ || page_.checkoutHeld_ || !rescueMethod_) return;
  if (!bindingRescueOffered()) return;
  rescueOffered_ = true;
  Q_EMIT page_.changed();
  services::AppActionEvents::send("ui_action", {{"action", "binding_rescue_shown"},
                                                {"reason", reason},
                                                {"kind", rescueMethod_->toStdString()}});
}

async::Task<> SubscriptionGatewayRoad::rescueOnSiteTask() {
  services::AppActionEvents::send("ui_action",
                                  {{"action", "binding_rescue_site"},
                                   {"kind", rescueMethod_.value_or(QString()).toStdString()}});
  const QString lang = page_.languageCode();
  const auto plan = page_.selectedWebPlan();
  // The selected plan's term goes to the site; without a plan, the term the page was opened with
  // is used.
  const std::optional<int> term =
      plan ? std::optional(pricingMonths(*plan)) : page_.in_.initialTermMonths;
  const std::shared_ptr<bool> life = page_.life_;
  co_await services::SiteEndpoint::ready();
  // The page may have closed while the site address was being made ready, and the link is built
  // from its members.
  if (!*life || !page_.mounted_) co_return;
  const QString url =
      buildOrderHandoffUrl(page_.in_.cityId, page_.in_.groupId, lang, page_.promoCode_, term);
  auto launching = page_.launch(url);
  co_await std::move(launching);
}

async::Task<> SubscriptionGatewayRoad::rescueWithSberPayTask() {
  services::AppActionEvents::send("ui_action",
                                  {{"action", "binding_rescue_sberpay"},
                                   {"kind", rescueMethod_.value_or(QString()).toStdString()}});
  // The method has to be in place before the checkout starts, as startWebCheckout() is given no
  // method and works from the page's state.
  page_.webMethod_ = services::BindingRescue::kSberPayMethod;
  page_.webMethodPicked_ = true;
  rescueOffered_ = false;
  page_.setWebMessage(std::nullopt);
  page_.refreshPromoField();
  Q_EMIT page_.changed();
  co_await page_.startWebCheckout();
}

// --- the page's bindings

bool SubscriptionPageState::rescueShown() const {
  return gateway_->rescueShown();
}
bool SubscriptionPageState::rescueSberPayShown() const {
  return gateway_->rescueSberPayShown();
}
void SubscriptionPageState::rescueOnSite() {
  gateway_->rescueOnSite();
}
void SubscriptionPageState::rescueWithSberPay() {
  gateway_->rescueWithSberPay();
}
bool SubscriptionPageState::gatewayHintShown() const {
  return gateway_->gatewayHintShown();
}
QString SubscriptionPageState::gatewayHintLabel() const {
  return gateway_->gatewayHintLabel();
}
void SubscriptionPageState::openGatewayHint() {
  gateway_->openGatewayHint();
}

}  // namespace tolvan::app
