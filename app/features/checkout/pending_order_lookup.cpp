/*
 * Finds an unpaid order in the account's pending list and opens the change-location page for it,
 * or for a checkout that was left unfinished. Both openers put the account scope into the page
 * inputs and show the page through the replaceable pusher from the purchase entry code. Because
 * navigators can disappear during a wait, they are held in guarded pointers.
 */
#include "app/features/checkout/pending_order_lookup.h"

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/checkout/trial_welcome.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

namespace {
using models::PendingOrder;
using models::PendingOrderTarget;
using services::MyAPI;

async::Task<PendingOrderTarget> lookUp(QString id, QString lang, bool byInvoice) {
  auto read = withinLimit(MyAPI::getPendingOrders(std::nullopt, lang), std::chrono::seconds(6));
  const auto result = co_await std::move(read);
  // A timeout, a failed answer or one without data gives the default target, which keeps "could
  // not be read" apart from "read, but no such order", where known is set and order stays empty.
  if (!result || !result->isSuccess() || !result->data) co_return PendingOrderTarget{};
  PendingOrderTarget target;
  target.known = true;
  for (const PendingOrder& order : *result->data) {
    const std::string& key = byInvoice ? order.invoiceId : order.serviceId;
    if (QString::fromStdString(key) == id) {
      target.order = order;
      break;
    }
  }
  co_return target;
}

bool mounted(NavigatorState* context) {
  return context != nullptr;
}
}  // namespace

NavigatorState* rootNavigatorOr(NavigatorState* context) {
  NavigatorState* root = qelNavigatorKey().currentState();
  return root != nullptr ? root : context;
}

async::Task<PendingOrderTarget> pendingOrderForService(QString serviceId, QString lang) {
  co_return co_await lookUp(std::move(serviceId), std::move(lang), false);
}

async::Task<PendingOrderTarget> pendingOrderForInvoice(QString invoiceId, QString lang) {
  co_return co_await lookUp(std::move(invoiceId), std::move(lang), true);
}

QString pendingCheckoutLabel(const ResolvedCheckout& resolved) {
  // The trial wording wins even when a price could be shown.
  if (resolved.freeTrial) return tr(QStringLiteral("pending_order_button_trial"));
  const auto price = resolved.displayPrice();
  if (!price) return tr(QStringLiteral("pending_order_button"));
  return tr(QStringLiteral("pending_order_button_price"), {{QStringLiteral("price"), *price}});
}

async::Task<> openPendingCheckout(NavigatorState* context,
                                  std::optional<ResolvedCheckout> resolved) {
  QPointer<NavigatorState> guard(context);
  if (!resolved) resolved = co_await PendingCheckoutResolver::resolve({});
  // Resolving may take a while, and the navigator can be destroyed meanwhile; the guarded pointer
  // is then null and nothing opens.
  if (!guard) co_return;
  routes::ChangeLocationInputs in;
  in.scope = QVariant::fromValue(MyAPI::captureAccountRequestScope());
  if (resolved && resolved->freeTrial) {
    // The resolved checkout only says that it was a trial, so the offer is loaded afresh. Without
    // one, control falls through to the ordinary order page below.
    const auto offer = co_await TrialWelcome::loadOffer(std::nullopt);
    if (!guard) co_return;
    if (offer) {
      const QString route = QStringLiteral("Pending order trial");
      PageSpec page = routes::changeLocationPage(route, in);
      page.properties[QStringLiteral("trialOffer")] = QVariant::fromValue(*offer);
      co_await purchasePagePusher()(guard, route, std::move(page));
      co_return;
    }
  }
  const QString route = QStringLiteral("Pending order checkout");
  co_await purchasePagePusher()(guard, route, routes::changeLocationPage(route, in));
}

async::Task<> openPendingOrder(NavigatorState* context, PendingOrder order,
                               services::ScopePtr accountScope, std::function<bool()> isCurrent) {
  const services::ScopePtr scope =
      accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  // A navigator that is gone, a session that is no longer current or a caller's refusal ends the
  // call before any page is built.
  if (!mounted(context) || !scope->isCurrentNativeSession() || (isCurrent && !isCurrent()))
    co_return;
  routes::ChangeLocationInputs in;
  in.scope = QVariant::fromValue(scope);
  const QString route = QStringLiteral("Pending order form");
  PageSpec page = routes::changeLocationPage(route, in);
  page.properties[QStringLiteral("pendingOrder")] = QVariant::fromValue(order);
  QPointer<NavigatorState> opener(context);
  // The page gets a check it can repeat later, not a result fixed now. It captures copies, and the
  // opener as a guarded pointer, so it can outlive this coroutine and turns false once the opener
  // is destroyed.
  page.properties[QStringLiteral("isCurrent")] =
      QVariant::fromValue(PageLiveness{[opener, scope, isCurrent] {
        return mounted(opener) && scope->isCurrentNativeSession() && (!isCurrent || isCurrent());
      }});
  co_await purchasePagePusher()(context, route, std::move(page));
}

}  // namespace tolvan::app
