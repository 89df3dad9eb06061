#include "app/features/notifications/notice_sheet.h"

#include <QLocale>
#include <QPointer>

#include "app/main/link_pages.h"
#include "app/utils/my_navigator.h"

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
    PageSpec page{routes::pageUrl(route),
                  {{QStringLiteral("title"), sheet.title},
                   {QStringLiteral("body"), sheet.body},
                   {QStringLiteral("kind"), sheet.kind},
                   {QStringLiteral("importance"), QStringLiteral("normal")},
                   {QStringLiteral("time"), QLocale().toString(sheet.time, QLocale::ShortFormat)},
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

}  // namespace tolvan::app
