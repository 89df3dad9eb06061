// The subscription page's ways out of a refused or unfinished web payment:
// the gateway-unavailable sheet with its alternatives, and the binding rescue
// after a payment window that closed without a purchase.

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page.h"
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/widgets/checkout/checkout_recovery_dialogs.h"

namespace tolvan::app {

namespace {

using Json = nlohmann::ordered_json;

std::string gwStd(const QString& s) {
  return s.toStdString();
}
QString gwQs(const std::string& s) {
  return QString::fromStdString(s);
}

const char* sheetState(bool oneTime) {
  return oneTime ? "one_time_offered" : "other_methods";
}

}  // namespace

// --- gateway unavailability

QString SubscriptionPageState::webMethodLabelOf(const QString& id) {
  // One-time list first, then the subscription list, then Google Pay: first match wins.
  for (const WebMethods* list : {&oneTimeWebMethods(), &subscriptionWebMethods()})
    for (const auto& m : *list)
      if (m.id == id) return webMethodLabel(m);
  if (id == kGooglePayMethod)
    return webMethodLabel({kGooglePayMethod, QStringLiteral("checkout_method_google_pay")});
  return id;
}

QString SubscriptionPageState::gatewayHintLabel() const {
  const auto& details = gatewayUnavailable();
  return details ? webMethodLabelOf(gwQs(details->method)) : QString();
}

std::vector<WebMethod> SubscriptionPageState::gatewayAlternatives(
    const models::GatewayUnavailable& details) const {
  const QStringList degraded = degradedMethods();
  std::vector<WebMethod> own;
  for (const auto& m : webMethods())
    if (gwStd(m.id) != details.method && !degraded.contains(m.id)) own.push_back(m);
  QStringList named;
  for (const auto& a : details.alternatives)
    if (a.mode != std::optional<std::string>("one_time")) named << gwQs(a.method);
  if (named.isEmpty()) return own;
  std::vector<WebMethod> kept;
  for (const auto& m : own)
    if (named.contains(m.id)) kept.push_back(m);
  return kept.empty() ? own : kept;
}

std::optional<WebMethod> SubscriptionPageState::gatewayOneTimeSameMethod(
    const models::GatewayUnavailable& details) const {
  if (!webAutoRenew_ || !details.subscriptionFailed) return std::nullopt;
  if (details.oneTimeAvailable == false) return std::nullopt;
  const QString target = gwQs(details.oneTimeMethod.value_or(details.method));
  for (const auto& m : availableWebMethods(oneTimeWebMethods()))
    if (m.id == target) return m;
  return std::nullopt;
}

std::optional<QString> SubscriptionPageState::oneTimePriceText() const {
  const auto plan = selectedWebPlan();
  if (!plan) return std::nullopt;
  const auto price = decimalOf(gwQs(plan->price));
  if (!price) return std::nullopt;
  const int count = oneTimeCount() > 0 ? oneTimeCount() : 1;
  const double total = *price * count;
  const double whole = std::round(total);
  const QString amount = std::abs(total - whole) < 1e-9 ? QString::number(whole, 'f', 0)
                                                        : QString::number(total, 'f', 2);
  return (amount + QStringLiteral(" ") + gwQs(plan->currency)).trimmed();
}

void SubscriptionPageState::recordGatewayAlternativeShown(
    const models::GatewayUnavailable& details) {
  services::AppActionEvents::send(
      "ui_action", {{"action", "gateway_alternative_shown"},
                    {"method", details.method},
                    {"reason", details.reason},
                    {"state", sheetState(gatewayOneTimeSameMethod(details).has_value())},
                    {"subscribe", webAutoRenew_}});
}

void SubscriptionPageState::takeGatewayUnavailable(const models::GatewayUnavailable& details) {
  recordGatewayAlternativeShown(details);
  setWebMessage(std::nullopt);
  gatewayDetails_ = std::make_shared<const std::optional<models::GatewayUnavailable>>(details);
  scheduleGatewaySheet();
}

void SubscriptionPageState::scheduleGatewaySheet() {
  // After the frame that shows the refused form.
  const std::shared_ptr<bool> life = life_;
  QTimer::singleShot(0, this, [this, life] {
    if (*life) async::detach(openGatewayUnavailableSheet(QStringLiteral("auto")));
  });
}

async::Task<> SubscriptionPageState::openGatewayUnavailableSheet(QString kind) {
  if (!gatewayDetails_ || gatewaySheetOpen_ || webBusy_ || !consumerCurrent()) co_return;
  const auto shown = gatewayDetails_;
  const models::GatewayUnavailable details = **shown;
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
    if (alternatives.size() == 3) break;
    alternatives.push_back({m.id, webMethodLabel(m)});
  }
  const QString failed = gwQs(details.method);
  const QString label = webMethodLabelOf(failed);
  const std::shared_ptr<bool> life = life_;
  std::optional<GatewaySheetResult> answer;
  try {
    if (ports_.showGatewaySheet) {
      auto showing = ports_.showGatewaySheet(std::move(alternatives), failed, label,
                                             std::move(oneTime), std::move(price));
      answer = co_await std::move(showing);
    } else {
      auto showing = showGatewayUnavailableSheet(host_, std::move(alternatives), failed, label,
                                                 std::move(oneTime), std::move(price));
      answer = co_await std::move(showing);
    }
  } catch (...) {
    if (*life) gatewaySheetOpen_ = false;
    throw;
  }
  if (!*life) co_return;
  gatewaySheetOpen_ = false;
  if (!mounted_ || gatewayDetails_ != shown) co_return;
  if (!answer) {
    services::AppActionEvents::send("ui_action", {{"action", "gateway_sheet_dismissed"},
                                                  {"method", details.method},
                                                  {"reason", details.reason}});
    Q_EMIT changed();
    co_return;
  }
  auto paying = payWithGatewayAlternative(answer->method, answer->kind, answer->oneTime);
  co_await std::move(paying);
}

