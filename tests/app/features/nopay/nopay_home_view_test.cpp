// The trial's home view record: the hidden view, the pair rule, the chip
// counts and the chip order.

#include <gtest/gtest.h>

#include "app/features/nopay/engine/nopay_engine.h"

namespace tolvan::nopay {
namespace {

TEST(NopayHomeViewRecord, HiddenViewPairAndChips) {
  const NopayHomeView hidden = NopayHomeView::hidden();
  EXPECT_EQ(hidden.stage, NopayHomeStage::hidden);
  EXPECT_EQ(hidden.flow, NopayFlow::a);
  EXPECT_EQ(hidden.tunnelLook, NopayTunnelLook::idle);
  EXPECT_EQ(hidden.switchesLeft, 2);
  EXPECT_EQ(hidden.minutes, 10);
  EXPECT_FALSE(hidden.bc);
  EXPECT_FALSE(hidden.end);
  EXPECT_FALSE(hidden.isPair());
  EXPECT_FALSE(hidden.firstFailed());
  EXPECT_EQ(hidden.chipsOk(), 0);
  EXPECT_EQ(hidden.chipsDone(), 0);

  NopayHomeView v;
  v.entryPlace = NopayPlace{"RU", "", ""};
  EXPECT_FALSE(v.isPair());
  v.entryPlace->cityName = "Moscow";
  EXPECT_TRUE(v.isPair());

  using C = NopayCheckCategory;
  using S = NopayChipState;
  v.chips = {{C::foreign, S::ok},
             {C::video, S::applied},
             {C::social, S::unverified},
             {C::messenger, S::failed},
             {C::localDirect, S::pending}};
  EXPECT_EQ(v.chipsOk(), 2);
  EXPECT_EQ(v.chipsDone(), 4);
  EXPECT_EQ(v.firstFailed()->category, C::messenger);

  EXPECT_EQ(nopayChipOrder(false), (std::vector<C>{C::foreign, C::video, C::social, C::messenger}));
  EXPECT_EQ(nopayChipOrder(true).size(), 5u);
  EXPECT_EQ(nopayChipOrder(true).back(), C::localDirect);
  // The active stages lie together, the failed ones before the return window.
  EXPECT_LT(NopayHomeStage::vpnOff, NopayHomeStage::failed);
  EXPECT_LT(NopayHomeStage::apiDown, NopayHomeStage::returnWindow);
}

}  // namespace
}  // namespace tolvan::nopay
