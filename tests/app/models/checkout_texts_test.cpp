// The translated texts of the checkout records: the reserved time of a
// blocked promo code and the plural forms that counted texts pick.

#include <gtest/gtest.h>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/models/promo_block_text.h"
#include "platform/async/wait.h"

namespace tolvan::models {
namespace {

// Both sides read the process-wide Translations singleton, so the English tables must be loaded
// first. The test then checks key, rounding and spaces instead of fixed wording.
TEST(PromoBlockText, MinutesLeftInTheirThreeFormsWithoutBreakingSpaces) {
  async::waitFor(app::Translations::instance().initialize(QString("en")));
  const DateTime now = DateTime::fromUtc(2026, 5, 1, 10);
  // Passing the fixed now as the second argument keeps the result independent of the clock.
  auto left = [&](int seconds) {
    return promoBlockRemainingText({"1", now + std::chrono::seconds(seconds)}, now);
  };
  const QString nbsp(QChar(0x00A0));
  // The text is taken by value, so replace changes the copy, and every plain space in it becomes a
  // no-break one.
  auto expected = [&](QString text) { return text.replace(' ', nbsp); };
  EXPECT_EQ(left(30), expected(app::tr("promo_time_lt_min")));
  // Minutes round up: 61 seconds are one minute and one second, which reads as 2.
  EXPECT_EQ(left(61), expected(app::tr("promo_time_min", {{"n", "2"}})));
  EXPECT_EQ(left(3 * 3600 + 5 * 60),
            expected(app::tr("promo_time_hour_min", {{"h", "3"}, {"m", "5"}})));
  // Looks at the text itself, since the comparisons above use tr on both sides: the number is
  // filled in and no plain space is left.
  EXPECT_TRUE(left(61)->contains("2"));
  EXPECT_FALSE(left(61)->contains(' '));
  // An end that has passed and a block without an end both give no text.
  EXPECT_EQ(left(-1), std::nullopt);
  EXPECT_EQ(promoBlockRemainingText({"1", std::nullopt}, now), std::nullopt);
}

// Russian 21 takes "one" while 5 takes "many", French counts 0 as "one", and the region in "en_US"
// does not matter.
TEST(PluralForms, ArabicAloneHasZeroAndTwo) {
  struct Case {
    const char* locale;
    double count;
    const char* form;
  } cases[] = {{"zh", 1, "one"},   {"zh", 5, "other"},  {"ar", 2, "two"},  {"ar", 0, "zero"},
               {"ar", 3, "few"},   {"ru", 2, "few"},    {"ru", 5, "many"}, {"ru", 21, "one"},
               {"en", 0, "other"}, {"en_US", 1, "one"}, {"fr", 0, "one"},  {"de", 2, "other"}};
  for (const auto& c : cases) {
    EXPECT_EQ(app::pluralForm(c.locale, c.count), c.form) << c.locale << " " << c.count;
  }
}

TEST(PlanDurationLabel, TakesThePluralFormOfTheUiLanguage) {
  struct Case {
    const char* locale;
    int months;
    const char* form;
    const char* text;
  } cases[] = {{"zh", 1, "one", "1 个月"},     {"ar", 2, "two", "2 شهران"},
               {"ru", 2, "few", "2 месяца"},   {"ru", 5, "many", "5 месяцев"},
               {"en", 0, "other", "0 months"}, {"en", 1, "one", "1 month"}};
  for (const auto& c : cases) {
    // planDurationLabel takes no locale and uses the loaded language, so each load must finish
    // before the label is built.
    async::waitFor(app::Translations::instance().initialize(QString(c.locale)));
    ASSERT_EQ(app::Translations::instance().locale(), c.locale);
    const QString key = QString("qel_duration.month.") + c.form;
    EXPECT_EQ(utils::planDurationLabel(c.months), app::tr(key, {{"count", c.months}}))
        << c.locale << " " << c.months;
    // The check above proves the plural key; this one pins the words, so swapped table entries are
    // caught too.
    EXPECT_EQ(utils::planDurationLabel(c.months), QString::fromUtf8(c.text))
        << c.locale << " " << c.months;
  }
  // The singleton outlives the test, so later tests in the process get English again.
  async::waitFor(app::Translations::instance().initialize(QString("en")));
}

// Apple and Google name their store; a missing or other biller falls back to the recurring_id, as
// in "Subscription #77".
TEST(SlotLabels, SourcesByTheirBillerAndCountsInTheirPluralForm) {
  async::waitFor(app::Translations::instance().initialize(QString("en")));
  const auto slots = SubscriptionSlots::fromJson(Json::parse(R"({"sources": [
      {"vpn_tier": "personal", "managed_by": "apple", "recurring_id": 1, "quantity": 3, "free": 2},
      {"vpn_tier": "personal", "managed_by": "google", "recurring_id": 2, "quantity": 1, "free": 0},
      {"vpn_tier": "personal", "recurring_id": 77, "quantity": 5, "free": 1},
      {"vpn_tier": "personal", "managed_by": "other", "recurring_id": 9, "quantity": 1, "free": 4}]})"));
  // The loop below indexes sources by the label's position, so a shorter list must stop the test
  // here.
  ASSERT_EQ(slots.sources.size(), 4u);
  const std::vector<QString> labels{"App Store subscription", "Google Play subscription",
                                    "Subscription #77", "Subscription #9"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(utils::slotSourceLabel(slots.sources[i]), labels[i]) << i;
  }
  // Sources with nothing free are skipped, hence no Google Play line, and free is shown as sent
  // even when it exceeds quantity, as with 4 of 1.
  EXPECT_EQ(utils::describeFreeSlots(slots),
            "App Store subscription: 2 free\nSubscription #77: 1 free\nSubscription #9: 4 free");
  EXPECT_EQ(utils::describeFreeSlots(SubscriptionSlots::empty()), "");

  struct Case {
    const char* locale;
    int count;
    const char* text;
  } cases[] = {{"en", 1, "1 slot"}, {"en", 0, "0 slots"},  {"ru", 2, "2 места"},
               {"ru", 5, "5 мест"}, {"ar", 2, "2 مكانان"}, {"ar", 0, "0 مكان"}};
  for (const auto& c : cases) {
    async::waitFor(app::Translations::instance().initialize(QString(c.locale)));
    EXPECT_EQ(utils::slotCountLabel(c.count), QString::fromUtf8(c.text))
        << c.locale << " " << c.count;
  }
  async::waitFor(app::Translations::instance().initialize(QString("en")));
}

}  // namespace
}  // namespace tolvan::models
