#pragma once

// The window's accessibility tree as a screen reader reads it (the
// QAccessibleInterface tree over AT-SPI): the focusable controls on screen
// that would be announced without a name or without a role.

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QString>
#include <QVariant>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvan::testing {

namespace detail {
inline void walkUnnamed(QAccessibleInterface* node, const QString& path,
                        std::vector<std::string>& out, int depth) {
  if (node == nullptr || !node->isValid() || depth > 200) return;
  const QAccessible::State state = node->state();
  if (state.invisible || state.offscreen) return;
  QObject* object = node->object();
  const QString here =
      object ? (object->objectName().isEmpty() ? QString::fromLatin1(object->metaObject()->className())
                                               : object->objectName())
             : QStringLiteral("?");
  const QString at = path.isEmpty() ? here : path + QStringLiteral(" > ") + here;
  auto* item = qobject_cast<QQuickItem*>(object);
  // A control the keyboard reaches with Tab.
  const bool tabStop = item != nullptr && item->activeFocusOnTab() && item->isEnabled();
  // A role a screen reader announces as nothing in particular.
  const QAccessible::Role role = node->role();
  const bool noRole = role == QAccessible::NoRole || role == QAccessible::Client ||
                      role == QAccessible::Pane;
  const bool noName = node->text(QAccessible::Name).trimmed().isEmpty();
  if (tabStop && (noName || noRole)) {
    // Named by its nearest named ancestor, which tells the page's part.
    QString owner;
    for (QObject* up = object->parent(); up != nullptr && owner.isEmpty(); up = up->parent())
      owner = up->objectName();
    out.push_back(at.toStdString() + " in " + owner.toStdString() + " (" +
                  (noName ? "no name, " : "") + (noRole ? "no role, " : "") + "role " +
                  std::to_string(int(role)) + ")");
  }
  for (int i = 0; i < node->childCount(); ++i) walkUnnamed(node->child(i), at, out, depth + 1);
}
}  // namespace detail

// Each focusable, shown control of `window` without an accessible name or
// role, by the path of object names (or class names) that leads to it.
inline std::vector<std::string> unnamedFocusableControls(QQuickWindow& window) {
  QAccessible::setActive(true);
  std::vector<std::string> out;
  detail::walkUnnamed(QAccessible::queryAccessibleInterface(&window), QString(), out, 0);
  return out;
}

// Whether the walk reached at least one control: a tree that Qt never built
// (accessibility off) would pass any page.
inline int focusableControls(QQuickWindow& window) {
  QAccessible::setActive(true);
  int n = 0;
  std::vector<QAccessibleInterface*> todo{QAccessible::queryAccessibleInterface(&window)};
  while (!todo.empty()) {
    QAccessibleInterface* node = todo.back();
    todo.pop_back();
    if (node == nullptr || !node->isValid()) continue;
    auto* item = qobject_cast<QQuickItem*>(node->object());
    n += item != nullptr && item->activeFocusOnTab();
    for (int i = 0; i < node->childCount(); ++i) todo.push_back(node->child(i));
  }
  return n;
}

struct TabStop {
  std::string name;    // its own name, or its nearest named ancestor's and its class
  QRectF rect;         // in window pixels, before the walk
  bool ring = false;   // a focus ring showed over it while it held the focus
  bool shown = false;  // it lay in the window while it held the focus
  // The layer it is drawn in: its outermost ancestor raised above its
  // siblings (z above 0), which is read as a whole of its own.
  const void* layer = nullptr;
  // The innermost view it scrolls in, and whether it lay scrolled out of
  // sight before the walk.
  const void* view = nullptr;
  bool scrolledOut = false;
};

