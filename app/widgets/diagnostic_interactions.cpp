/*
 * Turns presses, key strokes and page changes into coarse diagnostics records. An event filter on
 * the window passes presses to a hit test, which collects the item under the point and its
 * ancestors, reduces them to flags and derives one control label; activation keys get their label
 * the same way from the focused item. Labelled interactions are recorded with their label, the
 * others are just counted by device and kind. Route changes arrive separately and set the current
 * screen name before a navigation record is written.
 */
#include "app/widgets/diagnostic_interactions.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTouchEvent>
#include <algorithm>

#include "app/services/client_diagnostics.h"

namespace tolvan::app {

using services::ClientDiagnostics;

namespace {
const QString kKeyboard = QStringLiteral("keyboard");

// Matched by class name because these Qt Quick types are declared in private headers; inherits()
// also accepts types derived from them.
bool isEditable(const QQuickItem* item) {
  return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// The Accessible attached object of an item, when QML gave it one.
QObject* accessibleOf(const QQuickItem* item) {
  for (QObject* child : item->children()) {
    if (child->inherits("QQuickAccessibleAttached")) return child;
  }
  return nullptr;
}

bool hasTapHandler(const QQuickItem* item) {
  for (QObject* child : item->children()) {
    if (child->inherits("QQuickTapHandler") && child->property("enabled").toBool()) return true;
  }
  return false;
}

// Whether presses stop at this item rather than passing through it.
bool takesPresses(const QQuickItem* item) {
  return item->acceptedMouseButtons() != Qt::NoButton || item->acceptTouchEvents() ||
         hasTapHandler(item) || isEditable(item);
}

// The path to the innermost item under the point that takes presses,
// innermost last; false when nothing there takes them.
bool collectHits(QQuickItem* item, QPointF scenePos, std::vector<QQuickItem*>& path) {
  // A hidden or fully transparent item drops out with its whole subtree, so the search goes on to
  // what lies behind it.
  if (!item->isVisible() || item->opacity() <= 0) return false;
  QList<QQuickItem*> children = item->childItems();
  // Stable sorting keeps the sibling order among equal z values, so later siblings stay on top.
  // Children A, B, C with z 0, 1, 0 sort to A, C, B and are tried as B, C, A.
  std::stable_sort(children.begin(), children.end(),
                   [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
  // The topmost child first, as the press goes.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // Children are tried before this item's own bounds, so one that reaches outside its parent can
    // still be hit.
    if (collectHits(*it, scenePos, path)) {
      // Ancestors are added while the recursion unwinds, after the hit itself, so path[0] is the
      // innermost item, which is the order fromPath reads.
      path.push_back(item);
      return true;
    }
  }
  if (item->contains(item->mapFromScene(scenePos)) && takesPresses(item)) {
    path.push_back(item);
    return true;
  }
  return false;
}
}  // namespace

// --- DiagnosticTapTarget

std::optional<QString> DiagnosticTapTarget::fromPath(const std::vector<TapNode>& path) {
  std::optional<QString> label;
  bool tappable = false;
  const size_t n = std::min(path.size(), size_t(kMaxPath));
  // A tap handler alone gives no name, so the walk goes on outwards for a button or toggle that
  // contains it. A handler inside a button yields "button", one inside a text input yields
  // "text_field", and one with plain ancestors yields "tappable" once the path ends.
  for (size_t i = 0; i < n; ++i) {
    const TapNode& node = path[i];
    if (node.editableText) return label.value_or(QStringLiteral("text_field"));
    if (node.tapHandler) tappable = true;
    if (node.tapAnnotation) {
      tappable = true;
      if (!label) {
        if (node.button) {
          label = QStringLiteral("button");
        } else if (node.toggle) {
          label = QStringLiteral("toggle");
        }
      }
    }
    if (label && tappable) return label;
  }
  if (tappable && !label) return QStringLiteral("tappable");
  return label;
}

TapNode DiagnosticTapTarget::describe(QQuickItem* item) {
  TapNode node;
  if (item == nullptr) return node;
  node.editableText = isEditable(item);
  // A mouse area marked as ignored only catches clicks (a route's backdrop).
  if (item->inherits("QQuickMouseArea") && item->isEnabled()) {
    const QObject* accessible = accessibleOf(item);
    node.tapHandler = accessible == nullptr || !accessible->property("ignored").toBool();
  }
  if (hasTapHandler(item)) node.tapHandler = true;
  if (item->inherits("QQuickAbstractButton") && item->isEnabled()) {
    node.tapAnnotation = true;
    // Check boxes and switches are abstract buttons too; being checkable sets them apart from push
    // buttons.
    if (item->property("checkable").toBool()) {
      node.toggle = true;
    } else {
      node.button = true;
    }
  } else if (QObject* accessible = accessibleOf(item);
             accessible && item->isEnabled() && !accessible->property("ignored").toBool()) {
    // Reached by items that are not abstract buttons, such as a plain item given an accessible
    // role in QML. Roles other than the three tested here leave the annotation unset, so they add
    // no button or toggle label.
    const int role = accessible->property("role").toInt();
    if (role == QAccessible::Button) {
      node.tapAnnotation = true;
      node.button = true;
    } else if (role == QAccessible::CheckBox || role == QAccessible::RadioButton) {
      node.tapAnnotation = true;
      node.toggle = true;
    }
  }
  return node;
}

std::optional<QString> DiagnosticTapTarget::at(QQuickWindow* window, QPointF scenePos) {
  // pointerDown calls this from the window's event filter, where an exception must not escape into
  // Qt's event loop; a failure becomes no label, and the press is still counted.
  try {
    if (window == nullptr || window->contentItem() == nullptr) return std::nullopt;
    std::vector<QQuickItem*> hits;
    collectHits(window->contentItem(), scenePos, hits);
    std::vector<TapNode> path;
    for (QQuickItem* item : hits) {
      if (path.size() >= size_t(kMaxPath)) break;
      path.push_back(describe(item));
    }
    return fromPath(path);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QString> DiagnosticTapTarget::focused(QQuickWindow* window) {
  try {
    QQuickItem* item = window ? window->activeFocusItem() : nullptr;
    if (item == nullptr || item == window->contentItem()) return std::nullopt;
    std::vector<TapNode> path;
    // Climbs the visual parents, giving the same innermost-first order as a press, so a focused
    // child inside a button is still labelled by the button.
    for (; item != nullptr && path.size() < size_t(kMaxPath); item = item->parentItem())
      path.push_back(describe(item));
    return fromPath(path);
  } catch (...) {
    return std::nullopt;
  }
}

bool DiagnosticTapTarget::focusedIsTextInput(QQuickWindow* window) {
  QQuickItem* item = window ? window->activeFocusItem() : nullptr;
  // This walk has no length cap, so a text input is found however deep inside it the focus lies.
  for (; item != nullptr; item = item->parentItem()) {
    if (isEditable(item)) return true;
  }
  return false;
}

// --- DiagnosticInteractions

DiagnosticInteractions::DiagnosticInteractions(QObject* parent) : QObject(parent) {}

DiagnosticInteractions::~DiagnosticInteractions() {
  if (window_) window_->removeEventFilter(this);
}

void DiagnosticInteractions::setTarget(QQuickItem* target) {
  if (target_ == target) return;
  // Without this, the old target moving to another window would still redirect the filter.
  if (target_) disconnect(target_, nullptr, this, nullptr);
  target_ = target;
  if (target_) {
    connect(target_, &QQuickItem::windowChanged, this,
            [this](QQuickWindow* window) { watch(window); });
    // The signal reports later moves only, so the window the target is already in has to be
    // watched here. An item not yet in a window gives null, and watching starts when it enters
    // one.
    watch(target_->window());
  }
  Q_EMIT targetChanged();
}

void DiagnosticInteractions::watch(QQuickWindow* window) {
  if (window_ == window) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
}

QString DiagnosticInteractions::deviceKindName(const QPointingDevice* device) {
  if (device == nullptr) return QStringLiteral("unknown");
  switch (device->type()) {
    case QInputDevice::DeviceType::Mouse:
      return QStringLiteral("mouse");
    case QInputDevice::DeviceType::TouchScreen:
      return QStringLiteral("touch");
    case QInputDevice::DeviceType::TouchPad:
      return QStringLiteral("trackpad");
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
      return device->pointerType() == QPointingDevice::PointerType::Eraser
                 ? QStringLiteral("invertedStylus")
                 : QStringLiteral("stylus");
    default:
      return QStringLiteral("unknown");
  }
}

bool DiagnosticInteractions::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      pointerDown(deviceKindName(e->pointingDevice()), e->scenePosition());
      break;
    }
    case QEvent::TouchBegin:
    case QEvent::TabletPress: {
      auto* e = static_cast<QPointerEvent*>(event);
      // Only the first point is classified, so two fingers landing together make one record.
      if (e->pointCount() > 0)
        pointerDown(deviceKindName(e->pointingDevice()), e->point(0).scenePosition());
      break;
    }
    case QEvent::TouchCancel: {
      auto* e = static_cast<QPointerEvent*>(event);
      ClientDiagnostics::countInteraction(deviceKindName(e->pointingDevice()),
                                          QStringLiteral("pointer_cancel"));
      break;
    }
    case QEvent::KeyPress: {
      auto* e = static_cast<QKeyEvent*>(event);
      key(e->key(), e->isAutoRepeat(), e->spontaneous());
      break;
    }
    default:
      break;
  }
  return false;  // never takes an event away from the app
}

void DiagnosticInteractions::pointerDown(const QString& kind, QPointF scenePos) {
  const std::optional<QString> label = DiagnosticTapTarget::at(window_, scenePos);
  if (!label) {
    ClientDiagnostics::countInteraction(kind, QStringLiteral("pointer_down"));
    return;
  }
  ClientDiagnostics::recordInteraction(
      {{"kind", kind}, {"action", QStringLiteral("tap")}, {"control", *label}});
}

void DiagnosticInteractions::key(int key, bool autoRepeat, bool spontaneous) {
  // Key repeats and events the app sent itself are not key presses of the user.
  if (autoRepeat || !spontaneous) return;
  const bool activation = key == Qt::Key_Return || key == Qt::Key_Select || key == Qt::Key_Space;
  const bool navigation = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left ||
                          key == Qt::Key_Right || key == Qt::Key_Tab || key == Qt::Key_Backtab ||
                          key == Qt::Key_Escape;
  // Space and Return typed into a text field are text, not the activation of a control, so this
  // has to be known before the label lookup.
  const bool textInput = DiagnosticTapTarget::focusedIsTextInput(window_);
  if (activation && !textInput) {
    if (const auto label = DiagnosticTapTarget::focused(window_)) {
      ClientDiagnostics::recordInteraction(
          {{"kind", kKeyboard}, {"action", QStringLiteral("activation")}, {"control", *label}});
      return;
    }
  }
  // Tab counts as navigation even in a text field; Space counts as input in a text field and as
  // activation when the focus has no label; a letter counts as input. The key itself is not passed
  // on.
  const char* action =
      navigation ? "navigation" : (!activation || textInput ? "input" : "activation");
  ClientDiagnostics::countInteraction(kKeyboard, QString::fromLatin1(action));
}

// --- DiagnosticNavigationObserver

void DiagnosticNavigationObserver::report(const std::optional<RouteInfo>& route,
                                          const char* action) {
  if (!route) return;
  const QString name = route->name && !route->name->isEmpty() ? *route->name : route->typeName;
  ClientDiagnostics::setScreen(ClientDiagnostics::text(name, 120));
  ClientDiagnostics::record("navigation_changed", {{"action", action}});
}

void DiagnosticNavigationObserver::didPush(const std::optional<RouteInfo>& route,
                                           const std::optional<RouteInfo>&) {
  report(route, "push");
}
void DiagnosticNavigationObserver::didPop(const std::optional<RouteInfo>&,
                                          const std::optional<RouteInfo>& previous) {
  // The screen after a pop is the page that was uncovered, so the popped route is not used.
  report(previous, "pop");
}
void DiagnosticNavigationObserver::didReplace(const std::optional<RouteInfo>& newRoute,
                                              const std::optional<RouteInfo>&) {
  report(newRoute, "replace");
}
void DiagnosticNavigationObserver::didRemove(const std::optional<RouteInfo>&,
                                             const std::optional<RouteInfo>&) {}

std::optional<RouteInfo> DiagnosticNavigationObserver::routeOf(QQuickItem* page) {
  if (page == nullptr) return std::nullopt;
  RouteInfo route;
  const QVariant name = page->property("routeName");
  // An empty routeName leaves the name unset, and the report then falls back to the type name.
  if (name.isValid() && !name.toString().isEmpty()) route.name = name.toString();
  route.typeName = QString::fromLatin1(page->metaObject()->className());
  // Types defined in QML can carry a generated suffix: CheckoutPage_QMLTYPE_42 becomes
  // CheckoutPage. A marker at index 0 is left alone, as cutting there would leave an empty name.
  if (const qsizetype cut = route.typeName.indexOf(QStringLiteral("_QMLTYPE_")); cut > 0)
    route.typeName.truncate(cut);
  return route;
}

void DiagnosticNavigationObserver::pagePushed(QQuickItem* page) {
  didPush(routeOf(page), std::nullopt);
}
void DiagnosticNavigationObserver::pagePopped(QQuickItem* uncovered) {
  didPop(std::nullopt, routeOf(uncovered));
}
void DiagnosticNavigationObserver::pageReplaced(QQuickItem* page) {
  didReplace(routeOf(page), std::nullopt);
}

}  // namespace tolvan::app
