// The selling screens' money and label rules, at the values where rounding,
// grouping and cent arithmetic go wrong.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/models/checkout_money.h"
#include "app/utils/promo_terms.h"

namespace tolvan::utils {
namespace {

using Json = nlohmann::ordered_json;
// Serves as input only: NaN equals nothing, itself included, so it could not be an expected value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 12.34 * 90.5 is 1116.77, shown as 1117; 999.5 rounds up into a new group. A product of 0.4 still
// shows as 0, while a zero amount, a negative rate or a non-finite input gives no text. The spaces
// are U+202F between groups and U+00A0 before the sign, so an ordinary space fails the comparison.
TEST(CheckoutMoney, RoubleEstimateGroupsAndRounds) {
  struct Case {
    double usd, rate;
    std::optional<std::string> expected;
  } cases[] = {
      {12.34, 90.5, "1\u202F117\u00A0\u20BD"},
      {0.004, 100, "0\u00A0\u20BD"},
      {999.5, 1, "1\u202F000\u00A0\u20BD"},
      {12345.67, 100, "1\u202F234\u202F567\u00A0\u20BD"},
      {5, 100, "500\u00A0\u20BD"},
      {5, -1, std::nullopt},
      {0, 90, std::nullopt},
      {kNaN, 90, std::nullopt},
      {5, kInf, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rubFromUsd(c.usd, c.rate), c.expected) << c.usd << " " << c.rate;
}

// A bonus that covers the total pays all of it; otherwise at least a dollar must remain. 4.00 of
// 4.50 would leave 0.50, so only 3.50 is used; 0.50 of 0.80 cannot leave a dollar at all and gives
// 0.
TEST(CheckoutMoney, ReferralBonusLeavesADollarOnPartialPayments) {
  struct Case {
    bool use;
    double balance, total, expected;
  } cases[] = {
      {true, 4.00, 4.50, 3.50}, {true, 0.50, 0.80, 0},    {true, 5.00, 3.00, 3.00},
      {true, 2.00, 2.50, 1.50}, {true, 3.00, 3.00, 3.00}, {false, 5, 3, 0},
      {true, kNaN, 3, 0},       {true, 3, kInf, 0},       {true, -2, 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(referralBonusAmount(c.use, c.balance, c.total), c.expected)
        << c.balance << " of " << c.total;
  }
}

// Pairs are old and new price. 10.00 to 8.95 is 10.5 percent and rounds to 11; 40 and 35 percent
// share 35. A pair that rounds to 0, such as 100.00 to 99.60, leaves no shared discount even
// beside one of 40.
TEST(CheckoutMoney, SharedDiscountIsTheSmallestRoundedPercent) {
  struct Case {
    std::vector<std::pair<double, double>> pairs;
    std::optional<int> expected;
  } cases[] = {
      {{{9.99, 4.99}}, 50},
      {{{10.00, 8.95}}, 11},
      {{{100.00, 99.60}}, std::nullopt},
      {{{10, 6}, {10, 6.5}}, 35},
      {{{10, 6}, {100.00, 99.60}}, std::nullopt},
      {{{100.00, 99.996}}, std::nullopt},
      {{{5, 5}, {5, 6}, {kNaN, 1}, {5, 0}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sharedDiscountPercent(c.pairs), c.expected);
}

// Cents are cut, not rounded, yet 0.29 must stay 0.29: in doubles 0.29 * 100 falls just below 29,
// and a bare floor would show 0.28. Whole amounts drop their cents here, whereas dollars() keeps
// them.
TEST(CheckoutMoney, FloorTextsAndDollars) {
  struct Case {
    double amount;
    const char* expected;
  } cases[] = {{12.0, "12"},     {0.1, "0.10"}, {0.29, "0.29"}, {9.999, "9.99"},
               {12.05, "12.05"}, {-3, "0"},     {kNaN, "0"},    {kInf, "0"}};
  for (const auto& c : cases) EXPECT_EQ(formatMoneyFloor(c.amount), c.expected) << c.amount;
  EXPECT_EQ(dollars(-2.5), "$-2.50");
  EXPECT_EQ(dollars(3), "$3.00");
}

TEST(PlanLabels, SavingsBestTermAndTheSharedLabel) {
  // 90 over 12 months is 7.5 a month against 10, which saves 25 percent.
  const auto saving = planSaving({10, 12, 90});
  ASSERT_TRUE(saving);
  EXPECT_DOUBLE_EQ(saving->perMonth, 7.5);
  EXPECT_EQ(saving->percent, 25);
  // 8 against 10 is 20 percent on paper; the doubles land just under it and the floor gives 19.
  // Rounding instead would change this label.
  EXPECT_EQ(planSaving({10, 12, 96})->percent, 19) << "floored in doubles";
  EXPECT_EQ(planSaving({5.00, 12, 48})->percent, 19);
  // No saving is offered for a single month, a missing or infinite monthly price, a total of zero
  // or less, or a gain below one percent: 119.5 against 120 is about 0.4.
  for (const PlanTerm& none :
       {PlanTerm{10, 12, 119.5}, PlanTerm{10, 1, 5}, PlanTerm{10, 12, 0}, PlanTerm{10, 12, -1},
        PlanTerm{kInf, 12, 50}, PlanTerm{std::nullopt, 12, 50}, PlanTerm{10, 12, 120}}) {
    EXPECT_FALSE(planSaving(none)) << none.months << " " << none.total.value_or(-9);
  }

  // The result is an index into the list, none when no term in it saves anything.
  EXPECT_FALSE(bestSavingTerm({}));
  EXPECT_FALSE(bestSavingTerm({{10, 1, 10}, {10, 12, 120}}));
  EXPECT_EQ(bestSavingTerm({{10, 6, 6 * 8.00004}, {10, 12, 96}}), 1u) << "a tie goes to the longer";
  EXPECT_EQ(bestSavingTerm({{10, 12, 96}, {10, 12, 96}}), 0u) << "equally long: the earlier";
  // 60 / 12 is 5 a month and 192 / 24 is 8, so the cheaper month wins over the longer term.
  EXPECT_EQ(bestSavingTerm({{10, 12, 60}, {10, 24, 192}}), 0u);

  EXPECT_EQ(sharedTariffDisplayLabel("  SHARED VPN ", true), "SHARED");
  EXPECT_EQ(sharedTariffDisplayLabel("SHARED VPN", false), "SHARED VPN");
  EXPECT_EQ(sharedTariffDisplayLabel(" Shared VPN", true), " Shared VPN");

  // The sides fit a centred column of 720: 752 leaves 16 each and 753 leaves 16.5, so the half
  // must survive. The top stays at 16 however wide the window.
  EXPECT_EQ(checkoutColumnPadding(752).left, 16);
  EXPECT_EQ(checkoutColumnPadding(753).left, 16.5);
  EXPECT_EQ(checkoutColumnPadding(753).right, 16.5);
  EXPECT_EQ(checkoutColumnPadding(1200).top, 16);
}

TEST(PromoTerms, StartCodesAnnualCodeAndLabels) {
  // Start codes are hidden at 12 months but not at 6 or with no term given; spaces and letter case
  // do not matter.
  EXPECT_TRUE(promoHiddenForTerm(" start50 ", 12));
  EXPECT_FALSE(promoHiddenForTerm(" start50 ", 6));
  EXPECT_FALSE(promoHiddenForTerm("start50", std::nullopt));
  EXPECT_EQ(annualAutoPromoCode(" year25 ", true), "YEAR25");
  EXPECT_EQ(annualAutoPromoCode("none", true), "");
  EXPECT_EQ(annualAutoPromoCode("YEAR25", false), "");

  // Flattens each offer to "code" or "code/percent", so one comparison covers order, spelling and
  // whether a percent is present.
  auto codes = [](const std::vector<Json>& offers) {
    std::vector<std::string> out;
    for (const Json& o : offers)
      out.push_back(o["code"].get<std::string>() +
                    (o.contains("percent") ? "/" + o["percent"].dump() : ""));
    return out;
  };
  const std::vector<Json> offers = {{{"code", "START20"}}, {{"code", "SPRING"}}};
  // At 12 months START20 goes and the annual code is added last, its 25 taken from the digits in
  // the code.
  EXPECT_EQ(codes(visiblePromoOffers(offers, 12, "YEAR25")),
            (std::vector<std::string>{"SPRING", "YEAR25/25"}));
  // An offer that already has the annual code in another case is kept as it is and not doubled.
  EXPECT_EQ(codes(visiblePromoOffers({{{"code", "year25"}}}, 12, "YEAR25")),
            (std::vector<std::string>{"year25"}));
  EXPECT_EQ(codes(visiblePromoOffers(offers, 6, "YEAR25")),
            (std::vector<std::string>{"START20", "SPRING"}));
  EXPECT_EQ(codes(visiblePromoOffers({}, 12, "ANNUAL")), (std::vector<std::string>{"ANNUAL"}));
  // At most the last two digits make the percent: Y125 gives 25, not 125.
  EXPECT_EQ(codes(visiblePromoOffers({}, 12, "Y125")), (std::vector<std::string>{"Y125/25"}));
  EXPECT_EQ(codes(visiblePromoOffers({}, 12, "YEAR5")), (std::vector<std::string>{"YEAR5/5"}));
  EXPECT_TRUE(visiblePromoOffers({}, 12, "").empty());

  EXPECT_EQ(promoOfferLabel({{"code", "SPRING"}, {"name", "Spring sale"}}),
            "Spring sale \u00B7 SPRING");
  // A name that only repeats the code is dropped. The minus is U+2212, not a hyphen.
  EXPECT_EQ(promoOfferLabel({{"code", "SPRING"}, {"name", " spring "}, {"percent", 15}}),
            "SPRING \u00B7 \u221215%");
  EXPECT_EQ(promoOfferLabel({{"code", "SPRING"}, {"percent", 0}}), "SPRING");
  EXPECT_EQ(promoOfferLabel({{"code", 42}}), "42");
}

}  // namespace
}  // namespace tolvan::utils
