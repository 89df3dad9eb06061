/*
 * Connects the screens to the rest of the program by registering QML types and by filling static
 * hooks with callbacks that run later, on demand. installPages does the type registration and sets
 * the gift, assistant and banner hooks itself, while installPagePorts sets the home probes and the
 * change-IP opener and has to be called separately. Page models built here belong to a shared_ptr
 * and reach QML as raw pointers, so whoever shows the page must hold the shared_ptr for as long as
 * the page uses the model.
 */
#include "app/pages/pages_module.h"

#include <QQmlEngine>

#include "app/features/assistant/qel_history_pages.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/assistant/qel_pages.h"
#include "app/features/assistant/qel_trigger.h"
#include "app/features/assistant/qel_voice_controls.h"
#include "app/features/assistant/qel_workspace.h"
#include "app/features/gift/gift_purchase_page.h"
#include "app/features/nopay/best/nopay_best_location_page.h"
#include "app/features/nopay/checkout/nopay_after_payment.h"
#include "app/features/nopay/checkout/nopay_checkout_card.h"
#include "app/features/nopay/flow_b/quiz_country_sheet.h"
#include "app/features/nopay/flow_b/quiz_page.h"
#include "app/features/nopay/flow_bc/nopay_bc_ended_page.h"
#include "app/features/nopay/flow_c/nopay_c_checks_page.h"
#include "app/features/nopay/flow_c/nopay_c_gate_page.h"
#include "app/features/nopay/flow_c/nopay_custom_check.h"
#include "app/features/nopay/screens/nopay_ended_page.h"
#include "app/features/nopay/screens/nopay_last_minute.h"
#include "app/features/nopay/screens/nopay_picking_page.h"
#include "app/features/nopay/screens/signin_sheet.h"
#include "app/features/nopay/settings/nopay_server_settings_view.h"
#include "app/features/renewal/change_ip_action.h"
#include "app/pages/home/home_page.h"
#include "app/pages/settings/blocked_sites_page.h"
#include "app/pages/settings/location_split_page.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/pages/settings/split_tunneling_page.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/pages/subscription/subscription_web_methods.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/quality/tunnel_traffic.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/split_block/blocked_site_notice.h"
#include "app/widgets/widgets_module.h"

// Made by the build for the QML module; calling it also keeps the module's
// registration in the link.
void qml_register_types_Tolvan_Pages();

namespace tolvan::app {

// Only static hooks are assigned, so a repeated call just sets the same functions again.
void installGiftPageHooks() {
  GiftPageHooks::formatCatalogPrice = formatCatalogPrice;
  GiftPageHooks::orderMethods = [](const GiftMethodEntries& entries, const QString& country,
                                   const QString& languageCode) {
    // The gift code and the subscription page have separate entry types, so the list is converted,
    // ordered and converted back. Only the id and the label key make the round trip; a field added
    // to either type would be lost here unless both loops copy it.
    WebMethods methods;
    for (const auto& e : entries) methods.push_back({e.id, e.labelKey});
    GiftMethodEntries out;
    for (const auto& m : orderCheckoutWebMethods(methods, country, false, languageCode))
      out.push_back({m.id, m.labelKey});
    return out;
  };
}

namespace {

// The pages the assistant opens with a model of theirs.
void installQelPages() {
  // A reference to the shared set, so the assignments below change what the assistant sees; a copy
  // would leave it without these pages.
  QelPages& pages = QelPages::installed();
  pages.serverSettings = [](models::ActiveService service, services::ScopePtr scope) {
    // The scope is copied rather than moved because the guard lambda in the same call captures it
    // too, and the order in which arguments are evaluated is not fixed. The guard lets the page
    // ask later whether the account it was opened for is still the current one.
    auto settings = std::make_shared<ServerSettingsPageModel>(
        std::move(service), scope, [scope] { return scope->isCurrent(); },
        services::ProtocolArtifactExporter());
    // The shared_ptr is the owner. Without this mark the QML engine could take a parentless object
    // for its own and collect it, and the shared_ptr would then delete it a second time.
    QQmlEngine::setObjectOwnership(settings.get(), QQmlEngine::CppOwnership);
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml")),
                  {{"model", QVariant::fromValue<QObject*>(settings.get())}}};
    // The page's property map holds just a raw pointer, so the model travels beside it to stay
    // alive.
    return QelPages::Built{std::move(page), settings};
  };
  pages.splitTunneling = [] {
    auto split = std::make_shared<SplitTunnelingPageModel>();
    QQmlEngine::setObjectOwnership(split.get(), QQmlEngine::CppOwnership);
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SplitTunnelingPage.qml")),
                  {{"model", QVariant::fromValue<QObject*>(split.get())}}};
    return QelPages::Built{std::move(page), split};
  };
  // This coroutine lambda captures nothing and takes its inputs by value, so they live in the
  // coroutine's own frame across the wait. Captures would live in the lambda object instead and
  // could dangle if it were replaced meanwhile.
  pages.locationSplit = [](QelPages::Push push, std::function<bool()> isCurrent,
                           services::ScopePtr scope) -> async::Task<> {
    auto opening = openLocationSplitRoutes(std::move(push), std::move(isCurrent), std::move(scope));
    co_await std::move(opening);
  };
}

// The core's quality report as the home page reads it: the JSON text of its map.
async::Task<std::optional<std::string>> orvixQualityText() {
  const nlohmann::json reply = co_await services::readOrvixQuality();
  // Anything but a JSON object, such as null, means no report. An empty object still counts as one
  // and gives the text "{}".
  if (!reply.is_object()) co_return std::nullopt;
  co_return reply.dump();
}

