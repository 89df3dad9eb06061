/*
 * Decides whether to show the past-due sheet and carries out what the user picks on it. check runs
 * the local tests first (owner, candidates, dismissals, throttle), then asks the gateway and the
 * subscription list, and hands the resulting entries to present. present shows the first entry and
 * goes on to rebind, the renewal page or a dismissal; the two payment paths end in refresh. busy_
 * is held for that whole run, and since each wait may outlive the page or the session, the code
 * checks again after it.
 */
#include "app/features/renewal/past_due_flow.h"

#include <QQuickWindow>
#include <algorithm>
#include <exception>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/renewal/past_due_dismissals.h"
#include "app/features/renewal/queued_actions.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/models/service_location_label.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/service_place.h"
#include "app/utils/service_dates.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

namespace {
// A popup (a dialog, a sheet) open over the page's window.
bool pastDueCoveredByPopup(const QQuickItem* context) {
  // An open popup is a visible child of the window's overlay item, which is found by class name
  // among the content item's children. Without a window nothing can cover the page, so the answer
  // is false.
  const QQuickWindow* window = context ? context->window() : nullptr;
  if (window == nullptr) return false;
  for (const QQuickItem* child : window->contentItem()->childItems()) {
    if (!child->inherits("QQuickOverlay")) continue;
    const auto popups = child->childItems();
    if (std::any_of(popups.begin(), popups.end(),
                    [](const QQuickItem* p) { return p->isVisible(); }))
      return true;
  }
  return false;
}

// Describes the first entry, so the list must not be empty. "others" leaves that one out: three
// entries report 2.
nlohmann::ordered_json pastDueEventProperties(const std::vector<PastDueEntry>& entries) {
  const PastDueEntry& entry = entries.front();
  return {{"subscription_id", entry.subscription.id},
          {"service_id", entry.service.id},
          {"can_rebind", entry.canRebind},
          {"can_pay_once", entry.canPayOnce},
          {"has_access_until", entry.accessUntil.has_value()},
          {"charge_now", entry.chargeNow},
          {"others", static_cast<int>(entries.size()) - 1}};
}

std::optional<QDateTime> pastDueDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseServiceDate(QString::fromStdString(*text));
}
}  // namespace

QString PastDueEntry::renewalServiceId() const {
  bool ok = false;
  const qint64 id =
      QString::fromStdString(subscription.renewalServiceId.value_or("")).toLongLong(&ok);
  // Missing text or text that is not a number clears ok, and 0 or less names no service; both fall
  // back to the past-due service's id. A valid id is written anew from its number, so "007"
  // becomes "7".
  if (ok && id >= 1) return QString::number(id);
  return QString::fromStdString(service.id);
}

// Returns a reference to the static function, so assigning to the result replaces the check for
// later calls.
std::function<async::Task<bool>()>& PastDueFlow::gatewayAllowed() {
  static std::function<async::Task<bool>()> allowed = [] {
    return GatewayCheckoutAccess::allowed();
  };
  return allowed;
}

bool PastDuePrompt::isCandidate(const models::ActiveService& service) {
  return service.billingIssue == "past_due" && !service.isGuest() && !service.isExternal() &&
         !service.isFree();
}

std::optional<models::RecurringSubscription> PastDuePrompt::subscriptionOf(
    const models::ActiveService& service,
    const std::vector<models::RecurringSubscription>& subscriptions) {
  for (const auto& sub : subscriptions)
    if (sub.status == "past_due" && sub.managedBy == "gateway" && sub.pointsAt(service.id))
      return sub;
  return std::nullopt;
}

std::vector<PastDueEntry> PastDuePrompt::entries(
    const std::vector<models::ActiveService>& services,
    const std::vector<models::RecurringSubscription>& subscriptions) {
  std::vector<PastDueEntry> out;
  for (const auto& s : services) {
    if (!isCandidate(s)) continue;
    const auto sub = subscriptionOf(s, subscriptions);
    if (!sub) continue;
    const bool rebind = sub->needsPaymentConfirmation();
    // With neither way out the sheet would have no action to offer, so the service is left out.
    // sheetProperties relies on this when it picks the lead text.
    if (!rebind && !sub->canPayRenewal) continue;
    // The service's own access date comes first; the subscription's is used when that one does not
    // parse.
    std::optional<QDateTime> access = parseServiceDate(QString::fromStdString(s.accessUntil));
    if (!access) access = pastDueDate(sub->accessUntil);
    out.push_back(PastDueEntry{s, *sub, rebind, sub->canPayRenewal, access,
                               sub->resubscribeChargeNow, pastDueDate(sub->resubscribeChargeAt)});
  }
  // The first entry is the one the sheet shows, so the order decides what is offered. The stable
  // sort keeps list order within each group: pay-once A, rebind B, pay-once C become B, A, C.
  std::stable_sort(out.begin(), out.end(), [](const PastDueEntry& a, const PastDueEntry& b) {
    return a.canRebind && !b.canRebind;
  });
  return out;
}

