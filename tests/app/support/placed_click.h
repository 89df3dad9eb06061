#pragma once

// Clicks on drawn items once their window has placed them. Layouts and
// positioners place their children when the window polishes, before the next
// frame; on a loaded machine that frame can come well after an item appears,
// and a point read before it is where the item was, not where it is.

#include <QPoint>
#include <QRectF>
#include <optional>

class QQuickItem;
class QString;
class QQuickWindow;

namespace tolvan::testing {

// The middle of `item` in scene coordinates once the window has polished and
// two frames agree on it (an item that is still moving has not arrived);
// none when that does not happen within `timeoutMs`.
std::optional<QPoint> placedMiddle(QQuickItem* item, int timeoutMs = 15000);

// Where `item` lies in its window, its own width and height (not a text's
// painted bounds).
QRectF sceneRect(const QQuickItem* item);

// A left click on the placed middle of `item`; false when it never settled.
bool clickPlaced(QQuickItem* item, int timeoutMs = 15000);

// The first item of that object name under `root` that shows: it and every
// item above it visible, and it has a height (a closed sheet keeps its items
// visible at height 0).
QQuickItem* shownNamed(QQuickItem* root, const QString& name);

// Waits until `window` has nothing left to polish, so that what a picture or
// a geometry read sees is laid out.
bool waitPlaced(QQuickWindow* window, int timeoutMs = 15000);

}  // namespace tolvan::testing
