#pragma once

// A notice's text in a modal sheet, with its action buttons.

#include <QDateTime>
#include <QString>
#include <functional>
#include <vector>

#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct NoticeSheetAction {
  QString label;
  std::function<async::Task<>(NavigatorState* context)> action;
  QString key;
};

// Every sheet shown, newest last, with the labels of its buttons.
struct ShownNotification {
  QString title;
  QString body;
  QString kind;
  QDateTime time;
  std::vector<QString> actionLabels;
  std::vector<QString> actionKeys;
};
std::vector<ShownNotification>& shownNotifications();

// How the sheet is shown: it ends with the index of the tapped button, or
// -1 when closed without one. Tests replace it.
using NoticeSheetPresenter =
    std::function<async::Task<int>(NavigatorState* context, const ShownNotification& sheet)>;
NoticeSheetPresenter& noticeSheetPresenter();

// Shows the announcement (importance "normal") and runs the tapped action
// with the tap's context; completes when the sheet has closed.
async::Task<> showNotificationText(NavigatorState* context, QString title, QString body,
                                   QString kind = QStringLiteral("news"),
                                   QDateTime at = QDateTime::currentDateTime(),
                                   std::vector<NoticeSheetAction> actions = {});

// The notice of an assistant's proposal with its "confirm" button: the
// confirmation by the payload's token or id, then the server's redirect when
// the browser may open it, else a second sheet with the server's answer.
async::Task<> showAgentConfirmNotice(NavigatorState* context, QDateTime at, QString body,
                                     QString payload, QString source, QString title);

}  // namespace tolvan::app
