#pragma once

// The assistant's hold on navigation: the global key of the application's
// one navigator, and its route observer, which follows the screen shown.

#include <QString>

#include "app/utils/my_navigator.h"

namespace tolvan::app {

NavigatorKey& qelNavigatorKey();

class QelRouteObserver : public NavigatorObserver {
 public:
  // The screen the assistant believes is shown; "home" at start.
  QString screen() const { return screen_; }
  void didPush(const QString& route, const QString&) override {
    screen_ = route == QLatin1String("/") ? QStringLiteral("home") : route;
  }
  void didPop(const QString&, const QString& previousRoute) override {
    screen_ = previousRoute == QLatin1String("/") ? QStringLiteral("home") : previousRoute;
  }

 private:
  QString screen_ = QStringLiteral("home");
};
QelRouteObserver& qelRouteObserver();

}  // namespace tolvan::app
