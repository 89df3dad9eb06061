#pragma once

// A tap on a trial end notice, from code that holds no home page: it is left
// pending for the home hooks and brings the app back to its first page,
// unless a purchase page was open.

#include <QString>
#include <QStringList>
#include <optional>

#include "app/features/assistant/qel_navigation.h"
#include "app/utils/value_notifier.h"

namespace tolvan::app {

// The routes pushed on the app's navigator, in stack order.
class NopayRouteStack : public NavigatorObserver {
 public:
  void didPush(const QString& route, const QString&) override { open_ << route; }
  void didPop(const QString& route, const QString&) override { open_.removeOne(route); }
  // A purchase page is open. Routes the navigator no longer holds count for nothing.
  bool has() {
    if (NavigatorState* navigator = qelNavigatorKey().currentState()) {
      const QStringList live = navigator->routeNames();
      QStringList kept;
      for (const QString& route : open_) {
        if (live.count(route) > kept.count(route)) kept << route;
      }
      open_ = kept;
    }
    for (const QString& route : open_) {
      if (route == QLatin1String("Subscription Page") ||
          route == QLatin1String("Add New Server Page") ||
          route == QLatin1String("Gift Purchase Page"))
        return true;
    }
    return false;
  }

 private:
  QStringList open_;
};

class NopayEndTap {
 public:
  static NopayRouteStack& routes() {
    static NopayRouteStack stack;
    return stack;
  }
  static ValueNotifier<std::optional<QString>>& pending() {
    static ValueNotifier<std::optional<QString>> kind{std::nullopt};
    return kind;
  }
  // Whether a purchase page was open at the last tap.
  static bool& purchaseOpen() {
    static bool open = false;
    return open;
  }
  static void tapped(const QString& kind) {
    purchaseOpen() = routes().has();
    pending().setValue(kind);
    if (purchaseOpen()) return;
    if (NavigatorState* navigator = qelNavigatorKey().currentState()) navigator->popToFirst();
  }
  static std::optional<QString> take() {
    std::optional<QString> kind = pending().value();
    if (kind) pending().setValue(std::nullopt);
    return kind;
  }
};

}  // namespace tolvan::app
