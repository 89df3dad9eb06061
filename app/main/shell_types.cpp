/*
 * Registers the C++ types that the QML module Tolvan.Shell offers and hooks the route observers to
 * the root navigator. RootNavigation lets QML read the navigator's key and the home page, while
 * DiagnosticRoutes turns the navigator's route names into the form the diagnostics observer takes.
 * Everything is set up by registerShellTypes, whose body runs once per process.
 */
#include "app/main/shell_types.h"

#include <QQmlEngine>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/desktop/native_menus_locale.h"
#include "app/features/nopay/nopay_end_tap.h"
#include "app/main/my_app.h"
#include "app/utils/fold_aware_media_query.h"
#include "app/utils/link_pages.h"
#include "app/widgets/diagnostic_interactions.h"

namespace tolvan::app {

namespace {

// What MyApp.qml needs of the navigator: the key to attach to and the home page.
class RootNavigation : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* navigatorKey READ navigatorKey CONSTANT)
  Q_PROPERTY(QUrl homePage READ homePage CONSTANT)
 public:
  QObject* navigatorKey() const { return &qelNavigatorKey(); }
  QUrl homePage() const { return routes::homePageUrl(); }
};

// The root navigator reports route names; diagnostics take them as routes.
class DiagnosticRoutes : public NavigatorObserver {
 public:
  void didPush(const QString& route, const QString& previousRoute) override {
    observer_.didPush(info(route), info(previousRoute));
  }
  void didPop(const QString& route, const QString& previousRoute) override {
    observer_.didPop(info(route), info(previousRoute));
  }

 private:
  // An empty name means there is no route, so a push whose previous name is empty reaches the
  // diagnostics with nullopt as the previous route.
  static std::optional<RouteInfo> info(const QString& name) {
    if (name.isEmpty()) return std::nullopt;
    return RouteInfo{name, QString()};
  }
  DiagnosticNavigationObserver observer_;
};

}  // namespace

void registerShellTypes() {
  // A second run would add each observer to the navigator again, and pushes and pops would then be
  // reported twice.
  static bool registered = false;
  if (registered) return;
  registered = true;
  qmlRegisterType<MyApp>("Tolvan.Shell", 1, 0, "MyAppState");
  qmlRegisterType<NativeMenusLocale>("Tolvan.Shell", 1, 0, "NativeMenusLocale");
  qmlRegisterType<FoldAwareMediaQuery>("Tolvan.Shell", 1, 0, "FoldAwareMediaQuery");
  qmlRegisterSingletonType<RootNavigation>(
      "Tolvan.Shell", 1, 0, "RootNavigation",
      [](QQmlEngine*, QJSEngine*) -> QObject* { return new RootNavigation; });
  // The key is shared with C++ code, so the QML engine must not delete it when it collects
  // garbage.
  QQmlEngine::setObjectOwnership(&qelNavigatorKey(), QQmlEngine::CppOwnership);
  qelNavigatorKey().addObserver(&qelRouteObserver());
  // Static because the navigator is given its address, which must stay valid after this function
  // returns.
  static DiagnosticRoutes diagnosticRoutes;
  qelNavigatorKey().addObserver(&diagnosticRoutes);
  qelNavigatorKey().addObserver(&NopayEndTap::routes());
}

}  // namespace tolvan::app

#include "shell_types.moc"
