#include "app/features/notifications/notice_sheet.h"

#include <QPointer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/notifications/inbox_filters.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/server_notifications.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/translate.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/utils/service_dates.h"

namespace tolvan::app {

std::vector<ShownNotification>& shownNotifications() {
  static std::vector<ShownNotification> shown;
  return shown;
}

NoticeSheetPresenter& noticeSheetPresenter() {
  static NoticeSheetPresenter present = [](NavigatorState* context,
                                           const ShownNotification& sheet) -> async::Task<int> {
    QVariantList actions;
    for (size_t i = 0; i < sheet.actionLabels.size(); ++i)
      actions.append(QVariantMap{{QStringLiteral("label"), sheet.actionLabels[i]},
                                 {QStringLiteral("key"), sheet.actionKeys[i]}});
    const QString route = QStringLiteral("Notice sheet");
    PageSpec page{
        routes::pageUrl(route),
        {{QStringLiteral("title"), sheet.title},
         {QStringLiteral("body"), sheet.body},
         {QStringLiteral("kind"), sheet.kind},
         {QStringLiteral("icon"), announcementKindIcon(sheet.kind)},
         {QStringLiteral("importance"), QStringLiteral("normal")},
         {QStringLiteral("time"), formatSkeleton(sheet.time, serviceDateLocale(), "yMMMMd")},
         {QStringLiteral("actions"), actions}}};
    const QVariant tapped = co_await MyNavigator::pushToOpacity(context, route, page);
    co_return tapped.isValid() ? tapped.toInt() : -1;
  };
  return present;
}

async::Task<> showNotificationText(NavigatorState* rawContext, QString title, QString body,
                                   QString kind, QDateTime at,
                                   std::vector<NoticeSheetAction> actions) {
  QPointer<NavigatorState> context(rawContext);
  ShownNotification sheet{title, body, kind, at, {}, {}};
  for (const auto& a : actions) {
    sheet.actionLabels.push_back(a.label);
    sheet.actionKeys.push_back(a.key);
  }
  shownNotifications().push_back(sheet);
  if (!context) co_return;
  const int tapped = co_await noticeSheetPresenter()(context, sheet);
  if (tapped < 0 || tapped >= static_cast<int>(actions.size()) || !context) co_return;
  if (actions[tapped].action) co_await actions[tapped].action(context);
}

async::Task<> showAgentConfirmNotice(NavigatorState* context, QDateTime at, QString body,
                                     QString payload, QString source, QString title) {
  NoticeSheetAction confirm;
  confirm.label = services::tr(QStringLiteral("confirm"));
  confirm.key = QStringLiteral("notice-action-agent-confirm");
  confirm.action = [body, payload, source](NavigatorState* tapped) -> async::Task<> {
    QPointer<NavigatorState> sheetContext(tapped);
    services::AppActionEvents::send("notice_action_tapped", {{"kind", "agent_confirm"},
                                                             {"goal", "agent_confirm"},
                                                             {"source", source.toStdString()},
                                                             {"target", "agent_confirm"}});
    const std::optional<QString> token = bellAgentConfirmToken(payload);
    const std::optional<qint64> id = bellAgentConfirmProposalId(payload);
    const models::AgentProposalResult result =
        co_await services::MyAPI::confirmAgentProposal(id, token);
    async::detach([]() -> async::Task<> { co_await ServerNotifications::refresh(true); }());
    const QString redirect = QString::fromStdString(result.redirectUrl.value_or(std::string()));
    // Only what the browser launcher accepts leaves the app; anything else
    // shows the server's answer instead.
    if (!redirect.isEmpty() && canLaunchUrl(redirect)) {
      co_await launchUrl(redirect, LaunchMode::externalApplication);
      co_return;
    }
    QPointer<NavigatorState> root(qelNavigatorKey().currentState());
    NavigatorState* target = root ? root.data() : sheetContext.data();
    if (!target) co_return;
    const QString message = QString::fromStdString(result.message);
    co_await showNotificationText(target, QString::fromStdString(result.title),
                                  message.isEmpty() ? body : message, QStringLiteral("reminder"),
                                  QDateTime::currentDateTime());
  };
  std::vector<NoticeSheetAction> actions{confirm};
  co_await showNotificationText(context, title, body, QStringLiteral("reminder"), at,
                                std::move(actions));
}

}  // namespace tolvan::app
