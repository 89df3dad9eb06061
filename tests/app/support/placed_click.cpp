/*
 * Clicks a Qt Quick item only once it has stopped moving: its middle is read after a polish, a
 * frame is let through, and the press is sent when two readings in a row agree. One deadline
 * bounds the whole wait.
 */
#include "tests/app/support/placed_click.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQuickTest/quicktest.h>

namespace tolvan::testing {
namespace {

int remaining(const QDeadlineTimer& deadline) {
  return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
}

// Lets one frame through: a window that renders nothing (not exposed) sends
// no frame, and then the polish alone has to do.
void nextFrame(QQuickWindow* window, const QDeadlineTimer& deadline) {
  if (window == nullptr || !window->isExposed()) return;
  // The spy listens before the update is requested, so the swap cannot be missed. With 5000 ms
  // left the wait is capped at 2000, with 300 left at 300.
  QSignalSpy frame(window, &QQuickWindow::frameSwapped);
  window->update();
  frame.wait(std::min(remaining(deadline), 2000));
}

}  // namespace

// Depth first: a hidden item rules out its whole subtree, while a match of zero height is passed
// over but its children are still searched.
QQuickItem* shownNamed(QQuickItem* root, const QString& name) {
  if (root == nullptr || !root->isVisible()) return nullptr;
  if (root->objectName() == name && root->height() > 0) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = shownNamed(child, name)) return found;
  return nullptr;
}

bool waitPlaced(QQuickWindow* window, int timeoutMs) {
  return window != nullptr && QQuickTest::qWaitForPolish(window, timeoutMs);
}

QRectF sceneRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

std::optional<QPoint> placedMiddle(QQuickItem* target, int timeoutMs) {
  if (target == nullptr || target->window() == nullptr) return std::nullopt;
  // The wait runs the event loop: the item may go (a list drops its row).
  const QPointer<QQuickItem> item(target);
  const QPointer<QQuickWindow> window(target->window());
  const QDeadlineTimer deadline(timeoutMs);
  std::optional<QPoint> last;
  while (!deadline.hasExpired()) {
    if (!item || !window || item->window() != window) return std::nullopt;
    if (!QQuickTest::qWaitForPolish(window, remaining(deadline))) return std::nullopt;
    // The polish wait may have destroyed either one, so both are checked again before use.
    if (!item || !window) return std::nullopt;
    const QPoint now =
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    // Compared in whole pixels: 100.2 then 100.4 both round to 100 and count as still.
    if (last && *last == now) return now;
    last = now;
    nextFrame(window, deadline);
  }
  return std::nullopt;
}

bool clickPlaced(QQuickItem* item, int timeoutMs) {
  // Taken before the wait, because the item may no longer exist after it.
  const QPointer<QQuickWindow> window(item != nullptr ? item->window() : nullptr);
  const std::optional<QPoint> at = placedMiddle(item, timeoutMs);
  if (!at || !window) return false;
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, *at);
  return true;
}

}  // namespace tolvan::testing
