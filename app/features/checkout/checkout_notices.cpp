/*
 * Builds the buttons of a notification sheet and carries out their taps.
 * showNotificationWithCheckout adds at most one button: a purchase entry, or a pending order found
 * by invoice, by service or through the pending checkout resolver. showNoticeOffer adds one button
 * per offer entry, and openNoticeOfferButton handles its tap, trying the test cart first for the
 * test goals and the ordinary form otherwise. Each tap sends notice_action_tapped before it opens
 * anything. The navigator is held in a QPointer across awaits, because it can be destroyed while a
 * lookup or a cart is pending.
 */
#include "app/features/checkout/checkout_notices.h"

#include <QPointer>

#include "app/features/checkout/checkout_window.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/notifications/reminder_plan.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/shared_price_hint.h"

namespace tolvan::app {

namespace {
using Json = nlohmann::ordered_json;
using services::AppActionEvents;
using services::SharedPriceHint;

// Trimming covers an order without a currency: "500" and "" give "500" with no trailing space.
QString orderPriceLabel(const models::PendingOrder& order) {
  const QString price = (tidyPrice(QString::fromStdString(order.amount)) + QLatin1Char(' ') +
                         QString::fromStdString(order.currency))
                            .trimmed();
  return tr(QStringLiteral("pending_order_button_price"), {{QStringLiteral("price"), price}});
}

// Names the form for the tap event. Renewal is tested before trial and trial before the tab, so a
// renewal on the shared tab reports "renewal".
QString offerTarget(const NoticeOfferButton& button) {
  if (button.entry.renew) return QStringLiteral("renewal");
  if (button.entry.trial) return QStringLiteral("trial_form");
  switch (button.entry.tab) {
    case PurchaseTab::shared:
      return QStringLiteral("shared_form");
    case PurchaseTab::free:
      return QStringLiteral("free_form");
    case PurchaseTab::personal:
      // Personal leaves the switch for the common result below. With no default case, a compiler
      // can warn when a new tab is not handled.
      break;
  }
  return QStringLiteral("order_form");
}
}  // namespace

// Returns false when no hook is registered or the hook throws, which tells the caller to open its
// own form. The fallback is only handed to the hook and is not run here.
async::Task<bool> NopayTestCartLink::open(std::function<async::Task<>()> fallback, bool shared,
                                          QString source) {
  // Held in a local so that the callable lives in this coroutine's frame until its task has
  // finished.
  const Open hook = registered();
  if (!hook) co_return false;
  try {
    co_return co_await hook(std::move(fallback), shared, std::move(source));
  } catch (...) {
  }
  co_return false;
}

// Kinds other than free and trial share the general plans label.
QString noticeActionLabel(NoticeTargetKind kind) {
  switch (kind) {
    case NoticeTargetKind::free:
      return tr(QStringLiteral("notice_action_free"));
    case NoticeTargetKind::trial:
      return tr(QStringLiteral("notice_action_trial"));
    default:
      return tr(QStringLiteral("notice_action_plans"));
  }
}

async::Task<> showNotificationWithCheckout(NavigatorState* rawContext, QDateTime at, QString title,
                                           QString body, NoticeFacts facts) {
  // Becomes null when the navigator is destroyed, so it is tested again after each await below.
  QPointer<NavigatorState> context(rawContext);
  const QString source = facts.source;
  // The "checkout" default applies only when no payload was set; an empty payload string is passed
  // on as it is.
  const NoticeTarget target =
      noticeTargetFor(facts.category, facts.invoiceId, facts.key, facts.local,
                      facts.payload.value_or(QStringLiteral("checkout")), facts.serviceId, title);
  std::vector<NoticeSheetAction> actions;
  // Notices about an order, and those that lead to no purchase entry, look for a pending order to
  // offer.
  if (target.kind == NoticeTargetKind::order || !target.entry) {
    const QString serviceId = facts.serviceId.trimmed();
    const QString invoiceId = facts.invoiceId.trimmed();
    bool known = false;
    if (!serviceId.isEmpty() || !invoiceId.isEmpty()) {
      const QString lang = Translations::instance().locale();
      // The invoice id wins when the notice carries both ids; the service id is then not looked
      // up.
      const bool byInvoice = !invoiceId.isEmpty();
      // One named task and one awaited result: g++ 12 destroys the result of
      // a conditional co_await twice.
      auto lookup = byInvoice ? pendingOrderForInvoice(invoiceId, lang)
                              : pendingOrderForService(serviceId, lang);
      models::PendingOrderTarget found = co_await std::move(lookup);
      if (!context) co_return;
      // A known result without an order adds no button and also skips the resolver below. Only an
      // unknown result, or a notice with neither id, goes on to it.
      known = found.known;
      if (found.known && found.order) {
        // The price appears on the button only where gateway checkout is allowed; otherwise the
        // label carries no amount.
        const bool gateway = co_await GatewayCheckoutAccess::allowed();
        if (!context) co_return;
        const models::PendingOrder order = *found.order;
        const QString label =
            gateway ? orderPriceLabel(order) : tr(QStringLiteral("pending_order_button"));
        const QString by = byInvoice ? QStringLiteral("invoice") : QStringLiteral("service");
        // The tap comes after this coroutine has moved on, so the order and texts are captured by
        // value. They live in the action's closure, not in the frame of the task it starts, so the
        // action has to outlive that task.
        actions.push_back({label,
                           [order, source, by](NavigatorState* tap) -> async::Task<> {
                             AppActionEvents::send("notice_action_tapped",
                                                   Json{{"kind", "order"},
                                                        {"source", source.toStdString()},
                                                        {"by", by.toStdString()}});
                             co_await openPendingOrder(tap, order);
                           },
                           QStringLiteral("notice-action-order")});
      }
    }
    if (!known) {
      const auto resolved = co_await PendingCheckoutResolver::resolve({});
      if (!context) co_return;
      if (resolved) {
        // Copied out of the optional so the action below can capture it by value.
        const ResolvedCheckout checkout = *resolved;
        actions.push_back({pendingCheckoutLabel(checkout),
                           [checkout, source](NavigatorState* tap) -> async::Task<> {
                             AppActionEvents::send(
                                 "notice_action_tapped",
                                 Json{{"kind", checkout.freeTrial ? "trial_order" : "order"},
                                      {"source", source.toStdString()},
                                      {"by", "phone"}});
                             co_await openPendingCheckout(tap, checkout);
                           },
                           QStringLiteral("notice-action-checkout")});
      }
    }
  } else {
    // Entry, kind and key are copied into locals because the tap may come when target and facts no
    // longer exist.
    const PurchaseEntry entry = *target.entry;
    const QString kind = QString::fromLatin1(noticeTargetKindName(target.kind));
    const QString key = facts.key;
    actions.push_back({noticeActionLabel(target.kind),
                       [entry, kind, key, source](NavigatorState* tap) -> async::Task<> {
                         Json props{{"kind", kind.toStdString()}, {"source", source.toStdString()}};
                         // The template property is left out, not sent empty, when the notice has
                         // no key.
                         if (!key.isEmpty()) props["template"] = key.toStdString();
                         AppActionEvents::send("notice_action_tapped", std::move(props));
                         co_await openPurchaseEntry(rootNavigatorOr(tap), entry,
                                                    QStringLiteral("notice"));
                       },
                       QStringLiteral("notice-action-") + kind});
  }
  // Also covers a navigator that was null from the start, since the purchase entry branch awaits
  // nothing and makes no check of its own.
  if (!context) co_return;
  // The sheet opens even with no actions; the notice text is then shown without a button from
  // here.
  co_await showNotificationText(context, title, body, QStringLiteral("reminder"), at,
                                std::move(actions));
}

async::Task<> showNotificationWithCheckout(NavigatorState* context, QDateTime at, QString title,
                                           QString body, QString category, QString payload,
                                           QString source, bool local) {
  // This form sets no invoice id, service id or key. The payload always counts as set here, so the
  // "checkout" default of the other overload does not apply.
  NoticeFacts facts;
  facts.category = std::move(category);
  facts.payload = std::move(payload);
  facts.source = std::move(source);
  facts.local = local;
  // Five arguments select the overload that takes NoticeFacts, so this is no recursion.
  co_await showNotificationWithCheckout(context, std::move(at), std::move(title), std::move(body),
                                        std::move(facts));
}

std::vector<NoticeSheetAction> noticeOfferActions(const NoticeOffer& offer, QString source) {
  std::vector<NoticeSheetAction> actions;
  for (const NoticeOfferButton& button : offer.buttons) {
    QString label = tr(button.labelKey);
    // Only the shared plan button can show a price; without a price hint it keeps its plain label.
    if (button.labelKey == QLatin1String("notice_action_shared"))
      if (const auto price = SharedPriceHint::price())
        label =
            tr(QStringLiteral("notice_action_shared_price"), {{QStringLiteral("price"), *price}});
    // Each action carries its own copy of the button, offer and source. Its key comes from the
    // goal's name, so buttons need different goals to get different keys.
    actions.push_back(
        {label,
         [button, offer, source](NavigatorState* tap) -> async::Task<> {
           co_await openNoticeOfferButton(rootNavigatorOr(tap), button, offer, source);
         },
         QStringLiteral("notice-action-") + QString::fromLatin1(noticeOfferGoalName(button.goal))});
  }
  return actions;
}

async::Task<> showNoticeOffer(NavigatorState* context, QDateTime at, QString body,
                              NoticeOffer offer, QString source, QString title) {
  co_await showNotificationText(context, std::move(title), std::move(body),
                                QStringLiteral("reminder"), std::move(at),
                                noticeOfferActions(offer, std::move(source)));
}

// Button, offer and source are taken by value so that they stay in this coroutine's frame across
// the awaits; references could dangle once the sheet closes.
async::Task<> openNoticeOfferButton(NavigatorState* rawContext, NoticeOfferButton button,
                                    NoticeOffer offer, QString source) {
  QPointer<NavigatorState> context(rawContext);
  const std::string goal = noticeOfferGoalName(button.goal);
  // Capturing by reference works because this helper is called only inside this coroutine, whose
  // frame holds the captured values.
  const auto reportTarget = [&](const QString& target) {
    AppActionEvents::send("notice_action_tapped",
                          Json{{"kind", goal},
                               {"goal", goal},
                               {"template", offer.templateKey.toStdString()},
                               {"source", source.toStdString()},
                               {"target", target.toStdString()}});
  };
  const PurchaseEntry entry = button.entry;
  // Runs either as the cart's fallback or directly below. It captures the QPointer and a copy of
  // the entry, so a copy kept by the hook does not depend on this frame, and it does nothing once
  // the navigator is gone.
  const auto openForm = [context, entry]() -> async::Task<> {
    if (!context) co_return;
    co_await openPurchaseEntry(rootNavigatorOr(context), entry, QStringLiteral("notice"));
  };
  if (button.goal == NoticeOfferGoal::testTrial || button.goal == NoticeOfferGoal::testShared) {
    // Sent before the attempt, so "test_cart" records what was tried; no second event follows when
    // the form opens instead.
    reportTarget(QStringLiteral("test_cart"));
    const bool opened =
        co_await NopayTestCartLink::open(openForm, button.goal == NoticeOfferGoal::testShared,
                                         QStringLiteral("notice_") + QString::fromStdString(goal));
    // True means the hook has dealt with the tap, and opening the form as well would show two
    // screens.
    if (opened) co_return;
    co_await openForm();
    co_return;
  }
  reportTarget(offerTarget(button));
  co_await openForm();
}

}  // namespace tolvan::app