// Reads the first entry, so the list must not be empty; check returns before this point when it
// is.
QVariantMap PastDuePrompt::sheetProperties(const std::vector<PastDueEntry>& entries) {
  const PastDueEntry& entry = entries.front();
  const QString locale = Translations::instance().locale();
  // The label function takes a list, so the one service is wrapped in a vector and its label taken
  // from the front.
  const std::vector<models::ActiveService> one = {entry.service};
  const models::ServiceLocationLabel label =
      models::serviceLocationLabels(one, locale.toStdString()).front();
  const models::ServicePlace place{label.title, label.city, label.flagCode};
  const bool dated = entry.accessUntil.has_value();
  const QString date = dated ? formatServiceDate(*entry.accessUntil, locale) : QString();
  const int others = static_cast<int>(entries.size()) - 1;
  const models::RecurringSubscription& sub = entry.subscription;
  const QString total = tr("recurring_total_line",
                           {{"total", QString::fromStdString(utils::formatMoneyFloor(
                                          QString::fromStdString(sub.totalAmount).toDouble()))},
                            {"currency", QString::fromStdString(sub.currency)},
                            {"months", QString::number(sub.termMonths)}});
  QStringList detail;
  if (entry.service.ipv4 && !entry.service.ipv4->empty())
    detail << QString::fromStdString(*entry.service.ipv4);
  detail << "#" + QString::number(sub.id) << total;
  // The last case needs no test of its own, since entries() keeps no entry that can neither be
  // bound again nor paid once.
  const char* lead = entry.canRebind && entry.canPayOnce ? "pastdue_lead"
                     : entry.canRebind                   ? "pastdue_lead_rebind"
                                                         : "pastdue_lead_once";
  QString rebindNote;
  // An immediate charge outranks a charge date, and a later charge without a known date has its
  // own wording. The note stays empty when binding again is not offered.
  if (entry.canRebind)
    rebindNote = entry.chargeNow ? tr("pastdue_rebind_note")
                 : entry.chargeAt
                     ? tr("pastdue_rebind_note_later",
                          {{"date", formatServiceDate(*entry.chargeAt, locale)}})
                     : tr("pastdue_rebind_note_later_nodate");
  return {
      {"placeTitle", QString::fromStdString(place.title())},
      {"placePrimary", QString::fromStdString(place.primary)},
      {"flagCode", QString::fromStdString(place.countryCode.value_or(""))},
      {"detailLine", detail.join(QStringLiteral(" · "))},
      {"leadText", tr(lead)},
      {"canRebind", entry.canRebind},
      {"rebindNote", rebindNote},
      {"untilText",
       dated ? tr("pastdue_works_until", {{"date", date}}) : tr("pastdue_works_until_nodate")},
      {"untilHint", tr(dated ? "pastdue_works_until_hint" : "pastdue_works_until_hint_nodate")},
      {"othersText", others > 0 ? tr("pastdue_others", {{"count", others}}) : QString()},
      {"canPayOnce", entry.canPayOnce},
  };
}

PastDueFlow::Presenter& PastDueFlow::presenter() {
  static Presenter show = [](QQuickItem* context, QVariantMap properties) {
    return showKitDialogForResult(context,
                                  QStringLiteral("qrc:/Tolvan/Pages/PastDuePaymentSheet.qml"),
                                  std::move(properties));
  };
  return show;
}

void PastDueFlow::resetForTest() {
  // Assigning over the singleton keeps references to it valid and clears its loaded flag, so the
  // next load reads the preferences again.
  PastDueDismissals::instance() = PastDueDismissals();
  busy_ = false;
  presentedOwner_.reset();
  lastCheckKey_.reset();
  lastCheckAt_.reset();
  now = [] { return QDateTime::currentDateTime(); };
  gatewayAllowed() = [] { return GatewayCheckoutAccess::allowed(); };
}

