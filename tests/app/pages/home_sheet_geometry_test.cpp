// The location sheet's sizes, the guest buttons' arrangement, the ring fit
// and the ring's diameter.

#include "app/pages/home/home_sheet_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace tolvan::app::home {
namespace {

TEST(LocationSheet, GuestSheetFitsItsStackedButtons) {
  SheetInputs guest;
  guest.signedIn = false;
  guest.width = 300;  // actions width 249.3: stacked
  guest.height = 700;
  const SheetSizes narrow = sheetSizes(guest);
  EXPECT_EQ(narrow.actionsHeight, 124);
  EXPECT_NEAR(narrow.chrome, 0.4 * 300 * 96 / 1024 + 2.7 + 48 + 124, 1e-9);
  EXPECT_NEAR(narrow.initial, narrow.chrome / 700, 1e-9);
  // The buttons sit centred in the collapsed sheet.
  EXPECT_NEAR(narrow.guestTopPadding, 24 + (700 * narrow.initial - narrow.chrome) / 2, 1e-9);
  guest.height = 2000;
  EXPECT_EQ(sheetSizes(guest).initial, 0.2);
  guest.trial = nopay::NopayGuestSheet{0.33, 10, 12, 6};
  guest.trialRowHeight = 56;
  const SheetSizes trial = sheetSizes(guest);
  EXPECT_EQ(trial.initial, 0.33);
  EXPECT_EQ(trial.guestRowTop.value_or(-1), 10);
  EXPECT_EQ(trial.guestTopPadding, 10 + 56 + 6) << "the actions stand under the row and its gap";
  EXPECT_EQ(trial.guestBottomPadding, 12);

  // A text scale of exactly 1.25 keeps the buttons side by side from 340 on.
  EXPECT_TRUE(guestAuthActionsStacked(339, 1));
  EXPECT_FALSE(guestAuthActionsStacked(340, 1.25));
  EXPECT_TRUE(guestAuthActionsStacked(340, 1.26));
}

// The guest sheet holding the trial's row: its gap by screen height, the
// row block and the clamped initial size.
TEST(LocationSheet, TrialGuestSheetWithItsRow) {
  using nopay::NopayGuestSheet;
  struct Case {
    double actions, bottomPadding, height, row, tvInset, width;
    double gap, rowTop, bottom;
  };
  const double handle400 = 400 * 0.4 * 96 / 1024 + 2.7;
  // padding0 at 700 × 400: natural = handle + 48 + 56 = 121.7; extra = (140 − 121.7) / 2.
  const double pad700 = 24 + (140 - (handle400 + 48 + 56)) / 2;
  const Case cases[] = {
      {56, 24, 699, 56, 0, 400, 8, 4, 24 + std::max(0.0, (699 * 0.2 - (handle400 + 48 + 56)) / 2)},
      {56, 24, 700, 56, 0, 400, 12, 8, pad700},
      {56, 24, 700, 55, 0, 400, 12, 8, pad700},
      // A tall screen's bottom padding outgrows the row block, which then takes its value.
      {56, 24, 2000, 58, 0, 400, 12, 24 + (400 - (handle400 + 48 + 56)) / 2 - 58 - 12,
       24 + (400 - (handle400 + 48 + 56)) / 2},
  };
  for (const Case& c : cases) {
    const NopayGuestSheet s =
        NopayGuestSheet::withRow(c.actions, c.bottomPadding, c.height, c.row, c.tvInset, c.width);
    EXPECT_EQ(s.gap, c.gap) << c.height;
    EXPECT_NEAR(s.bottom, c.bottom, 1e-9) << c.height;
    EXPECT_NEAR(s.rowTop, c.rowTop, 1e-9) << c.height;
    const double block = s.rowTop + c.row + s.gap;
    EXPECT_NEAR(s.initialSize,
                std::clamp((handle400 + block + c.actions + s.bottom + c.tvInset) / c.height, 0.2,
                           1.0),
                1e-9)
        << c.height;
  }
  // Content taller than the screen stops at the whole height; a huge screen at 0.2.
  EXPECT_EQ(NopayGuestSheet::withRow(124, 24, 200, 56, 40, 400).initialSize, 1.0);
  EXPECT_GE(NopayGuestSheet::withRow(56, 24, 1e6, 56, 0, 400).initialSize, 0.2);
  EXPECT_NEAR(NopayGuestSheet::withRow(56, 24, 1e6, 56, 0, 400).initialSize, 0.2, 1e-9);
  // The centring padding never falls under the bottom padding.
  EXPECT_EQ(NopayGuestSheet::guestPadding0(124, 30, 100, 0, 400), 30);
  EXPECT_GT(NopayGuestSheet::guestPadding0(56, 24, 1000, 0, 400), 24);
}

TEST(LocationSheet, SignedInSizesFoldsErrorsAndDragBounds) {
  SheetInputs in;
  in.width = 400;
  in.height = 720;
  EXPECT_EQ(sheetSizes(in).initial, 0.2);
  EXPECT_EQ(sheetSizes(in).largest, 0.4);
  in.freePeriodEndedAllFree = true;
  EXPECT_EQ(sheetSizes(in).initial, 0.32);
  in.sysextErrorShown = true;
  const SheetSizes error = sheetSizes(in);
  EXPECT_EQ(error.initial, 0.42);
  EXPECT_EQ(error.largest, 0.42);  // the toggle has nowhere to go
  // A fold share is used above 0.2 and up to 0.7 only.
  in.foldShare = 0.2;
  EXPECT_EQ(sheetSizes(in).initial, 0.42);
  in.foldShare = 0.7;
  EXPECT_EQ(sheetSizes(in).initial, 0.7);
  EXPECT_EQ(sheetSizes(in).largest, 0.7);
  in.foldShare = 0.71;
  EXPECT_EQ(sheetSizes(in).initial, 0.42);

  SheetInputs plainInputs;
  plainInputs.width = 400;
  plainInputs.height = 720;
  const SheetSizes plain = sheetSizes(plainInputs);
  EXPECT_NEAR(draggedSize(plain, 720, 0.3, -72), 0.4, 1e-9);   // up by 10 %
  EXPECT_NEAR(draggedSize(plain, 720, 0.3, -720), 0.4, 1e-9);  // stops at the largest
  EXPECT_NEAR(draggedSize(plain, 720, 0.3, 720), 0.2, 1e-9);   // and at the initial size
}

TEST(RingFit, TheLabelFitsOnlyWithRoomForA120PixelRing) {
  FitInputs in;
  in.ringTop = 100;
  in.sheetBottom = 700;
  in.collapsedSheetHeight = 144;
  in.belowRingHeight = 100;  // the label's 40 included
  in.labelHeight = 40;
  // space = 556 − 100 − 60 − 8 = 388: the label fits, the ring gets 348.
  FitResult r = fitRing(in, {});
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.state.labelFits);
  EXPECT_EQ(r.state.ringSpace, 348);
  EXPECT_EQ(r.state.lastFitHeight, 40);
  // Moving by under a pixel writes nothing.
  in.ringTop = 100.6;
  EXPECT_FALSE(fitRing(in, r.state).changed);

