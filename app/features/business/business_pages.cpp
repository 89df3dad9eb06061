/*
 * Opens the two company pages by building a model, wrapping it in a `PageSpec` and pushing it
 * through `pushBusiness`. The accounts page gets ports that lead on to the login route and to
 * `openCompanyDetails`. Each open function keeps its model alive in its own coroutine frame while
 * the push is awaited.
 */
#include "app/features/business/business_pages.h"

#include <QQmlEngine>
#include <memory>

#include "app/features/account/account_routes.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/business/business_page.h"
#include "app/features/business/company_details.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"

namespace tolvan::app {

namespace {

QUrl businessQml(const char* file) {
  return QUrl(appQmlBase()).resolved(QUrl(QStringLiteral("features/business/") + file));
}

// `account::pushPage` wins when it is set. Otherwise the navigator is used, and without one the
// result is an empty `QVariant` and no page opens.
async::Task<QVariant> pushBusiness(QString route, PageSpec page) {
  if (account::pushPage) co_return co_await account::pushPage(std::move(route), std::move(page));
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return QVariant();
  co_return co_await MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
}

}  // namespace

async::Task<> openBusinessPage(std::function<void()> onSignedOut) {
  BusinessPageModel::Ports ports = BusinessPageModel::Ports::app();
  ports.signIn = []() -> async::Task<void> { co_await account::push(account::kLoginRoute); };
  // Detached, so the callback returns at once; the organization is moved into the new coroutine,
  // which then owns it.
  ports.openCompany = [](nlohmann::json organization, int revision) {
    async::detach(openCompanyDetails(std::move(organization), revision));
  };
  auto model = std::make_shared<BusinessPageModel>(std::move(ports), std::move(onSignedOut));
  // The `shared_ptr` owns the model, so the QML engine must not delete it.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{businessQml("BusinessPage.qml"),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  co_await pushBusiness(kBusinessPageRoute, std::move(page));
}

async::Task<> openCompanyDetails(nlohmann::json organization, int revision) {
  auto model = std::make_shared<CompanyDetailsModel>(std::move(organization), revision);
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{businessQml("CompanyDetailsPage.qml"),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  co_await pushBusiness(kCompanyDetailsRoute, std::move(page));
}

}  // namespace tolvan::app
