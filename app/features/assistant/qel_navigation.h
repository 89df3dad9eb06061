#pragma once

// The assistant's hold on navigation: the global key of the application's
// one navigator, through which services show dialogs and push pages, and the
// observer that names the user's screen to the assistant.

#include <QString>

#include "app/utils/my_navigator.h"

namespace tolvan::app {

NavigatorKey& qelNavigatorKey();
// The navigator the key holds; null before the window's first page.
inline NavigatorState* qelNavigator() {
  return qelNavigatorKey().currentState();
}

class QelRouteObserver : public NavigatorObserver {
 public:
  // The screen the assistant reports as the user's: "home", whatever is shown,
  // so its events and requests never name the page the user is on.
  QString screen() const { return screen_; }
  void didPush(const QString&, const QString&) override {}
  void didPop(const QString&, const QString&) override {}

 private:
  QString screen_ = QStringLiteral("home");
};
QelRouteObserver& qelRouteObserver();

}  // namespace tolvan::app
