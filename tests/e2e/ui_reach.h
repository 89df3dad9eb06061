#pragma once

// Brings a named item of a scrolling page into the window with the wheel.

#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>

#include "tests/e2e/ui_map.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {

// Where in the window the item must show, and where and which way to turn.
struct WheelBand {
  int top = 0;       // the item's top below this: clear of an app bar
  int bottom = 620;  // its bottom above this: clear of a bottom bar
  bool up = false;
  QPoint at{200, 400};
};

// Turns the wheel over `page` until `name` shows inside `band`, or holds its
// place through three turns (the page turns no further, or the item does not
// scroll). Each look waits for the page to hold still: a list still moving
// from the last turn, or a row that moved when a line above it went, is not
// where it shows, and a click on it would only stop the slide. An item in the
// band is given only from a look at a page that held still; while the page
// moves, the wheel waits. The turns have a time limit rather than a count: a
// turn that comes while the list still moves only stops it, and a loaded
// machine takes more of them.
inline std::optional<UiItem> wheelTo(const UiMap& ui, const XServer& x, const QString& name,
                                     const QString& page, const WheelBand& band = {},
                                     int limitMs = 60000) {
  QElapsedTimer clock;
  clock.start();
  std::optional<QRect> last;
  int unmoved = 0;
  int moving = 0;
  while (clock.elapsed() < limitMs) {
    const bool still = ui.settled(page, 5000).has_value();
    auto item = ui.find(name);
    if (item && item->rect.top() > band.top && item->rect.bottom() < band.bottom) {
      // A page that moves through three looks (a spinner on it, say) is taken as it shows.
      if (still || ++moving >= 3) return item;
      continue;
    }
    moving = 0;
    unmoved = item && last == item->rect ? unmoved + 1 : 0;
    if (unmoved >= 3) return item;
    last = item ? std::optional<QRect>(item->rect) : std::nullopt;
    if (band.up)
      x.wheelUp(band.at.x(), band.at.y());
    else
      x.wheelDown(band.at.x(), band.at.y());
  }
  // For the failure's message.
  return ui.waitFor(name, 1000);
}

}  // namespace tolvan::test