async::Task<> PastDueFlow::maybeShow(QQuickItem* context,
                                     std::vector<models::ActiveService> services,
                                     services::ScopePtr accountScope,
                                     std::function<bool()> isCurrent) {
  // A call during a running check or an open sheet is dropped, not queued; a later load of the
  // home page can ask again.
  if (busy_) co_return;
  // The guarded pointer turns null if the page is destroyed during one of the waits below, where a
  // raw pointer would dangle.
  const QPointer<QQuickItem> page(context);
  co_await check(page, std::move(services), std::move(accountScope), std::move(isCurrent));
}

async::Task<> PastDueFlow::check(QPointer<QQuickItem> context,
                                 std::vector<models::ActiveService> services,
                                 services::ScopePtr accountScope, std::function<bool()> isCurrent) {
  const auto token = services::MyAPI::accessToken;
  if (!token) co_return;
  const QString owner = services::MyAPI::accessTokenOwner(token);
  // Compared by owner rather than by token, so a renewed token of the same account does not bring
  // the sheet back, while another account still gets its own.
  if (presentedOwner_ == owner) co_return;
  QStringList candidates;
  for (const auto& s : services)
    if (PastDuePrompt::isCandidate(s)) candidates << QString::fromStdString(s.id);
  if (candidates.isEmpty()) co_return;
  auto& dismissals = PastDueDismissals::instance();
  // isHidden needs the stored dismissals; asked before the load, it would miss those of earlier
  // runs.
  co_await dismissals.load();
  // With every candidate put off, the gateway and the subscriptions are not asked at all.
  if (std::all_of(candidates.begin(), candidates.end(),
                  [&](const QString& id) { return dismissals.isHidden(id.toStdString()); }))
    co_return;
  // Sorted so that the same services in another order give the same key: ids 7 and 12 in either
  // order give "12,7" after the owner, as they compare as text.
  candidates.sort();
  const QString key = owner + "|" + candidates.join(',');
  const QDateTime checkedAt = now();
  // The throttle applies to an unchanged key alone. A new candidate or another owner is looked up
  // at once, and so is the same key once the full 1,800,000 ms have passed.
  if (key == lastCheckKey_ && lastCheckAt_ && lastCheckAt_->msecsTo(checkedAt) < kCheckEveryMs)
    co_return;
  // Tested again because load() may have suspended, letting a second call past the test in
  // maybeShow. Nothing waits between this test and setting the flag, so one call gets through.
  if (busy_) co_return;
  busy_ = true;
  // The destructor clears the flag on each way out, exceptions included. It lives until present
  // has returned, so the flag also covers the sheet and the payment that follows it.
  struct Release {
    ~Release() { busy_ = false; }
  } release;
  const QPointer<QQuickItem> page = context;
  const services::ScopePtr scope = accountScope;
  const std::function<bool()> pageCurrent = isCurrent;
  // True while the page exists, the account's session is still the same and the caller's own test
  // holds. A missing scope or an empty caller test counts as no longer current.
  const std::function<bool()> current = [page, scope, pageCurrent] {
    return page && scope && scope->isCurrentNativeSession() && pageCurrent && pageCurrent();
  };
  if (!current()) co_return;
  const bool allowed = co_await gatewayAllowed()();
  if (!allowed || !current()) co_return;
  auto listing = services::MyAPI::getRecurringSubscriptions(scope, current);
  const std::vector<models::RecurringSubscription> subscriptions = co_await std::move(listing);
  if (!current()) co_return;
  // Recorded only once the subscriptions have arrived and the page is still current. A lookup that
  // threw or went stale leaves the throttle as it was, so the next load may try again.
  lastCheckKey_ = key;
  lastCheckAt_ = checkedAt;
  // visible() keeps the put-off entries as long as one is not hidden, so the sheet's count of
  // others includes them.
  std::vector<PastDueEntry> entries =
      dismissals.visible(PastDuePrompt::entries(services, subscriptions));
  if (entries.empty()) co_return;
  // A page or a dialog above home: the next load asks again at once.
  const NavigatorState* navigator = qelNavigatorKey().currentState();
  if ((navigator && navigator->depth() > 1) || pastDueCoveredByPopup(page)) {
    lastCheckKey_.reset();
    co_return;
  }
  // Set before the sheet opens, so whatever the user answers, this owner is not asked again in the
  // run.
  presentedOwner_ = owner;
  co_await present(page, std::move(entries), scope);
}

