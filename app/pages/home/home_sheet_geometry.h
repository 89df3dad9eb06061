#pragma once

// The location sheet's sizes and the ring fit: how tall the collapsed sheet
// is for a guest or a signed-in user, where the guest buttons sit, how much
// height is left for the power ring between the ring slot and the collapsed
// sheet (or the update card, or a fold), whether the connect label still
// fits, and the ring's diameter that follows.

#include <optional>

#include "app/features/nopay/home/nopay_guest_sheet.h"

namespace tolvan::app::home {

struct SheetInputs {
  double height = 0;  // H: the page body behind the app bar
  double width = 0;   // W
  double bottomViewPadding = 0;
  double tvInset = 0;
  double textScale = 1;
  bool signedIn = true;
  // The trial's guest sheet with its row of that height; guests only.
  std::optional<nopay::NopayGuestSheet> trial;
  double trialRowHeight = 0;
  std::optional<double> foldShare;  // (screen height − fold bottom) / H, ring above the fold
  bool sysextErrorShown = false;
  bool freePeriodEndedAllFree = false;
};

struct SheetSizes {
  double initial = 0.2, smallest = 0.2, largest = 0.4;  // fractions of H
  double bottomPad = 24;
  double actionsWidth = 0, actionsHeight = 56;
  double handleHeight = 0;
  double chrome = 0;
  // The guest's sign-in actions stand `guestTopPadding` under the list's top;
  // the trial's guest row, when there is one, `guestRowTop`.
  double guestTopPadding = 0, guestBottomPadding = 0;
  std::optional<double> guestRowTop;
};
// The guest's sign-in actions: 124 high when stacked, else 56.
double guestActionsHeight(double width, double textScale);

// The two guest buttons go one above the other: under 340 wide, or a text
// scale that turns 16 into more than 20.
bool guestAuthActionsStacked(double width, double textScale);
SheetSizes sheetSizes(const SheetInputs& in);
// A drag by `delta` pixels (downwards positive) from `current`, within the sheet's bounds.
double draggedSize(const SheetSizes& sizes, double height, double current, double delta);

struct FitInputs {
  double ringTop = 0;
  double sheetBottom = 0;
  double collapsedSheetHeight = 0;
  std::optional<double> updateCardTop;
  double belowRingHeight = 0;
  // The measured connect label's height, when it fits and is laid out.
  std::optional<double> labelHeight;
  std::optional<double> foldTop;  // a horizontal fold
};
struct FitState {
  bool labelFits = true;
  std::optional<double> ringSpace;
  double lastFitHeight = 0;
  bool ringAboveFold = false;
};
// One fit; `changed` tells whether state has to be written (moved by a pixel
// or more, or a flag changed). Nothing changes when the space is not finite.
struct FitResult {
  FitState state;
  bool changed = false;
};
FitResult fitRing(const FitInputs& in, const FitState& previous);

// The ring's diameter in its slot: min(slot width − 64, 260, 48 % of the
// screen), at least 160, clamped to 120 … ringSpace, never beyond the slot.
double ringDiameter(double slotWidth, double slotHeight, double screenHeight,
                    std::optional<double> ringSpace);

}  // namespace tolvan::app::home
