// The home page's ways out to the pages that change how a service routes or
// is set up: the split routes (from the check's advice, the split notice and
// the missing-exits card), the server settings, the share-load settings and
// the free tier's page. Each acts on what a page answers only while the
// account it started under (and, for the split routes, its opening) is
// still current.

#include <QQmlEngine>

#include "app/features/assistant/qel_navigation.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/settings/location_split_page.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/split_exit_notice.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

using home::q;
using home::serviceWithId;
using home::trace;
using services::MyAPI;
using services::ScopePtr;
using services::SplitMissingExitsWatch;

// Uses the pushPage hook when one is set, otherwise the app's navigator. The arguments are taken
// by value because the coroutine may outlive the caller's copies.
async::Task<QVariant> HomePageState::pushRoute(QString route, PageSpec page) {
  if (pushPage) {
    auto pushed = pushPage(std::move(route), std::move(page));
    co_return co_await std::move(pushed);
  }
  NavigatorState* navigator = qelNavigatorKey().currentState();
  // Without a navigator there is nothing to wait for, so this throws rather than returning an
  // empty result that would read as a page's answer.
  if (navigator == nullptr)
    throw services::StateError("No navigator to open " + route.toStdString());
  auto pushed = MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
  co_return co_await std::move(pushed);
}

// Pops only when the named route is on top and can be popped; a page opened over it is left alone.
void home::popRouteNamed(const QString& route) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (navigator && navigator->canPop() && navigator->currentRoute() == route) navigator->pop();
}

namespace {

// The page's push and list read, for the split page's opener.
PagePush routePusher(HomePageState* page, std::weak_ptr<bool> life) {
  // Throws when the home page is gone, since the raw page pointer may be used only while the life
  // flag is true.
  return [page, life](QString route, PageSpec spec) -> async::Task<QVariant> {
    if (life.expired() || !*life.lock()) throw services::StateError("Home page closed");
    return page->pushRoute(std::move(route), std::move(spec));
  };
}
ServicesRead listReader(HomePageState* page) {
  return [page](ScopePtr scope, std::function<bool()> test) {
    return page->readActiveServices(std::move(scope), std::move(test));
  };
}

}  // namespace

// Each call takes a new number, which ends the previous opening: once call 2 sets the counter to
// 2, call 1's check fails and its late error is not shown.
async::Task<> HomePageState::openSplitRoutes() {
  auto life = life_;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int seq = ++splitRoutesSeq_;
  const Check current = [this, life, scope, seq] {
    return *life && scope->isCurrent() && splitRoutesSeq_ == seq;
  };
  std::optional<QString> failed;
  try {
    co_await openLocationSplitRoutes(routePusher(this, life), current, scope, listReader(this));
  } catch (const std::exception& e) {
    failed = locationSplitErrorText(e);
  }
  // An error is shown only if this is still the latest opening under the same account.
  if (failed && current()) showNotice(*failed);
}

// Opens the split routes from the missing-exits card. If that page fails, the service's own
// settings open instead.
async::Task<> HomePageState::openSplitMissing() {
  auto life = life_;
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // Read before the page opens, so the fallback below concerns the service the card named at that
  // moment.
  const std::string serviceId = SplitMissingExitsWatch::instance().entryId();
  services::AppActionEvents::SplitRuleArgs event;
  if (!serviceId.empty()) event.serviceId = serviceId;
  services::AppActionEvents::splitRule("missing_exit_card_open", event);
  const Check current = [life, scope] { return *life && scope->isCurrentNativeSession(); };
  // The failure is kept in a flag because C++ does not allow co_await inside a catch handler, and
  // the fallback has to await.
  bool failed = false;
  std::optional<models::LocationSplitConfig> saved;
  try {
    saved =
        co_await openLocationSplitRoutes(routePusher(this, life), current, scope, listReader(this));
  } catch (const std::exception& e) {
    trace(q(std::string("split: missing exits page failed: ") + e.what()));
    failed = true;
  }
  // After a change of account neither the fallback nor the new check runs.
  if (!*life || !scope->isCurrent()) co_return;
  if (failed) {
    if (const models::ActiveService* s = serviceWithId(services_, serviceId)) {
      // Copied before the await, because services_ may be replaced meanwhile and the pointer would
      // dangle.
      const models::ActiveService service = *s;
      co_await openServerSettings(service);
    }
    co_return;
  }
  // The exits are checked again only when the page returned a saved configuration.
  if (saved) co_await SplitMissingExitsWatch::instance().check(services_, true);
}

