#pragma once

// The application's navigator: a stack of routes, each a QML page inside a
// route frame, stacked in a host item that AppNavigator.qml provides. The
// first route is the home page and is never popped. A pushed route's task
// ends with the result it was popped with.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QVariant>
#include <memory>
#include <vector>

#include "platform/async/completer.h"
#include "platform/async/task.h"

class QQmlContext;

namespace tolvan::app {

// A QML page and its initial (required) properties.
struct PageSpec {
  QUrl url;
  QVariantMap properties;
};

// How a route is shown: the standard sliding page, or a translucent page
// that fades in over a blurred view of the routes below.
enum class RouteKind { page, translucent };

class NavigatorObserver {
 public:
  virtual ~NavigatorObserver() = default;
  virtual void didPush(const QString& route, const QString& previousRoute) = 0;
  virtual void didPop(const QString& route, const QString& previousRoute) = 0;
};

class NavigatorState : public QObject {
  Q_OBJECT
  Q_PROPERTY(int depth READ depth NOTIFY routesChanged)
  Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY routesChanged)

 public:
  // `host` is the item routes fill; the navigator lives as long as it does.
  explicit NavigatorState(QQuickItem* host);
  ~NavigatorState() override;

  // Shows `page` under `routeName`; ends with the result it is popped with
  // (an invalid QVariant when popped without one, or when the navigator goes).
  // Throws when the page cannot be created.
  async::Task<QVariant> push(QString routeName, PageSpec page, RouteKind kind = RouteKind::page);

  bool canPop() const { return routes_.size() > 1; }
  // Pops the top route with `result` when there is one above the first.
  Q_INVOKABLE void pop(const QVariant& result = QVariant());
  // The keyboard's way back (Alt+Left, Back): asked of the current page as
  // Esc, since a page whose way back does more than a pop (a question, its
  // model's leave) answers Esc; a page that leaves Esc alone is popped.
  Q_INVOKABLE void keyBack();
  // Pops every route above the first.
  Q_INVOKABLE void popToFirst();
  // Removes the route above the first whose page is `item` or holds it,
  // wherever it stands, with `result`; false when no such route is left.
  bool removeRouteOf(QQuickItem* item, const QVariant& result = QVariant());

  int depth() const { return static_cast<int>(routes_.size()); }
  QString currentRoute() const;
  QStringList routeNames() const;
  QQuickItem* host() const { return host_; }
  // The page item of the top route.
  QQuickItem* currentPage() const;

  void addObserver(NavigatorObserver* observer) { observers_.push_back(observer); }

 Q_SIGNALS:
  void routesChanged();

 private:
  struct Route {
    QString name;
    RouteKind kind;
    QPointer<QQuickItem> frame;
    QPointer<QQuickItem> page;
    std::shared_ptr<async::Completer<QVariant>> done;
  };
  Route create(const QString& routeName, const PageSpec& page, RouteKind kind);
  void popTop(const QVariant& result);
  void restack();

  QPointer<QQuickItem> host_;
  QQmlContext* pageContext_ = nullptr;
  std::vector<Route> routes_;
  std::vector<NavigatorObserver*> observers_;
};

}  // namespace tolvan::app
