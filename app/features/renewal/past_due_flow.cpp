#include "app/features/renewal/past_due_flow.h"

#include <QQuickWindow>
#include <algorithm>
#include <exception>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/renewal/past_due_dismissals.h"
#include "app/features/renewal/queued_actions.h"
#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/models/service_place.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/utils/service_dates.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

namespace {
// A popup (a dialog, a sheet) open over the page's window.
bool pastDueCoveredByPopup(const QQuickItem* context) {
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

nlohmann::ordered_json pastDueEventProperties(const std::vector<PastDueEntry>& entries) {
  const PastDueEntry& entry = entries.front();
  return {{"service_id", entry.service.id},
          {"can_rebind", entry.canRebind},
          {"can_pay_once", entry.canPayOnce},
          {"has_access_until", entry.accessUntil.has_value()},
          {"others", static_cast<int>(entries.size()) - 1}};
}
}  // namespace

bool PastDuePrompt::isCandidate(const models::ActiveService& service) {
  return service.billingIssue == "past_due" && !service.isGuest() && !service.isExternal() &&
         !service.isFree();
}

std::vector<PastDueEntry> PastDuePrompt::entries(
    const std::vector<models::ActiveService>& services) {
  std::vector<PastDueEntry> out;
  for (const auto& s : services) {
    if (!isCandidate(s)) continue;
    // Paying once goes through the renewal route, which every paid service has.
    PastDueEntry entry{s, false, true, parseServiceDate(QString::fromStdString(s.accessUntil))};
    out.push_back(std::move(entry));
  }
  return out;
}

QVariantMap PastDuePrompt::sheetProperties(const std::vector<PastDueEntry>& entries) {
  const PastDueEntry& entry = entries.front();
  const QString locale = Translations::instance().locale();
  const std::vector<models::ActiveService> one = {entry.service};
  const models::ServiceLocationLabel label =
      models::serviceLocationLabels(one, locale.toStdString()).front();
  const models::ServicePlace place{label.title, label.city, label.flagCode};
  const bool dated = entry.accessUntil.has_value();
  const QString date = dated ? formatServiceDate(*entry.accessUntil, locale) : QString();
  const int others = static_cast<int>(entries.size()) - 1;
  return {
      {"placeTitle", QString::fromStdString(place.title())},
      {"placePrimary", QString::fromStdString(place.primary)},
      {"flagCode", QString::fromStdString(place.countryCode.value_or(""))},
      // Without a subscription there is no number or total to add to the address.
      {"detailLine", QString::fromStdString(entry.service.ipv4.value_or(""))},
      {"leadText", tr("pastdue_lead_once")},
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
  PastDueDismissals::instance() = PastDueDismissals();
  busy_ = false;
  presentedOwner_.reset();
}

async::Task<> PastDueFlow::maybeShow(QQuickItem* context,
                                     std::vector<models::ActiveService> services,
                                     services::ScopePtr accountScope,
                                     std::function<bool()> isCurrent) {
  if (busy_) co_return;
  const QPointer<QQuickItem> page(context);
  co_await check(page, std::move(services), std::move(accountScope), std::move(isCurrent));
}

async::Task<> PastDueFlow::check(QPointer<QQuickItem> context,
                                 std::vector<models::ActiveService> services,
                                 services::ScopePtr accountScope, std::function<bool()> isCurrent) {
  const auto token = services::MyAPI::accessToken;
  if (!token) co_return;
  const QString owner = services::MyAPI::accessTokenOwner(token);
  if (presentedOwner_ == owner) co_return;
  if (std::none_of(services.begin(), services.end(), &PastDuePrompt::isCandidate)) co_return;
  auto& dismissals = PastDueDismissals::instance();
  co_await dismissals.load();
  // Every candidate can be paid once, so the entries are the candidates.
  std::vector<PastDueEntry> entries = dismissals.visible(PastDuePrompt::entries(services));
  if (entries.empty() || busy_) co_return;
  const QPointer<QQuickItem> page = context;
  const services::ScopePtr scope = accountScope;
  const std::function<bool()> pageCurrent = isCurrent;
  const std::function<bool()> current = [page, scope, pageCurrent] {
    return page && scope && scope->isCurrentNativeSession() && pageCurrent && pageCurrent();
  };
  if (!current()) co_return;
  // A page or a dialog above home: the next load asks again.
  const NavigatorState* navigator = qelNavigatorKey().currentState();
  if ((navigator && navigator->depth() > 1) || pastDueCoveredByPopup(page)) co_return;
  presentedOwner_ = owner;
  busy_ = true;
  try {
    co_await present(page, std::move(entries), scope, current);
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
}

async::Task<> PastDueFlow::present(QPointer<QQuickItem> context, std::vector<PastDueEntry> entries,
                                   services::ScopePtr accountScope,
                                   std::function<bool()> isCurrent) {
  const nlohmann::ordered_json properties = pastDueEventProperties(entries);
  services::AppActionEvents::send("pastdue_sheet_view", properties);
  const QVariantMap sheet = PastDuePrompt::sheetProperties(entries);
  const QVariant answer = co_await presenter()(context.data(), sheet);
  const QVariantMap result = answer.toMap();
  if (result.value("choice").toString() == QLatin1String("payOnce")) {
    services::AppActionEvents::send("pastdue_sheet_pay_once", properties);
    if (!isCurrent()) co_return;
    const QString serviceId = entries.front().renewalServiceId();
    co_await ServiceRenewalAction::openPage(qelNavigatorKey().currentState(), serviceId,
                                            accountScope, false, isCurrent);
    co_await refresh(accountScope, isCurrent);
    co_return;
  }
  nlohmann::ordered_json later = properties;
  const QString via = result.value("via").toString();
  later["via"] = via.isEmpty() ? std::string("swipe") : via.toStdString();
  services::AppActionEvents::send("pastdue_sheet_later", later);
  co_await PastDueDismissals::instance().dismiss(std::move(entries));
}

async::Task<> PastDueFlow::refresh(services::ScopePtr accountScope,
                                   std::function<bool()> isCurrent) {
  if (!isCurrent()) co_return;
  try {
    co_await services::ActiveServicesCacheService::instance().requestRefresh(accountScope,
                                                                             isCurrent);
  } catch (const std::exception& e) {
    qDebug("[PASTDUE] refresh after the payment failed: %s", e.what());
  }
}

}  // namespace tolvan::app
