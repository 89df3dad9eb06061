/*
 * Prepares the texts for suspended services and runs the confirmed deletion of one of them. The
 * price, notice and load-error functions are pure: they work only on their arguments. The deletion
 * is a coroutine that asks, calls the API, reports and notifies, with one test deciding between
 * these steps whether the flow still counts. A map shared by the flows holds the newest token per
 * view, so starting a second flow from a view retires the first.
 */
#include "app/widgets/suspended_services.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

std::string tidyServicePrice(const std::string& price, const std::string& currency) {
  const QString trimmed = QString::fromStdString(price).trimmed();
  if (trimmed.isEmpty()) return {};
  bool number = false;
  const double value = trimmed.toDouble(&number);
  QString text = trimmed;
  // Whole numbers lose their decimals and others are rounded to two: "9.0" becomes "9", "9.999"
  // becomes "10.00". Text that is not a number, and infinities or NaN, stay as written.
  if (number && std::isfinite(value)) {
    text = value == std::floor(value) ? QString::number(value, 'f', 0)
                                      : QString::number(value, 'f', 2);
  }
  if (!currency.empty()) text += QLatin1Char(' ') + QString::fromStdString(currency);
  return text.toStdString();
}

SuspendedNoticeText suspendedNoticeText(std::vector<models::SuspendedService> services) {
  // Services without a deadline go last: deadlines none, 8, 5 are ordered 5, 8, none. Two without
  // one compare as equal both ways, which keeps the ordering valid and, with the stable sort,
  // their given order.
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
    if (!a.restoreUntil) return false;
    if (!b.restoreUntil) return true;
    return *a.restoreUntil < *b.restoreUntil;
  });
  SuspendedNoticeText out;
  // An empty list gives a count of 0 and empty keys; front() below needs at least one element.
  if (services.empty()) return out;
  out.first = services.front();
  out.count = static_cast<int>(services.size());
  const bool one = out.count == 1;
  // After the sort, a first entry without a deadline means that no service has one, so this single
  // check can choose the dated or undated body for the whole list.
  const bool dated = out.first.restoreUntil.has_value();
  out.titleKey = one ? "suspended_banner_title_one" : "suspended_banner_title_many";
  if (one) {
    out.bodyKey = dated ? "suspended_banner_body_one" : "suspended_banner_body_one_nodate";
  } else {
    out.bodyKey = dated ? "suspended_banner_body_many" : "suspended_banner_body_many_nodate";
  }
  out.showAll = !one;
  return out;
}

bool suspendedLoadErrorShown(bool failed, bool hasSuspended, bool hasActiveServices,
                             std::optional<int> loadRevision, const QString& loadOwner,
                             int currentRevision, const QString& currentOwner) {
  if (!failed) return false;
  // A load without a revision counts as current. Otherwise both revision and owner must match: a
  // failure from revision 3 is ignored once the current revision is 4, even for the same owner.
  const bool current =
      !loadRevision || (*loadRevision == currentRevision && loadOwner == currentOwner);
  return current && (hasSuspended || !hasActiveServices);
}

namespace {

// The latest delete flow started from each view.
std::map<const QQuickItem*, std::shared_ptr<int>>& deleteOwners() {
  static std::map<const QQuickItem*, std::shared_ptr<int>> owners;
  return owners;
}

nlohmann::ordered_json deleteEvent(const std::string& serviceId) {
  nlohmann::ordered_json props;
  props["service_id"] = serviceId;
  props["placement"] = "app";
  return props;
}

async::Task<std::optional<bool>> askToDelete(QQuickItem* context, std::string serviceId) {
  // An installed confirm hook replaces the dialog entirely, including its texts and options.
  if (StoppedVpnDeletion::confirm)
    co_return co_await StoppedVpnDeletion::confirm(context, serviceId);
  ConfirmDialogOptions options;
  options.danger = true;
  options.cancelText = services::tr(QStringLiteral("suspended_delete_keep"));
  co_return co_await showAppConfirmDialog(
      context, services::tr(QStringLiteral("suspended_delete_body")),
      QString::fromStdString("suspended-delete-confirm-" + serviceId),
      services::tr(QStringLiteral("suspended_delete_confirm")),
      services::tr(QStringLiteral("suspended_delete_title")), options);
}

}  // namespace

async::Task<> confirmDeleteStoppedVpn(QQuickItem* context, std::string serviceId,
                                      std::function<async::Task<>()> onDeleted,
                                      services::ScopePtr scope, std::function<bool()> isCurrent,
                                      StoppedVpnDeletion::Notify notify) {
  const std::string id = serviceId;
  const services::ScopePtr flowScope = scope;
  const std::function<bool()> outer = isCurrent;
  const auto deleted = onDeleted;
  const auto tell = notify;
  const QPointer<QQuickItem> view = context;
  auto token = std::make_shared<int>(0);
  // The token's identity matters, not its value of 0. Replacing the entry makes the test of any
  // earlier flow from this view fail, and each flow holds its own token, so an address cannot be
  // reused while it is compared.
  deleteOwners()[context] = token;
  // The raw pointer serves only as a map key and is never dereferenced; whether the view is alive
  // is told by the guarded pointer, which becomes null and could not find the entry.
  const QQuickItem* key = context;
  const std::function<bool()> test = [view, key, flowScope, outer, token] {
    if (view.isNull() || !flowScope || !flowScope->isCurrentNativeSession()) return false;
    const auto owner = deleteOwners().find(key);
    return owner != deleteOwners().end() && owner->second == token && (!outer || outer());
  };
  if (!test()) co_return;
  services::AppActionEvents::send("vpn_suspended_delete_opened", deleteEvent(id));
  const std::optional<bool> answer = co_await askToDelete(view.data(), id);
  // Both an explicit false and an empty answer count as keeping the service; only true goes on.
  if (answer != true) {
    services::AppActionEvents::send("vpn_suspended_delete_kept", deleteEvent(id));
    co_return;
  }
  // The view, session or newest token may have changed while the question was open, so the test is
  // repeated before anything is cancelled. The same test is also passed to the API call.
  if (!test()) co_return;
  bool ok = false;
  bool called = false;
  std::optional<QString> code;
  QString message;
  bool isNumber = false;
  const qint64 number = QString::fromStdString(id).toLongLong(&isNumber);
  if (isNumber) {
    // Set only when the id parses as a number. An id such as "abc" sends no request, leaves ok
    // false and later gets the generic error text instead of the result's message.
    called = true;
    const services::DataOrFailure<QString> result =
        co_await services::MyAPI::cancelSubscriptionService(number, flowScope, test);
    ok = result.isSuccess();
    code = result.code;
    message = result.message.value_or(QString());
  }
  nlohmann::ordered_json props = deleteEvent(id);
  props["ok"] = ok;
  // A missing or empty code is reported as "status", which also covers the id that could not be
  // parsed.
  if (!ok) props["error"] = code && !code->isEmpty() ? code->toStdString() : std::string("status");
  services::AppActionEvents::send("vpn_suspended_deleted", std::move(props));
  // The outcome is recorded above even for a flow that no longer counts; what follows reaches the
  // caller, so it needs a flow that is still current.
  if (!test()) co_return;
  if (tell) {
    if (ok) {
      tell(services::tr(QStringLiteral("suspended_deleted_message")),
           QStringLiteral("suspended_vpn_deleted"), QStringLiteral("info"));
    } else {
      tell(called ? message : services::tr(QStringLiteral("unexpected_error")),
           QStringLiteral("operation_failed"), QStringLiteral("error"));
    }
  }
  if (test() && deleted) co_await deleted();
}

}  // namespace tolvan::app
