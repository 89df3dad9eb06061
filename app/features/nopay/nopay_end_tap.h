#pragma once

// A tap on a trial end notice: recorded, and the app goes back to its first
// page unless a trial page is open. The route observer tells which is open.

#include <QString>
#include <QStringList>

#include "app/features/assistant/qel_navigation.h"

namespace tolvan::app {

class NopayEndTap : public NavigatorObserver {
 public:
  static NopayEndTap& routes() {
    static NopayEndTap observer;
    return observer;
  }
  static void tapped(const QString& kind) {
    routes().tappedKinds_ << kind;
    NavigatorState* navigator = qelNavigatorKey().currentState();
    if (navigator != nullptr && !routes().trialRouteOpen()) navigator->popToFirst();
  }

  void didPush(const QString& route, const QString&) override { open_ << route; }
  void didPop(const QString& route, const QString&) override { open_.removeOne(route); }
  bool trialRouteOpen() const {
    for (const QString& route : open_) {
      if (route.startsWith(QLatin1String("Nopay"))) return true;
    }
    return false;
  }
  const QStringList& tappedKinds() const { return tappedKinds_; }

 private:
  QStringList open_;
  QStringList tappedKinds_;
};

}  // namespace tolvan::app