async::Task<> PastDueFlow::present(QPointer<QQuickItem> context, std::vector<PastDueEntry> entries,
                                   services::ScopePtr accountScope) {
  // Built once up front, so the view event and the event for the choice carry the same values.
  const nlohmann::ordered_json properties = pastDueEventProperties(entries);
  services::AppActionEvents::send("pastdue_sheet_view", properties);
  const QVariantMap sheet = PastDuePrompt::sheetProperties(entries);
  const QVariant answer = co_await presenter()(context.data(), sheet);
  // A swipe gives an invalid value, which becomes an empty map and then an empty choice; neither
  // branch below matches it, so it counts as "later".
  const QVariantMap result = answer.toMap();
  const QString choice = result.value("choice").toString();
  // What the user chose outlives home's list: home reloads it every few
  // seconds while a service restarts or is built, and a choice or a renewal
  // page bound to that list would end at the next reload. The choice lasts
  // as long as the account's session.
  const services::ScopePtr scope = accountScope;
  const std::function<bool()> chosen = [scope] {
    return scope && scope->isCurrentNativeSession();
  };
  // The entry must offer the choice as well. A "rebind" for an entry that cannot be bound again
  // runs on to the "later" part.
  if (choice == QLatin1String("rebind") && entries.front().canRebind) {
    services::AppActionEvents::send("pastdue_sheet_rebind", properties);
    if (!chosen()) co_return;
    co_await rebind(context, entries.front().subscription, accountScope, chosen);
    co_return;
  }
  if (choice == QLatin1String("payOnce") && entries.front().canPayOnce) {
    services::AppActionEvents::send("pastdue_sheet_pay_once", properties);
    if (!chosen()) co_return;
    const QString serviceId = entries.front().renewalServiceId();
    co_await ServiceRenewalAction::openPage(ServiceRenewalAction::navigator()(), serviceId,
                                            accountScope, false, chosen);
    // Runs once the renewal page has ended, whatever its outcome, so the list picks up a payment
    // made there.
    co_await refresh(accountScope, chosen);
    co_return;
  }
  nlohmann::ordered_json later = properties;
  const QString via = result.value("via").toString();
  later["via"] = via.isEmpty() ? std::string("swipe") : via.toStdString();
  services::AppActionEvents::send("pastdue_sheet_later", later);
  // Puts off all the entries, not just the one shown. They are moved away here, so this stays the
  // last use of the list.
  co_await PastDueDismissals::instance().dismiss(std::move(entries));
}

async::Task<> PastDueFlow::rebind(QPointer<QQuickItem> context,
                                  models::RecurringSubscription subscription,
                                  services::ScopePtr accountScope,
                                  std::function<bool()> isCurrent) {
  auto asking =
      services::MyAPI::resubscribeRecurringSubscription(subscription.id, accountScope, isCurrent);
  const auto answer = co_await std::move(asking);
  // The session may have ended during the request; then neither the payment window nor an error is
  // shown.
  if (!isCurrent()) co_return;
  // A success without a payment address cannot open the checkout, so it is handled like a failure
  // below.
  if (answer.isSuccess() && answer.data && !answer.data->isEmpty()) {
    auto opening = CheckoutWindow::openPayment(*answer.data, QStringLiteral("pastdue_rebind"),
                                               tr("checkout_window_title"), {}, {}, false);
    co_await std::move(opening);
    co_await refresh(accountScope, isCurrent);
    co_return;
  }
  // The page may be gone by now, and then the message is skipped. The answer's own message is
  // preferred to the general one.
  if (context)
    SnackBars::instance().show(answer.message.value_or(tr("unexpected_error")),
                               QStringLiteral("pastdue-rebind-failed"));
}

async::Task<> PastDueFlow::refresh(services::ScopePtr accountScope,
                                   std::function<bool()> isCurrent) {
  if (!isCurrent()) co_return;
  // The payment step is already over here, so a failed refresh is logged and not passed on to the
  // caller.
  try {
    co_await services::ActiveServicesCacheService::instance().requestRefresh(accountScope,
                                                                             isCurrent);
  } catch (const std::exception& e) {
    qDebug("[PASTDUE] refresh after the payment failed: %s", e.what());
  }
}

}  // namespace tolvan::app
