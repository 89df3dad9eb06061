// The app library's entry point, declared in app/main/app_entry.h for the
// window that loads it, and the composition root that installs every
// folder's ports.

#include "app/main/app_entry.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include <QFile>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/app_language.h"
#include "app/localization/live_translations.h"
#include "app/localization/translations.h"
#include "app/main/app_services.h"
#include "app/main/my_app.h"
#include "app/main/shell_types.h"
#include "app/main/startup_gate.h"
#include "app/main/startup_steps.h"
#include "app/pages/pages_module.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_host.h"
#include "app/services/app_lifecycle.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/outbound_links.h"
#include "app/services/prefs_repair.h"
#include "app/services/site_endpoint.h"
#include "app/services/start_diagnostics.h"
#include "app/utils/app_errors.h"
#include "app/utils/fold_regions.h"
#include "app/utils/license_registry.h"
#include "app/utils/tv_device.h"
#include "app/utils/window_surface.h"
#include "app/widgets/home/status_design.h"
#include "platform/async/timeout.h"
#include "platform/async/wait.h"

namespace {

constexpr const char* kGateUrl = "qrc:/Tolvan/App/main/StartupGate.qml";

using namespace tolvan;
using namespace tolvan::app;

async::Task<> openStartupSupport() {
  const QString uri = StartupSteps::startupSupportUri(
      tolvan::services::SiteEndpoint::current(),
      canonicalLanguageCode(QLocale::system().name().section('_', 0, 0)));
  const bool opened = co_await launchUrl(uri);
  if (!opened) throw FileSystemException("no browser opened " + uri.toStdString());
}

// Tab and Shift+Tab leave a multi-line field as they leave any other: a
// text area would take them as a tab character and hold the keyboard.
class TabLeavesTextAreas : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
    auto* window = qobject_cast<QQuickWindow*>(watched);
    QQuickItem* focused = window != nullptr ? window->activeFocusItem() : nullptr;
    if (focused == nullptr || !focused->inherits("QQuickTextEdit")) return false;
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    QQuickItem* next = focused->nextItemInFocusChain(forward);
    if (next == nullptr || next == focused) return false;
    next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
};

// Whether an open popup shows anywhere under `item`.
bool popupOpen(const QQuickItem* item) {
  if (!item->isVisible()) return false;
  if (item->inherits("QQuickPopupItem")) return true;
  const QList<QQuickItem*> children = item->childItems();
  return std::any_of(children.begin(), children.end(), popupOpen);
}

// The keyboard goes back to the page a dialog or sheet closed over: Qt hands
// the focus to the window's content, which the routes' focus scopes no
// longer lead down from, and Esc and Tab then reach nothing.
void returnFocusToThePage(QQuickWindow* window) {
  QObject::connect(window, &QQuickWindow::activeFocusItemChanged, window, [window] {
    const auto nothing = [window] {
      QQuickItem* focused = window->activeFocusItem();
      return focused == nullptr || focused == window->contentItem();
    };
    if (!nothing()) return;
    QTimer::singleShot(0, window, [window, nothing] {
      NavigatorState* navigator = qelNavigator();
      QQuickItem* page = navigator != nullptr ? navigator->currentPage() : nullptr;
      if (!nothing() || page == nullptr || page->window() != window) return;
      QQuickItem* root = window->contentItem();
      while (root->parentItem() != nullptr) root = root->parentItem();
      if (popupOpen(root)) return;
      QQuickItem* route = page;
      while (route->parentItem() != nullptr &&
             route->objectName() != QLatin1String("navigatorRoute"))
        route = route->parentItem();
      route->forceActiveFocus(Qt::OtherFocusReason);
    });
  });
}

}  // namespace

extern "C" int TolvanAppMain(const TolvanAppHost* host) {
  if (host == nullptr || host->structSize != sizeof(TolvanAppHost) || host->engine == nullptr ||
      host->window == nullptr || host->messenger == nullptr) {
    qCritical("[STARTUP] the window's program handed over an incomplete host");
    return 2;
  }
  AppStartTiming::begin();
  // Tests of the whole program may hold the status art's loops still: the
  // idle halo would otherwise repaint every frame the program is shown.
  if (qEnvironmentVariableIntValue("TOLVAN_STILL_STATUS_ART") != 0)
    MotionSetting::instance().setAnimationsDisabled(true);
  // Before the window is first shown: its surface is made then.
  useFlatSurface(*host->window);
  host->window->installEventFilter(new TabLeavesTextAreas(host->window));
  returnFocusToThePage(host->window);
  installAppServices(*host);
  installPagePorts();
  // Minimising the window or closing it to the tray leaves the screen.
  tolvan::services::AppLifecycle::instance().followWindow(host->window);
  LicenseRegistry::addLicense(QStringLiteral("Noto Sans Arabic"), [] {
    QFile file(QStringLiteral(":/assets/fonts/noto-sans-arabic/OFL.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  });
  async::waitFor(StartupSteps::prepare());
  registerShellTypes();
  // The start-up screens draw text before the root application exists.
  MyApp::loadFonts();
  // The app's own module, for the files that import it from another folder.
  host->engine->addImportPath(QStringLiteral("qrc:/"));
  DesktopTray::instance().install(std::make_shared<sys::QtWindowShell>(host->window),
                                  sys::makeStatusNotifierTray());
  // The icon's bus objects go while the application still runs: torn down
  // at exit, after the bus's own thread, they would wait for it forever.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   [] { DesktopTray::instance().install(nullptr, nullptr); });
  qInfo("[STARTUP] language %s", qPrintable(Translations::instance().locale()));

  auto* gate = new StartupGate({StartupSteps::startup, StartupSteps::reportStartupGate,
                                StartupSteps::resetNetwork, openStartupSupport},
                               StartupGate::kStuckTime, host->window);
  host->engine->rootContext()->setContextProperty("gateState", gate);
  host->engine->rootContext()->setContextProperty("I18n", LiveTranslations::of(host->engine));
  installPages(*host->engine);

  QQmlComponent component(host->engine, QUrl(QString::fromLatin1(kGateUrl)));
  // Parent the page before its bindings complete, so that it lays out in the window at once.
  QObject* object = component.beginCreate(host->engine->rootContext());
  auto* root = qobject_cast<QQuickItem*>(object);
  if (root == nullptr) {
    qCritical("[STARTUP] the start-up gate could not be created: %s",
              qPrintable(component.errorString()));
    delete object;
    return 1;
  }
  // The window owns the page from here on.
  root->setParent(host->window->contentItem());
  root->setParentItem(host->window->contentItem());
  component.completeCreate();
  gate->start();
  const auto afterNextFrame = [window = QPointer<QQuickWindow>(host->window)](
                                  std::function<void()> fn) {
    if (!window) return;
    QObject::connect(window.data(), &QQuickWindow::frameSwapped, window.data(), fn,
                     Qt::SingleShotConnection);
  };
  AppStartTiming::afterRunApp(afterNextFrame);
  NopayHomeHooks::afterFirstFrame = afterNextFrame;
  qInfo("[STARTUP] root page shown");
  return 0;
}
