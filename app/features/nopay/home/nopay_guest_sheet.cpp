#include "app/features/nopay/home/nopay_guest_sheet.h"

#include <algorithm>

namespace tolvan::nopay {

namespace {
// The sheet's drag handle: 40 % of the width in an image of 96 by 1024, and its margin.
double handle(double width) { return width * 0.4 * 96 / 1024 + 2.7; }
}  // namespace

double NopayGuestSheet::guestPadding0(double actionsHeight, double bottomPadding, double height,
                                      double tvInset, double width) {
  const double natural = handle(width) + 2 * bottomPadding + actionsHeight + tvInset;
  const double extra = std::max((height * 0.2 - natural) / 2, 0.0);
  return bottomPadding + extra;
}

NopayGuestSheet NopayGuestSheet::withRow(double actionsHeight, double bottomPadding, double height,
                                         double rowHeight, double tvInset, double width) {
  NopayGuestSheet sheet;
  sheet.bottom = guestPadding0(actionsHeight, bottomPadding, height, tvInset, width);
  const bool shortScreen = height < 700;
  sheet.gap = shortScreen ? 8 : 12;
  double block = (shortScreen ? 4 : 8) + rowHeight + sheet.gap;
  block = std::max(block, sheet.bottom);
  const double size = (handle(width) + block + actionsHeight + sheet.bottom + tvInset) / height;
  // A zero or negative height gives NaN or infinity: the smallest sheet then.
  sheet.initialSize = size > 0.2 ? std::min(size, 1.0) : 0.2;
  sheet.rowTop = block - rowHeight - sheet.gap;
  return sheet;
}

}  // namespace tolvan::nopay
