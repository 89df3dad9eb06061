#pragma once

// The window's accessibility tree as a screen reader reads it (the
// QAccessibleInterface tree over AT-SPI): the focusable controls on screen
// that would be announced without a name.

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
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
  if (tabStop && node->text(QAccessible::Name).trimmed().isEmpty()) {
    // Named by its nearest named ancestor, which tells the page's part.
    QString owner;
    for (QObject* up = object->parent(); up != nullptr && owner.isEmpty(); up = up->parent())
      owner = up->objectName();
    out.push_back(at.toStdString() + " in " + owner.toStdString() + " (role " +
                  std::to_string(int(node->role())) + ")");
  }
  for (int i = 0; i < node->childCount(); ++i) walkUnnamed(node->child(i), at, out, depth + 1);
}
}  // namespace detail

// Each focusable, shown control of `window` without an accessible name, by
// the path of object names (or class names) that leads to it.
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

}  // namespace tolvan::testing