namespace detail {
inline std::string stopName(const QQuickItem* item) {
  if (!item->objectName().isEmpty()) return item->objectName().toStdString();
  QString owner;
  for (QObject* up = item->parent(); up != nullptr && owner.isEmpty(); up = up->parent())
    owner = up->objectName();
  return (owner + QStringLiteral(" > ") + QString::fromLatin1(item->metaObject()->className()))
      .toStdString();
}
// Whether a shown focus ring (the kits name each ring item "…Decoration" or
// "…focus-ring") lies over the centre of `r`.
inline bool ringOver(const QQuickItem* item, const QRectF& r) {
  if (!item->isVisible() || item->opacity() <= 0.01) return false;
  const QString& name = item->objectName();
  if ((name.endsWith(QLatin1String("Decoration")) || name.endsWith(QLatin1String("focus-ring"))) &&
      item->mapRectToScene(item->boundingRect()).contains(r.center()))
    return true;
  for (const QQuickItem* child : item->childItems())
    if (ringOver(child, r)) return true;
  return false;
}
}  // namespace detail

namespace detail {
// The item whose subtree Tab keeps to: the open popup painted last (a popup
// is a tab fence), else the window's content.
inline QQuickItem* tabScope(QQuickWindow& window) {
  QQuickItem* root = window.contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  QQuickItem* scope = window.contentItem();
  std::vector<QQuickItem*> todo{root};
  while (!todo.empty()) {
    QQuickItem* item = todo.back();
    todo.pop_back();
    if (!item->isVisible()) continue;
    if (item->inherits("QQuickPopupItem")) scope = item;
    const QList<QQuickItem*> children = item->childItems();
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
  return scope;
}
inline void press(QQuickWindow& window, bool forward) {
  const int key = forward ? Qt::Key_Tab : Qt::Key_Backtab;
  const Qt::KeyboardModifiers mods = forward ? Qt::NoModifier : Qt::ShiftModifier;
  QKeyEvent down(QEvent::KeyPress, key, mods);
  QCoreApplication::sendEvent(&window, &down);
  QKeyEvent up(QEvent::KeyRelease, key, mods);
  QCoreApplication::sendEvent(&window, &up);
}
// Whether `item` is shown, enabled and drawn at `at` inside the window and
// every clipping ancestor.
inline bool reachableAt(const QQuickItem* item, const QPointF& at, const QSizeF& window) {
  if (!item->isVisible() || !item->isEnabled() || !QRectF(QPointF(0, 0), window).contains(at))
    return false;
  qreal opacity = 1;
  for (const QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
    opacity *= up->opacity();
    if (up != item && up->clip() && !up->mapRectToScene(up->boundingRect()).contains(at))
      return false;
  }
  return opacity > 0.01;
}
// Whether the text of `item` (a Text or TextEdit not read as plain text)
// holds a link.
inline bool holdsLink(const QQuickItem* item) {
  if (item->property("textFormat").toInt() == 0) return false;  // PlainText
  static const QRegularExpression anchor(QStringLiteral("<a\\s[^>]*href"),
                                         QRegularExpression::CaseInsensitiveOption);
  return anchor.match(item->property("text").toString()).hasMatch();
}
// Whether a pointer can use `item`: a control, an editable text, a text
// with a link, a mouse area or an item with a tap handler, that a click
// reaches.
inline bool pointerControl(const QQuickItem* item) {
  if (item->inherits("QQuickScrollBar") || item->inherits("QQuickScrollIndicator") ||
      item->inherits("QQuickPopupItem"))
    return false;
  if (item->inherits("QQuickMouseArea")) {
    // A route's or sheet's click stopper says it is no control.
    for (const QObject* child : item->children())
      if (child->inherits("QQuickAccessibleAttached") && child->property("ignored").toBool())
        return false;
    // Its own `enabled` (not the item's) says whether it takes presses.
    return item->property("enabled").toBool() &&
           (item->acceptedMouseButtons() & Qt::LeftButton) != 0;
  }
  // A text with a link in it: a click on the link follows it.
  if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) && holdsLink(item))
    return true;
  if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"))
    return !item->property("readOnly").toBool() && item->property("enabled").toBool();
  for (const char* type : {"QQuickAbstractButton", "QQuickComboBox", "QQuickSpinBox",
                           "QQuickSlider", "QQuickRangeSlider", "QQuickDial"})
    if (item->inherits(type)) return true;
  for (const QObject* child : item->children())
    if (child->inherits("QQuickTapHandler") && child->property("enabled").toBool()) return true;
  return false;
}
// The innermost view `item` scrolls in, and whether it lies scrolled out
// of that view or one around it.
inline std::pair<const void*, bool> viewOf(const QQuickItem* item) {
  const QRectF r = item->mapRectToScene(item->boundingRect());
  const void* view = nullptr;
  bool out = false;
  for (const QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
    if (!up->inherits("QQuickFlickable")) continue;
    if (view == nullptr) view = up;
    out = out || !up->mapRectToScene(up->boundingRect()).intersects(r);
  }
  return {view, out};
}
inline const void* layerOf(const QQuickItem* item) {
  const void* layer = nullptr;
  for (const QQuickItem* up = item; up != nullptr; up = up->parentItem())
    if (up->z() > 0) layer = up;
  return layer;
}
}  // namespace detail

