#pragma once

// The window's accessibility tree as a screen reader reads it (the
// QAccessibleInterface tree over AT-SPI): the focusable controls on screen
// that would be announced without a name or without a role.

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariant>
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

// The controls Tab reaches on `window`, in the order Tab reaches them from
// the window's start, with their places as the page shows now; then each is
// focused in turn as Tab would focus it (which may scroll it into sight) to
// see whether its focus ring shows over it. The focus and every scrolled
// view go back where they were.
inline std::vector<TabStop> tabStops(QQuickWindow& window) {
  std::vector<TabStop> stops;
  std::vector<QQuickItem*> chain;
  std::set<const QQuickItem*> seen;
  for (QQuickItem* item = window.contentItem()->nextItemInFocusChain(true);
       item != nullptr && item != window.contentItem() && seen.insert(item).second;
       item = item->nextItemInFocusChain(true)) {
    chain.push_back(item);
    stops.push_back({detail::stopName(item), item->mapRectToScene(item->boundingRect()), false});
  }
  QQuickItem* root = window.contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  std::vector<std::pair<QQuickItem*, QVariant>> scrolled;
  std::vector<QQuickItem*> todo{root};
  while (!todo.empty()) {
    QQuickItem* item = todo.back();
    todo.pop_back();
    if (item->inherits("QQuickFlickable")) scrolled.emplace_back(item, item->property("contentY"));
    for (QQuickItem* child : item->childItems()) todo.push_back(child);
  }
  QQuickItem* before = window.activeFocusItem();
  for (size_t i = 0; i < chain.size(); ++i) {
    chain[i]->forceActiveFocus(Qt::TabFocusReason);
    const QRectF now = chain[i]->mapRectToScene(chain[i]->boundingRect());
    // A control that draws its ring in its own parts says so in `ringShown`.
    stops[i].ring = detail::ringOver(root, now) || chain[i]->property("ringShown").toBool();
    if (qEnvironmentVariableIsSet("TABDEBUG")) qWarning() << "stop" << stops[i].name.c_str() << stops[i].rect << now;
    stops[i].shown =
        !now.isEmpty() && QRectF(QPointF(0, 0), QSizeF(window.size())).contains(now.center());
  }
  if (before != nullptr)
    before->forceActiveFocus(Qt::OtherFocusReason);
  else if (QQuickItem* focused = window.activeFocusItem())
    focused->setFocus(false);
  for (auto& [flickable, y] : scrolled) flickable->setProperty("contentY", y);
  return stops;
}

// Each step of `stops` that goes back against the reading order (top to
// bottom, and left to right along a line): the next stop lies wholly above
// the one before, or wholly to its left on the same line.
inline std::vector<std::string> readingOrderBreaks(const std::vector<TabStop>& stops) {
  std::vector<std::string> out;
  for (size_t i = 1; i < stops.size(); ++i) {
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
