#pragma once

// The sign-in pages and how the account pages push one another. Pushes go
// through `pushPage` when set (tests, the root application), else the root
// navigator.

#include <QString>
#include <QVariant>
#include <functional>

#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app::account {

inline const QString kLoginRoute = QStringLiteral("Login Page");
inline const QString kSignUpRoute = QStringLiteral("Sign Up");
inline const QString kSignUpPageRoute = QStringLiteral("Sign Up Page");
inline const QString kResetRoute = QStringLiteral("Reset Password");
inline const QString kApprovalWaitRoute = QStringLiteral("Login Approval Wait");
inline const QString kQrRoute = QStringLiteral("Login via QR Code");
inline const QString kEmailChangeRoute = QStringLiteral("Email Change Page");
inline const QString kDeleteAccountRoute = QStringLiteral("Delete Account");

// The page file of one of the routes above, under the app's QML folder.
QUrl pageUrl(const QString& route);

// Shows a page and ends with its result (invalid when popped without one).
inline std::function<async::Task<QVariant>(QString route, PageSpec page)> pushPage;
async::Task<QVariant> push(QString route, QVariantMap properties = {});

}  // namespace tolvan::app::account
