/*
 * Keeps a stack of QML pages, each in its own frame item, and gives each push a task that ends
 * when its route leaves the stack. A push builds the frame and page first, then appends the route,
 * updates the frames, emits routesChanged, tells the observers and waits on the route's completer.
 * A removal takes the entry out first and completes that completer last, so the awaiting caller
 * finds the stack already settled.
 */
#include "app/utils/navigator_state.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <stdexcept>

#include "app/utils/qml_urls.h"

namespace tolvan::app {

NavigatorState::NavigatorState(QQuickItem* host) : QObject(host), host_(host) {
  QQmlContext* parent = qmlContext(host);
  if (parent == nullptr) throw std::logic_error("the navigator host is not a QML item");
  // Pages reach their navigator as `navigator`.
  pageContext_ = new QQmlContext(parent, this);
  // Set before any page is created: frames and pages are both made in this context, so their
  // bindings can use the name from the start.
  pageContext_->setContextProperty(QStringLiteral("navigator"), this);
}

// Still open routes end with an invalid QVariant, without signal or observer calls. The frames are
// the host's children, so they are deleted here, before QObject's destructor deletes pageContext_,
// in which they were made.
NavigatorState::~NavigatorState() {
  for (auto& route : routes_) {
    route.done->complete(QVariant());
    delete route.frame.data();
  }
}

// Builds a route without touching routes_, so a throw leaves the stack as it was. It must run
// before the new route is appended, because an empty stack and its last entry describe what lies
// below.
NavigatorState::Route NavigatorState::create(const QString& routeName, const PageSpec& page,
                                             RouteKind kind) {
  QQmlEngine* engine = qmlEngine(host_);
  QQmlComponent frameComponent(engine, appQmlUrl(QStringLiteral("utils/NavigatorRoute.qml")));
  QQmlComponent pageComponent(engine, page.url);
  if (pageComponent.isError() || frameComponent.isError()) {
    // Said here too: the push's caller may be QML, which drops the exception.
    const QString message = QStringLiteral("cannot open ") + routeName + QStringLiteral(": ") +
                            pageComponent.errorString() + frameComponent.errorString();
    qWarning().noquote() << message;
    throw std::runtime_error(message.toStdString());
  }
  // The first route gets animated false and a null backdrop; the second gets animated true and the
  // first one's frame as backdrop.
  auto* frame = qobject_cast<QQuickItem*>(frameComponent.createWithInitialProperties(
      {{QStringLiteral("translucent"), kind == RouteKind::translucent},
       {QStringLiteral("animated"), !routes_.empty()},
       {QStringLiteral("backdrop"),
        QVariant::fromValue(routes_.empty() ? nullptr : routes_.back().frame.data())}},
      pageContext_));
  if (frame == nullptr) throw std::runtime_error("cannot create a route frame");
  // The QObject parent owns the frame; the item parent puts it in the scene. One does not imply
  // the other.
  frame->setParent(host_);
  frame->setParentItem(host_);
  auto* content = frame->property("content").value<QQuickItem*>();
  QObject* object = pageComponent.createWithInitialProperties(page.properties, pageContext_);
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr) {
    // The root object may exist without being a QQuickItem, so it is deleted too; deleting null
    // does nothing.
    delete object;
    delete frame;
    throw std::runtime_error("cannot open " + routeName.toStdString() + ": " +
                             pageComponent.errorString().toStdString());
  }
  // Owned by the frame, so deleting the frame takes the page along.
  item->setParent(frame);
  item->setParentItem(content);
  frame->setProperty("page", QVariant::fromValue(item));
  return Route{routeName, kind, frame, item, async::Completer<QVariant>::create()};
}

async::Task<QVariant> NavigatorState::push(QString routeName, PageSpec page, RouteKind kind) {
  Route route = create(routeName, page, kind);
  const QString previous = currentRoute();
  // A second reference to the completer, since the Route holding the first is destroyed on removal
  // while this coroutine still waits.
  auto done = route.done;
  routes_.push_back(std::move(route));
  restack();
  Q_EMIT routesChanged();
  for (auto* observer : observers_) observer->didPush(routeName, previous);
  co_return co_await *done;
}

void NavigatorState::pop(const QVariant& result) {
  if (!canPop()) return;
  popTop(result);
}

void NavigatorState::keyBack() {
  QQuickWindow* window = host_ ? host_->window() : nullptr;
  if (window == nullptr || !canPop()) return;
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // A new event starts out accepted. Cleared, it reads as accepted after delivery only if
  // something took the key.
  press.setAccepted(false);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
  // A page that popped itself on Esc has accepted the press, so it is not popped twice.
  if (!press.isAccepted()) pop();
}

void NavigatorState::popToFirst() {
  while (canPop()) popTop(QVariant());
}

bool NavigatorState::removeRouteOf(QQuickItem* item, const QVariant& result) {
  std::size_t index = 0;
  // Index 0 means not found, which works because the first route is never a candidate. The inner
  // loop climbs from the item through its parents until it meets a route's page; a null item
  // matches nothing.
  for (std::size_t i = 1; i < routes_.size() && index == 0; ++i)
    for (QQuickItem* at = item; at && index == 0; at = at->parentItem())
      if (at == routes_[i].page) index = i;
  if (index == 0) return false;
  if (index + 1 == routes_.size()) {
    popTop(result);
    return true;
  }
  Route route = std::move(routes_[index]);
  routes_.erase(routes_.begin() + static_cast<std::ptrdiff_t>(index));
  if (route.frame) {
    route.frame->setVisible(false);
    route.frame->deleteLater();
  }
  restack();
  Q_EMIT routesChanged();
  // Observers get the route now on top, not the one below the gap: taking "list" out of home,
  // list, detail reports "list" and "detail".
  for (auto* observer : observers_) observer->didPop(route.name, currentRoute());
  route.done->complete(result);
  return true;
}

// Needs a non-empty stack; the callers check that a route above the first exists.
void NavigatorState::popTop(const QVariant& result) {
  Route route = std::move(routes_.back());
  routes_.pop_back();
  // The frame goes after the current event: the page may be inside its own click handler.
  if (route.frame) {
    // Hidden at once, since deleteLater keeps the frame until control is back in the event loop.
    route.frame->setVisible(false);
    route.frame->deleteLater();
  }
  restack();
  Q_EMIT routesChanged();
  for (auto* observer : observers_) observer->didPop(route.name, currentRoute());
  route.done->complete(result);
}

void NavigatorState::restack() {
  // A route stays drawn while every route above it is translucent.
  bool covered = false;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->frame) {
      it->frame->setProperty("covered", covered);
      it->frame->setProperty("current", it == routes_.rbegin());
    }
    // Tested after the route's own properties are set, as a page covers only what is below it.
    // With page, page, translucent from the bottom up, only the lowest is covered.
    if (it->kind == RouteKind::page) covered = true;
  }
  // The keyboard's focus follows the top route: a frame made while another
  // held the focus came into the scene without it.
  if (!routes_.empty() && routes_.back().frame) routes_.back().frame->setFocus(true);
}

// Empty for an empty stack, which is what observers get as the previous route on the first push.
QString NavigatorState::currentRoute() const {
  return routes_.empty() ? QString() : routes_.back().name;
}

QStringList NavigatorState::routeNames() const {
  QStringList names;
  for (const auto& route : routes_) names << route.name;
  return names;
}

QQuickItem* NavigatorState::currentPage() const {
  return routes_.empty() ? nullptr : routes_.back().page.data();
}

}  // namespace tolvan::app
