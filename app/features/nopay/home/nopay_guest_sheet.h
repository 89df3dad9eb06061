#pragma once

// The guest sheet's geometry when it also holds the trial's guest row above
// the sign-in actions: the sheet's initial size and the spaces around the row.
// Lengths in logical pixels, the size as a fraction of the height available.

namespace tolvan::nopay {

struct NopayGuestSheet {
  double initialSize = 0.2;  // within 0.2 and 1.0
  double rowTop = 0;         // above the guest row
  double bottom = 0;         // under the sheet's content
  double gap = 0;            // between the row and the sign-in actions

  static NopayGuestSheet withRow(double actionsHeight, double bottomPadding, double height,
                                 double rowHeight, double tvInset, double width);
  // The padding that centres the content without a row in a sheet of 0.2 of
  // the height; never below `bottomPadding`.
  static double guestPadding0(double actionsHeight, double bottomPadding, double height,
                              double tvInset, double width);
};

}  // namespace tolvan::nopay
