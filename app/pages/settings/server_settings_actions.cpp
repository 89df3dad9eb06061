// The one-shot actions of a service's settings: change of IP with its
// cooldown, reinstall, deleting the VPN (leaving a guest's share) and
// deleting an external server. Each asks first and ends the page with true.

#include <QTimer>

#include "app/features/renewal/change_ip_action.h"
#include "app/localization/translations.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/my_api.h"
#include "app/services/server_config_timer.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using std::chrono::milliseconds;

namespace {

// An empty server message counts as none; the fallback is a translation key, not the text itself.
QString failureText(const std::optional<QString>& message, const char* fallback) {
  if (message && !message->isEmpty()) return *message;
  return app::tr(QString::fromLatin1(fallback));
}

}  // namespace

ServerSettingsPorts ServerSettingsPorts::real() {
  ServerSettingsPorts p;
  p.restart = RestartWaitPorts::real();
  p.confirm = [](QQuickItem* page, ServerSettingsAsk a) -> async::Task<bool> {
    ConfirmDialogOptions options;
    options.danger = a.danger;
    options.cancelKey = a.cancelKey;
    auto asked = showAppConfirmDialog(page, a.message, a.key, a.confirmLabel, a.title, options);
    const std::optional<bool> answer = co_await std::move(asked);
    // A dialog closed without an answer counts as a refusal.
    co_return answer.value_or(false);
  };
  p.activeServiceId = [] { return MyVPN::activeServiceId; };
  p.disconnect = [] { return MyVPN::disconnect(); };
  p.beginApply = [](std::function<bool()> isCurrent) {
    return MyVPN::beginOwnedConfigurationApply(std::move(isCurrent));
  };
  p.invalidate = [](std::string id, services::ScopePtr scope, std::function<bool()> isCurrent) {
    return services::ActiveServicesCacheService::instance()
        .invalidateAfterReinstallOrChangeLocation(std::move(id), std::move(scope),
                                                  std::move(isCurrent));
  };
  p.refreshServices = [] { return services::ActiveServicesCacheService::instance().requestRefresh(); };
  p.saveConfigStartTime = [](std::string id) {
    return ServerConfigTimer::saveConfigStartTime(std::move(id));
  };
  p.russian = [] { return Translations::instance().locale().startsWith(QLatin1String("ru")); };
  return p;
}

// Built on first use and handed out by mutable reference, so an assignment through it replaces the
// ports for later callers.
ServerSettingsPorts& ServerSettingsPorts::current() {
  static ServerSettingsPorts ports = real();
  return ports;
}

async::Task<bool> ServerSettingsPageModel::ask(ServerSettingsAsk question) {
  auto asking = ports_.confirm(page_.data(), std::move(question));
  const bool yes = co_await std::move(asking);
  co_return yes;
}

// Only a bool changes reconnect_, which result() and backResult() read, so it has to be stored
// before done() is emitted.
void ServerSettingsPageModel::finishWith(QVariant result) {
  if (result.typeId() == QMetaType::Bool) reconnect_ = result.toBool();
  Q_EMIT changed();
  Q_EMIT done();
}

// Shared ending of a change of IP and a reinstall: the configuration start time is saved, the
// cached services are invalidated, and after a 400 ms pause the page ends with true.
async::Task<> ServerSettingsPageModel::endAfterServerChange() {
  // This copy keeps the flag readable after the model is destroyed, when the destructor has set it
  // to false. It must be tested after each co_await before a member is touched; the other actions
  // here follow the same pattern.
  auto life = life_;
  co_await ports_.saveConfigStartTime(service_.id);
  if (!*life) co_return;
  auto invalidating = ports_.invalidate(service_.id, services::MyAPI::captureAccountRequestScope(),
                                        std::function<bool()>());
  co_await std::move(invalidating);
  if (!*life) co_return;
  co_await ports_.restart.sleep(milliseconds(400));
  if (*life) finishWith(true);
}

void ServerSettingsPageModel::changeLocation() {
  if (canChangeLocation()) async::detach(openChangeLocation());
}

// --- change IP

QString ServerSettingsPageModel::changeIpCooldownText() const {
  // A known remaining time takes precedence over the general text; startChangeIpCooldown sets one
  // and clears the other. The result is empty when neither applies.
  if (changeIpCooldown_)
    return app::tr(QStringLiteral("change_ip_cooldown_countdown"),
                   {{"time", formatChangeIpCountdown(*changeIpCooldown_)}});
  if (changeIpTooSoon_) return app::tr(QStringLiteral("change_ip_too_soon"));
  return {};
}

void ServerSettingsPageModel::changeIp() {
  if (canChangeIp() && !changingIp_ && !changeIpBlocked()) async::detach(changeIpNow());
}

