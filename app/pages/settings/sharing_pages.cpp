/*
 * Opens the sharing pages and wires their models to the rest of the app. An opener with its own
 * model builds it in a shared_ptr, names a QML file for it and awaits the push, so its task ends
 * when the page closes. The models reach dialogs and further pages through ports, lambdas set up
 * here, which is how the share VPN page and the sharing page can open each other. Pushes go
 * through one helper that picks the navigator, unless the caller of the sharing page brings its
 * own push.
 */
#include "app/pages/settings/sharing_pages.h"

#include <QQmlEngine>
#include <memory>

#include "app/features/account/account_routes.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/localization/translations.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/pages/settings/share_speed_limit_page.h"
#include "app/pages/settings/share_vpn_page.h"
#include "app/services/protocol_artifact_exporter.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

namespace {

QUrl sharingQml(const char* file) {
  return QUrl(QStringLiteral("qrc:/Tolvan/Pages/") + QLatin1String(file));
}

// A pushPage hook, when set, takes precedence over the app's navigator. With neither at hand the
// result is an invalid QVariant, so callers go on as if a page had closed without a result.
async::Task<QVariant> pushSharing(QString route, PageSpec page) {
  if (account::pushPage) co_return co_await account::pushPage(std::move(route), std::move(page));
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return QVariant();
  co_return co_await MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
}

template <typename M>
async::Task<QVariant> pushModel(QString route, const char* file, std::shared_ptr<M> model,
                                SharingPush push = {}) {
  // The shared_ptr owns the model. Without this mark the QML engine could come to treat the object
  // as its own and delete it a second time.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{sharingQml(file), {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  // The model outlives the page: it is held until the push ends.
  if (push) co_return co_await push(std::move(route), std::move(page));
  co_return co_await pushSharing(std::move(route), std::move(page));
}

async::Task<> openServerSettingsForRecreate(models::ActiveService service) {
  auto model = std::make_shared<ServerSettingsPageModel>(std::move(service), nullptr, nullptr,
                                                         services::ProtocolArtifactExporter());
  // Set before the push, so the page finds the flag in place when it is built.
  model->setOpenRedeploy(true);
  co_await pushModel(kServerSettingsRoute, "ServerSettingsPage.qml", model);
}

}  // namespace

async::Task<> openShareVpnPage(std::optional<models::ActiveService> service) {
  ShareVpnPageModel::Ports ports;
  ports.openSharing = [](std::optional<models::ActiveService> s) -> async::Task<> {
    co_await openSharingPage(false, std::move(s));
  };
  // Both cases show the same QML page; only the route tells a single service from the whole
  // account.
  const QString route = service ? kShareVpnRoute : kShareSubscriptionRoute;
  auto model = std::make_shared<ShareVpnPageModel>(std::move(service), std::move(ports));
  co_await pushModel(route, "ShareVpnPage.qml", model);
}

async::Task<> openSharingPage(bool incoming, std::optional<models::ActiveService> service,
                              SharingPush push) {
  SharingPageModel::Ports ports;
  // The dialogs open over the page, which sets the model's dialog context.
  auto page = std::make_shared<QPointer<SharingPageModel>>();
  // The ports are built before the model they need, so they share a holder that is filled once the
  // model exists and before the page is pushed. Holding a shared_ptr to the model here would make
  // it own itself through its ports and never be freed. The QPointer turns null when the model is
  // gone, and the dialogs then get a null context.
  const auto contextOf = [page]() -> QQuickItem* {
    return *page ? (*page)->property("dialogContext").value<QQuickItem*>() : nullptr;
  };
  ports.confirm = [contextOf](QString title, QString body, QString confirm, QString key, bool danger,
                        bool showCancel) -> async::Task<std::optional<bool>> {
    ConfirmDialogOptions options;
    options.danger = danger;
    options.showCancel = showCancel;
    QQuickItem* context = contextOf();
    // The dialog takes the texts in another order than the port: body, key, confirm, title. All
    // are strings, so a swap would still compile.
    auto shown = showAppConfirmDialog(context, std::move(body), std::move(key), std::move(confirm),
                                      std::move(title), options);
    co_return co_await std::move(shown);
  };
  ports.pick = [contextOf](QString title, QVariantList rows) -> async::Task<std::optional<QString>> {
    QVariantList options;
    for (const QVariant& row : rows) {
      // Each row is copied and only its text changes: "Home" with subtitle "Berlin" becomes "Home
      // · Berlin". The other keys stay for the dialog.
      QVariantMap m = row.toMap();
      m[QStringLiteral("text")] = m.value("text").toString() + QStringLiteral(" · ") +
                                  m.value("subtitle").toString();
      options.push_back(m);
    }
    QQuickItem* context = contextOf();
    const QVariantMap properties{
        {"dialogKey", "sharing-speed-pick-vpn"}, {"title", title}, {"options", options}};
    auto shown = showKitDialogForResult(context, QStringLiteral("KitChoiceDialog.qml"), properties);
    const QVariant picked = co_await std::move(shown);
    // An empty string counts as no choice, just like a dialog that returned nothing.
    if (!picked.isValid() || picked.toString().isEmpty()) co_return std::nullopt;
    co_return picked.toString();
  };
  ports.askCode = [contextOf]() -> async::Task<std::optional<QString>> {
    QQuickItem* context = contextOf();
    auto shown = showKitDialogForResult(context, sharingQml("ShareCodeDialog.qml").toString(), {});
    const QVariant text = co_await std::move(shown);
    // Unlike in pick, an empty string is passed on here; only a result that is no string means
    // that no code was given.
    if (text.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return text.toString();
  };
  ports.acceptShare = [](QString token) -> async::Task<QVariant> {
    auto pushed = pushSharing(routes::kAcceptShare, routes::acceptSharePage(token));
    co_return co_await std::move(pushed);
  };
  ports.openShareVpn = []() -> async::Task<> { co_await openShareVpnPage(std::nullopt); };
  ports.openSpeedLimit = [](ShareSpeedLimitTarget target) -> async::Task<> {
    co_await openShareSpeedLimitPage(std::move(target));
  };
  // This port and buyMore return nothing to await, so the work is detached and the sharing page
  // doesn't wait for the page it opens.
  ports.openRecreate = [](models::ActiveService s) {
    async::detach(openServerSettingsForRecreate(std::move(s)));
  };
  ports.buyMore = [] { async::detach(openBuyAnotherVpn()); };
  auto model = std::make_shared<SharingPageModel>(incoming, std::move(service), std::move(ports));
  *page = model.get();
  co_await pushModel(kSharingPageRoute, "SharingPage.qml", model, std::move(push));
}

async::Task<> openShareSpeedLimitPage(ShareSpeedLimitTarget target) {
  auto model = std::make_shared<ShareSpeedLimitPageModel>(
      std::move(target.share), std::move(target.serviceId), std::move(target.serviceName),
      std::move(target.recreate));
  co_await pushModel(kShareSpeedLimitRoute, "ShareSpeedLimitPage.qml", model);
}

}  // namespace tolvan::app

namespace tolvan::app {

// The page comes ready made from routes, with no model to keep alive, so it skips pushModel.
async::Task<> openBuyAnotherVpn() {
  auto pushed = pushSharing(QStringLiteral("Buy more VPN (share load)"),
                            routes::changeLocationPage(routes::kChangeLocation, {}));
  co_await std::move(pushed);
}

}  // namespace tolvan::app
