#pragma once

// The page-pushing helpers every page uses, the navigator's global key, and
// the bounded wait for a navigator that code outside any page uses.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <chrono>
#include <functional>
#include <memory>

#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Names the one navigator of the application: AppNavigator.qml attaches its
// host item here; the state exists while that item does.
class NavigatorKey : public QObject {
  Q_OBJECT
 public:
  NavigatorState* currentState() const { return state_.data(); }
  // The key's element is mounted (its navigator item exists).
  bool hasLiveElement() const { return !state_.isNull(); }

  // Makes the navigator for `host` with `home` as its first route. Observers
  // added before are added to every navigator made here.
  Q_INVOKABLE void attach(QQuickItem* host, const QUrl& homeUrl, const QVariantMap& homeProperties);
  void addObserver(NavigatorObserver* observer) { observers_.push_back(observer); }

 Q_SIGNALS:
  void attached();

 private:
  QPointer<NavigatorState> state_;
  std::vector<NavigatorObserver*> observers_;
};

// How long callers wait for the root navigator to exist by default.
inline constexpr std::chrono::seconds kNavigatorReadyWait{10};

// The navigator behind `key`, looking every 50 ms; none after `limit`.
async::Task<QPointer<NavigatorState>> navigatorWhenReady(
    const NavigatorKey& key, std::chrono::milliseconds limit = kNavigatorReadyWait,
    std::chrono::milliseconds every = std::chrono::milliseconds(50));

class MyNavigator {
 public:
  // The standard sliding page; dismisses the keyboard first.
  static async::Task<QVariant> pushToRight(NavigatorState* context, QString routeName,
                                           PageSpec page);
  // A translucent page over a blurred view of the page below; no keyboard dismissal.
  static async::Task<QVariant> pushToOpacity(NavigatorState* context, QString routeName,
                                             PageSpec page);
  // Pops the current route only when there is one to pop.
  static void pop(NavigatorState* context, const QVariant& result = QVariant());
  // Outside TV mode, takes the input focus away (and with it the on-screen keyboard).
  static void dismissKeyboard(NavigatorState* context);
};

}  // namespace tolvan::app