async::Task<> ServerSettingsPageModel::changeIpNow() {
  auto life = life_;
  // Blocked site mode changes only the wording of the question; the request that follows is the
  // same.
  const bool blocked = blockedSiteMode_;
  ServerSettingsAsk question{
      QStringLiteral("change-ip-confirm"),
      app::tr(blocked ? QStringLiteral("change_ip_blocked_title")
                      : QStringLiteral("change_ip_confirm_title")),
      app::tr(blocked ? QStringLiteral("change_ip_blocked_message")
                      : QStringLiteral("change_ip_confirm_message")),
      app::tr(blocked ? QStringLiteral("change_ip_blocked_button")
                      : QStringLiteral("change_ip_confirm_button")),
      true, {}};
  const bool yes = co_await ask(std::move(question));
  // changingIp_ is tested again because it is set only after the answer: while this dialog was
  // open, another call could have asked and been confirmed.
  if (!*life || !yes || changingIp_) co_return;
  changingIp_ = true;
  actionError_.clear();
  Q_EMIT changed();
  auto asking = services::MyAPI::changeServiceIp(serviceId());
  const services::ChangeIpResult answer = co_await std::move(asking);
  if (!*life) co_return;
  if (answer.success) {
    // The page ends: the spinner stays.
    co_await endAfterServerChange();
    co_return;
  }
  changingIp_ = false;
  // A cooldown is shown through changeIpCooldownText rather than as an error, so the error line
  // stays empty.
  if (answer.cooldown) {
    actionError_.clear();
    startChangeIpCooldown(answer.retryAfterSeconds);
    co_return;
  }
  actionError_ = failureText(answer.message, "unexpected_error");
  Q_EMIT changed();
}

void ServerSettingsPageModel::startChangeIpCooldown(std::optional<long long> seconds) {
  // A new generation makes a countdown that is still sleeping stop at its next tick. Two running
  // together would each take off a second and count twice as fast.
  const int generation = ++changeIpTimer_;
  if (!seconds || *seconds < 1) {
    // No time given: blocked until the page opens again.
    changeIpCooldown_.reset();
    changeIpTooSoon_ = true;
    Q_EMIT changed();
    return;
  }
  changeIpCooldown_ = *seconds;
  changeIpTooSoon_ = false;
  Q_EMIT changed();
  async::detach(tickChangeIpCooldown(generation));
}

