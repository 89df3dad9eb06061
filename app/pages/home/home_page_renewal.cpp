// Renewing a suspended service from the home notice or the section: the
// renewal opens under the scope the suspended list was loaded under, and the
// list is reloaded after it closes while that account is still shown.

#include "app/features/assistant/qel_navigation.h"
#include "app/features/renewal/queued_actions.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

void HomePageState::renewSuspendedService(const QString& serviceId) {
  for (const auto& s : suspendedServices_) {
    if (s.id != serviceId.toStdString()) continue;
    async::detach(renewSuspended(s));
    return;
  }
}

bool HomePageState::renewOpens() const {
  return true;
}

async::Task<> HomePageState::renewSuspended(models::SuspendedService service) {
  auto life = life_;
  const services::ScopePtr scope =
      suspendedScope_ ? suspendedScope_ : services::MyAPI::captureAccountRequestScope();
  const std::string id = service.id;
  // The service must still be in the list this scope loaded.
  const Check current = [this, life, scope, id] {
    if (!*life || !suspendedScope_ || suspendedScope_ != scope || !scope->isCurrentNativeSession())
      return false;
    return std::any_of(suspendedServices_.begin(), suspendedServices_.end(),
                       [&](const models::SuspendedService& s) { return s.id == id; });
  };
  if (!current()) co_return;
  co_await ServiceRenewalAction::openPage(ServiceRenewalAction::navigator()(), home::q(id), scope,
                                          false, current);
  if (!current()) co_return;
  co_await retrySuspendedServices();
}

void HomePageState::openServiceHistory() {
  auto life = life_;
  const services::ScopePtr scope =
      suspendedScope_ ? suspendedScope_ : services::MyAPI::captureAccountRequestScope();
  const Check current = [this, life, scope] {
    return *life && scope->isCurrentNativeSession() && (!suspendedScope_ || suspendedScope_ == scope);
  };
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator || !current()) return;
  const QVariantMap props{{"accountScope", QVariant::fromValue(scope)},
                          {"isCurrent", QVariant::fromValue(PageLiveness{current})},
                          {"initiallyExpanded", QStringList()}};
  async::detach(
      [](QPointer<NavigatorState> on, QVariantMap properties) -> async::Task<> {
        if (!on) co_return;
        // Named, never a braced temporary in the co_await: g++ 12 destroys those twice.
        auto pushing = MyNavigator::pushToRight(
            on, QStringLiteral("Service History Page"),
            PageSpec{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServiceHistoryPage.qml")), properties});
        co_await std::move(pushing);
      }(navigator, props));
}

}  // namespace tolvan::app
