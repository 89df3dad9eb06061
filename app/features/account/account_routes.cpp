/*
 * Turns an account route name into its QML page and shows it, ending with the result the page was
 * popped with. The hook and the root navigator get the same page specification.
 */
#include "app/features/account/account_routes.h"

#include "app/features/assistant/qel_navigation.h"
#include "app/services/account_request_scope.h"
#include "app/utils/qml_urls.h"

namespace tolvan::app::account {

QUrl pageUrl(const QString& route) {
  // Names not tested below keep this file, kLoginRoute among them, so an unknown route opens the
  // login page.
  QString file = QStringLiteral("LoginPage.qml");
  if (route == kSignUpRoute || route == kSignUpPageRoute)
    file = QStringLiteral("SignupPage.qml");
  else if (route == kResetRoute)
    file = QStringLiteral("ResetPasswordPage.qml");
  else if (route == kApprovalWaitRoute)
    file = QStringLiteral("LoginApprovalWaitPage.qml");
  else if (route == kQrRoute)
    file = QStringLiteral("LoginQrPage.qml");
  else if (route == kEmailChangeRoute)
    file = QStringLiteral("EmailChangePage.qml");
  else if (route == kDeleteAccountRoute)
    file = QStringLiteral("DeleteAccountPage.qml");
  return QUrl(appQmlBase()).resolved(QUrl(QStringLiteral("features/account/") + file));
}

async::Task<QVariant> push(QString route, QVariantMap properties) {
  // Built first, because route is moved away by the push below.
  PageSpec page{pageUrl(route), std::move(properties)};
  if (pushPage) {
    auto pushed = pushPage(std::move(route), std::move(page));
    co_return co_await std::move(pushed);
  }
  NavigatorState* navigator = qelNavigatorKey().currentState();
  // Throws instead of returning an invalid value, which would read as a page popped without a
  // result.
  if (!navigator) throw services::StateError("No navigator to open " + route.toStdString());
  auto pushed = MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
  co_return co_await std::move(pushed);
}

}  // namespace tolvan::app::account
