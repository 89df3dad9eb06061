#pragma once

// Brings a named item of a scrolling page into the window with the wheel.

#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

#include "tests/e2e/ui_map.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {

// Where in the window the item must show, where to turn, and which way
// first while the item is nowhere in the window.
struct WheelBand {
  int top = 0;       // the item's top below this: clear of an app bar
  int bottom = 620;  // its bottom above this: clear of a bottom bar
  bool up = false;
  QPoint at{200, 400};
};

// Whether two looks at the window show the same items in the same places.
inline bool samePlaces(const std::vector<UiItem>& a, const std::vector<UiItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].rect != b[i].rect) return false;
  return true;
}

// Turns the wheel over `page` until `name` shows inside `band`, toward where
// the item is: up while it shows above the band, down while below. The
// window lists only what lies inside it, so a turn that carries the item
// past an edge (a wheel merged or sped up on a busy machine) hides it: the
// wheel then turns back the way the item went. While it was never seen the
// wheel turns `band.up`'s way, and the other way once the page turns no
// further. An item that shows but holds its place through three turns (it
// does not scroll, or the page ends) is given as it shows. Each look waits
// for the page to hold still: a list still moving from the last turn, or a
// row that moved when a line above it went, is not where it shows, and a
// click on it would only stop the slide. An item in the band is given only
// from a look at a page that held still; while the page moves, the wheel
// waits. The turns have a time limit rather than a count: a turn that comes
// while the list still moves only stops it, and a loaded machine takes more
// of them.
inline std::optional<UiItem> wheelTo(const UiMap& ui, const XServer& x, const QString& name,
                                     const QString& page, const WheelBand& band = {},
                                     int limitMs = 60000) {
  QElapsedTimer clock;
  clock.start();
  std::vector<UiItem> before;
  std::optional<QRect> last;
  std::optional<bool> wentUp;  // where the item was last seen: above the band, or below
  bool up = band.up;
  int unmoved = 0;
  int moving = 0;
  while (clock.elapsed() < limitMs) {
    const bool still = ui.settled(page, 5000).has_value();
    const std::vector<UiItem> shown = ui.items();
    std::optional<UiItem> item;
    for (const UiItem& one : shown)
      if (one.name == name) item = one;
    if (item && item->rect.top() > band.top && item->rect.bottom() < band.bottom) {
      // A page that moves through three looks (a spinner on it, say) is taken as it shows.
      if (still || ++moving >= 3) return item;
      continue;
    }
    moving = 0;
    // A shown item that keeps its place; while none shows, a page that keeps its places.
    const bool held = item ? last == item->rect : !last && samePlaces(shown, before);
    unmoved = held ? unmoved + 1 : 0;
    before = shown;
    last = item ? std::optional<QRect>(item->rect) : std::nullopt;
    if (item) {
      if (unmoved >= 3) return item;
      // Above the band turns up; below it, or taller than it, down.
      wentUp = item->rect.top() <= band.top && item->rect.bottom() < band.bottom;
      up = *wentUp;
    } else if (unmoved >= 3) {
      // This end of the page, and no item: the other end.
      up = !up;
      wentUp.reset();
      unmoved = 0;
    } else if (wentUp) {
      up = *wentUp;
    }
    if (up)
      x.wheelUp(band.at.x(), band.at.y());
    else
      x.wheelDown(band.at.x(), band.at.y());
  }
  // For the failure's message.
  return ui.waitFor(name, 1000);
}

}  // namespace tolvan::test