QString HomePageState::splitMissingServiceIdText() const {
  return QString::fromStdString(SplitMissingExitsWatch::instance().entryId());
}

void HomePageState::dismissSplitMissing() {
  SplitMissingExitsWatch::instance().dismiss();
}

// An empty optional means the page was not opened or its answer no longer counts. A QVariant, even
// an invalid one, is the page's answer, and the callers reload on it.
async::Task<std::optional<QVariant>> HomePageState::pushServerSettings(
    models::ActiveService service) {
  auto life = life_;
  const ScopePtr loaded = serviceScope(service.id);
  // The scope the service was loaded under is preferred; the present account's scope stands in
  // when none was recorded.
  const ScopePtr check = loaded ? loaded : MyAPI::captureAccountRequestScope();
  if (!*life || !check->isCurrentNativeSession()) co_return std::nullopt;
  // False when no scope was recorded for the service: the fallback scope guards this method, not
  // the page's model.
  const std::function<bool()> pageCurrent = [loaded] { return loaded && loaded->isCurrent(); };
  auto model = std::make_shared<ServerSettingsPageModel>(service, loaded, pageCurrent,
                                                         services::ProtocolArtifactExporter());
  // The shared pointer owns the model and lives in this coroutine until the page closes.
  // CppOwnership keeps the QML engine from deleting it as well.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  const QVariant result = co_await pushRoute(kServerSettingsRoute, std::move(page));
  if (!*life || !check->isCurrent()) co_return std::nullopt;
  co_return result;
}

// A free service is handed to openFreeSettings; for others the page's answer decides how the
// reload runs.
async::Task<> HomePageState::openServerSettings(models::ActiveService service) {
  auto life = life_;
  if (service.isFree()) {
    // The free tier's own page, and the reloads after it.
    co_await openFreeSettings(std::move(service));
    co_return;
  }
  const std::optional<QVariant> result = co_await pushServerSettings(service);
  if (!result || !*life) co_return;
  const ServerSettingsReload reload = serverSettingsReload(*result);
  co_await resetRuntimeServicesAndReload(reload.forceDisconnect, reload.ipFamilyChanged);
}

// Opens the same settings page, but its answer counts only as a sign to reload: no flags are
// derived from it.
async::Task<> HomePageState::openShareLoadSettings(models::ActiveService service) {
  auto life = life_;
  const std::optional<QVariant> result = co_await pushServerSettings(service);
  if (!result || !*life) co_return;
  co_await resetRuntimeServicesAndReload();
}

void HomePageState::openServerSettingsOf(const QString& serviceId) {
  // The service is copied into the coroutine's parameter at the call, so the pointer need not
  // outlive this statement.
  if (const models::ActiveService* s = serviceWithId(services_, serviceId.toStdString()))
    async::detach(openServerSettings(*s));
}

void HomePageState::openShareLoadSettingsOfSelected() {
  // Does nothing for a guest service or one without share-load data.
  if (selectedService_ && !selectedService_->isGuest() && selectedService_->shareLoad)
    async::detach(openShareLoadSettings(*selectedService_));
}

QVariantMap HomePageState::selectedShareLoad() const {
  return selectedService_ ? shareLoadRecord(*selectedService_) : QVariantMap();
}

}  // namespace tolvan::app