  // 160 of space is the least that fits the label; at 159 the ring takes it all.
  in.ringTop = 100;
  in.sheetBottom = 700 - 228;
  r = fitRing(in, r.state);
  EXPECT_TRUE(r.state.labelFits);
  EXPECT_EQ(r.state.ringSpace, 120);
  in.sheetBottom -= 1;
  r = fitRing(in, r.state);
  EXPECT_FALSE(r.state.labelFits);
  EXPECT_EQ(r.state.ringSpace, 159);
  // The hidden label is measured as 0 and its last height kept.
  in.labelHeight.reset();
  in.belowRingHeight = 60;
  r = fitRing(in, r.state);
  EXPECT_EQ(r.state.lastFitHeight, 40);
  EXPECT_FALSE(r.state.labelFits);

  // The update card and a fold both lower the limit.
  in.updateCardTop = 300;
  EXPECT_EQ(fitRing(in, {}).state.ringSpace, 300 - 100 - 60 - 8);
  in.updateCardTop.reset();
  in.foldTop = 300;
  r = fitRing(in, {});
  EXPECT_TRUE(r.state.ringAboveFold);
  EXPECT_EQ(r.state.ringSpace, 300 - 100 - 60 - 8);
  in.foldTop = 250;  // room 82: not above the fold
  EXPECT_FALSE(fitRing(in, r.state).state.ringAboveFold);

  in.sheetBottom = std::numeric_limits<double>::infinity();
  in.foldTop.reset();
  const FitResult unchanged = fitRing(in, r.state);
  EXPECT_EQ(unchanged.state.ringSpace, r.state.ringSpace);
}

TEST(RingFit, Diameter) {
  EXPECT_EQ(ringDiameter(400, 400, 720, std::nullopt), 260);
  EXPECT_EQ(ringDiameter(400, 400, 300, std::nullopt), 160);  // 144 is below the floor
  EXPECT_EQ(ringDiameter(400, 400, 720, 200.0), 200);
  EXPECT_EQ(ringDiameter(400, 400, 720, 90.0), 120);  // never below 120
  EXPECT_EQ(ringDiameter(400, 100, 720, 90.0), 100);  // but the slot bounds it
  EXPECT_EQ(ringDiameter(200, 400, 720, std::nullopt), 160);
}

}  // namespace
}  // namespace tolvan::app::home