// An outside engine's quality report, the same way.
async::Task<std::optional<std::string>> engineQualityText(vpn::VPNProtocolType type) {
  const nlohmann::json reply = co_await services::readEngineQuality(type);
  if (!reply.is_object()) co_return std::nullopt;
  co_return reply.dump();
}

}  // namespace

void installPagePorts() {
  // The home page's watchdogs judge the tunnel by what its engine measures
  // through it: the core's figures, or WireGuard's, AmneziaWG's and
  // OpenVPN's from the service; the other engines measure nothing here.
  HomeProbes::live = [] {
    // Each call builds a fresh set; only these two readers are set here, and the other members
    // keep their defaults.
    HomeProbes probes;
    probes.readOrvixQuality = orvixQualityText;
    probes.readEngineQuality = engineQualityText;
    return probes;
  };
  // A change-IP request opens the service's server settings for a blocked site.
  ChangeIpAction::pageOpener = [](models::ActiveService service) -> async::Task<> {
    NavigatorState* navigator = qelNavigatorKey().currentState();
    // Without a navigator there is nowhere to show the page, so the request ends with no page and
    // no error.
    if (navigator == nullptr) co_return;
    // Unlike the assistant's opener, this one passes no account scope and no guard, so the model
    // has to accept null for both.
    auto model = std::make_shared<ServerSettingsPageModel>(std::move(service), nullptr, nullptr,
                                                           services::ProtocolArtifactExporter());
    // Set before the push, so the page finds the mode in place when it first reads the model.
    model->setBlockedSiteMode(true);
    QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml")),
                  {{"model", QVariant::fromValue<QObject*>(model.get())}}};
    auto shown = MyNavigator::pushToRight(navigator, kServerSettingsRoute, std::move(page));
    // Waiting keeps this coroutine's frame, and with it the model's shared_ptr, alive until the
    // push's task ends. Returning earlier would drop that reference while the page still holds a
    // raw pointer.
    co_await std::move(shown);
  };
}

void installPages(QQmlEngine& engine) {
  // A static initialiser runs once per process, so a second engine skips the registrations, which
  // are global to QML. The comma operators run the calls from left to right and the closing true
  // becomes the value; a new type goes before that true.
  static const bool registered =
      (qml_register_types_Tolvan_Pages(),
       qmlRegisterType<QelTriggerState>("Tolvan.Pages", 1, 0, "QelTriggerState"),
       qmlRegisterType<QelVoiceControlsState>("Tolvan.Pages", 1, 0, "QelVoiceControlsState"),
       qmlRegisterType<QelWorkspaceState>("Tolvan.Pages", 1, 0, "QelWorkspaceState"),
       qmlRegisterType<QelHistoryExportButtonState>("Tolvan.Pages", 1, 0,
                                                    "QelHistoryExportButtonState"),
       qmlRegisterType<QelTransactionsPageState>("Tolvan.Pages", 1, 0, "QelTransactionsPageState"),
       // The split tunnelling page takes no inputs: its opener may make its model in QML.
       qmlRegisterType<SplitTunnelingPageModel>("Tolvan.Pages", 1, 0, "SplitTunnelingPageModel"),
       // The free test's pages and sheets keep their states beside the trial's code.
       qmlRegisterType<nopay::NopayPickingPageState>("Tolvan.Pages", 1, 0, "NopayPickingPageState"),
       qmlRegisterType<nopay::NopayEndedPageState>("Tolvan.Pages", 1, 0, "NopayEndedPageState"),
       qmlRegisterType<nopay::NopayQuizPageState>("Tolvan.Pages", 1, 0, "NopayQuizPageState"),
       qmlRegisterType<nopay::NopayQuizCountryState>("Tolvan.Pages", 1, 0, "NopayQuizCountryState"),
       qmlRegisterType<nopay::NopayBcEndedPageState>("Tolvan.Pages", 1, 0, "NopayBcEndedPageState"),
       qmlRegisterType<nopay::NopayCChecksPageState>("Tolvan.Pages", 1, 0, "NopayCChecksPageState"),
       qmlRegisterType<nopay::NopayCustomCheckState>("Tolvan.Pages", 1, 0, "NopayCustomCheckState"),
       qmlRegisterType<nopay::NopayCGatePageState>("Tolvan.Pages", 1, 0, "NopayCGatePageState"),
       qmlRegisterType<nopay::NopayServerSettingsState>("Tolvan.Pages", 1, 0,
                                                        "NopayServerSettingsState"),
       qmlRegisterType<nopay::NopayBestLocationState>("Tolvan.Pages", 1, 0,
                                                      "NopayBestLocationState"),
       qmlRegisterType<nopay::NopayLastMinuteState>("Tolvan.Pages", 1, 0, "NopayLastMinuteState"),
       qmlRegisterType<nopay::NopaySigninState>("Tolvan.Pages", 1, 0, "NopaySigninState"),
       qmlRegisterType<nopay::NopayCheckoutCardState>("Tolvan.Pages", 1, 0, "NopayCheckoutCardState"),
       qmlRegisterType<nopay::NopayYoursPageState>("Tolvan.Pages", 1, 0, "NopayYoursPageState"),
       true);
  (void)registered;
  // From here on the steps run at every call, not just the first; the hooks are simply assigned
  // again.
  installGiftPageHooks();
  installQelPages();
  // The banner over every page opens the blocked sites page on the app's navigator.
  BlockedSiteNoticeState::openPageHook = [] { async::detach(openBlockedSitesPage(false)); };
  // The one step that works on the given engine; everything above is shared by the whole process.
  installWidgets(engine);
}

}  // namespace tolvan::app
