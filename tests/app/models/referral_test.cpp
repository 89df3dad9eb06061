#include <gtest/gtest.h>

#include "app/models/referral.h"

using namespace tolvan::models;

TEST(Referral, ReadsSummaryPayload) {
  auto s = ReferralSummary::fromJson(Json::parse(R"({"code": "ABC", "link": "https://x/r/ABC",
      "invite_plan": " Shared ", "invite_plans": [{"plan": "PERSONAL", "available": false,
      "reason": " sold_out "}, {"plan": ""}],
      "invited": "4", "active": 2.9, "tier": 2, "rate_bps": "750", "hold_days": 14.9,
      "balance": "12.5", "can_spend": true,
      "reserved_payments": [{"invoice_id": "7", "bonus_amount": 1.5, "payment_url": "u"}, 1],
      "tiers": [{"level": 1, "min_count": 0, "rate_bps": 500}, {"level": 0, "rate_bps": 5}],
      "invitee_promo": {"code": " x7 ", "percent": 15, "enabled": true},
      "weekly_payout": {"threshold": 50}, "payout_wallet": {"set": false, "address": "w"}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->invitePlan, "shared");
  EXPECT_EQ(s->invited, 4);
  EXPECT_EQ(s->active, 2);
  EXPECT_EQ(s->rateBps, 750);
  EXPECT_EQ(s->ratePercent(), "7.5%");
  EXPECT_EQ(s->holdDays, 14);
  EXPECT_EQ(s->minPayout, 0);  // the empty summary's 10 applies only without a code
  EXPECT_DOUBLE_EQ(s->balance, 12.5);
  ASSERT_EQ(s->reservedPayments.size(), 1u);
  EXPECT_EQ(s->reservedPayments[0].invoiceId, 7);
  EXPECT_EQ(s->tiers.size(), 1u);
  ASSERT_TRUE(s->inviteePromo);
  EXPECT_EQ(s->inviteePromo->code, "X7");
  ASSERT_TRUE(s->weeklyPayout);
  EXPECT_FALSE(s->weeklyPayout->wallet);
  EXPECT_FALSE(s->invitePlanAvailable("personal"));
  EXPECT_EQ(s->invitePlanReason("personal"), "sold_out");
  EXPECT_FALSE(s->invitePlanAvailable("shared"));

  EXPECT_FALSE(ReferralSummary::fromJson(Json::parse(R"({"code": ""})")));
  const ReferralSummary empty = ReferralSummary::empty();
  EXPECT_EQ(empty.tier, 1);
  EXPECT_EQ(empty.rateBps, 500);
  EXPECT_TRUE(empty.invitePlanAvailable("personal"));
}

TEST(Referral, NumberHelpersAndSmallRecords) {
  EXPECT_EQ(referral::percent(2500), "25%");
  EXPECT_EQ(referral::percent(1250), "12.5%");
  EXPECT_EQ(referral::percent(1234), "12.3%");
  EXPECT_EQ(referral::percent(0), "0%");
  const Json twoAndHalf = "2.5";
  EXPECT_EQ(referral::toInt(&twoAndHalf), 0);
  for (const char* promo : {R"({"code": "x", "percent": 100})", R"({"code": "x", "percent": 0})",
                            R"({"code": " ", "percent": 5})"}) {
    EXPECT_FALSE(ReferralInviteePromo::fromJson(Json::parse(promo))) << promo;
  }
  const Json zeroThreshold = Json::parse(R"({"threshold": 0})");
  EXPECT_FALSE(ReferralWeeklyPayout::fromJson(&zeroThreshold, nullptr));
  ReferralWeeklyPayout payout{50, "123456789012"};
  EXPECT_EQ(payout.walletShort(), "123456789012");
  payout.wallet = "bc1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh";
  EXPECT_EQ(payout.walletShort(), "bc1q…0wlh");
  EXPECT_FALSE(ReferralReward::fromJson(Json::parse(R"({"id": 1})")));
  auto reward = ReferralReward::fromJson(
      Json::parse(R"({"id": "3", "created_at": "2025-01-01T00:00:00Z", "kind": "First"})"));
  ASSERT_TRUE(reward);
  EXPECT_FALSE(reward->kind);
  EXPECT_TRUE(reward->isPending());
  auto payoutItem = ReferralPayout::fromJson(Json::parse(R"({"requested_at": "2025-01-01"})"));
  ASSERT_TRUE(payoutItem);
  EXPECT_TRUE(payoutItem->isOpen());
  EXPECT_TRUE(ReferralPerson::fromJson(Json::parse(R"({"joined_at": "2025-01-01T10:00:00"})")));
}

TEST(Referral, DeferredMatchAndPriceFormat) {
  auto matched = ReferralDeferredMatch::fromJson(Json::parse(
      R"({"matched": true, "code": "abc", "promo": {"code": "p10", "percent": 100}, "plan": "FREE"})"));
  EXPECT_EQ(matched.status, ReferralDeferredStatus::matched);
  EXPECT_EQ(matched.promoCode, "p10");
  EXPECT_FALSE(matched.percent);
  EXPECT_EQ(matched.plan, "free");
  auto plainPromo = ReferralDeferredMatch::fromJson(
      Json::parse(R"({"matched": true, "code": "a", "promo": "Q"})"));
  EXPECT_EQ(plainPromo.promoCode, "Q");
  auto unmatched = ReferralDeferredMatch::fromJson(
      Json::parse(R"({"matched": true, "code": " ", "reason": "x"})"));
  EXPECT_EQ(unmatched.status, ReferralDeferredStatus::unmatched);
  EXPECT_EQ(unmatched.reason, "x");

  InviteTariffPrices prices;
  EXPECT_EQ(prices.format(19.99), "$19.99");
  EXPECT_EQ(prices.format(19.99, 15), "$16.99");
  EXPECT_EQ(prices.format(std::nullopt), std::nullopt);
  prices.currency = "EUR";
  EXPECT_EQ(prices.format(19.99, 15), "16.99 EUR");
}