// Counts ticks rather than reading a clock. Starting from 3, the value becomes 2, then 1, and the
// third tick clears it instead of showing 0, which also lifts the block set by the countdown.
async::Task<> ServerSettingsPageModel::tickChangeIpCooldown(int generation) {
  auto life = life_;
  for (;;) {
    co_await ports_.restart.sleep(milliseconds(1'000));
    if (!*life || generation != changeIpTimer_) co_return;
    const long long next = changeIpCooldown_.value_or(0) - 1;
    if (next <= 0) {
      changeIpCooldown_.reset();
      Q_EMIT changed();
      co_return;
    }
    changeIpCooldown_ = next;
    Q_EMIT changed();
  }
}

// --- reinstall

void ServerSettingsPageModel::reinstall() {
  if (canReinstall() && !reinstalling_) async::detach(reinstallNow());
}

async::Task<> ServerSettingsPageModel::reinstallNow() {
  auto life = life_;
  ServerSettingsAsk question{QStringLiteral("reinstall-confirm"),
                             app::tr(QStringLiteral("restart_server")),
                             app::tr(QStringLiteral("reinstall_confirm_message")),
                             app::tr(QStringLiteral("reinstall_confirm_button")), true, {}};
  const bool yes = co_await ask(std::move(question));
  // As with the change of IP, the flag is checked again after the dialog, so two open questions
  // cannot both lead to a request.
  if (!*life || !yes || reinstalling_) co_return;
  reinstalling_ = true;
  actionError_.clear();
  Q_EMIT changed();
  auto asking = services::MyAPI::reinstallService(serviceId());
  const services::DataOrFailure<> answer = co_await std::move(asking);
  if (!*life) co_return;
  if (answer.isSuccess()) {
    // reinstalling_ stays set on success, so reinstall() refuses another start while the page is
    // ending. Only the failure path below clears it and allows a retry.
    co_await endAfterServerChange();
    co_return;
  }
  reinstalling_ = false;
  actionError_ = failureText(answer.message, "unexpected_error");
  Q_EMIT changed();
}

// --- delete the VPN, or leave the share

bool ServerSettingsPageModel::showDeleteVpn() const {
  // An external server has its own delete action. For the rest, an owner needs a service id to
  // cancel, and someone who cannot manage the service sees the action only as a guest.
  if (service_.isExternal()) return false;
  if (manageable()) return !service_.id.empty();
  return service_.isGuest();
}

QString ServerSettingsPageModel::deleteVpnLabel() const {
  return ports_.russian() ? QStringLiteral("Удалить VPN") : QStringLiteral("Delete VPN");
}

void ServerSettingsPageModel::deleteVpn() {
  // Either deletion blocks the other, because both end the page and refresh the same list of
  // services.
  if (showDeleteVpn() && !deletingVpn_ && !deletingExternal_) async::detach(deleteVpnNow());
}

async::Task<> ServerSettingsPageModel::deleteVpnNow() {
  auto life = life_;
  const bool ru = ports_.russian();
  const QString place = QString::fromStdString(service_.location);
  ServerSettingsAsk question{
      QStringLiteral("confirm-delete-vpn"),
      ru ? QStringLiteral("Удалить VPN?") : QStringLiteral("Delete VPN?"),
      ru ? QStringLiteral("VPN «") + place + QStringLiteral("» (#") + serviceId() +
               QStringLiteral(") будет удалён из списка активных VPN.")
         : QStringLiteral("VPN \"") + place + QStringLiteral("\" (#") + serviceId() +
               QStringLiteral(") will be deleted from your active VPNs."),
      deleteVpnLabel(), true, {}};
  const bool yes = co_await ask(std::move(question));
  if (!*life || !yes || deletingVpn_ || deletingExternal_) co_return;
  deletingVpn_ = true;
  deleteVpnError_.reset();
  Q_EMIT changed();
  services::DataOrFailure<> left;
  std::optional<QString> failure;
  // A guest leaves the share by its share id, whereas an owner cancels the subscription by the
  // service id. Both branches report through failure, so the handling after them is common.
  if (service_.isGuest()) {
    // A share without an id cannot be named to the server.
    if (service_.shareId <= 0) {
      failure = app::tr(QStringLiteral("unexpected_error"));
    } else {
      left = co_await services::MyAPI::leaveShare(service_.shareId);
      if (!*life) co_return;
      if (!left.isSuccess()) failure = failureText(left.message, "unexpected_error");
    }
  } else {
    bool isInteger = false;
    // The cancel request takes a number. An empty id or one such as "12a" clears isInteger and
    // ends in the general error without a request.
    const qint64 id = serviceId().toLongLong(&isInteger);
    if (!isInteger) {
      failure = app::tr(QStringLiteral("unexpected_error"));
    } else {
      const services::DataOrFailure<QString> cancelled =
          co_await services::MyAPI::cancelSubscriptionService(id);
      if (!*life) co_return;
      if (!cancelled.isSuccess()) failure = failureText(cancelled.message, "unexpected_error");
    }
  }
  // Clearing the flag lets the user try again. Nothing has been disconnected or refreshed at this
  // point, so a failed deletion leaves the tunnel as it was.
  if (failure) {
    deletingVpn_ = false;
    deleteVpnError_ = failure;
    Q_EMIT changed();
    co_return;
  }
  // The tunnel of a service that is gone must not stay up.
  if (ports_.activeServiceId() == service_.id) {
    co_await ports_.disconnect();
    if (!*life) co_return;
  }
  // Awaited before the page ends, so the refresh request has finished by the time done() is
  // emitted.
  co_await ports_.refreshServices();
  if (*life) finishWith(true);
}

// --- delete an external server

void ServerSettingsPageModel::deleteExternal() {
  if (service_.isExternal() && !deletingVpn_ && !deletingExternal_)
    async::detach(deleteExternalNow());
}

async::Task<> ServerSettingsPageModel::deleteExternalNow() {
  auto life = life_;
  ServerSettingsAsk question{QStringLiteral("confirm-delete-external-server"),
                             app::tr(QStringLiteral("external_server_delete_confirm_title")),
                             app::tr(QStringLiteral("external_server_delete_confirm_body")),
                             app::tr(QStringLiteral("external_server_delete_confirm_action")), true, {}};
  const bool yes = co_await ask(std::move(question));
  // Both flags are read again since either deletion may have been confirmed while this question
  // was open.
  if (!*life || !yes || deletingVpn_ || deletingExternal_) co_return;
  deletingExternal_ = true;
  deleteExternalError_.reset();
  Q_EMIT changed();
  auto asking = services::MyAPI::deleteExternalServer(serviceId());
  const services::DataOrFailure<bool> answer = co_await std::move(asking);
  if (!*life) co_return;
  if (answer.isSuccess()) {
    // Unlike deleteVpnNow, this path does not touch the tunnel; it refreshes the services and ends
    // the page.
    co_await ports_.refreshServices();
    if (*life) finishWith(true);
    co_return;
  }
  // Reached only on failure; on success the flag stays set until the page is gone. The fallback
  // text is specific to external servers.
  deletingExternal_ = false;
  deleteExternalError_ = failureText(answer.message, "external_server_delete_failed");
  Q_EMIT changed();
}

}  // namespace tolvan::app