// What the keyboard does on `window`, walked with real Tab and Shift+Tab key
// presses from the first control of the page (or of the open popup painted
// last): the controls Tab reaches in its order, each with its place as the
// page showed before the walk and whether it wore a focus ring and lay in
// the window while it held the focus (the app scrolls a focused control into
// sight); where Tab stuck or went round without coming back to the first;
// where Shift+Tab does not go back the way Tab came; and the controls a
// pointer can use that no Tab stop holds or stands over (a mouse area laid
// under Tab stops, as a page's click-anywhere backdrop, is not counted; a
// text's link counts, for Tab cannot reach a link inside a text). The
// focus and every scrolled view go back where they were.
struct KeyboardWalk {
  std::vector<TabStop> stops;
  std::vector<std::string> stuck;
  std::vector<std::string> backwards;
  std::vector<std::string> unreached;
};

inline KeyboardWalk keyboardWalk(QQuickWindow& window) {
  KeyboardWalk walk;
  QQuickItem* root = window.contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  // Places before the walk, and every view's scroll to put back.
  std::map<const QQuickItem*, QRectF> before;
  std::map<const QQuickItem*, std::pair<const void*, bool>> views;
  std::vector<std::pair<QQuickItem*, QVariant>> scrolled;
  std::vector<QQuickItem*> all;
  for (std::vector<QQuickItem*> todo{root}; !todo.empty();) {
    QQuickItem* item = todo.back();
    todo.pop_back();
    all.push_back(item);
    before[item] = item->mapRectToScene(item->boundingRect());
    views[item] = detail::viewOf(item);
    if (item->inherits("QQuickFlickable")) scrolled.emplace_back(item, item->property("contentY"));
    for (QQuickItem* child : item->childItems()) todo.push_back(child);
  }
  QQuickItem* focusBefore = window.activeFocusItem();
  QQuickItem* scope = detail::tabScope(window);
  QQuickItem* first = scope->nextItemInFocusChain(true);
  const QSizeF size(window.size());
  if (first != nullptr && first != scope && (scope == window.contentItem() ||
                                             scope->isAncestorOf(first))) {
    first->forceActiveFocus(Qt::TabFocusReason);
    std::vector<QQuickItem*> forward;
    std::set<const QQuickItem*> seen;
    for (QQuickItem* at = window.activeFocusItem(); at != nullptr;) {
      if (!seen.insert(at).second) {
        if (at != first)
          walk.stuck.push_back("Tab goes round from " + detail::stopName(forward.back()) + " to " +
                               detail::stopName(at) + ", never back to " + detail::stopName(first));
        break;
      }
      forward.push_back(at);
      const QRectF now = at->mapRectToScene(at->boundingRect());
      const bool known = before.count(at) > 0;
      const auto [view, out] = known ? views[at] : detail::viewOf(at);
      // A control that draws its ring in its own parts says so in `ringShown`.
      walk.stops.push_back({detail::stopName(at), known ? before[at] : now,
                            detail::ringOver(root, now) || at->property("ringShown").toBool(),
                            !now.isEmpty() && QRectF(QPointF(0, 0), size).contains(now.center()),
                            detail::layerOf(at), view, out});
      if (forward.size() > 500) break;
      detail::press(window, true);
      QQuickItem* next = window.activeFocusItem();
      // A page's only control keeps the focus: that is the whole round.
      if (next == at && at == first && at->nextItemInFocusChain(true) == at) break;
      if (next == at || next == nullptr) {
        QQuickItem* chained = at->nextItemInFocusChain(true);
        walk.stuck.push_back("Tab stays in " + detail::stopName(at) + " (next in the chain: " +
                             (chained ? detail::stopName(chained) : std::string("none")) + ")");
        break;
      }
      at = next;
    }
    // Shift+Tab from the first goes back through the same stops.
    if (walk.stuck.empty()) {
      first->forceActiveFocus(Qt::TabFocusReason);
      QQuickItem* at = first;
      for (size_t i = forward.size(); i-- > 1;) {
        detail::press(window, false);
        QQuickItem* back = window.activeFocusItem();
        if (back != forward[i]) {
          walk.backwards.push_back("Shift+Tab from " + detail::stopName(at) + " goes to " +
                                   (back ? detail::stopName(back) : std::string("nothing")) +
                                   ", not " + detail::stopName(forward[i]));
          break;
        }
        at = back;
      }
    }
    std::set<const QQuickItem*> stops(forward.begin(), forward.end());
    for (const QQuickItem* item : all) {
      if (item == scope || !(scope == window.contentItem() || scope->isAncestorOf(item))) continue;
      const QRectF r = before[item];
      if (r.isEmpty() || stops.count(item) || !detail::pointerControl(item) ||
          !detail::reachableAt(item, r.center(), size))
        continue;
      bool held = false;
      for (const QQuickItem* up = item->parentItem(); up != nullptr && !held; up = up->parentItem())
        held = stops.count(up) > 0;
      for (const QQuickItem* stop : stops) {
        if (held) break;
        const QRectF s = before[stop];
        // A stop inside it or over its middle (a keyboard twin of a mouse
        // area), or one over which it lies as a backdrop.
        held = item->isAncestorOf(stop) || s.contains(r.center()) ||
               (item->inherits("QQuickMouseArea") && r.contains(s.center()));
      }
      if (!held) walk.unreached.push_back(detail::stopName(item));
    }
  }
  // The walked control lets go first: a focus scope given the focus back
  // would hand it to the control it last held, ring and all.
  if (QQuickItem* focused = window.activeFocusItem()) focused->setFocus(false);
  if (focusBefore != nullptr) focusBefore->forceActiveFocus(Qt::OtherFocusReason);
  for (auto& [flickable, y] : scrolled) flickable->setProperty("contentY", y);
  return walk;
}

