#include "app/pages/home/home_sheet_geometry.h"

#include <algorithm>
#include <cmath>

namespace tolvan::app::home {

bool guestAuthActionsStacked(double width, double textScale) {
  if (width < 340) return true;
  return 16 * textScale > 20;
}

double guestActionsHeight(double width, double textScale) {
  return guestAuthActionsStacked(std::clamp(width - 2.7 - 48, 0.0, 420.0), textScale) ? 124 : 56;
}

SheetSizes sheetSizes(const SheetInputs& in) {
  SheetSizes s;
  const double H = in.height > 0 ? in.height : 1;
  s.bottomPad = std::max(in.bottomViewPadding, 24.0);
  s.actionsWidth = std::clamp(in.width - 2.7 - 48, 0.0, 420.0);
  s.actionsHeight = guestActionsHeight(in.width, in.textScale);
  s.handleHeight = 0.4 * in.width * 96 / 1024;
  s.chrome = s.handleHeight + 2.7 + 2 * s.bottomPad + s.actionsHeight + in.tvInset;
  if (!in.signedIn) {
    s.initial = in.trial ? in.trial->initialSize : std::clamp(s.chrome / H, 0.2, 1.0);
  } else if (in.foldShare && *in.foldShare > 0.2 && *in.foldShare <= 0.7) {
    s.initial = *in.foldShare;
  } else if (in.sysextErrorShown) {
    s.initial = 0.42;
  } else if (in.freePeriodEndedAllFree) {
    s.initial = 0.32;
  } else {
    s.initial = 0.2;
  }
  s.smallest = s.initial;
  s.largest = std::min(std::max(0.4, s.initial), 1.0);
  if (in.trial && !in.signedIn) {
    s.guestRowTop = in.trial->rowTop;
    s.guestTopPadding = in.trial->rowTop + in.trialRowHeight + in.trial->gap;
    s.guestBottomPadding = in.trial->bottom;
  } else {
    s.guestTopPadding = s.guestBottomPadding =
        s.bottomPad + std::max(0.0, (H * s.initial - s.chrome) / 2);
  }
  return s;
}

double draggedSize(const SheetSizes& sizes, double height, double current, double delta) {
  if (height <= 0) return current;
  return std::clamp(current - delta / height, sizes.initial, sizes.largest);
}

FitResult fitRing(const FitInputs& in, const FitState& previous) {
  FitResult out{previous, false};
  double limit = in.sheetBottom - in.collapsedSheetHeight;
  if (in.updateCardTop) limit = std::min(limit, *in.updateCardTop);
  double labelHeight = 0;
  if (previous.labelFits && in.labelHeight) {
    labelHeight = *in.labelHeight;
    out.state.lastFitHeight = labelHeight;
  }
  const double rest = in.belowRingHeight - labelHeight;
  bool aboveFold = false;
  if (in.foldTop) {
    const double room = *in.foldTop - in.ringTop - rest - 8;
    aboveFold = room >= 120;
    if (aboveFold) limit = std::min(limit, *in.foldTop);
  }
  if (aboveFold != previous.ringAboveFold) {
    out.state.ringAboveFold = aboveFold;
    out.changed = true;
  }
  const double space = limit - in.ringTop - rest - 8;
  if (!std::isfinite(space)) return out;
  const bool fits = space - out.state.lastFitHeight >= 120;
  const double ring = fits ? space - out.state.lastFitHeight : space;
  if (fits == previous.labelFits && previous.ringSpace && std::abs(*previous.ringSpace - ring) < 1)
    return out;
  out.state.labelFits = fits;
  out.state.ringSpace = ring;
  out.changed = true;
  return out;
}

double ringDiameter(double slotWidth, double slotHeight, double screenHeight,
                    std::optional<double> ringSpace) {
  double d = std::max(std::min({slotWidth - 64, 260.0, 0.48 * screenHeight}), 160.0);
  if (ringSpace) d = std::clamp(d, 120.0, std::max(120.0, *ringSpace));
  return std::clamp(d, 0.0, std::max(0.0, std::min(slotWidth, slotHeight)));
}

}  // namespace tolvan::app::home