async::Task<> SubscriptionPageState::payWithGatewayAlternative(QString method, QString kind,
                                                               bool oneTime) {
  if (webBusy_ || !gatewayDetails_) co_return;
  const models::GatewayUnavailable details = **gatewayDetails_;
  services::AppActionEvents::send("ui_action", {{"action", "gateway_alternative_chosen"},
                                                {"kind", gwStd(kind)},
                                                {"method", gwStd(method)},
                                                {"source", details.method},
                                                {"reason", details.reason}});
  gatewayDetails_.reset();
  setWebMessage(std::nullopt);
  if (oneTime) {
    webAutoRenew_ = false;
    trial_->trialOn_ = false;
  }
  webMethod_ = method;
  webMethodPicked_ = true;
  refreshPromoField();
  Q_EMIT changed();

  const bool requote = promoEligible() && !promoCode_.isEmpty() &&
                       (details.promoReleased || !validPromo().has_value());
  if (!requote) {
    co_await startWebCheckout();
    co_return;
  }
  if (!selectedWebPlan()) co_return;
  const std::shared_ptr<bool> life = life_;
  const services::ScopePtr scope = consumer_;
  const auto stillHere = [this, life, scope] {
    return *life && mounted_ && scope && scope->isCurrentNativeSession() &&
           (!in_.isCurrent || in_.isCurrent());
  };
  std::optional<services::DataOrFailure<models::PromoQuote>> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto quoting = ownedPromoRequest(promoCode_);
    last = co_await std::move(quoting);
    if (!stillHere()) co_return;
    if (last->isSuccess() && last->data) break;
  }
  if (!last || !last->isSuccess() || !last->data) {
    services::AppActionEvents::send(
        "ui_action", {{"action", "gateway_promo_requote_failed"}, {"method", gwStd(webMethod_)}});
    setWebMessage(app::tr(QStringLiteral("checkout_promo_requote_failed")), true);
    refreshPromoField();
    Q_EMIT changed();
    co_return;
  }
  promoQuote_ = *last->data;
  refreshPromoField();
  Q_EMIT changed();
  co_await startWebCheckout();
}

// --- binding rescue

void SubscriptionPageState::onExternalUnfinished(
    const std::optional<services::BindingRescue::Unfinished>& value) {
  if (value && value->source == QLatin1String("purchase")) offerBindingRescue("external");
}

async::Task<bool> SubscriptionPageState::rescueWait(std::chrono::milliseconds delay) {
  if (!*life_ || !rescueClock_) co_return false;
  auto done = async::Completer<bool>::create();
  // The id is known only once scheduled; the callback finds its entry by it.
  auto id = std::make_shared<int>(0);
  const std::shared_ptr<bool> life = life_;
  *id = rescueClock_->schedule(delay, [this, life, id, done] {
    if (*life) rescueTimers_.erase(*id);
    done->complete(true);
  });
  rescueTimers_[*id] = done;
  co_return co_await *done;
}

async::Task<bool> SubscriptionPageState::orderPaid(PaidOrder order, std::function<bool()> waiting) {
  const std::shared_ptr<bool> life = life_;
  auto reading = MyAPI::getPendingOrders(pageRevision_, languageCode());
  const auto pending = co_await std::move(reading);
  if (!*life || !waiting() || !pending.isSuccess() || !pending.data) co_return false;
  for (const auto& o : *pending.data)
    if (gwQs(o.invoiceId) == order.invoiceId) co_return false;
  if (order.serviceId.isEmpty()) co_return true;
  auto listing = services::BindingRescue::services(waiting);
  const auto list = co_await std::move(listing);
  if (!*life || !list) co_return false;
  co_return std::any_of(list->begin(), list->end(), [&order](const models::ActiveService& s) {
    return gwQs(s.id) == order.serviceId;
  });
}

async::Task<> SubscriptionPageState::watchBrowserPayment(
    services::ExternalCheckoutReturn::Fingerprint before, std::optional<PaidOrder> order,
    std::optional<InviteTrigger> invite, std::function<bool()> attemptTest, bool rescue) {
  const std::shared_ptr<bool> life = life_;
  const std::optional<QString> pending = webMessage_;
  const Check pageTest = [this, life, attemptTest] {
    return *life && mounted_ && attemptTest() && !webBusy_;
  };
  // A new attempt, another message or a closed page ends the watch.
  const Check waiting = [this, life, pageTest, pending] {
    return pageTest() && webMessage_ == pending;
  };
  // `before` already holds what the account held as the payment page opened.
  const services::ExternalCheckoutReturn::Fingerprint baseline = before;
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
    if (!activated) offerBindingRescue("closed");
  }
  bool paid = false;
  for (int poll = 0; !paid && poll < kBrowserPaymentPolls; ++poll) {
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
    paid = list && moved(*list);
  }
  if (!paid || !waiting()) co_return;
  auto refreshing =
      services::ActiveServicesCacheService::instance().requestRefresh(consumer_, attemptTest);
  co_await std::move(refreshing);
  if (!*life || !waiting()) co_return;
  setWebMessage(std::nullopt);
  rescueOffered_ = false;
  Q_EMIT changed();
  auto success = showPurchaseSuccess(attemptTest, invite);
  co_await std::move(success);
}

}  // namespace tolvan::app