// The controls Tab reaches on `window`, as keyboardWalk finds them.
inline std::vector<TabStop> tabStops(QQuickWindow& window) { return keyboardWalk(window).stops; }

// Each step of `stops` that goes back against the reading order (top to
// bottom, and left to right along a line): the next stop lies wholly above
// the one before, or wholly to its left on the same line. A step from one
// layer to another (a panel laid over the page) is no step of either's
// order, nor one into or out of a view from a control scrolled out of
// sight there (where it shows depends on the scroll, not on the page).
inline std::vector<std::string> readingOrderBreaks(const std::vector<TabStop>& stops) {
  std::vector<std::string> out;
  for (size_t i = 1; i < stops.size(); ++i) {
    const TabStop& from = stops[i - 1];
    const TabStop& to = stops[i];
    if (from.layer != to.layer) continue;
    if ((from.scrolledOut || to.scrolledOut) && from.view != to.view) continue;
    const QRectF& a = stops[i - 1].rect;
    const QRectF& b = stops[i].rect;
    const bool above = b.bottom() <= a.top();
    const bool sameLine = b.top() < a.bottom() && a.top() < b.bottom();
    if (above || (sameLine && b.right() <= a.left()))
      out.push_back(stops[i - 1].name + " -> " + stops[i].name);
  }
  return out;
}

}  // namespace tolvan::testing
